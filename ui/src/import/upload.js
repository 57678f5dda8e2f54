// A recording made elsewhere sent to the program: the upload with its
// progress, then the decoding the status stream reports, and «Отмена» for
// both. Kept apart from the views so that it can be tested without them.
import { signal } from '@preact/signals';

// The address a file is sent to.
export function importURL(file, split) {
  let url = '/api/import?filename=' + encodeURIComponent(file.name);
  if (Number.isFinite(file.lastModified) && file.lastModified > 0) url += '&modified=' + Math.trunc(file.lastModified);
  if (split) url += '&layout=split';
  return url;
}

// What the bar shows: phase 'upload' (percent of the bytes sent),
// 'decode' (percent of the file decoded), 'done', 'failed' or 'cancelled'.
// One import at a time: a second file waits for the first to end.
export function createImporter({ xhr = () => new XMLHttpRequest(), fetch: fetchFn = (...a) => fetch(...a), reload = () => {} } = {}) {
  const state = signal(null); // { file, phase, percent, meeting, error }
  let request = null;

  const set = (patch) => {
    state.value = { ...state.value, ...patch };
  };

  function start(file, split) {
    if (state.value && (state.value.phase === 'upload' || state.value.phase === 'decode')) return false;
    state.value = { file: file.name, phase: 'upload', percent: 0, meeting: '', error: '' };
    const r = xhr();
    request = r;
    r.open('POST', importURL(file, split));
    r.setRequestHeader('Content-Type', 'application/octet-stream');
    r.upload.onprogress = (e) => {
      if (request === r && e.lengthComputable && e.total > 0) set({ percent: Math.floor((100 * e.loaded) / e.total) });
    };
    r.onload = () => {
      if (request !== r) return;
      request = null;
      let body = null;
      try {
        body = JSON.parse(r.responseText);
      } catch {
        body = null;
      }
      if (r.status === 202 && body && typeof body.meeting === 'string') {
        set({ phase: 'decode', percent: 0, meeting: body.meeting });
      } else {
        set({ phase: 'failed', error: (r.responseText || '').trim() || `ошибка ${r.status}` });
      }
    };
    r.onerror = () => {
      if (request !== r) return;
      request = null;
      set({ phase: 'failed', error: `«${file.name}»: связь с программой оборвалась` });
    };
    r.send(file);
    return true;
  }

  // The status stream's imports (record store's `imports`).
  function follow(imports) {
    const s = state.value;
    if (!s || s.phase !== 'decode') return;
    const mine = imports.find((i) => i.meeting === s.meeting);
    if (!mine) return;
    if (mine.stage === 'готово') {
      set({ phase: 'done', percent: 100 });
      reload();
    } else if (mine.stage === 'ошибка') {
      set({ phase: 'failed', error: `«${s.file}»: ${mine.error}` });
    } else if (mine.stage === 'отменено') {
      set({ phase: 'cancelled' });
    } else {
      set({ percent: mine.percent });
    }
  }

  async function cancel() {
    const s = state.value;
    if (!s) return;
    if (s.phase === 'upload' && request) {
      const r = request;
      request = null;
      r.abort();
      set({ phase: 'cancelled' });
    } else if (s.phase === 'decode') {
      try {
        await fetchFn(`/api/import/${encodeURIComponent(s.meeting)}/cancel`, { method: 'POST' });
      } catch {
        // the stream says how it ended
      }
      set({ phase: 'cancelled' });
    }
  }

  function dismiss() {
    const s = state.value;
    if (s && (s.phase === 'upload' || s.phase === 'decode')) return;
    state.value = null;
  }

  return { state, start, follow, cancel, dismiss };
}
