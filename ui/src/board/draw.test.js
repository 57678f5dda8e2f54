import { it, expect } from 'vitest';
import { W, buildItems } from './draw.js';

const inputs = (state, extra = {}) => ({
  state,
  name: 'планёрка',
  elapsedSec: 12,
  sizeBytes: null,
  rate: 16000,
  me: { db: -20 },
  them: { db: -40 },
  tape: [{ me: -20, them: -40, tick: true }],
  process: state === 'process' ? { cells: 7, line: 'распознаю', stage: 'asr' } : null,
  theme: 'light',
  ...extra,
});
const anim = (labelMin) => ({ stateT: 5, tickerT: 1, frac: 0.2, reducedMotion: false, labelMin });

// Shrunk to a phone's width, every label is drawn big enough to read there
// and still inside the board; at full size they keep their own sizes.
it.each(['rec', 'process', 'idle'])('labels of %s stay legible and inside the board when shrunk', (state) => {
  const labelMin = (10 * W) / 344;
  const { items } = buildItems(inputs(state), anim(labelMin));
  const texts = items.filter((i) => i.kind === 'text');
  expect(texts.length).toBeGreaterThan(0);
  for (const t of texts) {
    expect(t.size).toBeGreaterThanOrEqual(labelMin);
    const width = [...t.text].length * 0.6 * t.size;
    const left = t.align === 'center' ? t.x - width / 2 : t.align === 'right' ? t.x - width : t.x;
    expect(left, t.text).toBeGreaterThanOrEqual(0);
    expect(left + width, t.text).toBeLessThanOrEqual(W);
  }
  for (const d of items.filter((i) => i.kind === 'dots' && !i.clip)) {
    expect(d.x + d.cols.length * d.pitch).toBeLessThanOrEqual(W);
    // a dot-matrix word is 7 dots high
    expect(7 * d.pitch).toBeGreaterThanOrEqual(labelMin);
  }
  const full = buildItems(inputs(state), anim(0)).items.filter((i) => i.kind === 'text');
  expect(Math.min(...full.map((t) => t.size))).toBeLessThan(11.5);
});

// A lamp that is out is never filled; a lit filled one is.
it('draws unlit filled lamps as outlines only', () => {
  const lampRects = (state) => buildItems(inputs(state), anim(0)).items.filter((i) => i.kind === 'rect' && i.y === 262 && i.h === 22 && i.w > 30);
  expect(lampRects('rec')).toHaveLength(0);
  expect(lampRects('process')).toHaveLength(1);
});
