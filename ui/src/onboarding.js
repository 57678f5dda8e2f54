// What the first-start sheet decides from /api/models and /api/permissions.

export const permissionItems = [
  { key: 'mic', label: 'запись микрофона', id: 'mic' },
  { key: 'screen', label: 'запись экрана', id: 'screen' },
  // system audio is granted together with screen recording
  { key: 'system_audio', label: 'системный звук', id: 'screen' },
  { key: 'accessibility', label: 'универсальный доступ', id: 'accessibility' },
];

export const platformOf = (perms) => (perms && perms.platform === 'mac' ? 'mac' : 'debian');

export function modelList(models) {
  return models && Array.isArray(models.models) ? models.models.filter((m) => m && typeof m === 'object') : [];
}

export const modelsMissing = (models) => modelList(models).some((m) => m.have !== true);

export const permissionsLacking = (perms) => permissionItems.some((p) => perms[p.key] !== true);

// Whether the sheet opens for this pair of answers (null = the fetch failed).
export function needsOnboarding(models, perms) {
  if (!models || !perms) return true;
  if (modelsMissing(models)) return true;
  if (perms.platform !== 'mac' && perms.platform !== 'debian') return true;
  return perms.platform === 'mac' && permissionsLacking(perms);
}

// Whether polling goes on: something the sheet waits for is still missing.
export function stillWaiting(models, perms) {
  if (!models || !perms) return true;
  return modelsMissing(models) || (perms.platform === 'mac' && permissionsLacking(perms));
}

export function canFinish(models, perms) {
  if (!models || !perms) return false;
  if (modelList(models).length === 0 && !Array.isArray(models.models)) return false;
  if (modelsMissing(models)) return false;
  return !(perms.platform === 'mac' && permissionsLacking(perms));
}

// "name · 42% · 120 из 300 МБ" for the first missing model, or the last model
// when none is missing; null when there are no models.
export function modelProgress(models) {
  const list = modelList(models);
  if (list.length === 0) return null;
  const m = list.find((x) => x.have !== true) || list[list.length - 1];
  const size = Number.isFinite(m.size_mb) ? m.size_mb : 0;
  const loaded = m.have === true ? size : Number.isFinite(m.loaded_mb) ? m.loaded_mb : 0;
  const pct = size > 0 ? Math.min(100, Math.floor((loaded / size) * 100)) : 0;
  return {
    text: `${m.name} · ${pct}% · ${loaded} из ${size} МБ`,
    cells: size > 0 ? Math.min(20, Math.floor((loaded / size) * 20)) : 0,
  };
}

export function firstModelError(models) {
  const m = modelList(models).find((x) => typeof x.error === 'string' && x.error !== '');
  return m ? m.error : '';
}
