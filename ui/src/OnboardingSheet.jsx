import { useEffect, useRef, useState } from 'preact/hooks';
import { UiButton, UiCheckbox, UiProgress, UiSheet } from './ui/controls.jsx';
import { postJSON, responseJSON } from './api.js';
import { restartSequence } from './stores/record.js';
import {
  permissionItems, needsOnboarding, stillWaiting, canFinish, modelList, modelProgress, firstModelFailure, modelsMissing,
  modelsDir, missingFiles,
} from './onboarding.js';

async function getJSON(url) {
  try {
    const res = await fetch(url);
    return res.ok ? await responseJSON(res) : null;
  } catch {
    return null;
  }
}

// A path that prefers to wrap after its slashes.
const Path = ({ text }) => <code class="path">{text.split('/').flatMap((part, i) => (i ? ['/', <wbr />, part] : [part]))}</code>;

// The models folder with a copy button, the files it still lacks and the
// word that files put there by hand are picked up: the way in when the
// download locations cannot be reached.
function ModelFolder({ dir, files, shownDetail }) {
  const [status, setStatus] = useState('');
  return (
    <div class="stack model-folder">
      <div class="row">
        <span class="muted">папка моделей</span>
        <span style={{ flex: 1 }} />
        <span class="muted" role="status">{status}</span>
        <UiButton variant="small" aria-label="копировать путь папки" onClick={() => {
          Promise.resolve()
            .then(() => navigator.clipboard.writeText(dir))
            .then(() => setStatus('скопировано'), () => setStatus('не удалось скопировать'));
        }}>копировать</UiButton>
      </div>
      <Path text={dir} />
      <div class="muted">не хватает файлов:</div>
      <ul class="files">
        {files.map((f) => (
          <li>
            <Path text={f.file} />
            {f.detail && f.detail !== shownDetail && <div class="cause">{f.detail}</div>}
          </li>
        ))}
      </ul>
      <p class="muted">их можно положить в эту папку и вручную — галочка встанет сама, как только файл целиком на месте.</p>
    </div>
  );
}

// The sheet's body, for the live page and the gallery alike.
export function OnboardingContent({ platform, models, perms, requested, onRequest, onRestart, onDone }) {
  const list = modelList(models);
  const progress = modelProgress(models);
  const failure = firstModelFailure(models);
  const dir = modelsDir(models);
  const files = missingFiles(models);
  const allAsked = permissionItems.every((p) => perms && (perms[p.key] === true || requested[p.key]));
  return (
    <div class="stack">
      <p> спасибо за использование нашей программы. надеемся, получите максимальное удовольствие. </p>
      {platform === 'mac' && (
        <section class="stack">
          <h3 class="h2">разрешения</h3>
          {permissionItems.map((p) => (
            <div class="row">
              <UiCheckbox readOnly checked={perms && perms[p.key] === true} label={p.label} />
              <UiButton variant="small" onClick={() => onRequest(p)}>{requested[p.key] ? 'запрошено' : 'запросить'}</UiButton>
            </div>
          ))}
          <p class="muted">запроси все, потом перезапусти</p>
          <UiButton disabled={!allAsked} onClick={onRestart}>перезапустить</UiButton>
        </section>
      )}
      <section class="stack">
        <h3 class="h2">модели</h3>
        <div class="stack tight">
          {list.map((m) => <UiCheckbox readOnly checked={m.have === true} label={m.name} />)}
        </div>
        {failure && (
          <div class="error-note" role="alert">
            {failure.error && <div>{failure.error}</div>}
            {failure.detail && <div class="cause">{failure.detail}</div>}
          </div>
        )}
        {progress && <div class="muted">{progress.text}</div>}
        {progress && <UiProgress cells={20} value={progress.cells} label="загрузка модели" />}
        {dir && files.length > 0 && <ModelFolder dir={dir} files={files} shownDetail={failure ? failure.detail : ''} />}
      </section>
      <div class="sheet-actions">
        <UiButton variant="ink" disabled={!canFinish(models, perms)} onClick={onDone}>готово</UiButton>
      </div>
    </div>
  );
}

// Opened at most once per page load, when models or permissions are missing.
export function OnboardingSheet() {
  const [open, setOpen] = useState(false);
  const [models, setModels] = useState(null);
  const [perms, setPerms] = useState(null);
  const [requested, setRequested] = useState({});
  const polling = useRef(null);
  const downloadAsked = useRef(false);
  const alive = useRef(true);

  async function fetchBoth() {
    const [m, p] = await Promise.all([getJSON('/api/models'), getJSON('/api/permissions')]);
    if (!alive.current) return [m, p];
    setModels(m);
    setPerms(p);
    if (m && modelsMissing(m) && !downloadAsked.current) {
      downloadAsked.current = true;
      postJSON(fetch, '/api/models/download').catch(() => {});
    }
    return [m, p];
  }

  function poll() {
    if (polling.current) return;
    const tick = async () => {
      const [m, p] = await fetchBoth();
      if (!alive.current) return;
      if (stillWaiting(m, p)) polling.current = setTimeout(tick, 200);
      else polling.current = null;
    };
    polling.current = setTimeout(tick, 200);
  }

  useEffect(() => {
    alive.current = true;
    fetchBoth().then(([m, p]) => {
      if (!alive.current || !needsOnboarding(m, p)) return;
      setOpen(true);
      if (stillWaiting(m, p)) poll();
    });
    return () => {
      alive.current = false;
      clearTimeout(polling.current);
    };
  }, []);

  if (!open) return null;
  const finished = canFinish(models, perms);
  const platform = perms && perms.platform === 'mac' ? 'mac' : 'debian';
  return (
    <UiSheet title="добро пожаловать" closable={finished} onClose={() => setOpen(false)}>
      <OnboardingContent
        platform={platform}
        models={models}
        perms={perms}
        requested={requested}
        onRequest={async (item) => {
          setRequested((r) => ({ ...r, [item.key]: true }));
          try {
            await postJSON(fetch, '/api/permissions/request', { id: item.id });
          } catch {
            // ignored: the re-read shows what is granted
          }
          const [m, p] = await fetchBoth();
          if (stillWaiting(m, p)) poll();
        }}
        onRestart={() => restartSequence()}
        onDone={() => setOpen(false)}
      />
    </UiSheet>
  );
}
