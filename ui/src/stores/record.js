// The record store: what the page believes about the recording, fed by the
// start/stop/mute calls and by the live status stream.
import { signal, computed, batch, effect } from '@preact/signals';
import { postJSON, responseJSON, responseText, errorText, sleep } from '../api.js';

const num = (v) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);

// One event of /api/record/levels, or null when it is not a JSON object.
export function normalizeSnapshot(data) {
  let v;
  try {
    v = JSON.parse(data);
  } catch {
    return null;
  }
  if (!v || typeof v !== 'object' || Array.isArray(v)) return null;
  const snap = {
    me: num(v.me),
    them: num(v.them),
    elapsedMs: num(v.elapsed_ms),
    failed: Boolean(v.failed),
    micMuted: Boolean(v.mic_muted),
    warning: typeof v.warning === 'string' ? v.warning : '',
    // the meeting being recorded, folder and human name; '' when idle (or
    // from a program that does not say)
    meeting: typeof v.meeting === 'string' ? v.meeting : '',
    humanName: typeof v.human_name === 'string' ? v.human_name : '',
    process: null,
    // files being turned into meetings (see import/upload.js)
    imports: normalizeImports(v.imports),
  };
  const p = v.process;
  if (p && typeof p === 'object' && !Array.isArray(p) && typeof p.meeting === 'string' && p.meeting !== '') {
    snap.process = {
      meeting: p.meeting,
      stage: typeof p.stage === 'string' ? p.stage : '',
      cells: num(p.cells),
      line: typeof p.line === 'string' ? p.line : '',
    };
  }
  return snap;
}

// The imports of a snapshot: those naming a meeting, with known fields.
export function normalizeImports(list) {
  if (!Array.isArray(list)) return [];
  const text = (x) => (typeof x === 'string' ? x : '');
  return list
    .filter((i) => i && typeof i === 'object' && typeof i.meeting === 'string' && i.meeting !== '')
    .map((i) => ({ meeting: i.meeting, file: text(i.file), stage: text(i.stage), percent: num(i.percent), error: text(i.error) }));
}

const pad = (n, w) => String(Math.trunc(n)).padStart(w, '0');

// 00:12:05.250
export function formatElapsed(ms) {
  const t = Math.max(0, Math.floor(num(ms)));
  const h = Math.floor(t / 3600000);
  const m = Math.floor(t / 60000) % 60;
  const s = Math.floor(t / 1000) % 60;
  return `${pad(h, 2)}:${pad(m, 2)}:${pad(s, 2)}.${pad(t % 1000, 3)}`;
}

// The stop warning for a partial stop answer, or '' for a complete one.
export function stopWarningFor(answer) {
  if (!answer || answer.partial !== true) return '';
  const failed = Array.isArray(answer.failed) ? answer.failed : [];
  const parts = failed.map((f) => `${f && f.track}` + ' (' + `${f && f.reason}` + ')');
  return 'запись сохранена частично — отвалилась дорожка: ' + parts.join(', ');
}

export const restartSettleMs = 250;
export const livenessTries = 3;
export const livenessWaitMs = 1000;
export const offTitle = 'Речевичка выключена';
export const onTitle = 'речевичка';
export const recordingTitle = '● запись · речевичка';

// deps: fetch, alert, now (monotonic ms), sleep, setTitle, reloadMeetings,
// startTabCapture (resolves to a capture with rate, feed(onError), release()).
export function createRecordStore(deps = {}) {
  const d = {
    fetch: (...a) => fetch(...a),
    alert: (m) => window.alert(m),
    now: () => performance.now(),
    sleep,
    setTitle: (t) => {
      if (typeof document !== 'undefined') document.title = t;
    },
    reloadMeetings: () => {},
    startTabCapture: null,
    ...deps,
  };

  const s = {
    recording: signal(false),
    elapsedMs: signal(0),
    me: signal(0),
    them: signal(0),
    failed: signal(false),
    process: signal(null),
    imports: signal([]),
    liveMeeting: signal(''),
    meetingName: signal(''),
    liveName: signal(''),
    busy: signal(false),
    stopWarning: signal(''),
    // Said by the program before and during a recording (a nearly full disk).
    diskWarning: signal(''),
    shutdown: signal(false),
    levelsSeen: signal(false),
    lastFrameAt: signal(null),
    source: signal('system'),
    sourceError: signal(''),
    micMuted: signal(false),
    // The meeting this page's last stop saved: { meeting, name }, or null.
    lastSaved: signal(null),
  };
  s.elapsedLabel = computed(() => formatElapsed(s.elapsedMs.value));
  s.statusLine = computed(() => (s.shutdown.value ? 'выключена' : s.recording.value ? '● пишем' : 'готова'));
  // The browser tab's title: the product, marked while recording.
  s.title = computed(() => (s.shutdown.value ? offTitle : s.recording.value ? recordingTitle : onTitle));
  let shownTitle = onTitle;
  effect(() => {
    const t = s.title.value;
    if (t === shownTitle) return;
    shownTitle = t;
    d.setTitle(t);
  });

  let capture = null; // the running tab capture, if any
  let checking = false;
  // The stream has shown the current recording running; only then does an
  // idle snapshot mean that it was stopped (rather than not yet started).
  let seenRunning = false;

  function setRecording(on) {
    seenRunning = false;
    batch(() => {
      s.recording.value = on;
      if (on) {
        s.stopWarning.value = '';
      } else {
        s.elapsedMs.value = 0;
        s.me.value = 0;
        s.them.value = 0;
        s.liveMeeting.value = '';
        s.liveName.value = '';
      }
    });
  }

  function releaseCapture() {
    const c = capture;
    capture = null;
    if (c) c.release();
  }

  async function start() {
    s.sourceError.value = '';
    s.lastSaved.value = null;
    let cap = null;
    if (s.source.value === 'tab') {
      try {
        cap = await d.startTabCapture();
      } catch (err) {
        s.sourceError.value = errorText(err);
        return;
      }
    }
    const name = s.meetingName.value.trim();
    const body = { name };
    if (cap) {
      body.source = 'tab';
      body.rate = cap.rate;
    }
    if (s.micMuted.value) body.mic_muted = true;
    let res;
    try {
      res = await postJSON(d.fetch, '/api/record/start', body);
    } catch (err) {
      if (cap) cap.release();
      d.alert('start: ' + errorText(err));
      return;
    }
    if (res.ok) {
      const answer = await responseJSON(res);
      if (cap) {
        capture = cap;
        cap.feed((msg) => {
          s.sourceError.value = 'кусок не принят — ' + msg;
        });
      }
      batch(() => {
        setRecording(true);
        s.liveMeeting.value = answer && typeof answer.meeting === 'string' ? answer.meeting : '';
        s.liveName.value = name;
        s.meetingName.value = '';
      });
      d.reloadMeetings();
      return;
    }
    if (cap) cap.release();
    if (res.status === 409) {
      setRecording(true);
      return;
    }
    d.alert('start: ' + (await responseText(res)));
  }

  async function stop() {
    const saved = { meeting: s.liveMeeting.value, name: s.liveName.value };
    releaseCapture();
    let res;
    try {
      res = await postJSON(d.fetch, '/api/record/stop');
    } catch (err) {
      setRecording(false);
      d.alert('stop: ' + errorText(err));
      return;
    }
    setRecording(false);
    if (res.ok) {
      const answer = await responseJSON(res);
      s.stopWarning.value = stopWarningFor(answer);
      s.lastSaved.value = saved.meeting ? saved : null;
      d.reloadMeetings();
      return;
    }
    d.alert('stop: ' + (await responseText(res)));
  }

  // The record button and the journal's stop button.
  async function toggle() {
    if (s.busy.value) return;
    s.busy.value = true;
    try {
      if (s.recording.value) await stop();
      else await start();
    } finally {
      s.busy.value = false;
    }
  }

  async function toggleMic() {
    const muted = !s.micMuted.value;
    s.micMuted.value = muted;
    if (!s.recording.value) return; // sent with the next start
    let failure = null;
    try {
      const res = await postJSON(d.fetch, '/api/record/mic', { muted });
      if (!res.ok) failure = await responseText(res);
    } catch (err) {
      failure = errorText(err);
    }
    if (failure !== null) {
      s.micMuted.value = !muted;
      d.alert('микрофон: ' + failure);
    }
  }

  function onSnapshot(data) {
    const snap = normalizeSnapshot(data);
    if (!snap) return;
    let joined = false; // the meeting recorded changed without a call of ours
    batch(() => {
      s.elapsedMs.value = snap.elapsedMs;
      s.me.value = snap.me;
      s.them.value = snap.them;
      s.failed.value = snap.failed;
      s.diskWarning.value = snap.warning;
      s.process.value = snap.process;
      s.imports.value = snap.imports;
      const running = snap.elapsedMs > 0 || snap.meeting !== '';
      // Nothing is decided while a start or stop of our own is in flight: a
      // snapshot taken just before our stop finished would otherwise bring
      // the finished recording back.
      if (!s.busy.value) {
        // A recording started elsewhere (another page, a command-line
        // client): join it.
        if (running && !s.recording.value) setRecording(true);
        if (s.recording.value && running) {
          seenRunning = true;
          // Which meeting it is, so that the board names it and the journal
          // marks and stops it.
          if (snap.meeting !== '' && snap.meeting !== s.liveMeeting.value) {
            s.liveMeeting.value = snap.meeting;
            s.liveName.value = snap.humanName;
            joined = true;
          }
        } else if (s.recording.value && seenRunning) {
          // Stopped elsewhere: the page no longer claims a recording.
          setRecording(false);
          joined = true;
        }
      }
      if (s.recording.value) s.micMuted.value = snap.micMuted;
      s.levelsSeen.value = true;
      s.lastFrameAt.value = d.now();
    });
    if (joined) d.reloadMeetings();
  }

  function enterOff() {
    batch(() => {
      s.shutdown.value = true;
      setRecording(false);
    });
  }

  // The stream broke: is the program still there?
  async function checkLiveness() {
    if (checking) return;
    checking = true;
    try {
      for (let i = 0; i < livenessTries; i++) {
        await d.sleep(livenessWaitMs);
        try {
          const res = await d.fetch('/api/version');
          if (res.ok) return;
        } catch {
          // counted as a failed try
        }
      }
      enterOff();
    } finally {
      checking = false;
    }
  }

  function streamOpened() {
    if (!s.shutdown.value) return;
    s.shutdown.value = false;
  }

  async function shutdownProgram() {
    try {
      await postJSON(d.fetch, '/api/shutdown');
    } catch {
      // the program may already be gone
    }
    enterOff();
  }

  return { ...s, toggle, toggleMic, onSnapshot, checkLiveness, streamOpened, shutdownProgram, setRecording };
}

// Restart: ask for it, wait for the program to answer again (at most 40
// tries, 50 ms apart after each failure), then reload the page either way.
export async function restartSequence({ fetch: fetchFn = (...a) => fetch(...a), sleep: sl = sleep, reload = () => location.reload() } = {}) {
  try {
    await postJSON(fetchFn, '/api/restart');
  } catch {
    // ignored: the version poll tells
  }
  // The program answers first and goes away 50 ms later; a check made
  // before that would find the old process and reload into the gap.
  await sl(restartSettleMs);
  for (let i = 0; i < 40; i++) {
    try {
      const res = await fetchFn('/api/version');
      if (res.ok) break;
    } catch {
      // not back yet
    }
    await sl(50);
  }
  reload();
}
