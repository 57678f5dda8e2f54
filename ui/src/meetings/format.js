// How the journal writes days, times, durations and names.

const months = ['января', 'февраля', 'марта', 'апреля', 'мая', 'июня', 'июля', 'августа', 'сентября', 'октября', 'ноября', 'декабря'];

export const dayOf = (date) => (date ? date.split('T')[0] : '');
export const timeOf = (date) => {
  const i = date ? date.indexOf('T') : -1;
  return i >= 0 && date.slice(i + 1) !== '' ? date.slice(i + 1) : '—';
};

const localDay = (d) => `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, '0')}-${String(d.getDate()).padStart(2, '0')}`;

// "17 мая" from "2024-05-17"; '' when it does not parse.
export function dayMonth(day) {
  const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(day);
  if (!m) return day;
  const month = Number(m[2]);
  if (month < 1 || month > 12) return day;
  return `${Number(m[3])} ${months[month - 1]}`;
}

export function dayHeading(day, today = new Date()) {
  if (!day) return 'без даты';
  const yesterday = new Date(today.getFullYear(), today.getMonth(), today.getDate() - 1);
  if (day === localDay(today)) return 'сегодня · ' + dayMonth(day);
  if (day === localDay(yesterday)) return 'вчера · ' + dayMonth(day);
  return dayMonth(day);
}

// Consecutive meetings of the same day, in the server's order.
export function groupByDay(meetings) {
  const groups = [];
  for (const m of meetings) {
    const day = dayOf(m.date);
    const last = groups[groups.length - 1];
    if (last && last.day === day) last.meetings.push(m);
    else groups.push({ day, meetings: [m] });
  }
  return groups;
}

// A meeting's length in the journal: «4 с» under a minute, else its clock.
export function durationShort(sec) {
  if (sec === undefined || sec === null || !Number.isFinite(sec)) return '—';
  const s = Math.max(0, Math.floor(sec));
  return s < 60 ? `${s} с` : durationClock(s);
}

const p2 = (n) => String(n).padStart(2, '0');
// 5:07 under an hour, 1:02:03 from one hour on: every length and moment the
// page shows.
export function durationClock(sec) {
  if (sec === undefined || sec === null || !Number.isFinite(sec)) return '';
  const s = Math.max(0, Math.floor(sec));
  const h = Math.floor(s / 3600);
  if (h > 0) return `${h}:${p2(Math.floor(s / 60) % 60)}:${p2(s % 60)}`;
  return `${Math.floor(s / 60)}:${p2(s % 60)}`;
}

// The shown name: the human one, or "без имени" + the last 4 characters.
export function displayName(m) {
  if (!m.human_name || m.human_name === m.name) return { unnamed: true, tail: m.name.slice(-4) };
  return { unnamed: false, text: m.human_name };
}

export const isImage = (name) => name.toLowerCase().endsWith('.png');

export const recordedNothing = (m) => !m.has_me_wav && !m.has_them_wav && !m.has_transcript && !m.has_notes;

// The notes preview: the text after the first tab of each line, trimmed.
export function notesPreview(text, max = 3) {
  const out = [];
  for (const line of text.split('\n')) {
    const i = line.indexOf('\t');
    if (i < 0) continue;
    const v = line.slice(i + 1).trim();
    if (v) out.push(v);
    if (out.length >= max) break;
  }
  return out;
}

const turn = /^\*\*\[([\d:]+)\] (.+?):\*\* (.*)$/;
// The transcript preview: "speaker time text" for each turn line.
export function transcriptPreview(text, max = 3) {
  const out = [];
  for (const line of text.split('\n')) {
    const m = turn.exec(line.replace(/\r$/, ''));
    if (!m) continue;
    out.push(`${m[2]} ${m[1]} ${m[3]}`);
    if (out.length >= max) break;
  }
  return out;
}

export const firstLine = (text) => text.split('\n').map((l) => l.trim()).find((l) => l !== '') || '';
