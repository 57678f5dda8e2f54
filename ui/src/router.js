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
  if (path === '/meetings') return { view: 'meetings' };
  if (path === '/ds/tablo') return { view: 'tablo' };
  const m = /^\/meetings\/([^/]+)$/.exec(path);
  if (m) {
    let name;
    try {
      name = decodeURIComponent(m[1]);
    } catch {
      return { view: 'notfound' };
    }
    return { view: 'meeting', name };
  }
  return { view: 'notfound' };
}

export const meetingPath = (name) => '/meetings/' + encodeURIComponent(name);
