// The frame: header with the sections, the off banner, the current view and
// the footer with the version and the shutdown dialog.
import { useEffect, useState } from 'preact/hooks';
import { lazy, Suspense } from 'preact/compat';
import { route, navigate, matchRoute } from './router.js';
import { meetingsStore, recordStore as rec } from './stores/page.js';
import { UiButton, UiSheet } from './ui/controls.jsx';
import { RecordPage } from './RecordPage.jsx';
import { SettingsSheet } from './SettingsSheet.jsx';
import { OnboardingSheet } from './OnboardingSheet.jsx';
import { modelsStore } from './stores/models.js';
import { MeetingsPage } from './meetings/MeetingsPage.jsx';
import { MeetingDetail } from './meetings/MeetingDetail.jsx';

const RecordBoardShowcase = lazy(() => import('./board/RecordBoardShowcase.jsx').then((m) => m.RecordBoardShowcase));

// The user has picked a section; the start view no longer moves them.
let userNavigated = false;
const go = (path) => {
  userNavigated = true;
  navigate(path);
};

export function startView() {
  return rec.levelsSeen.value && rec.recording.value ? '/record' : '/meetings';
}

function useStartView() {
  useEffect(() => {
    // An address the user opened stays: only the bare page, or the journal
    // while a recording runs, goes to the start view.
    const v = matchRoute(route.value).view;
    if (v === 'root' || (v === 'meetings' && startView() === '/record')) navigate(startView(), { replace: true });
    // A first snapshot showing a recording, before the user chose a section.
    let done = false;
    const dispose = rec.levelsSeen.subscribe((seen) => {
      if (!seen || done) return;
      done = true;
      const view = matchRoute(route.value).view;
      if (!userNavigated && rec.recording.value && (view === 'meetings' || view === 'record')) navigate('/record', { replace: true });
    });
    return dispose;
  }, []);
  useEffect(() => route.subscribe((p) => {
    if (matchRoute(p).view === 'root') navigate('/meetings', { replace: true });
  }), []);
}

// Why the «Диктант» tab does nothing: dictation lives on a key, not on a page.
export function dictationTabHint(modelsMissing) {
  return modelsMissing
    ? 'диктант работает по клавише из любого окна, но сначала нужны модели — см. ⚙'
    : 'у диктанта нет своей страницы: он работает по клавише из любого окна — как, см. ⚙';
}

function Header({ view, onSettings }) {
  const current = (v) => (v ? 'page' : undefined);
  const label = rec.elapsedLabel.value;
  return (
    <header class="header">
      <nav class="tabs">
        <UiButton variant="ghost" aria-current={current(view === 'record')} onClick={() => go('/record')}>Запись</UiButton>
        <UiButton variant="ghost" aria-current={current(view === 'meetings' || view === 'meeting')} onClick={() => go('/meetings')}>Встречи</UiButton>
        <span class="tab-hint" title={dictationTabHint(modelsStore.missing.value)}>
          <UiButton variant="ghost" disabled aria-description={dictationTabHint(modelsStore.missing.value)}>Диктант</UiButton>
        </span>
      </nav>
      <span class="spacer" />
      {rec.recording.value && (
        <button type="button" class="rec-badge" onClick={() => go('/record')}>
          {/* the name holds the clock the eye sees, and what the button does */}
          <span class="visually-hidden">идёт запись — открыть запись: </span>
          <span class="dot" aria-hidden="true">●</span>
          <span class="rec-word"> REC</span> {label.slice(0, 8)}
          <span class="ms">{label.slice(8)}</span>
        </button>
      )}
      <UiButton variant="small" aria-label="настройки" onClick={onSettings}>⚙</UiButton>
    </header>
  );
}

function ShutdownDialog({ onClose }) {
  const recording = rec.recording.value;
  return (
    <UiSheet title={recording ? 'идёт запись. выключить?' : 'выключить программу?'} onClose={onClose}>
      <p>{recording ? 'запись остановится и сохранится. отменить будет нечем.' : 'речевичка закроется, пульт станет недоступен.'}</p>
      <div class="sheet-actions">
        <UiButton variant="ink" onClick={() => {
          onClose();
          rec.shutdownProgram();
        }}>выключить</UiButton>
        <UiButton onClick={onClose} data-autofocus>остаться</UiButton>
      </div>
    </UiSheet>
  );
}

// The version's revision alone (its time goes to the tooltip); a version
// that is no revision ("нет данных сборки") stays whole.
export function shortVersion(v) {
  const first = String(v).split(/\s+/)[0];
  return /^[0-9a-f]{7,}/i.test(first) ? first : String(v);
}

function Footer({ version, onShutdown }) {
  return (
    <footer class="footer">
      <span class="product">речевичка</span>
      <span class="version" title={'версия ' + version + ' · ' + location.host}>
        {'версия ' + shortVersion(version)}
        <span class="host">{' · ' + location.host}</span>
      </span>
      <span class="status">{rec.statusLine.value}</span>
      <span class="spacer" />
      <UiButton variant="small" disabled={rec.shutdown.value} onClick={onShutdown}>выключить</UiButton>
    </footer>
  );
}

function View({ match }) {
  switch (match.view) {
    case 'record':
      return <RecordPage />;
    case 'meeting':
      return <MeetingDetail name={match.name} at={match.at} atNote={Boolean(match.atNote)} />;
    case 'tablo':
      return (
        <Suspense fallback={<p class="muted">загрузка…</p>}>
          <RecordBoardShowcase />
        </Suspense>
      );
    default:
      return <MeetingsPage />;
  }
}

export function App() {
  const [version, setVersion] = useState('…');
  const [settings, setSettings] = useState(false);
  const [shutdownOpen, setShutdownOpen] = useState(false);
  useStartView();
  // Asked for by the panel icon: the dialog over the record page.
  useEffect(() => route.subscribe((p) => {
    if (matchRoute(p).view !== 'shutdown') return;
    setShutdownOpen(true);
    navigate('/record', { replace: true });
  }), []);
  useEffect(() => {
    fetch('/api/version')
      .then((r) => (r.ok ? r.json() : Promise.reject(new Error(String(r.status)))))
      .then((j) => setVersion(typeof j.version === 'string' ? j.version : '—'))
      .catch(() => setVersion('—'));
  }, []);
  const match = matchRoute(route.value);
  return (
    <div class="frame">
      <Header view={match.view} onSettings={() => setSettings(true)} />
      {rec.shutdown.value ? (
        <div class="off-banner" role="alert">
          <p class="error-note">Речевичка выключена</p>
          <p class="error-note">Чтобы продолжить, откройте её снова.</p>
          <p class="off-how">
            {'Запустить: «rechevik» в меню приложений, команда '}
            <code>rechevik</code>
            {' в терминале или '}
            <code>systemctl --user start rechevik</code>
            {', если она запускается как служба. Эта страница оживёт сама.'}
          </p>
        </div>
      ) : (
        <div />
      )}
      <main class="view">
        <View match={match} />
      </main>
      <Footer version={version} onShutdown={() => setShutdownOpen(true)} />
      {settings && <SettingsSheet onClose={() => setSettings(false)} />}
      {shutdownOpen && <ShutdownDialog onClose={() => setShutdownOpen(false)} />}
      <OnboardingSheet />
    </div>
  );
}

export { meetingsStore };
