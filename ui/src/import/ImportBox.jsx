// «Открыть запись…» and dropping a file onto the page: a recording made
// elsewhere becomes a meeting. The bar follows the upload, then the
// decoding; «Отмена» stops either and leaves nothing.
import { useEffect, useRef, useState } from 'preact/hooks';
import { recordStore as rec, meetingsStore as ms } from '../stores/page.js';
import { UiButton, UiCheckbox, UiProgress } from '../ui/controls.jsx';
import { createImporter } from './upload.js';

export const importer = createImporter({ reload: () => ms.loadMeetings() });

const hasFiles = (e) => Boolean(e.dataTransfer && Array.from(e.dataTransfer.types || []).includes('Files'));

export function ImportBox() {
  const input = useRef(null);
  const [split, setSplit] = useState(false);
  const [dragging, setDragging] = useState(false);
  const s = importer.state.value;
  const imports = rec.imports.value;
  const off = rec.shutdown.value;
  // The drop handler, set up once, reads the current choice.
  const splitRef = useRef(split);
  splitRef.current = split;

  useEffect(() => importer.follow(imports), [imports]);

  // The whole page takes a dropped file.
  useEffect(() => {
    let depth = 0;
    const enter = (e) => {
      if (!hasFiles(e)) return;
      depth++;
      setDragging(true);
    };
    const leave = (e) => {
      if (!hasFiles(e)) return;
      depth = Math.max(0, depth - 1);
      if (depth === 0) setDragging(false);
    };
    const over = (e) => {
      if (hasFiles(e)) e.preventDefault();
    };
    const drop = (e) => {
      if (!hasFiles(e)) return;
      e.preventDefault();
      depth = 0;
      setDragging(false);
      const file = e.dataTransfer.files && e.dataTransfer.files[0];
      if (file) importer.start(file, splitRef.current);
    };
    addEventListener('dragenter', enter);
    addEventListener('dragleave', leave);
    addEventListener('dragover', over);
    addEventListener('drop', drop);
    return () => {
      removeEventListener('dragenter', enter);
      removeEventListener('dragleave', leave);
      removeEventListener('dragover', over);
      removeEventListener('drop', drop);
    };
  }, []);
  const running = Boolean(s && (s.phase === 'upload' || s.phase === 'decode'));
  return (
    <section class="import-box" aria-label="импорт записи">
      <div class="line">
        <UiButton disabled={off || running} onClick={() => input.current && input.current.click()}>Открыть запись…</UiButton>
        <UiCheckbox checked={split} label="левый канал — я, правый — собеседники" onChange={setSplit} />
        <input ref={input} type="file" accept="audio/*,video/*,.m4a,.mp3,.ogg,.opus,.flac,.wav,.webm,.mp4,.mkv"
          aria-label="файл записи" style={{ display: 'none' }}
          onChange={(e) => {
            const file = e.currentTarget.files && e.currentTarget.files[0];
            e.currentTarget.value = '';
            if (file) importer.start(file, split);
          }} />
      </div>
      {s && (
        <div class="stack" style={{ gap: '4px', marginTop: '8px' }} aria-live="polite">
          <span>{s.file}</span>
          {running && (
            <>
              <UiProgress cells={20} value={s.percent / 5} label={s.phase === 'upload' ? 'загрузка' : 'раскодирование'} />
              <span class="muted">{(s.phase === 'upload' ? 'загрузка · ' : 'раскодирование · ') + s.percent + '%'}</span>
              <span><UiButton variant="small" onClick={() => importer.cancel()}>Отмена</UiButton></span>
            </>
          )}
          {s.phase === 'done' && <span class="muted">готово — встреча в журнале, разбор идёт сам</span>}
          {s.phase === 'cancelled' && <span class="muted">отменено — ничего не сохранено</span>}
          {s.phase === 'failed' && <p class="error-note" role="alert">{s.error}</p>}
          {!running && <span><UiButton variant="small" onClick={() => importer.dismiss()}>Скрыть</UiButton></span>}
        </div>
      )}
      {dragging && <div class="drop-overlay" aria-hidden="true">отпустите файл — он станет встречей</div>}
    </section>
  );
}
