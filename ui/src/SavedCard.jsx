// After a stop on this page: what was saved, with the way to it.
import { meetingsStore as ms, recordStore as rec } from './stores/page.js';
import { meetingPath } from './router.js';
import { displayName, durationClock } from './meetings/format.js';

export function SavedCard() {
  const saved = rec.lastSaved.value;
  if (!saved || rec.recording.value) return null;
  const m = ms.meetings.value.find((x) => x.name === saved.meeting);
  const shown = m ? displayName(m) : null;
  const name = shown ? (shown.unnamed ? 'без имени · ' + shown.tail : shown.text) : saved.name || saved.meeting;
  const length = m && m.duration_seconds !== undefined ? durationClock(m.duration_seconds) : '';
  return (
    <div class="saved-card" role="status">
      <div class="muted">сохранено</div>
      <a class="saved-link" href={'#' + meetingPath(saved.meeting)}>{name}</a>
      {length && <span class="muted">{' · ' + length}</span>}
    </div>
  );
}
