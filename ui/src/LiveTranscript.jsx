// Beside the board while a meeting records: what has been heard so far,
// "Я" and «Собеседники», and how far recognition lags behind.
import { useEffect, useRef, useState } from 'preact/hooks';
import { recordStore as rec } from './stores/page.js';
import { fileURL } from './api.js';
import { behindText, lagNote, livePollMs, liveViewPath, parseLiveView } from './livetranscript.js';

export { draftNote, isDraft } from './livetranscript.js';

export function LiveTranscript() {
  const meeting = rec.recording.value ? rec.liveMeeting.value : '';
  const [view, setView] = useState(null);
  useEffect(() => {
    setView(null);
    if (!meeting) return undefined;
    let live = true;
    const read = async () => {
      try {
        const res = await fetch(fileURL(meeting, liveViewPath), { cache: 'no-store' });
        // Before the first chunk there is no file yet.
        const next = res.ok ? parseLiveView(await res.text()) : null;
        if (live && next) setView(next);
      } catch {
        // the program is away: the record page says so elsewhere
      }
    };
    read();
    const timer = setInterval(read, livePollMs);
    return () => {
      live = false;
      clearInterval(timer);
    };
  }, [meeting]);
  if (!meeting) return null;
  const behind = behindText(rec.elapsedMs.value, view ? view.done : 0);
  const rows = view ? view.rows : [];
  return (
    <section class="live-transcript" aria-label="текст по ходу записи">
      <p class="live-transcript-head">
        по ходу записи{behind && <span class="live-transcript-lag"> · {behind}</span>}
      </p>
      {lagNote(rec.elapsedMs.value, view ? view.done : 0) && <p class="live-transcript-lag-note">{lagNote(rec.elapsedMs.value, view ? view.done : 0)}</p>}
      {rows.length === 0 ? (
        <p class="live-transcript-empty">текст появится через полминуты после начала речи</p>
      ) : (
        rows.slice(-12).map((r) => (
          <p class="live-transcript-row" key={`${r.start}-${r.who}`}>
            <b>{r.who}:</b> {r.text}
          </p>
        ))
      )}
    </section>
  );
}

// A meeting page follows the job of its meeting: the draft is on disk when
// the job starts, the final transcript when it ends; each time the list is
// read again and refresh() runs, so that the page shows the newest text
// without anyone pressing anything.
export function useFollowJob(name, reload, refresh) {
  const job = rec.process.value;
  const here = Boolean(job && job.meeting === name);
  const seen = useRef(here);
  useEffect(() => {
    if (seen.current === here) return;
    seen.current = here;
    reload();
    refresh();
  }, [here]);
}
