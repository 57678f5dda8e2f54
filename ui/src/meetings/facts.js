// The facts line under a meeting's name.
import { dayOf, dayMonth, timeOf, durationClock } from './format.js';

export function facts(m) {
  const parts = [];
  const day = dayOf(m.date);
  if (day) parts.push(dayMonth(day));
  const time = timeOf(m.date);
  if (time !== '—') parts.push(time);
  const d = durationClock(m.duration_seconds);
  if (d) parts.push(d);
  if (m.has_me_wav) parts.push('me');
  if (m.has_them_wav) parts.push('them');
  if (m.has_transcript) parts.push('транскрипт');
  if (m.has_notes) parts.push('заметки');
  return parts.join(' · ');
}
