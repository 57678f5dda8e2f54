// Search results and speaker names as the page shows them.
import { durationClock } from './format.js';

// A hit's text cut into plain and marked pieces; marks are [from, to) in
// code points, as the program counts them.
export function markedPieces(text, marks) {
  const chars = Array.from(String(text || ''));
  const out = [];
  let at = 0;
  const sorted = (Array.isArray(marks) ? marks : [])
    .filter((m) => Array.isArray(m) && Number.isInteger(m[0]) && Number.isInteger(m[1]) && m[0] < m[1])
    .sort((a, b) => a[0] - b[0]);
  for (const [from, to] of sorted) {
    const f = Math.max(from, at);
    const t = Math.min(to, chars.length);
    if (f >= t) continue;
    if (f > at) out.push({ text: chars.slice(at, f).join(''), marked: false });
    out.push({ text: chars.slice(f, t).join(''), marked: true });
    at = t;
  }
  if (at < chars.length) out.push({ text: chars.slice(at).join(''), marked: false });
  return out;
}

// The answer of /api/search, with anything malformed dropped.
export function normalizeResults(json) {
  const list = json && Array.isArray(json.meetings) ? json.meetings : [];
  return list
    .filter((m) => m && typeof m.name === 'string' && m.name)
    .map((m) => ({
      name: m.name,
      human_name: typeof m.human_name === 'string' && m.human_name ? m.human_name : m.name,
      date: typeof m.date === 'string' ? m.date : '',
      hits: (Array.isArray(m.hits) ? m.hits : [])
        .filter((h) => h && Number.isFinite(h.start) && typeof h.text === 'string')
        .map((h) => ({ start: h.start, who: typeof h.who === 'string' ? h.who : '', text: h.text, marks: h.marks, note: h.note === true })),
    }));
}

// The meeting view's address with the moment the player starts at, and
// whether the hit is a note.
export function hitPath(meetingPath, start, note = false) {
  return meetingPath + '?t=' + Math.max(0, Math.floor(start * 10) / 10) + (note ? '&note=1' : '');
}

// A moment of the meeting: m:ss, h:mm:ss from one hour on.
export function formatClock(sec) {
  return durationClock(Math.max(0, Math.trunc(Number(sec) || 0)));
}
