// The board's inputs on the live page, from the record store.
import { effect } from '@preact/signals';
import { recordStore as rec } from '../stores/page.js';
import { signal } from '@preact/signals';
import { Tape, QuietWatch, boardDb, deriveState, boardName } from './model.js';
import { lastNote, noteShownMs } from '../record/notes.js';

const tape = new Tape();
const watch = new QuietWatch();
// The side silent too long while recording ({ side, sec }), or null.
export const quietSide = signal(null);

// Every snapshot feeds the tape while recording; it is cleared on stop.
effect(() => {
  const at = rec.lastFrameAt.value;
  const recording = rec.recording.value;
  if (!recording) {
    tape.clear();
    watch.clear();
    quietSide.value = null;
    return;
  }
  if (at === null) return;
  const meDb = boardDb(rec.me.peek());
  const themDb = boardDb(rec.them.peek());
  tape.add(rec.elapsedMs.peek(), meDb, themDb);
  watch.add(rec.elapsedMs.peek(), meDb, themDb, rec.micMuted.peek());
  const q = watch.quiet();
  const was = quietSide.peek();
  if ((q && q.side) !== (was && was.side) || (q && was && q.sec !== was.sec)) quietSide.value = q;
});

export function liveBoardSource(now) {
  const recording = rec.recording.value;
  // a job beside a recording gets a line of the record page, not the board
  const process = recording ? null : rec.process.value;
  const quiet = recording ? quietSide.value : null;
  const state = deriveState(
    { recording, levelsSeen: rec.levelsSeen.value, lastFrameAt: rec.lastFrameAt.value, failed: rec.failed.value, process, quiet: Boolean(quiet) },
    now,
  );
  const blank = state === 'idle' || state === 'process';
  const side = (level) => ({ db: blank ? null : boardDb(level) });
  return {
    state,
    name: boardName({ recording, liveName: rec.liveName.value, liveMeeting: rec.liveMeeting.value }),
    elapsedSec: rec.elapsedMs.value / 1000,
    sizeBytes: null,
    rate: recording && state !== 'process' ? 16000 : null,
    me: side(rec.me.value),
    them: side(rec.them.value),
    tape: recording ? tape.bars : [],
    process: process,
    quiet,
    note: recording && lastNote.value && now - lastNote.value.at < noteShownMs ? lastNote.value : null,
    micMuted: recording && rec.micMuted.value,
  };
}
