// The component gallery for the designers: every shared control in both
// themes, with made-up data. Calls no API.
import { useState } from 'preact/hooks';
import { UiButton, UiCheckbox, UiField, UiPlayer, UiProgress, UiScroll, UiSeg, UiSheet, UiSlider, UiTypewriter } from '../ui/controls.jsx';
import { OnboardingContent } from '../OnboardingSheet.jsx';

const models = {
  dir: '/home/anna/.local/share/rechevik/models',
  models: [
    { id: 'asr', name: 'GigaAM v3 RNN-T', file: 'v3_e2e_rnnt_encoder.onnx', size_mb: 230, have: true, loaded_mb: 230, error: '', detail: '' },
    {
      id: 'seg', name: 'pyannote segmentation 3.0', file: 'sherpa-onnx-pyannote-segmentation-3-0/model.onnx', size_mb: 6, have: false, loaded_mb: 2,
      error: 'не удалось скачать', detail: 'Could not resolve host: models.example; зеркало: не задано',
      cause: 'offline', cause_text: 'нет сети или адрес сервера не найден',
    },
  ],
};
const permsMac = { platform: 'mac', mic: true, screen: false, system_audio: false, accessibility: true };
const permsDebian = { platform: 'debian', mic: true, screen: true, system_audio: true, accessibility: true };

function Panel({ theme }) {
  const [checked, setChecked] = useState(true);
  const [seg, setSeg] = useState('a');
  const [slider, setSlider] = useState(0.4);
  const [name, setName] = useState('');
  const [sheet, setSheet] = useState(null);
  return (
    <div data-theme={theme} style={{ background: 'var(--paper)', color: 'var(--ink)', padding: '24px', flex: 1, minWidth: '340px' }}>
      <h2 class="h1">{theme === 'light' ? 'белая тема' : 'чёрная тема'}</h2>
      <div class="stack">
        <h3 class="h2">кнопки</h3>
        <div class="row">
          <UiButton>обычная</UiButton>
          <UiButton variant="ink">чернильная</UiButton>
          <UiButton variant="ghost">призрак</UiButton>
          <UiButton variant="small">маленькая</UiButton>
          <UiButton disabled>выключена</UiButton>
        </div>
        <UiButton variant="record"><span class="mark">●</span> начать запись</UiButton>
        <h3 class="h2">поля и выбор</h3>
        <UiField label="имя встречи" placeholder="имя встречи…" value={name} onInput={setName} />
        <UiCheckbox checked={checked} label="флажок" onChange={setChecked} />
        <UiCheckbox checked={false} readOnly label="только чтение" />
        <UiSeg label="выбор" value={seg} onChange={setSeg} options={[{ value: 'a', label: 'Система' }, { value: 'b', label: 'Вкладка браузера' }]} />
        <UiSlider label="ползунок" min={0} max={1} step={0.1} value={slider} onInput={setSlider} />
        <h3 class="h2">прокрутка</h3>
        <UiScroll style={{ height: '80px', border: '2px solid var(--ink)', padding: '8px' }}>
          {Array.from({ length: 12 }, (_, i) => <div>строка {i + 1}</div>)}
        </UiScroll>
        <h3 class="h2">прогресс и машинка</h3>
        <UiProgress cells={20} value={7} half label="прогресс" />
        <UiTypewriter text="система: реплика 12 из 40 · распознаю вторую половину встречи" maxChars={40} />
        <h3 class="h2">плеер</h3>
        <UiPlayer label="me" src="" />
        <h3 class="h2">листы</h3>
        <div class="row">
          <UiButton onClick={() => setSheet('plain')}>лист</UiButton>
          <UiButton onClick={() => setSheet('mac')}>онбординг mac</UiButton>
          <UiButton onClick={() => setSheet('debian')}>онбординг debian</UiButton>
          <UiButton onClick={() => setSheet('viewer')}>просмотр</UiButton>
        </div>
      </div>
      {sheet === 'plain' && (
        <UiSheet title="выключить программу?" onClose={() => setSheet(null)}>
          <p>речевичка закроется, пульт станет недоступен.</p>
          <div class="sheet-actions">
            <UiButton variant="ink" onClick={() => setSheet(null)}>выключить</UiButton>
            <UiButton onClick={() => setSheet(null)}>остаться</UiButton>
          </div>
        </UiSheet>
      )}
      {(sheet === 'mac' || sheet === 'debian') && (
        <UiSheet title="добро пожаловать" onClose={() => setSheet(null)}>
          <OnboardingContent platform={sheet} models={models} perms={sheet === 'mac' ? permsMac : permsDebian} requested={{ screen: true, system_audio: true }}
            onRequest={() => {}} onRestart={() => {}} onDone={() => setSheet(null)}
            onLater={sheet === 'mac' ? null : () => setSheet(null)} onRetry={() => {}} />
        </UiSheet>
      )}
      {sheet === 'viewer' && (
        <UiSheet wide label="note.txt" onClose={() => setSheet(null)}>
          <div class="row">
            <strong>note.txt</strong>
            <span class="muted">1 из 2</span>
            <span style={{ flex: 1 }} />
            <UiButton variant="small" aria-label="предыдущее">‹</UiButton>
            <UiButton variant="small" aria-label="следующее">›</UiButton>
            <UiButton variant="small">Копировать</UiButton>
            <UiButton variant="small">Удалить</UiButton>
            <UiButton variant="small" aria-label="закрыть" onClick={() => setSheet(null)}>✕</UiButton>
          </div>
          <div class="viewer-body"><pre>текст вложения{'\n'}вторая строка</pre></div>
        </UiSheet>
      )}
    </div>
  );
}

export function Gallery() {
  return (
    <div style={{ display: 'flex', flexWrap: 'wrap', minHeight: '100%' }}>
      <Panel theme="light" />
      <Panel theme="dark" />
    </div>
  );
}
