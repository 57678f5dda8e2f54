// The page side of recording a browser tab: the tab's sound and the
// browser's microphone, converted to 16-bit PCM and pushed in chunks.

const bufferFrames = 4096;
const buffersPerChunk = 3;

// Float samples → signed 16-bit, clamped, fraction dropped toward zero.
export function floatToPCM16(samples) {
  const out = new Int16Array(samples.length);
  for (let i = 0; i < samples.length; i++) {
    const v = Math.max(-1, Math.min(1, samples[i]));
    out[i] = Math.trunc(v < 0 ? v * 32768 : v * 32767);
  }
  return out;
}

const stopAll = (stream) => stream && stream.getTracks().forEach((t) => t.stop());

export async function startTabCapture() {
  let display;
  try {
    display = await navigator.mediaDevices.getDisplayMedia({ audio: true, video: true });
  } catch {
    throw new Error('Вкладка не выбрана — запись не началась.');
  }
  if (display.getAudioTracks().length === 0) {
    stopAll(display);
    throw new Error('У вкладки нет звука: отметьте «Поделиться звуком вкладки» и попробуйте снова.');
  }
  let mic;
  try {
    mic = await navigator.mediaDevices.getUserMedia({ audio: true, video: false });
  } catch {
    stopAll(display);
    throw new Error('Нет доступа к микрофону в браузере — запись не началась.');
  }
  let ctx;
  try {
    ctx = new AudioContext();
  } catch (err) {
    stopAll(display);
    stopAll(mic);
    throw err;
  }
  let released = false;
  return {
    rate: ctx.sampleRate,
    feed(onError) {
      pipe(ctx, mic, 'me', onError, () => released);
      pipe(ctx, new MediaStream(display.getAudioTracks()), 'them', onError, () => released);
    },
    release() {
      released = true;
      stopAll(display);
      stopAll(mic);
      ctx.close().catch(() => {});
    },
  };
}

function pipe(ctx, stream, track, onError, isReleased) {
  const src = ctx.createMediaStreamSource(stream);
  const node = ctx.createScriptProcessor(bufferFrames, 1, 1);
  const mute = ctx.createGain();
  mute.gain.value = 0;
  src.connect(node);
  node.connect(mute);
  mute.connect(ctx.destination);
  let held = [];
  node.onaudioprocess = (e) => {
    if (isReleased()) return;
    held.push(floatToPCM16(e.inputBuffer.getChannelData(0)));
    if (held.length < buffersPerChunk) return;
    const chunk = new Int16Array(held.reduce((n, b) => n + b.length, 0));
    let at = 0;
    for (const b of held) {
      chunk.set(b, at);
      at += b.length;
    }
    held = [];
    fetch('/api/record/tab/' + track, { method: 'POST', headers: { 'Content-Type': 'application/octet-stream' }, body: chunk.buffer })
      .then(async (res) => {
        if (res.ok || res.status === 409) return;
        onError(track + ': ' + (await res.text()).trim());
      })
      .catch((err) => onError(track + ': ' + (err && err.message ? err.message : err)));
  };
}
