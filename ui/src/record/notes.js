// Notes taken during a recording, as notes.tsv keeps them.
import { signal } from '@preact/signals';

// The note this page took last ({ sec, text, at: performance.now() }); the
// board shows it for a while.
export const lastNote = signal(null);
export const noteShownMs = 12000;

// The lines of notes.tsv: "seconds<TAB>text"; anything else is skipped.
export function parseNotes(text) {
  const out = [];
  for (const line of String(text || '').split('\n')) {
    const i = line.indexOf('\t');
    if (i < 0) continue;
    const sec = Number(line.slice(0, i));
    const t = line.slice(i + 1).replace(/\r+$/, '').trim();
    if (!t || !Number.isFinite(sec) || line.slice(0, i).trim() === '') continue;
    out.push({ sec, text: t });
  }
  return out;
}

// What the note route is sent: one line, at most `max` characters.
export function noteText(raw, max = 999) {
  return Array.from(String(raw || '').replace(/[\r\n\t\v\f]+/g, ' ').trim()).slice(0, max).join('');
}
