// «Подвести итоги»: the user's post-command for this meeting on demand, and
// its result.md shown as Markdown (text only: nothing in it can run).
import { useEffect, useState } from 'preact/hooks';
import { UiButton } from '../ui/controls.jsx';
import { FileLink } from './common.jsx';
import { parseMarkdown } from './markdown.js';
import { summaryState, startSummary, fetchText, fileURL } from './actions.js';

function Inline({ pieces }) {
  return pieces.map((p) => {
    switch (p.t) {
      case 'strong':
        return <strong>{p.text}</strong>;
      case 'em':
        return <em>{p.text}</em>;
      case 'code':
        return <code>{p.text}</code>;
      case 'link':
        // opened outside the page, never in it
        return p.href ? <a href={p.href} target="_blank" rel="noopener noreferrer nofollow">{p.text}</a> : <span>{p.text}</span>;
      default:
        return p.text;
    }
  });
}

export function MarkdownText({ text }) {
  return (
    <div class="md">
      {parseMarkdown(text).map((b) => {
        switch (b.t) {
          case 'h': {
            const H = 'h' + Math.min(6, b.level + 2);
            return <H class="md-h"><Inline pieces={b.inline} /></H>;
          }
          case 'ul':
            return <ul>{b.items.map((it) => <li><Inline pieces={it} /></li>)}</ul>;
          case 'ol':
            return <ol>{b.items.map((it) => <li><Inline pieces={it} /></li>)}</ol>;
          case 'pre':
            return <pre>{b.text}</pre>;
          case 'quote':
            return <blockquote><Inline pieces={b.inline} /></blockquote>;
          case 'hr':
            return <hr />;
          default:
            return <p><Inline pieces={b.inline} /></p>;
        }
      })}
    </div>
  );
}

// Why the button cannot be pressed, or ''.
function blocked(state, meeting) {
  if (!state) return '';
  if (!state.configured) return 'команда итогов не задана: post.command в .env.rechev (рецепты в README)';
  if (!meeting.has_transcript) return 'сначала нужен транскрипт: разберите встречу';
  if (state.busy && !state.running) return 'итоги подводятся для другой встречи';
  return '';
}

export function SummaryPanel({ meeting, off = false, recording = false }) {
  const [state, setState] = useState(null);
  const [result, setResult] = useState(null);
  const [error, setError] = useState('');
  const [status, setStatus] = useState('');
  const [version, setVersion] = useState(0);
  const url = fileURL(meeting.name, 'result.md');

  useEffect(() => {
    let live = true;
    let timer = 0;
    const poll = async () => {
      const st = await summaryState(meeting.name);
      if (!live) return;
      setState(st);
      if (st && st.running) timer = setTimeout(poll, 1000);
      else fetchText(url).then((t) => live && setResult(t));
    };
    poll();
    return () => {
      live = false;
      clearTimeout(timer);
    };
  }, [meeting.name, version]);

  const why = blocked(state, meeting);
  const running = Boolean(state && state.running);
  return (
    <section class="textbox summary">
      <div class="row">
        <strong>итоги встречи</strong>
        <span class="spacer" />
        <UiButton variant="small" disabled={off || recording || running || !state || Boolean(why)} onClick={async () => {
          setError('');
          setStatus('');
          const err = await startSummary(meeting.name);
          if (err) setError(err);
          setVersion((v) => v + 1);
        }}>Подвести итоги</UiButton>
        {result && (
          <>
            <UiButton variant="small" disabled={off} onClick={async () => {
              try {
                await navigator.clipboard.writeText(result);
                setStatus('скопировано');
              } catch {
                setStatus('не удалось скопировать');
              }
            }}>Скопировать</UiButton>
            <FileLink class="btn btn-small" off={off} href={url}>Скачать</FileLink>
          </>
        )}
      </div>
      {why && <p class="muted">{why}</p>}
      {running && <p class="muted" role="status">итоги подводятся… это может занять минуты</p>}
      {status && <p class="muted" role="status">{status}</p>}
      {error && <p class="error-note">{error}</p>}
      {state && state.error && <p class="error-note">{state.error}</p>}
      {result ? <MarkdownText text={result} /> : !running && <p class="muted">итогов пока нет</p>}
    </section>
  );
}
