// The journal's search across meetings; a hit opens the meeting with its
// player at that moment.
import { useEffect, useRef, useState } from 'preact/hooks';
import { navigate, meetingPath } from '../router.js';
import { UiButton, UiField } from '../ui/controls.jsx';
import { dayHeading, timeOf } from './format.js';
import { searchMeetings } from './actions.js';
import { markedPieces, normalizeResults, hitPath, formatClock } from './search.js';

// off: the program is not running, so there is nobody to ask.
export function SearchBox({ off = false }) {
  const [query, setQuery] = useState('');
  const [results, setResults] = useState(null);
  const [error, setError] = useState('');
  const asked = useRef(0);

  const run = async (text) => {
    const n = ++asked.current;
    if (!text.trim()) {
      setResults(null);
      setError('');
      return;
    }
    const answer = await searchMeetings(text);
    if (n !== asked.current) return;  // a newer query is on its way
    setError(answer.error || '');
    setResults(answer.error ? null : normalizeResults(answer.results));
  };
  // As the user types, after a short pause.
  useEffect(() => {
    const t = setTimeout(() => run(query), 300);
    return () => clearTimeout(t);
  }, [query]);

  return (
    <section class="search">
      <div class="row">
        <UiField label="поиск по встречам" hideLabel type="search" disabled={off} placeholder="поиск по встречам…" value={query}
          onInput={setQuery} onKeyDown={(e) => e.key === 'Enter' && run(query)} />
        {(query || results || error) && <UiButton variant="small" aria-label="закрыть поиск" onClick={() => setQuery('')}>✕</UiButton>}
      </div>
      {error && <p class="error-note">{error}</p>}
      {results && results.length === 0 && <p class="muted">ничего не нашлось</p>}
      {results && results.map((m) => (
        <div class="search-meeting">
          <button type="button" class="search-title" onClick={() => navigate(meetingPath(m.name))}>
            <strong>{m.human_name}</strong>
            <span class="muted">{' · ' + dayHeading(m.date.split('T')[0]) + ' ' + timeOf(m.date)}</span>
          </button>
          {m.hits.map((h) => (
            <button type="button" class="search-hit" onClick={() => navigate(hitPath(meetingPath(m.name), h.start, h.note))}>
              <span class="muted">{'[' + formatClock(h.start) + '] ' + h.who + ': '}</span>
              {markedPieces(h.text, h.marks).map((p) => (p.marked ? <mark>{p.text}</mark> : p.text))}
            </button>
          ))}
        </div>
      ))}
    </section>
  );
}
