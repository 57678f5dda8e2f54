import { it, expect } from 'vitest';
import { markedPieces, normalizeResults, hitPath, formatClock } from './search.js';
import { matchRoute } from '../router.js';

it('marks the matched words by code points', () => {
  expect(markedPieces('Бюджет на ёлку 🎄 утвердили', [[10, 14], [0, 6]])).toEqual([
    { text: 'Бюджет', marked: true },
    { text: ' на ', marked: false },
    { text: 'ёлку', marked: true },
    { text: ' 🎄 утвердили', marked: false },
  ]);
  // An emoji counts as one character, as the program counts.
  expect(markedPieces('🎄 ёлка', [[2, 6]])).toEqual([{ text: '🎄 ', marked: false }, { text: 'ёлка', marked: true }]);
  expect(markedPieces('abc', [[1, 99], [0, 2], 'x', [2, 1]])).toEqual([{ text: 'ab', marked: true }, { text: 'c', marked: true }]);
  expect(markedPieces('', [[0, 1]])).toEqual([]);
});

it('keeps only well-formed results', () => {
  expect(normalizeResults({ meetings: [{ name: 'a', human_name: '', hits: [{ start: 1.5, who: 'Я', text: 't', marks: [] }, { start: 'x' }, { start: 3, who: 'Заметка', text: 'n', marks: [], note: true }] }, { name: '' }, 5] }))
    .toEqual([{ name: 'a', human_name: 'a', date: '', hits: [{ start: 1.5, who: 'Я', text: 't', marks: [], note: false }, { start: 3, who: 'Заметка', text: 'n', marks: [], note: true }] }]);
  expect(normalizeResults(null)).toEqual([]);
});

it('opens a hit at its moment', () => {
  expect(hitPath('/meetings/x', 62.57)).toBe('/meetings/x?t=62.5');
  expect(hitPath('/meetings/x', 12.5, true)).toBe('/meetings/x?t=12.5&note=1');
  expect(matchRoute('/meetings/2024-05-17_14-30_ab12?t=62.5')).toEqual({ view: 'meeting', name: '2024-05-17_14-30_ab12', at: 62.5 });
  expect(matchRoute('/meetings/x?t=abc')).toEqual({ view: 'meeting', name: 'x', at: null });
  expect(matchRoute('/meetings/x')).toEqual({ view: 'meeting', name: 'x', at: null });
  expect([formatClock(3725.9), formatClock(8985), formatClock(-3), formatClock(75.4)]).toEqual(['1:02:05', '2:29:45', '0:00', '1:15']);
});
