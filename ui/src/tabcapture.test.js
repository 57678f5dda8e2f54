import { it, expect } from 'vitest';
import { floatToPCM16 } from './tabcapture.js';

it('converts float samples to 16-bit PCM, clamped and truncated toward zero', () => {
  const out = floatToPCM16(new Float32Array([0, 1, -1, 2, -2, 0.5, -0.5, 0.00002, -0.00002]));
  expect(Array.from(out)).toEqual([0, 32767, -32768, 32767, -32768, 16383, -16384, 0, 0]);
});
