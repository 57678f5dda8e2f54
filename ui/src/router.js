// A router on the URL fragment: the server only ever serves "/".
import { signal } from '@preact/signals';

const current = () => {
  const h = (globalThis.location && location.hash) || '';
  const p = h.replace(/^#/, '');
  return p === '' ? '/' : p;
};

export const route = signal(current());

if (globalThis.addEventListener) {
  addEventListener('hashchange', () => {
    route.value = current();
  });
}

export function navigate(path, { replace = false } = {}) {
  if (replace) history.replaceState(null, '', '#' + path);
  else location.hash = path;
  route.value = path;
}

// Which view a fragment path names, with its parameter.
export function matchRoute(path) {
  if (path === '/' || path === '') return { view: 'root' };
  if (path === '/record') return { view: 'record' };
  // The panel icon's «Заметка…»: the record page with its note field open.
  if (path === '/record?note=1') return { view: 'record', note: true };
  // The panel icon's «Выключить» during a recording: the shutdown dialog.
  if (path === '/shutdown') return { view: 'shutdown' };
  if (path === '/meetings') return { view: 'meetings' };
  if (path === '/ds/tablo') return { view: 'tablo' };
  // A meeting, optionally with the moment its player starts at (?t=seconds),
  // a note's moment when &note=1 follows.
  const m = /^\/meetings\/([^/?]+)(?:\?t=([^&]*)(&note=1)?)?$/.exec(path);
  if (m) {
    let name;
    try {
      name = decodeURIComponent(m[1]);
    } catch {
      return { view: 'notfound' };
    }
    const t = m[2] === undefined || m[2] === '' ? NaN : Number(m[2]);
    const at = Number.isFinite(t) && t >= 0 ? t : null;
    return { view: 'meeting', name, at, ...(m[3] && at !== null ? { atNote: true } : {}) };
  }
  return { view: 'notfound' };
}

export const meetingPath = (name) => '/meetings/' + encodeURIComponent(name);
