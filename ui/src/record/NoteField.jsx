// Notes while recording: a field (Enter saves) and a bookmark button; each
// becomes a line of the meeting's notes.tsv, and the notes of this
// recording are listed beside the board. `#/record?note=1` puts the cursor
// into the field.
import { useEffect, useRef, useState } from 'preact/hooks';
import { recordStore as rec } from '../stores/page.js';
import { route, matchRoute } from '../router.js';
import { postJSON, responseText, responseJSON, errorText, fileURL } from '../api.js';
import { UiButton, UiField } from '../ui/controls.jsx';
import { formatClock } from '../meetings/search.js';
import { parseNotes, noteText, lastNote } from './notes.js';

export const bookmarkText = 'отметка';

export function NoteField() {
  const recording = rec.recording.value;
  const meeting = rec.liveMeeting.value;
  const off = rec.shutdown.value;
  const [text, setText] = useState('');
  const [taken, setTaken] = useState([]);
  const [error, setError] = useState('');
  const [sending, setSending] = useState(false);
  const input = useRef(null);
  const wantsFocus = Boolean(matchRoute(route.value).note);

  // The notes already in the file (taken in another tab, or before a reload).
  useEffect(() => {
    setTaken([]);
    setError('');
    if (!recording || !meeting) return;
    let live = true;
    fetch(fileURL(meeting, 'notes.tsv'))
      .then((r) => (r.ok ? r.text() : ''))
      .then((t) => live && setTaken(parseNotes(t).reverse()))
      .catch(() => {});
    return () => {
      live = false;
    };
  }, [recording, meeting]);
  useEffect(() => {
    if (wantsFocus && recording && input.current) input.current.focus();
  }, [wantsFocus, recording]);

  if (!recording) return null;
  const send = async (raw, typed) => {
    const t = noteText(raw);
    if (!t || sending) return;
    setSending(true);
    let res;
    try {
      res = await postJSON(fetch, '/api/record/note', { text: t });
    } catch (err) {
      setSending(false);
      setError('заметка: ' + errorText(err));
      return;
    }
    setSending(false);
    if (!res.ok) {
      setError('заметка: ' + ((await responseText(res)) || res.status));
      return;
    }
    const answer = await responseJSON(res);
    setError('');
    const note = { sec: answer && Number.isFinite(answer.sec) ? answer.sec : 0, text: t };
    setTaken((list) => [note, ...list]);
    lastNote.value = { ...note, at: performance.now() };
    if (typed) setText('');
  };
  return (
    <section class="stack tight" aria-label="заметки по ходу записи">
      <UiField label="заметка" hideLabel placeholder="заметка… Enter — сохранить" value={text} inputRef={input} maxLength={999}
        disabled={off} onInput={setText}
        onKeyDown={(e) => {
          if (e.key === 'Enter') {
            e.preventDefault();
            send(text, true);
          }
        }} />
      <UiButton variant="small" disabled={off || sending} onClick={() => send(bookmarkText, false)}>🔖 отметка</UiButton>
      {error && <p class="error-note">{error}</p>}
      {taken.length > 0 && (
        <ul class="notes-taken" aria-label="заметки этой записи">
          {taken.slice(0, 20).map((n) => (
            <li>
              <span class="muted">{'[' + formatClock(n.sec) + '] '}</span>
              {n.text}
            </li>
          ))}
        </ul>
      )}
    </section>
  );
}
