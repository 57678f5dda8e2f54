import { it, expect } from 'vitest';
import { typewriterStep } from './typewriter.js';

const run = (text, max) => {
  const seen = [];
  let cur = { start: 0, end: 0 };
  for (;;) {
    const next = typewriterStep(cur, text, max);
    if (next === cur) return seen;
    cur = next;
    seen.push(text.slice(cur.start, cur.end));
  }
};

it.each([
  ['abcde', 10, ['ab', 'abcd', 'abcde']],
  ['abcdefg', 3, ['ab', 'd', 'def', 'g']],
  ['', 5, []],
])('types %j into a box of %d', (text, max, frames) => {
  expect(run(text, max)).toEqual(frames);
});
