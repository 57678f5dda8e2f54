// A modal sheet showing one item of a list: an image or a text file.
import { useEffect, useState } from 'preact/hooks';
import { recordStore as rec } from '../stores/page.js';
import { UiButton, UiSheet } from '../ui/controls.jsx';
import { deleteFile, fetchText } from './actions.js';
import { fileURL } from '../api.js';
import { isImage } from './format.js';

export const viewerItem = (meeting, path, deletable) => {
  const name = path.split('/').pop();
  return { name, url: fileURL(meeting, path), kind: isImage(name) ? 'image' : 'text', deletable };
};

export const attachmentItems = (m) => m.attachments.map((a) => viewerItem(m.name, 'attachments/' + a, true));

// Puts the item on the clipboard; rejects when there is nothing true to put
// there (a text that did not load, or is still loading; an image the
// program did not give) or the clipboard refuses it.
async function copyItem(item, text) {
  if (item.kind === 'text') {
    if (typeof text !== 'string') throw new Error('текст не загружен');
    await navigator.clipboard.writeText(text);
    return;
  }
  const res = await fetch(item.url);
  if (!res.ok) throw new Error('http ' + res.status);
  const blob = await res.blob();
  let png = blob;
  if (blob.type !== 'image/png') {
    const bmp = await createImageBitmap(blob);
    const cv = document.createElement('canvas');
    cv.width = bmp.width;
    cv.height = bmp.height;
    cv.getContext('2d').drawImage(bmp, 0, 0);
    png = await new Promise((r) => cv.toBlob(r, 'image/png'));
    if (!png) throw new Error('png не получился');
  }
  await navigator.clipboard.write([new ClipboardItem({ 'image/png': png })]);
}

export function AttachmentViewer({ items: initial, start = 0, onClose }) {
  const [items, setItems] = useState(initial);
  const [index, setIndex] = useState(start);
  const [text, setText] = useState(undefined);
  const [status, setStatus] = useState('');
  const [asking, setAsking] = useState(false);
  const [imageFailed, setImageFailed] = useState(false);
  const item = items[index];
  const off = rec.shutdown.value;

  useEffect(() => {
    setStatus('');
    setText(undefined);
    setImageFailed(false);
    if (!item || item.kind !== 'text') return;
    let live = true;
    fetchText(item.url).then((t) => live && setText(t));
    return () => {
      live = false;
    };
  }, [item && item.url]);

  const step = (d) => setIndex((i) => (i + d + items.length) % items.length);
  useEffect(() => {
    const key = (e) => {
      if (items.length < 2) return;
      if (e.key === 'ArrowLeft') step(-1);
      if (e.key === 'ArrowRight') step(1);
    };
    addEventListener('keydown', key);
    return () => removeEventListener('keydown', key);
  }, [items.length]);

  if (!item) return null;
  return (
    <UiSheet wide label={item.name} onClose={onClose}>
      <div class="row">
        <strong>{item.name}</strong>
        <span class="muted">{`${index + 1} из ${items.length}`}</span>
        <span class="muted" role="status">{status}</span>
        <span style={{ flex: 1 }} />
        {items.length > 1 && <UiButton variant="small" aria-label="предыдущее" onClick={() => step(-1)}>‹</UiButton>}
        {items.length > 1 && <UiButton variant="small" aria-label="следующее" onClick={() => step(1)}>›</UiButton>}
        <UiButton variant="small" disabled={off && item.kind === 'image'}
          onClick={() => copyItem(item, text).then(() => setStatus('скопировано'), () => setStatus('не удалось скопировать'))}>Копировать</UiButton>
        {item.deletable && <UiButton variant="small" disabled={off} onClick={() => setAsking(true)}>Удалить</UiButton>}
        <UiButton variant="small" aria-label="закрыть" onClick={onClose}>✕</UiButton>
      </div>
      {asking && (
        <div class="row">
          <span>удалить файл?</span>
          <UiButton variant="small" disabled={off} onClick={async () => {
            setAsking(false);
            if (!(await deleteFile(item.url))) {
              setStatus('не удалось удалить');
              return;
            }
            const rest = items.filter((_, i) => i !== index);
            if (rest.length === 0) {
              onClose();
              return;
            }
            setItems(rest);
            setIndex(Math.min(index, rest.length - 1));
          }}>да</UiButton>
          <UiButton variant="small" onClick={() => setAsking(false)}>нет</UiButton>
        </div>
      )}
      <div class="viewer-body">
        {(item.kind === 'image' ? imageFailed : text === null) ? (
          <p class="error-note">файл не открылся</p>
        ) : item.kind === 'image' ? (
          <img key={item.url} src={item.url} alt={item.name} onError={() => setImageFailed(true)} />
        ) : (
          <pre>{text ?? ''}</pre>
        )}
      </div>
    </UiSheet>
  );
}
