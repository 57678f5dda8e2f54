// One player for both tracks of a meeting: the tracks play in step on one
// timeline; either may be heard alone (the other is muted, still in step).
import { signal } from '@preact/signals';

// How far a track may drift from the leading one before it is moved.
const driftSec = 0.2;

export function createPlayer() {
  const time = signal(0);
  const duration = signal(0);
  const playing = signal(false);
  const rate = signal(1);
  const solo = signal(null); // null: both; else the label heard alone
  const tracks = new Map(); // label → audio element
  let pending = null; // a position asked for before the tracks could take it
  let frame = 0;
  const wired = new WeakSet(); // elements already listened to

  const list = () => [...tracks.values()];
  // The longest track leads: the others follow its clock.
  const leader = () => list().reduce((a, b) => (!a || (Number.isFinite(b.duration) && b.duration > (a.duration || 0)) ? b : a), null);

  function put(el, t) {
    if (!(el.readyState >= 1)) return;
    const d = Number.isFinite(el.duration) ? el.duration : t;
    el.currentTime = Math.min(Math.max(0, t), d);
  }

  function follow() {
    const lead = leader();
    if (!lead) return;
    const t = lead.currentTime;
    for (const el of list()) {
      if (el === lead || !(el.readyState >= 1)) continue;
      const inside = t < (Number.isFinite(el.duration) ? el.duration : Infinity);
      if (inside && Math.abs(el.currentTime - t) > driftSec) el.currentTime = t;
      if (inside && !lead.paused && el.paused) el.play().catch(() => {});
    }
    if (Math.abs(time.value - t) >= 0.05 || lead.paused) time.value = t;
  }

  function tick() {
    follow();
    frame = playing.value ? requestAnimationFrame(tick) : 0;
  }

  function refresh() {
    const ds = list().map((el) => el.duration).filter(Number.isFinite);
    duration.value = ds.length ? Math.max(...ds) : 0;
    if (pending !== null && list().every((el) => el.readyState >= 1)) {
      const t = pending;
      pending = null;
      seek(t);
    }
  }

  function applyMutes() {
    for (const [label, el] of tracks) el.muted = solo.value !== null && solo.value !== label;
  }

  function seek(t) {
    const at = Math.max(0, Number(t) || 0);
    time.value = at;
    if (!list().length || !list().every((el) => el.readyState >= 1)) pending = at;
    for (const el of list()) put(el, at);
  }

  async function play() {
    const els = list();
    if (!els.length) return;
    const t = time.value;
    for (const el of els) {
      el.playbackRate = rate.value;
      if (el.readyState >= 1 && Math.abs(el.currentTime - t) > driftSec) put(el, t);
    }
    applyMutes();
    const lead = leader();
    try {
      await lead.play();
    } catch {
      playing.value = false;
      return;
    }
    for (const el of els) if (el !== lead && el.currentTime < (el.duration || Infinity)) el.play().catch(() => {});
  }

  function pause() {
    for (const el of list()) el.pause();
  }

  return {
    time,
    duration,
    playing,
    rate,
    solo,
    // Adds (el) or removes (null) a track.
    attach(label, el) {
      const old = tracks.get(label);
      if (old === el) return;
      if (old) tracks.delete(label);
      if (!el) return refresh();
      tracks.set(label, el);
      if (wired.has(el)) return refresh();
      wired.add(el);
      el.preload = 'metadata';
      el.addEventListener('loadedmetadata', refresh);
      el.addEventListener('durationchange', refresh);
      el.addEventListener('play', () => {
        if (el !== leader()) return;
        playing.value = true;
        if (!frame) frame = requestAnimationFrame(tick);
      });
      const stopped = () => {
        if (el !== leader()) return;
        playing.value = false;
        for (const other of list()) if (other !== el) other.pause();
        follow();
      };
      el.addEventListener('pause', stopped);
      el.addEventListener('ended', stopped);
      el.addEventListener('seeked', () => el === leader() && follow());
      refresh();
    },
    seek,
    play,
    pause,
    toggle() {
      if (playing.value) pause();
      else play();
    },
    // From a moment of the transcript.
    playFrom(t) {
      seek(t);
      play();
    },
    setRate(r) {
      rate.value = r;
      for (const el of list()) el.playbackRate = r;
    },
    setSolo(label) {
      solo.value = label;
      applyMutes();
    },
  };
}
