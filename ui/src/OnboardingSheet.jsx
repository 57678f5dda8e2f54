import { useEffect, useState } from 'preact/hooks';
import { UiButton, UiCheckbox, UiProgress, UiSheet } from './ui/controls.jsx';
import { postJSON } from './api.js';
import { restartSequence } from './stores/record.js';
import { modelsStore } from './stores/models.js';
import { recordStore } from './stores/page.js';
import { CopyButton, Path } from './CopyButton.jsx';
import {
  permissionItems, canFinish, modelList, modelProgress, firstModelFailure, modelsMissing, downloadSize,
  modelsDir, missingFiles, fileStatus, dataDirOf, mirrorLine,
} from './onboarding.js';

// The models folder with a copy button, the files it still lacks and the
// word that files put there by hand are picked up: the way in when the
// download locations cannot be reached.
function ModelFolder({ dir, files, shown }) {
  return (
    <div class="stack model-folder">
      <div class="row">
        <span class="muted">папка моделей</span>
        <span style={{ flex: 1 }} />
        <CopyButton text={dir} label="копировать путь папки" word="копировать" />
      </div>
      <Path text={dir} />
      <div class="muted">не хватает файлов:</div>
      <ul class="files">
        {files.map((f) => (
          <li>
            <Path text={f.file} />
            {/* a cause other than the one said above; the technical text
                only where no words stand for it */}
            {f.cause && f.cause !== shown.cause && <div class="cause">{f.cause}</div>}
            {!f.cause && f.detail && f.detail !== shown.detail && <div class="cause">{f.detail}</div>}
          </li>
        ))}
      </ul>
      <p class="muted">их можно положить в эту папку и вручную — галочка встанет сама, как только файл целиком на месте.</p>
    </div>
  );
}

// What a mirror is and the line that names one.
function Mirror({ models }) {
  const current = models && typeof models.mirror === 'string' ? models.mirror : '';
  const line = mirrorLine(current);
  const dataDir = dataDirOf(models);
  return (
    <details class="mirror">
      <summary>зеркало — если основной адрес недоступен</summary>
      <div class="stack tight">
        <p>Зеркало — второй адрес, откуда программа берёт те же файлы: папка <code>models/</code> с ними, отданная по HTTP — с другой машины или из локальной сети. Файлы сверяются по sha256, так что подойдёт любое.</p>
        <p class="muted">{current ? 'сейчас задано:' : 'строка для .env.rechev (впишите адрес своего зеркала):'}</p>
        <div class="row">
          <code class="path mirror-line">{line}</code>
          <CopyButton text={line} label="копировать строку зеркала" />
        </div>
        <p class="muted">
          {'файл .env.rechev — в рабочей папке программы или в папке данных'}
          {dataDir && <>{' '}<Path text={dataDir + '/.env.rechev'} /></>}
          {'; после правки перезапустите программу и нажмите «Повторить».'}
        </p>
      </div>
    </details>
  );
}

// The sheet's body, for the live page and the gallery alike.
export function OnboardingContent({ platform, models, perms, requested, onRequest, onRestart, onDone, onLater, onRetry }) {
  const list = modelList(models);
  const progress = modelProgress(models);
  const failure = firstModelFailure(models);
  const dir = modelsDir(models);
  const files = missingFiles(models);
  const missing = modelsMissing(models);
  const running = Boolean(models && models.running === true);
  const allAsked = permissionItems.every((p) => perms && (perms[p.key] === true || requested[p.key]));
  const size = missing ? downloadSize(models) : '';
  return (
    <div class="stack">
      <div class="sheet-actions sheet-actions-top">
        {size && <span class="muted download-size">{'скачать: ' + size}</span>}
        {onLater && !canFinish(models, perms) && <UiButton onClick={onLater}>позже</UiButton>}
        <UiButton variant="ink" disabled={!canFinish(models, perms)} onClick={onDone}>готово</UiButton>
      </div>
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
        {missing && <p class="muted">запись работает и без них; разбор встреч и диктант — только с ними.</p>}
        <div class="stack tight">
          {list.map((m) => (
            <div class="model-line">
              <UiCheckbox readOnly checked={m.have === true} label={m.name} />
              <span class="muted model-state">{fileStatus(models, m)}</span>
            </div>
          ))}
        </div>
        {failure && (
          <div class="error-note" role="alert">
            {(failure.error || failure.cause) && <div class="why">{[failure.error, failure.cause].filter(Boolean).join(': ')}</div>}
            {failure.detail && (
              <details>
                <summary class="more">подробности</summary>
                <div class="cause">{failure.detail}</div>
              </details>
            )}
          </div>
        )}
        {progress && <div class="muted">{progress.text}</div>}
        {progress && <UiProgress cells={20} value={progress.cells} label="загрузка модели" />}
        {missing && onRetry && (
          <div class="row">
            <UiButton disabled={running} onClick={onRetry}>Повторить</UiButton>
            {running && <span class="muted">качается…</span>}
          </div>
        )}
        {dir && files.length > 0 && <ModelFolder dir={dir} files={files} shown={failure || { cause: '', detail: '' }} />}
        {missing && <Mirror models={models} />}
      </section>
    </div>
  );
}

// Opened once per page load when models or permissions are missing; put
// off with «позже» and opened again from the places that need the models.
export function OnboardingSheet() {
  const [requested, setRequested] = useState({});
  const ms = modelsStore;
  useEffect(() => {
    ms.start();
    return () => ms.stop();
  }, []);

  if (!ms.open.value) return null;
  const models = ms.models.value;
  const perms = ms.perms.value;
  const platform = perms && perms.platform === 'mac' ? 'mac' : 'debian';
  // On a Mac the permissions are needed before anything works.
  const later = platform === 'mac' ? null : () => ms.later();
  return (
    <UiSheet title="добро пожаловать" closable={Boolean(later) || canFinish(models, perms)} onClose={() => ms.close()}>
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
          ms.refresh();
        }}
        onRestart={() => restartSequence()}
        onDone={() => ms.close()}
        onLater={later}
        onRetry={() => ms.retry()}
      />
    </UiSheet>
  );
}

// Where processing or dictation is offered: what is missing and the way
// back to the sheet. Nothing when the models are there.
export function ModelsMissingNote({ what }) {
  // Off, nothing can be fetched: the off banner says what to do.
  if (!modelsStore.missing.value || recordStore.shutdown.value) return null;
  return (
    <p class="note models-note">
      {what + ' — нужны модели, их ещё нет. '}
      <button type="button" class="link" onClick={() => modelsStore.reopen()}>скачать модели</button>
    </p>
  );
}
