// The board's inputs on the live page, from the record store.
import { effect } from '@preact/signals';
import { recordStore as rec } from '../stores/page.js';
import { Tape, boardDb, deriveState, boardName } from './model.js';
import { lastNote, noteShownMs } from '../record/notes.js';

const tape = new Tape();

// Every snapshot feeds the tape while recording; it is cleared on stop.
effect(() => {
  const at = rec.lastFrameAt.value;
  const recording = rec.recording.value;
  if (!recording) {
    tape.clear();
    return;
  }
  if (at === null) return;
  tape.add(rec.elapsedMs.peek(), boardDb(rec.me.peek()), boardDb(rec.them.peek()));
});

export function liveBoardSource(now) {
  const recording = rec.recording.value;
  const process = rec.process.value;
  const state = deriveState(
    { recording, levelsSeen: rec.levelsSeen.value, lastFrameAt: rec.lastFrameAt.value, failed: rec.failed.value, process },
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
    note: recording && lastNote.value && now - lastNote.value.at < noteShownMs ? lastNote.value : null,
    micMuted: recording && rec.micMuted.value,
  };
}
