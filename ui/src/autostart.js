// «Запускать при входе»: the program's entry in the desktop's autostart.
import { postJSON, responseJSON, responseText } from './api.js';

// The entry's state: true or false, or null when the program cannot tell
// (no such route, no home folder) and the setting is not offered.
export async function loadAutostart(fetchFn) {
  try {
    const res = await fetchFn('/api/autostart');
    if (!res.ok) return null;
    const j = await responseJSON(res);
    return j && typeof j.enabled === 'boolean' ? j.enabled : null;
  } catch {
    return null;
  }
}

// Writes or removes the entry: { on } as it now is, or { error } with the
// program's text and the state unchanged.
export async function setAutostart(fetchFn, on) {
  try {
    const res = await postJSON(fetchFn, '/api/autostart', { enabled: on });
    if (!res.ok) return { error: (await responseText(res)) || 'ошибка ' + res.status };
    const j = await responseJSON(res);
    return { on: j && typeof j.enabled === 'boolean' ? j.enabled : on };
  } catch (e) {
    return { error: 'нет связи с программой' };
  }
}
