// From the record store to what the board shows.
import { textWidth } from './font.js';

export const offlineAfterMs = 3000;
export const tapeBarMs = 500;
export const tapeMaxBars = 120;
export const tickEvery = 20;
export const speakingAboveDb = -34;
export const tickerDots = 182;
export const tickerFit = 180;
export const scrollDotsPerSec = 16;
export const scrollGapDots = 24;
// A side quieter than this for quietAfterMs of recording is named silent.
export const quietBelowDb = -50;
export const quietAfterMs = 20000;

// Level 0…1 → board decibels −60…0.
export function boardDb(level) {
  const l = Number.isFinite(level) ? Math.max(0, Math.min(1, level)) : 0;
  return Math.round(l * 60 - 60);
}

// Board decibels → lit meter segments 0…10; blank lights none.
export function litSegments(db) {
  if (db === null || db === undefined) return 0;
  return Math.max(0, Math.min(10, Math.round((db + 60) / 6)));
}

export const speaking = (db) => db !== null && db !== undefined && db > speakingAboveDb;

// A recording keeps the board while a job runs beside it (the record page
// gives the job one line); quiet: a side has been silent too long.
export function deriveState({ recording, levelsSeen, lastFrameAt, failed, process, quiet = false }, now) {
  if (recording) {
    if (!levelsSeen || lastFrameAt === null || lastFrameAt === undefined || now - lastFrameAt > offlineAfterMs) return 'offline';
    if (failed) return 'failed';
    return quiet ? 'silence' : 'rec';
  }
  if (process && process.cells < 20) return 'process';
  return 'idle';
}

// How long each side of a recording has stayed below quietBelowDb, from the
// snapshots' recording clock. A muted microphone is silent on purpose and
// its count starts again when it is switched on.
export class QuietWatch {
  constructor() {
    this.clear();
  }
  clear() {
    this.loud = { me: 0, them: 0 };
    this.at = 0;
  }
  add(elapsedMs, meDb, themDb, micMuted = false) {
    if (elapsedMs < this.at) this.clear();
    this.at = elapsedMs;
    if (micMuted || meDb > quietBelowDb) this.loud.me = elapsedMs;
    if (themDb > quietBelowDb) this.loud.them = elapsedMs;
  }
  // The side silent for at least quietAfterMs (the microphone first) and
  // for how many whole seconds; null when both are heard.
  quiet() {
    for (const side of ['me', 'them']) {
      const ms = this.at - this.loud[side];
      if (ms >= quietAfterMs) return { side, sec: Math.floor(ms / 1000) };
    }
    return null;
  }
}

// The page's words for a silent side.
export function quietText(q) {
  if (!q) return '';
  return q.side === 'me'
    ? `микрофон молчит ${q.sec} с — проверьте, тот ли выбран`
    : `система молчит ${q.sec} с — проверьте, куда идёт звук звонка`;
}

export const boardName = ({ recording, liveName, liveMeeting }) => (recording ? liveName || liveMeeting || '' : '');

const p2 = (n) => String(n).padStart(2, '0');
export function hms(sec) {
  const s = Math.max(0, Math.floor(sec));
  return `${Math.floor(s / 3600)}:${p2(Math.floor(s / 60) % 60)}:${p2(s % 60)}`;
}
export function ms(sec) {
  const s = Math.max(0, Math.floor(sec));
  return `${Math.floor(s / 60)}:${p2(s % 60)}`;
}

// note: a note just taken during the recording ({ sec, text }), or null;
// quiet: the silent side ({ side, sec }) in the silence state.
export function tickerText({ state, name, elapsedSec, sinceSec, process, note = null, quiet = null }) {
  switch (state) {
    case 'idle':
      return 'ГОТОВ · ' + name;
    case 'rec':
      if (note) return 'ИДЁТ ЗАПИСЬ · ' + name + ' · ЗАМЕТКА ' + ms(note.sec) + ': ' + note.text.toUpperCase();
      return 'ИДЁТ ЗАПИСЬ · ' + name + ' · МИКРОФОН И СИСТЕМА ПИШУТСЯ';
    case 'silence':
      if (quiet) return quietText(quiet).toUpperCase();
      return 'В СИСТЕМЕ ТИШИНА ' + ms(elapsedSec - sinceSec) + ' · ПРОВЕРЬТЕ, КУДА ИДЁТ ЗВУК ЗВОНКА';
    case 'lost':
      return 'НЕ ПИШЕТСЯ СИСТЕМА С ' + hms(sinceSec) + ' · МИКРОФОН ПИШЕТСЯ';
    case 'failed':
      return 'ЗАПИСАНО ДО ' + hms(elapsedSec);
    case 'offline':
      return 'НЕТ СВЯЗИ · ПЕРЕПОДКЛЮЧАЮСЬ';
    case 'process':
      return (process && process.line) || '';
    default:
      return '';
  }
}

export const scrolls = (state) => state === 'rec' || state === 'silence' || state === 'lost';

// Where the ticker text starts, in dots from the glass's left edge, t
// seconds after the text (or state) changed. Scrolling texts return every
// copy's start.
export function tickerPositions(state, width, t) {
  if (scrolls(state)) {
    const period = width + scrollGapDots;
    const travelled = t * scrollDotsPerSec;
    // the first copy enters from the right edge
    let x = tickerDots - (travelled % period);
    const out = [];
    while (x > -width) x -= period;
    for (x += period; x < tickerDots; x += period) out.push(Math.round(x));
    return out;
  }
  const rest = width <= tickerFit ? Math.round((tickerDots - width) / 2) : 1;
  if (t < 0.5) {
    const remaining = 1 - t / 0.5;
    return [Math.round(rest + (tickerDots - rest) * remaining ** 3)];
  }
  if (width <= tickerFit) return [rest];
  // swing: still, scroll left until the end shows, still, scroll back
  const span = width - tickerFit;
  const travel = span / scrollDotsPerSec;
  const cycle = 2 * (1.5 + travel);
  let u = (t - 0.5) % cycle;
  if (u < 1.5) return [rest];
  u -= 1.5;
  if (u < travel) return [Math.round(rest - u * scrollDotsPerSec)];
  u -= travel;
  if (u < 1.5) return [rest - span];
  u -= 1.5;
  return [Math.round(rest - span + u * scrollDotsPerSec)];
}

// Reduced motion: lines of at most 180 dots, words kept whole where they fit.
export function tickerLines(text) {
  const words = text.split(' ');
  const lines = [];
  let cur = '';
  for (const w of words) {
    const next = cur === '' ? w : cur + ' ' + w;
    if (textWidth(next) <= tickerFit) {
      cur = next;
      continue;
    }
    if (cur !== '') lines.push(cur);
    cur = w;
    while (textWidth(cur) > tickerFit) {
      let n = Array.from(cur).length;
      while (n > 1 && textWidth(Array.from(cur).slice(0, n).join('')) > tickerFit) n--;
      lines.push(Array.from(cur).slice(0, n).join(''));
      cur = Array.from(cur).slice(n).join('');
    }
  }
  if (cur !== '' || lines.length === 0) lines.push(cur);
  return lines;
}

// The one-minute tape of level bars: one bar per 500 ms of recording, the
// loudest value of each side while the bar was open.
export class Tape {
  constructor() {
    this.clear();
  }
  clear() {
    this.bars = [];
    this.open = null;
    this.count = 0;
  }
  add(elapsedMs, meDb, themDb) {
    if (!this.open || elapsedMs < this.open.start) this.open = { start: elapsedMs, me: meDb, them: themDb };
    else {
      this.open.me = Math.max(this.open.me, meDb);
      this.open.them = Math.max(this.open.them, themDb);
    }
    if (elapsedMs - this.open.start >= tapeBarMs) {
      this.count++;
      this.bars.push({ me: this.open.me, them: this.open.them, tick: this.count % tickEvery === 0, lost: false });
      if (this.bars.length > tapeMaxBars) this.bars.splice(0, this.bars.length - tapeMaxBars);
      this.open = null;
    }
  }
}

// The lamp row for a state; t = seconds since the state changed, frac =
// fraction of the current second of the clock.
// micMuted: the microphone is muted, so its lamp is out.
export function lamps(state, t, frac, reducedMotion, micMuted = false) {
  const live = state === 'rec' || state === 'silence' || state === 'lost';
  let fault = false;
  if (state === 'lost' || state === 'failed') {
    if (reducedMotion) fault = true;
    else {
      const flips = [0, 0.3, 0.5, 0.8, 1, 1.3, 1.5];
      let n = 0;
      for (const f of flips) if (t >= f) n++;
      fault = n >= flips.length ? true : n % 2 === 1;
    }
  }
  return {
    rec: live ? (reducedMotion || frac < 0.6 ? 'on' : 'dim') : 'off',
    mic: live && !micMuted,
    sys: state === 'rec' || state === 'silence',
    quiet: state === 'silence',
    fault,
    process: state === 'process',
  };
}

export function qualityLine(state, process, recording) {
  if (process) return process.cells >= 20 ? 'ГОТОВО' : 'РАЗБОР ' + process.cells + '/20';
  if (recording && state !== 'idle') return Math.floor(16000 / 1000) + ' КГЦ';
  return '';
}

// Megabytes below 1000 MB, else gigabytes with one decimal and a comma.
export function sizeLabel(bytes) {
  if (bytes === null || bytes === undefined) return '';
  const mb = bytes / 1e6;
  if (mb < 1000) return Math.round(mb) + ' МБ';
  return (mb / 1000).toFixed(1).replace('.', ',') + ' ГБ';
}

// Keeps the times the animations count from.
export class BoardClock {
  constructor() {
    this.state = null;
    this.line = null; // the progress line or note the ticker shows
    this.sinceSec = 0;
    this.stateAt = 0;
    this.tickerAt = 0;
  }
  // inputs → inputs with sinceSec, and the animation times at now (ms)
  step(inp, nowMs) {
    // a new progress line or a note just taken starts the ticker again
    const line = inp.state === 'process' && inp.process ? inp.process.line : inp.note ? 'note ' + inp.note.at : null;
    if (inp.state !== this.state) {
      this.state = inp.state;
      this.sinceSec = inp.elapsedSec;
      this.stateAt = nowMs;
      this.tickerAt = nowMs;
      this.line = line;
    } else if (line !== this.line) {
      this.line = line;
      this.tickerAt = nowMs;
    }
    return {
      inputs: { ...inp, sinceSec: inp.sinceSec ?? this.sinceSec },
      stateT: (nowMs - this.stateAt) / 1000,
      tickerT: (nowMs - this.tickerAt) / 1000,
    };
  }
}
