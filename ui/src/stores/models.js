// What the page knows about the model files, shared by the first-start
// sheet and the places that offer processing or dictation: the last
// /api/models answer, the permissions, whether the sheet is open. The sheet
// may be put off («позже») and opened again from those places.
import { signal, computed } from '@preact/signals';
import { postJSON, responseJSON } from '../api.js';
import { modelsMissing, needsOnboarding, stillWaiting } from '../onboarding.js';

// Polling: quick while the sheet is open, slow while it is put off.
export const openPollMs = 200;
export const closedPollMs = 5000;

async function getJSON(fetchFn, url) {
  try {
    const res = await fetchFn(url);
    return res.ok ? await responseJSON(res) : null;
  } catch {
    return null;
  }
}

// «позже» is kept across page loads until the user opens the sheet again.
export const LATER_KEY = 'rechevik-onboarding-later';
const storage = {
  get: (k) => {
    try {
      return localStorage.getItem(k);
    } catch {
      return null;
    }
  },
  set: (k, v) => {
    try {
      if (v === null) localStorage.removeItem(k);
      else localStorage.setItem(k, v);
    } catch {
      // storage may be off: the choice holds for this page
    }
  },
};

export function createModelsStore(deps = {}) {
  const d = { fetch: (...a) => fetch(...a), setTimeout: (f, ms) => setTimeout(f, ms), clearTimeout: (t) => clearTimeout(t), storage, ...deps };
  const s = {
    models: signal(null),
    perms: signal(null),
    open: signal(false),
    // The first answer has come (whether it says anything is missing).
    loaded: signal(false),
  };
  s.missing = computed(() => s.loaded.value && s.models.value !== null && modelsMissing(s.models.value));

  let timer = null;
  let downloadAsked = false;

  async function fetchBoth() {
    const [m, p] = await Promise.all([getJSON(d.fetch, '/api/models'), getJSON(d.fetch, '/api/permissions')]);
    s.models.value = m;
    s.perms.value = p;
    s.loaded.value = true;
    if (m && modelsMissing(m) && !downloadAsked) {
      downloadAsked = true;
      postJSON(d.fetch, '/api/models/download').catch(() => {});
    }
    return [m, p];
  }

  function schedule() {
    if (timer !== null) return;
    timer = d.setTimeout(async () => {
      const [m, p] = await fetchBoth();
      timer = null;
      if (stillWaiting(m, p)) schedule();
    }, s.open.value ? openPollMs : closedPollMs);
  }

  // On page load: open the sheet when something is missing.
  async function start() {
    const [m, p] = await fetchBoth();
    if (needsOnboarding(m, p) && d.storage.get(LATER_KEY) !== '1') s.open.value = true;
    if (stillWaiting(m, p)) schedule();
  }

  // Again from a place that needs the models: now, and quickly.
  async function reopen() {
    s.open.value = true;
    d.storage.set(LATER_KEY, null);
    if (timer !== null) d.clearTimeout(timer);
    timer = null;
    const [m, p] = await fetchBoth();
    if (stillWaiting(m, p)) schedule();
  }

  function close() {
    s.open.value = false;
  }

  // «позже»: closed, and not opened by itself on the next page loads.
  function later() {
    s.open.value = false;
    d.storage.set(LATER_KEY, '1');
  }

  // «Повторить»: a new download run (one still going is left to finish).
  async function retry() {
    try {
      await postJSON(d.fetch, '/api/models/download');
    } catch {
      // the next poll shows what happened
    }
    await fetchBoth();
    schedule();
  }

  async function refresh() {
    const [m, p] = await fetchBoth();
    if (stillWaiting(m, p)) schedule();
  }

  function stop() {
    if (timer !== null) d.clearTimeout(timer);
    timer = null;
  }

  return { ...s, start, reopen, close, later, retry, refresh, stop };
}

export const modelsStore = createModelsStore();
