import { it, expect } from 'vitest';
import { parseLiveView, behindText, lagNote, isDraft } from './livetranscript.js';

it('reads the view file and skips what is not a row', () => {
  const text = JSON.stringify({
    heard: 50.2,
    done: 48,
    rows: [{ start: 0.4, who: 'Собеседники', text: 'привет' }, { who: 'Я' }, null, { start: 3, who: 'Я', text: 'да' }],
  });
  expect(parseLiveView(text)).toEqual({
    done: 48,
    rows: [
      { start: 0.4, who: 'Собеседники', text: 'привет' },
      { start: 3, who: 'Я', text: 'да' },
    ],
  });
  for (const bad of ['', '{', '[]', '{"rows":{}}', 'null']) expect(parseLiveView(bad)).toBeNull();
});

it('says how far behind the recording recognition is', () => {
  const cases = [
    [0, 0, ''],
    [26000, 25, ''],
    [40000, 25, 'отстаёт на 15 с'],
    [20000, 0, 'отстаёт на 20 с'],
    [600000, 300, 'отстаёт на 5 мин'],
    [NaN, 10, ''],
  ];
  for (const [elapsed, done, want] of cases) expect(behindText(elapsed, done)).toBe(want);
  // more than 40 s behind: why, and what the stop brings
  expect([lagNote(65000, 25), lagNote(66000, 25)].map(Boolean)).toEqual([false, true]);
  expect(lagNote(600000, 300)).toMatch(/компьютер занят.*после остановки/);
});

it('knows a draft transcript by its first line', () => {
  expect(isDraft('> Черновик: говорящие ещё не разделены.\n\n# Транскрипт: x\n')).toBe(true);
  expect(isDraft('# Транскрипт: x\n\n> Черновик\n')).toBe(false);
  expect(isDraft(null)).toBe(false);
});
