// Every frame: build a list of plain drawing items from the board inputs,
// then paint it. Nothing is kept between frames.
import { textColumns, textWidth } from './font.js';
import {
  litSegments, speaking, tickerText, tickerPositions, tickerLines, lamps, qualityLine, hms, sizeLabel, tickerDots,
} from './model.js';

export const W = 760;
export const H = 420;

const palettes = {
  dark: { case: '#161616', glass: '#1e1e1e', lit: '#ffffff', label: '#8a8a8a' },
  light: { case: '#ffffff', glass: '#f2f2f2', lit: '#000000', label: '#767676' },
};

function hex(c) {
  return [1, 3, 5].map((i) => parseInt(c.slice(i, i + 2), 16));
}
function mix(a, b, keep) {
  const x = hex(a), y = hex(b);
  return '#' + x.map((v, i) => Math.round(v * keep + y[i] * (1 - keep)).toString(16).padStart(2, '0')).join('');
}

export function palette(theme) {
  const p = { ...(palettes[theme] || palettes.light) };
  p.red = '#ff0000';
  p.dim = mix(p.lit, p.case, 0.45);
  p.faint = mix(p.lit, p.case, 0.09);
  p.unlit = mix(p.lit, p.case, 0.22);
  p.dimRed = mix(p.red, p.case, 0.3);
  return p;
}

// A dot-matrix run of text: columns of 7 dots at the given pitch.
function dots(items, text, x, y, pitch, size, on, off, clip) {
  items.push({ kind: 'dots', cols: textColumns(text), x, y, pitch, size, on, off, clip });
}

const sevenSeg = {
  '0': 'abcdef', '1': 'bc', '2': 'abged', '3': 'abgcd', '4': 'fgbc', '5': 'afgcd', '6': 'afgedc', '7': 'abc', '8': 'abcdefg', '9': 'abcdfg', '-': 'g', ' ': '',
};

// Seven-segment characters (digits, dashes, colons), slanted by a shear.
function segText(items, text, x, y, h, on, off) {
  const w = h * 0.5;
  const t = Math.max(2, h * 0.12);
  let cx = x;
  for (const ch of text) {
    if (ch === ':') {
      items.push({ kind: 'rect', x: cx, y: y + h * 0.28, w: t, h: t, color: on, shear: true, oy: y + h });
      items.push({ kind: 'rect', x: cx, y: y + h * 0.66, w: t, h: t, color: on, shear: true, oy: y + h });
      cx += t + w * 0.35;
      continue;
    }
    const lit = sevenSeg[ch] || '';
    const segs = {
      a: [cx + t, y, w - 2 * t, t], g: [cx + t, y + h / 2 - t / 2, w - 2 * t, t], d: [cx + t, y + h - t, w - 2 * t, t],
      f: [cx, y + t, t, h / 2 - 1.5 * t], b: [cx + w - t, y + t, t, h / 2 - 1.5 * t],
      e: [cx, y + h / 2 + t / 2, t, h / 2 - 1.5 * t], c: [cx + w - t, y + h / 2 + t / 2, t, h / 2 - 1.5 * t],
    };
    for (const [k, r] of Object.entries(segs)) {
      const color = lit.includes(k) ? on : off;
      if (color) items.push({ kind: 'rect', x: r[0], y: r[1], w: r[2], h: r[3], color, shear: true, oy: y + h });
    }
    cx += w + w * 0.35;
  }
  return cx - x;
}

const segWidth = (text, h) => {
  const w = h * 0.5, t = Math.max(2, h * 0.12);
  let n = 0;
  for (const ch of text) n += ch === ':' ? t + w * 0.35 : w * 1.35;
  return n;
};

function drawLabel(items, text, x, y, color, align, size) {
  items.push({ kind: 'text', text, x, y, color, align, size });
}

// inputs: state, name, elapsedSec, sinceSec, sizeBytes, rate, me, them,
// tape, process, theme; anim: tickerT (s since the ticker text changed),
// stateT (s since the state changed), frac (of the clock's second),
// reducedMotion, labelMin (smallest label size in canvas pixels).
export function buildItems(inp, anim) {
  const p = palette(inp.theme);
  const items = [];
  // On a small screen the canvas is shown shrunk: labels grow to stay
  // legible (anim.labelMin, in canvas pixels), and the tight ones get their
  // short forms.
  const labelMin = anim.labelMin || 0;
  const compact = labelMin > 11;
  const label = (items, text, x, y, color, align = 'left', size = 11) => drawLabel(items, text, x, y, color, align, Math.max(size, labelMin));
  const offline = inp.state === 'offline';
  items.push({ kind: 'rect', x: 0, y: 0, w: W, h: H, color: p.case });

  // ticker
  const gx = (W - tickerDots * 4) / 2, gy = 16;
  items.push({ kind: 'rect', x: gx - 6, y: gy - 6, w: tickerDots * 4 + 12, h: 9 * 4 + 12, color: p.glass });
  items.push({ kind: 'grid', x: gx, y: gy, cols: tickerDots, rows: 9, pitch: 4, size: 3, color: p.faint });
  const text = tickerText(inp);
  const clip = { x: gx, y: gy, w: tickerDots * 4, h: 36 };
  if (anim.reducedMotion) {
    const lines = tickerLines(text);
    const line = lines[Math.floor(anim.tickerT / 3) % lines.length];
    const x = Math.round((tickerDots - textWidth(line)) / 2);
    dots(items, line, gx + x * 4, gy + 4, 4, 3, p.lit, null, clip);
  } else {
    const width = textWidth(text);
    for (const x of tickerPositions(inp.state, width, anim.tickerT)) dots(items, text, gx + x * 4, gy + 4, 4, 3, p.lit, null, clip);
  }

  // captions
  label(items, 'МИКРОФОН', 24, 86, p.label);
  label(items, 'СИСТЕМА', W - 24, 86, p.label, 'right');
  label(items, inp.process && inp.state === 'process' ? 'ЗАПИСАНО' : 'ВРЕМЯ', W / 2, 86, p.label, 'center');

  // meters, arrows, readouts
  const side = (s, x0, mirror) => {
    const lit = litSegments(s.db);
    const on = offline ? p.dim : p.lit;
    for (let c = 0; c < 8; c++) {
      const n = s.columns ? litSegments(s.columns[c]) : lit;
      for (let k = 0; k < 10; k++) {
        const x = x0 + c * 14, y = 200 - k * 10;
        items.push({ kind: 'rect', x, y, w: 10, h: 7, color: k < n ? on : p.faint });
      }
    }
    const ax = mirror ? x0 - 22 : x0 + 8 * 14 + 8;
    const talk = !offline && speaking(s.db);
    const arrow = mirror ? ['00100', '01000', '11111', '01000', '00100'] : ['00100', '00010', '11111', '00010', '00100'];
    arrow.forEach((row, r) => [...row].forEach((b, c) => {
      if (b === '1') items.push({ kind: 'rect', x: ax + c * 3, y: 150 + r * 3, w: 2, h: 2, color: talk ? p.lit : p.faint });
    }));
    const v = s.db === null || s.db === undefined ? '--' : String(s.db);
    const read = v.padStart(3, ' ');
    segText(items, read, x0, 222, 24, on, p.faint);
    label(items, 'ДБ', x0 + segWidth(read, 24) + 4, 244, p.label);
  };
  side(inp.me, 24, false);
  side(inp.them, W - 24 - 8 * 14 + 4, true);

  // clock
  const clock = hms(inp.state === 'idle' ? 0 : inp.elapsedSec);
  let clockOn = offline ? p.dim : p.lit;
  if (inp.state === 'failed' && !anim.reducedMotion && anim.frac >= 0.6) clockOn = p.faint;
  const cw = segWidth(clock, 64);
  segText(items, clock, (W - cw) / 2, 110, 64, clockOn, p.faint);

  // quality line and size
  const q = qualityLine(inp.state, inp.process, inp.state !== 'idle' && inp.state !== 'process' ? true : false);
  const qp = compact ? Math.max(3, labelMin / 7 + 0.2) : 3;
  if (q) dots(items, q, W / 2 - (textWidth(q) * qp) / 2, 192, qp, qp - 1, p.lit, null);
  const size = sizeLabel(inp.sizeBytes);
  if (size) label(items, size, W / 2, 226, p.label, 'center');

  // lamps
  const l = lamps(inp.state, anim.stateT, anim.frac, anim.reducedMotion, Boolean(inp.micMuted));
  // Shrunk on a small screen, the lamps' words are drawn with coarser dots
  // (7 rows of them at least 10 px high there), the row centred.
  const lampWords = ['REC', 'МИК', 'СИСТ', 'ТИХО', 'СБОЙ', 'РАЗБОР'];
  const lp = compact ? Math.min(3.6, labelMin / 7 + 0.2) : 2;
  const lh = 7 * lp + 8, ly = compact ? 256 : 262;
  const row = lampWords.reduce((sum, w) => sum + textWidth(w) * lp + 24, 28);
  let lx = compact ? Math.round((W - row) / 2) : 150;
  // A lamp that is out is drawn the same whatever its kind: its word in the
  // unlit shade, a filled one only outlined, so that it never outshines a
  // lit one.
  const lamp = (word, on, color, filled) => {
    const w = textWidth(word) * lp + 12;
    if (filled && on) items.push({ kind: 'rect', x: lx, y: ly, w, h: lh, color });
    if (filled && !on) {
      for (const [x, y, rw, rh] of [[lx, ly, w, 1], [lx, ly + lh - 1, w, 1], [lx, ly, 1, lh], [lx + w - 1, ly, 1, lh]]) {
        items.push({ kind: 'rect', x, y, w: rw, h: rh, color: p.unlit });
      }
    }
    dots(items, word, lx + 6, ly + 4, lp, lp, on ? (filled ? p.case : color) : p.unlit, null);
    lx += w + 12;
  };
  lamp('REC', l.rec !== 'off', l.rec === 'dim' ? p.dimRed : p.red, false);
  lamp('МИК', l.mic, p.lit, false);
  lamp('СИСТ', l.sys, p.lit, false);
  lx += 28;
  lamp('ТИХО', l.quiet, p.lit, true);
  lamp('СБОЙ', l.fault, p.red, true);
  lamp('РАЗБОР', l.process, p.lit, true);

  // tape or progress cells
  if (inp.state === 'process' && inp.process) {
    const cells = Math.max(0, Math.min(20, inp.process.cells));
    const x0 = 80, cw2 = 26, y = 320;
    for (let i = 0; i < 20; i++) {
      const color = i < Math.floor(cells) ? p.lit : i === Math.floor(cells) ? p.dim : p.faint;
      items.push({ kind: 'rect', x: x0 + i * (cw2 + 4), y, w: cw2, h: 24, color });
    }
    const bracket = (from, to, text) => {
      const xa = x0 + (from - 1) * (cw2 + 4), xb = x0 + to * (cw2 + 4) - 4;
      items.push({ kind: 'rect', x: xa, y: y + 30, w: xb - xa, h: 2, color: p.label });
      items.push({ kind: 'rect', x: xa, y: y + 26, w: 2, h: 6, color: p.label });
      items.push({ kind: 'rect', x: xb - 2, y: y + 26, w: 2, h: 6, color: p.label });
      label(items, text, (xa + xb) / 2, y + 48, p.label, 'center', 10);
    };
    bracket(1, 3, compact ? 'РАЗМ' : 'РАЗМЕТКА');
    bracket(4, 16, 'СИСТЕМА');
    bracket(17, 19, compact ? 'МИК' : 'МИКРОФОН');
    bracket(20, 20, compact ? 'СКЛ' : 'СКЛЕЙКА');
  } else if (inp.state !== 'idle') {
    const x0 = 80, axis = 350, right = x0 + 600;
    items.push({ kind: 'rect', x: x0, y: axis, w: 600, h: 1, color: p.label });
    const h = (db) => (db === null || db === undefined ? 0 : 1 + Math.round(((Math.max(-60, Math.min(0, db)) + 60) / 60) * 31));
    const bars = inp.tape || [];
    bars.forEach((b, i) => {
      const x = right - (bars.length - i) * 5;
      const c = offline ? p.dim : p.lit;
      const hm = h(b.me), ht = h(b.them);
      if (hm) items.push({ kind: 'rect', x, y: axis - hm, w: 3, h: hm, color: c });
      if (ht) items.push({ kind: 'rect', x, y: axis + 1, w: 3, h: ht, color: c });
      if (b.tick) items.push({ kind: 'rect', x, y: axis + 36, w: 1, h: 4, color: p.label });
      if (b.lost) {
        items.push({ kind: 'rect', x: x - 1, y: axis + 4, w: 5, h: 2, color: p.red });
        items.push({ kind: 'rect', x: x - 1, y: axis + 10, w: 5, h: 2, color: p.red });
      }
    });
    label(items, compact ? 'МИК' : 'МИКРОФОН', right + 8, axis - 12, p.label);
    label(items, compact ? 'СИСТ' : 'СИСТЕМА', right + 8, axis + 20, p.label);
    label(items, '−60 С', x0, axis + 54, p.label);
    label(items, 'СЕЙЧАС', right, axis + 54, p.label, 'right');
  }
  return { items, text };
}

const SHEAR = -0.12;

export function paint(ctx, items) {
  for (const it of items) {
    if (it.kind === 'rect') {
      ctx.fillStyle = it.color;
      if (it.shear) {
        ctx.save();
        ctx.transform(1, 0, SHEAR, 1, -SHEAR * it.oy, 0);
        ctx.fillRect(it.x, it.y, it.w, it.h);
        ctx.restore();
      } else ctx.fillRect(it.x, it.y, it.w, it.h);
    } else if (it.kind === 'dots') {
      ctx.save();
      if (it.clip) {
        ctx.beginPath();
        ctx.rect(it.clip.x, it.clip.y, it.clip.w, it.clip.h);
        ctx.clip();
      }
      it.cols.forEach((mask, c) => {
        const x = it.x + c * it.pitch;
        if (it.clip && (x + it.pitch < it.clip.x || x > it.clip.x + it.clip.w)) return;
        for (let r = 0; r < 7; r++) {
          const on = mask & (1 << r);
          if (!on && !it.off) continue;
          ctx.fillStyle = on ? it.on : it.off;
          ctx.fillRect(x, it.y + r * it.pitch, it.size, it.size);
        }
      });
      ctx.restore();
    } else if (it.kind === 'grid') {
      ctx.fillStyle = it.color;
      for (let r = 0; r < it.rows; r++) for (let c = 0; c < it.cols; c++) ctx.fillRect(it.x + c * it.pitch, it.y + r * it.pitch, it.size, it.size);
    } else if (it.kind === 'text') {
      ctx.fillStyle = it.color;
      ctx.font = `${it.size}px "Geist Mono", monospace`;
      ctx.textAlign = it.align;
      ctx.textBaseline = 'alphabetic';
      ctx.fillText(it.text, it.x, it.y);
    }
  }
}
