import { describe, it, expect } from 'vitest';
import { parseNotes, noteText } from './notes.js';

describe('notes', () => {
  it('reads notes.tsv as the program writes it and skips the rest', () => {
    expect(parseNotes('12.3\tрешили\n\n7\tотметка\r\nбез табуляции\n\tбез времени\nx\tне число\n1.5\t  \n')).toEqual([
      { sec: 12.3, text: 'решили' },
      { sec: 7, text: 'отметка' },
    ]);
  });
  it('sends one line, cut to the limit', () => {
    expect(noteText('  план\n\tна завтра ')).toBe('план на завтра');
    expect(Array.from(noteText('я'.repeat(1200))).length).toBe(999);
    expect(noteText(' \n ')).toBe('');
  });
});
