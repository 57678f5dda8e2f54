// A small «скопировать» button for a path or a line, saying whether it
// worked.
import { useState } from 'preact/hooks';
import { UiButton } from './ui/controls.jsx';

export function CopyButton({ text, label, word = 'скопировать' }) {
  const [status, setStatus] = useState('');
  return (
    <span class="copy">
      <span class="muted" role="status">{status}</span>
      <UiButton variant="small" aria-label={label} onClick={() => {
        Promise.resolve()
          .then(() => navigator.clipboard.writeText(text))
          .then(() => setStatus('скопировано'), () => setStatus('не удалось скопировать'));
      }}>{word}</UiButton>
    </span>
  );
}

// A path that prefers to wrap after its slashes.
export const Path = ({ text }) => <code class="path">{text.split('/').flatMap((part, i) => (i ? ['/', <wbr />, part] : [part]))}</code>;
