// The meeting routes; each answers null on success or the error line to show.
import { postJSON, responseText, errorText, fileURL } from '../api.js';
import { meetingsStore } from '../stores/page.js';

const base = (name) => '/api/meetings/' + encodeURIComponent(name);

async function call(run, { network, fallback, prefix = '', statusFallback = false }) {
  let res;
  try {
    res = await run();
  } catch (err) {
    return network + errorText(err);
  }
  if (res.ok) return null;
  const text = await responseText(res);
  if (text) return prefix + text;
  return statusFallback ? prefix + res.status : fallback;
}

export async function processMeeting(name) {
  const err = await call(() => postJSON(fetch, base(name) + '/process', {}), { network: 'разбор: ', fallback: 'разбор не удался' });
  if (!err) meetingsStore.loadMeetings();
  return err;
}

export function cancelProcess(name) {
  return call(() => postJSON(fetch, base(name) + '/process/cancel'), { network: 'отмена: ', fallback: 'отмена не удалась' });
}

export async function renameMeeting(name, human) {
  const err = await call(
    () => fetch(base(name), { method: 'PATCH', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ name: human }) }),
    { network: 'имя: ', prefix: 'имя: ', statusFallback: true },
  );
  if (!err) meetingsStore.loadMeetings();
  return err;
}

export async function deleteMeeting(name) {
  const err = await call(() => fetch(base(name), { method: 'DELETE' }), { network: 'удалить: ', prefix: 'удалить: ', statusFallback: true });
  if (!err) meetingsStore.loadMeetings();
  return err;
}

export async function deleteFile(url) {
  try {
    const res = await fetch(url, { method: 'DELETE' });
    if (!res.ok) return false;
  } catch {
    return false;
  }
  meetingsStore.loadMeetings();
  return true;
}

export async function fetchText(url) {
  try {
    const res = await fetch(url);
    return res.ok ? await res.text() : null;
  } catch {
    return null;
  }
}

export { fileURL };

// The remote speakers of a meeting's dialogue, or null when it has none.
export async function fetchSpeakers(name) {
  try {
    const res = await fetch(base(name) + '/speakers');
    if (!res.ok) return null;
    const json = await res.json();
    return Array.isArray(json.speakers) ? json.speakers.filter((s) => s && Number.isInteger(s.number)) : null;
  } catch {
    return null;
  }
}

// names: { number: text }; an empty text removes a name.
export function saveSpeakerNames(name, names) {
  return call(
    () => fetch(base(name) + '/speakers', { method: 'PATCH', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ speakers: names }) }),
    { network: 'имена: ', prefix: 'имена: ', statusFallback: true },
  );
}

// The meetings holding every word of the query; { results } or { error }.
export async function searchMeetings(query) {
  let res;
  try {
    res = await fetch('/api/search?q=' + encodeURIComponent(query));
  } catch (err) {
    return { error: 'поиск: ' + errorText(err) };
  }
  if (!res.ok) return { error: (await responseText(res)) || 'поиск не удался' };
  try {
    return { results: await res.json() };
  } catch {
    return { error: 'поиск не удался' };
  }
}

// The dialogue with its fixes, notes and speakers: { dialogue } when there
// is one, { missing: true } for a meeting processed before it was kept,
// { error } otherwise.
export async function fetchDialogue(name) {
  let res;
  try {
    res = await fetch(base(name) + '/dialogue');
  } catch (err) {
    return { error: 'транскрипт: ' + errorText(err) };
  }
  if (res.status === 409) return { missing: true, error: await responseText(res) };
  if (!res.ok) return { error: (await responseText(res)) || 'транскрипт не прочитался' };
  try {
    return { dialogue: await res.json() };
  } catch {
    return { error: 'транскрипт не прочитался' };
  }
}

// change: { index, text?, speaker? }.
export function fixRow(name, change) {
  return call(
    () => fetch(base(name) + '/dialogue', { method: 'PATCH', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ rows: [change] }) }),
    { network: 'правка: ', prefix: 'правка: ', statusFallback: true },
  );
}

// { configured, running, busy, error } of the meeting's summary, or null.
export async function summaryState(name) {
  try {
    const res = await fetch(base(name) + '/summary');
    return res.ok ? await res.json() : null;
  } catch {
    return null;
  }
}

export function startSummary(name) {
  return call(() => postJSON(fetch, base(name) + '/summary'), { network: 'итоги: ', fallback: 'итоги не подвелись' });
}
