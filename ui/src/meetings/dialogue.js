// The meeting's dialogue as the page lays it out: rows and notes in the
// order of the transcript, the row heard at a moment, and the window of a
// long list that is actually drawn.

const num = (v) => (Number.isFinite(v) ? v : 0);

// The answer of GET /api/meetings/{name}/dialogue, with anything malformed
// dropped. A row's index is its place in out/dialogue.json, which the fix
// route names.
export function normalizeDialogue(json) {
  const rows = [];
  const list = json && Array.isArray(json.rows) ? json.rows : [];
  list.forEach((r, index) => {
    if (!r || typeof r.text !== 'string') return;
    rows.push({
      index,
      start: num(r.start),
      end: num(r.end),
      who: typeof r.who === 'string' ? r.who : '',
      side: r.side === 'me' ? 'me' : 'them',
      speaker: Number.isInteger(r.speaker) ? r.speaker : null,
      text: r.text,
      heardText: typeof r.heard_text === 'string' ? r.heard_text : null,
      heardWho: typeof r.heard_who === 'string' ? r.heard_who : null,
    });
  });
  const notes = (json && Array.isArray(json.notes) ? json.notes : [])
    .filter((n) => n && Number.isFinite(n.sec) && typeof n.text === 'string')
    .map((n) => ({ sec: n.sec, text: n.text }));
  const speakers = (json && Array.isArray(json.speakers) ? json.speakers : [])
    .filter((s) => s && Number.isInteger(s.number))
    .map((s) => ({ number: s.number, label: String(s.label || ''), name: String(s.name || '') }));
  return { rows, notes, speakers };
}

// Rows and notes in one list in time order, each note before the first row
// that begins after it, as the transcript places them.
export function layoutItems(rows, notes) {
  const items = [];
  let n = 0;
  for (const row of rows) {
    while (n < notes.length && notes[n].sec < row.start) items.push({ kind: 'note', note: notes[n++] });
    items.push({ kind: 'row', row });
  }
  while (n < notes.length) items.push({ kind: 'note', note: notes[n++] });
  return items;
}

// The place in `items` of the row being heard at `t` seconds: the last row
// begun by then; -1 before the first.
export function heardItem(items, t) {
  let lo = 0;
  let hi = items.length - 1;
  let found = -1;
  while (lo <= hi) {
    const mid = (lo + hi) >> 1;
    // notes carry no time of their own here: look at the nearest row
    let k = mid;
    while (k <= hi && items[k].kind !== 'row') k++;
    if (k > hi) {
      hi = mid - 1;
      continue;
    }
    if (items[k].row.start <= t + 1e-6) {
      found = k;
      lo = k + 1;
    } else {
      hi = mid - 1;
    }
  }
  return found;
}

// The place of the row that starts at `t` (a search hit's moment, kept to a
// tenth of a second) — of the note taken then when `note` —, or the row
// heard then.
export function itemAt(items, t, note = false) {
  const exact = note
    ? items.findIndex((it) => it.kind === 'note' && Math.abs(it.note.sec - t) < 0.1)
    : items.findIndex((it) => it.kind === 'row' && Math.abs(it.row.start - t) < 0.1);
  return exact >= 0 ? exact : heardItem(items, t);
}

// Top offsets of `count` items from measured heights (a Map of index →
// pixels) and an estimate for the rest; one more entry for the total.
export function offsetsOf(count, heights, estimate) {
  const out = new Float64Array(count + 1);
  for (let i = 0; i < count; i++) out[i + 1] = out[i] + (heights.get(i) ?? estimate);
  return out;
}

// The items to draw for a view of `height` pixels scrolled to `top`, with
// `overscan` more on each side: [from, to).
export function windowOf(offsets, top, height, overscan = 8) {
  const count = offsets.length - 1;
  if (count <= 0) return [0, 0];
  let lo = 0;
  let hi = count - 1;
  while (lo < hi) {
    const mid = (lo + hi + 1) >> 1;
    if (offsets[mid] <= top) lo = mid;
    else hi = mid - 1;
  }
  let to = lo;
  while (to < count && offsets[to] < top + height) to++;
  return [Math.max(0, lo - overscan), Math.min(count, to + overscan)];
}

// One colour per remote speaker, by number; the local side has its own.
export function speakerTone(row) {
  if (row.side === 'me') return 'tone-me';
  return row.speaker ? 'tone-' + (((row.speaker - 1) % 6) + 1) : 'tone-them';
}
