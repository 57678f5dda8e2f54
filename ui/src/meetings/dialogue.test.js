import { describe, it, expect } from 'vitest';
import { normalizeDialogue, layoutItems, heardItem, itemAt, offsetsOf, windowOf, speakerTone } from './dialogue.js';

const json = {
  rows: [
    { start: 0.5, end: 4, who: 'Анна', side: 'them', speaker: 1, text: 'добрый день' },
    { start: 4.5, end: 9, who: 'Собеседник 2', side: 'them', speaker: 2, text: 'бюджет утверждён', heard_text: 'бюджет готов' },
    { start: 9.5, end: 12, who: 'Я', side: 'me', text: 'отлично' },
    { start: 12.5, end: 20, who: 'Анна', side: 'them', speaker: 1, text: 'по плану', heard_who: 'Собеседник 2' },
    { bad: true },
  ],
  notes: [{ sec: 6, text: 'важное' }, { sec: 30, text: 'в конце' }, { sec: 'x' }],
  speakers: [{ number: 1, label: 'Собеседник 1', name: 'Анна' }, { number: 'x' }],
};

describe('dialogue layout', () => {
  const d = normalizeDialogue(json);
  const items = layoutItems(d.rows, d.notes);

  it('keeps row indexes and places notes in time order, as the transcript does', () => {
    expect(d.rows.map((r) => r.index)).toEqual([0, 1, 2, 3]);
    expect(d.rows[1].heardText).toBe('бюджет готов');
    expect(d.rows[3].heardWho).toBe('Собеседник 2');
    expect(d.speakers).toEqual([{ number: 1, label: 'Собеседник 1', name: 'Анна' }]);
    expect(items.map((it) => (it.kind === 'row' ? it.row.index : 'n' + it.note.sec))).toEqual([0, 1, 'n6', 2, 3, 'n30']);
  });

  it('finds the row heard at a moment and a search hit’s row', () => {
    const cases = [[0, -1], [0.5, 0], [4.49, 0], [4.5, 1], [8.9, 1], [9.5, 3], [10, 3], [100, 4]];
    for (const [t, want] of cases) expect(heardItem(items, t), String(t)).toBe(want);
    expect(itemAt(items, 9.5)).toBe(3);
    expect(itemAt(items, 12.5)).toBe(4);
    expect(itemAt(items, 6, true)).toBe(2);
    expect(itemAt(items, 6)).toBe(1);
    expect(heardItem([], 3)).toBe(-1);
  });

  it('draws only the rows in view of a long list', () => {
    const heights = new Map([[0, 100], [1, 20]]);
    const off = offsetsOf(3000, heights, 50);
    expect(off[1]).toBe(100);
    expect(off[2]).toBe(120);
    expect(off[3000]).toBe(120 + 2998 * 50);
    expect(windowOf(off, 0, 600, 0)).toEqual([0, 12]);
    expect(windowOf(off, 120 + 1000 * 50 + 10, 600, 2)).toEqual([1000, 1017]);
    const [from, to] = windowOf(off, off[3000] - 300, 600, 5);
    expect(to).toBe(3000);
    expect(to - from).toBeLessThan(20);
    expect(windowOf(offsetsOf(0, heights, 50), 0, 600)).toEqual([0, 0]);
  });

  it('gives each speaker a tone', () => {
    expect(d.rows.map(speakerTone)).toEqual(['tone-1', 'tone-2', 'tone-me', 'tone-1']);
    expect(speakerTone({ side: 'them', speaker: 7 })).toBe('tone-1');
    expect(speakerTone({ side: 'them', speaker: null })).toBe('tone-them');
  });
});
