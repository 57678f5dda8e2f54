// The page's one meetings store and one record store.
import { createMeetingsStore } from './meetings.js';
import { createRecordStore } from './record.js';
import { startTabCapture } from '../tabcapture.js';

export const meetingsStore = createMeetingsStore();
export const recordStore = createRecordStore({
  reloadMeetings: () => meetingsStore.loadMeetings(),
  startTabCapture,
});
