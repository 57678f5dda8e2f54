// A meeting's processing job as its page shows it: the stage, how far it
// is and about how long it still takes.
import { durationClock } from './format.js';

const cellsDone = 20;

// process: the status stream's job ({ stage, cells 0…20 }); since: when the
// page first saw it run (ms); now: ms. The time left is the time so far
// stretched over the cells still to fill, once enough is known to guess.
export function jobProgress(process, since, now) {
  if (!process) return null;
  const cells = Math.min(cellsDone, Math.max(0, Math.trunc(process.cells) || 0));
  const percent = Math.round((cells * 100) / cellsDone);
  let left = null;
  const spent = since === null || since === undefined ? 0 : (now - since) / 1000;
  if (cells >= 2 && cells < cellsDone && spent >= 5) left = Math.max(1, Math.round((spent * (cellsDone - cells)) / cells));
  const stage = process.stage || 'разбор';
  const parts = [stage, percent + '%'];
  parts.push(left === null ? (cells >= cellsDone ? 'почти готово' : 'оцениваю, сколько осталось') : 'осталось ≈ ' + durationClock(left));
  return { stage, percent, cells, left, text: parts.join(' · ') };
}
