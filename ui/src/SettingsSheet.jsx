import { UiButton, UiSeg, UiSheet } from './ui/controls.jsx';
import { theme, font, setTheme, setFont } from './prefs.js';
import { AutostartRow } from './AutostartRow.jsx';

export function SettingsSheet({ onClose }) {
  return (
    <UiSheet title="настройки" onClose={onClose}>
      <div class="stack">
        <h3 class="h2">вид</h3>
        <div class="row">
          <span class="muted">тема</span>
          <UiSeg label="тема" value={theme.value} onChange={setTheme}
            options={[{ value: 'light', label: 'белая' }, { value: 'dark', label: 'чёрная' }]} />
        </div>
        <div class="row">
          <span class="muted">гарнитура</span>
          <UiSeg label="гарнитура" value={font.value} onChange={setFont}
            options={[{ value: 'geist', label: 'Geist' }, { value: 'pt', label: 'PT' }]} />
        </div>
        <AutostartRow />
        <div class="row">
          <span class="muted">дизайн-система</span>
          <a href="/design-system.html">ds</a>
        </div>
      </div>
      <div class="sheet-actions">
        <UiButton onClick={onClose}>закрыть</UiButton>
      </div>
    </UiSheet>
  );
}
