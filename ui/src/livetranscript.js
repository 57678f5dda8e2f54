// What the live transcript view shows: out/live/view.json of the meeting
// being recorded, which the program's helper rewrites after every chunk it
// recognises, read again every few seconds while the recording runs.

export const livePollMs = 2000;
export const liveViewPath = 'out/live/view.json';

const num = (v) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);

// The rows and how far recognition got, from the file's text; null when it
// is not such a document.
export function parseLiveView(text) {
  let v;
  try {
    v = JSON.parse(text);
  } catch {
    return null;
  }
  if (!v || typeof v !== 'object' || !Array.isArray(v.rows)) return null;
  const rows = v.rows
    .filter((r) => r && typeof r.who === 'string' && typeof r.text === 'string')
    .map((r) => ({ start: num(r.start), who: r.who, text: r.text }));
  return { done: num(v.done), rows };
}

// "отстаёт на 25 с" behind the recording's clock; '' when it keeps up to
// within the length of one chunk's overlap.
export function behindText(elapsedMs, done) {
  const behind = Math.floor(num(elapsedMs) / 1000 - num(done));
  if (behind <= 2) return '';
  if (behind < 120) return `отстаёт на ${behind} с`;
  return `отстаёт на ${Math.floor(behind / 60)} мин`;
}

// Said plainly once the text falls more than 40 s behind: why, and what
// the stop brings. '' while it keeps up.
export function lagNote(elapsedMs, done) {
  const behind = Math.floor(num(elapsedMs) / 1000 - num(done));
  if (behind <= 40) return '';
  return 'текст отстаёт от записи: компьютер занят другой работой. Запись идёт полностью; ' +
    'после остановки всё недостающее распознается и транскрипт соберётся целиком.';
}

// transcript.md written at the stop, before the job: its first line says so.
export const isDraft = (text) => typeof text === 'string' && text.startsWith('> Черновик');
export const draftNote = 'черновик: говорящие ещё не разделены, окончательный транскрипт появится после разбора';
