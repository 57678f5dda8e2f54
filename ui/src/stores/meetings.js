// The journal as the page keeps it.
import { signal } from '@preact/signals';

const isText = (v) => typeof v === 'string';

// One element of /api/meetings, or null when it cannot name a meeting.
export function normalizeMeeting(raw) {
  if (!raw || typeof raw !== 'object' || Array.isArray(raw)) return null;
  if (!isText(raw.name) || raw.name === '') return null;
  const m = {
    name: raw.name,
    human_name: isText(raw.human_name) && raw.human_name !== '' ? raw.human_name : raw.name,
    date: isText(raw.date) ? raw.date : '',
    duration_seconds: Number.isFinite(raw.duration_seconds) ? raw.duration_seconds : undefined,
    has_me_wav: raw.has_me_wav === true,
    has_them_wav: raw.has_them_wav === true,
    has_transcript: raw.has_transcript === true,
    has_notes: raw.has_notes === true,
    diar_missing: raw.diar_missing === true,
    attachments: Array.isArray(raw.attachments) ? raw.attachments.filter(isText) : [],
  };
  if (isText(raw.started_at)) m.started_at = raw.started_at;
  if (isText(raw.ended_at)) m.ended_at = raw.ended_at;
  return m;
}

export function normalizeMeetings(list) {
  if (!Array.isArray(list)) return [];
  return list.map(normalizeMeeting).filter(Boolean);
}

export function createMeetingsStore({ fetch: fetchFn = (...a) => fetch(...a) } = {}) {
  const meetings = signal([]);
  const loading = signal(true);
  const loadError = signal(false);
  // Answers can overtake each other; only the latest request may write.
  let generation = 0;

  async function loadMeetings() {
    const mine = ++generation;
    let list = null;
    try {
      const res = await fetchFn('/api/meetings');
      if (res.ok) {
        const body = await res.json();
        list = normalizeMeetings(body);
      }
    } catch {
      list = null;
    }
    if (mine !== generation) return;
    if (list) {
      meetings.value = list;
      loadError.value = false;
    } else {
      meetings.value = [];
      loadError.value = true;
    }
    loading.value = false;
  }

  return { meetings, loading, loadError, loadMeetings };
}
