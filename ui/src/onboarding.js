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

// What is still to be fetched, in the catalog's megabytes: «844 МБ»,
// «1,2 ГБ»; '' when nothing is.
export function downloadSize(models) {
  const mb = modelList(models).filter((m) => m.have !== true).reduce((n, m) => n + (Number.isFinite(m.size_mb) ? m.size_mb : 0), 0);
  if (mb <= 0) return '';
  return mb < 1000 ? Math.round(mb) + ' МБ' : (mb / 1000).toFixed(1).replace('.', ',') + ' ГБ';
}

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
// when none is missing; null when there are no models, or when nothing of
// the missing one has arrived (a file not started is no download at 0 %).
export function modelProgress(models) {
  const list = modelList(models);
  if (list.length === 0) return null;
  const m = list.find((x) => x.have !== true) || list[list.length - 1];
  const size = Number.isFinite(m.size_mb) ? m.size_mb : 0;
  const loaded = m.have === true ? size : Number.isFinite(m.loaded_mb) ? m.loaded_mb : 0;
  if (m.have !== true && loaded <= 0) return null;
  const pct = size > 0 ? Math.min(100, Math.floor((loaded / size) * 100)) : 0;
  return {
    text: `${m.name} · ${pct}% · ${loaded} из ${size} МБ`,
    cells: size > 0 ? Math.min(20, Math.floor((loaded / size) * 20)) : 0,
  };
}

const text = (v) => (typeof v === 'string' ? v : '');

// The first missing model that failed: its error and the cause behind it
// (what each download location answered, or that the file in the folder is
// not the catalog's). null when none did. A model now present is no failure,
// whatever the last download said.
export function firstModelFailure(models) {
  const m = modelList(models).find((x) => x.have !== true && (text(x.error) !== '' || text(x.detail) !== ''));
  return m ? { error: text(m.error), detail: text(m.detail), cause: text(m.cause_text) } : null;
}

// One file's state in words: "есть", "качается…" or "42 %" for the one a
// running download is on, "не скачано" otherwise.
export function fileStatus(models, m) {
  if (m.have === true) return 'есть';
  const running = Boolean(models && models.running === true);
  const current = modelList(models).find((x) => x.have !== true && text(x.error) === '');
  if (running && current === m) {
    const size = Number.isFinite(m.size_mb) ? m.size_mb : 0;
    const loaded = Number.isFinite(m.loaded_mb) ? m.loaded_mb : 0;
    return loaded > 0 && size > 0 ? `${Math.min(100, Math.floor((loaded / size) * 100))} %` : 'качается…';
  }
  return 'не скачано';
}

// The data folder, where .env.rechev goes when the working folder has none:
// the models folder's parent.
export const dataDirOf = (models) => modelsDir(models).replace(/\/models\/?$/, '');

// The line of .env.rechev that names a mirror.
export const mirrorLine = (base) => 'models.mirror = ' + (base || 'http://адрес-зеркала:8000');

// The models folder the program reads, '' when it does not say.
export const modelsDir = (models) => (models ? text(models.dir) : '');

// The files still missing, relative to the models folder, each with its own
// cause in words and the technical text behind it (when it has them).
export function missingFiles(models) {
  return modelList(models)
    .filter((m) => m.have !== true && text(m.file) !== '')
    .map((m) => ({ file: m.file, detail: text(m.detail), cause: text(m.cause_text) }));
}
