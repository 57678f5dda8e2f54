import { useEffect, useState } from 'preact/hooks';
import { UiButton, UiSeg, UiSheet } from './ui/controls.jsx';
import { theme, font, setTheme, setFont } from './prefs.js';
import { AutostartRow } from './AutostartRow.jsx';
import { postJSON, responseJSON, responseText, errorText } from './api.js';
import { CopyButton, Path } from './CopyButton.jsx';
import { ModelsMissingNote } from './OnboardingSheet.jsx';
import { normalizeSettings, micInUse, micOptions, keyName, keyBindings, pasteNames, insertPaths, dictatedOutcomes } from './settings.js';

function Place({ title, path }) {
  if (!path) return null;
  return (
    <div class="stack tight place">
      <div class="row">
        <span class="muted">{title}</span>
        <span style={{ flex: 1 }} />
        <CopyButton text={path} label={'скопировать: ' + title} />
      </div>
      <Path text={path} />
    </div>
  );
}

function Microphone({ s, onChosen }) {
  const [status, setStatus] = useState('');
  const inUse = micInUse(s);
  return (
    <section class="stack tight">
      <h3 class="h2">микрофон</h3>
      <div>{inUse.name}</div>
      <div class="muted">{inUse.why}</div>
      {s.mic.error && <p class="error-note">{'звуковой сервер не ответил: ' + s.mic.error}</p>}
      <label class="field">
        <span class="muted">для следующей записи и диктовки</span>
        <select aria-label="микрофон" value={s.mic.chosen} disabled={Boolean(s.mic.fixed)} onChange={async (e) => {
          const source = e.currentTarget.value;
          setStatus('');
          try {
            const res = await postJSON(fetch, '/api/settings/mic', { source });
            if (!res.ok) return setStatus(await responseText(res));
            setStatus('сохранено');
            onChosen();
          } catch (err) {
            setStatus(errorText(err));
          }
        }}>
          {micOptions(s).map((o) => <option value={o.value}>{o.label}</option>)}
        </select>
      </label>
      <span class="muted" role="status">{status}</span>
    </section>
  );
}

// The program's own GNOME shortcut: written and removed through the
// settings route.
function GnomeKey({ k, onChanged }) {
  const [binding, setBinding] = useState(k.binding || '<Control><Alt>space');
  const [mode, setMode] = useState(k.mode || 'toggle');
  const [status, setStatus] = useState('');
  const send = async (method, body) => {
    setStatus('');
    try {
      const res = method === 'DELETE' ? await fetch('/api/settings/gnome-key', { method }) : await postJSON(fetch, '/api/settings/gnome-key', body);
      if (!res.ok) return setStatus(await responseText(res));
      setStatus(method === 'DELETE' ? 'убрано' : 'назначено');
      onChanged();
    } catch (err) {
      setStatus(errorText(err));
    }
  };
  return (
    <div class="stack tight">
      <span class="muted">{k.binding ? `клавиша в GNOME: ${k.binding} (${k.mode === 'hold' ? 'держать' : 'нажать и нажать снова'})` : 'клавиша в GNOME не назначена'}</span>
      {k.error && <p class="error-note">{'настройки GNOME не прочитались: ' + k.error}</p>}
      <label class="field">
        <span class="muted">клавиша в записи GNOME</span>
        <input aria-label="клавиша в GNOME" value={binding} onInput={(e) => setBinding(e.currentTarget.value)} />
      </label>
      <UiSeg label="как работает клавиша" value={mode} onChange={setMode}
        options={[{ value: 'toggle', label: 'нажать — начать, ещё раз — вставить' }, { value: 'hold', label: 'держать, пока говорите' }]} />
      {mode === 'hold' && <p class="muted">GNOME не сообщает об отпускании клавиши: запись кончается при любом следующем действии — отпускании клавиши, другой клавише, движении мыши.</p>}
      <div class="row">
        <UiButton onClick={() => send('POST', { binding, mode })}>Назначить клавишу в GNOME</UiButton>
        {k.binding && <UiButton variant="ghost" onClick={() => send('DELETE')}>Убрать клавишу</UiButton>}
      </div>
      <span class="muted" role="status">{status}</span>
    </div>
  );
}

// The latest dictated texts: where the text could not be pasted, the user
// takes it from here.
function Dictated({ list }) {
  if (list.length === 0) return null;
  return (
    <div class="stack tight">
      <span class="muted">последние диктовки</span>
      {list.map((t) => (
        <div class="row">
          <span style={{ flex: 1 }}>{t.text}</span>
          <span class="muted">{dictatedOutcomes[t.outcome] || t.outcome}</span>
          <CopyButton text={t.text} label={'скопировать: ' + t.text} word="Скопировать" />
        </div>
      ))}
    </div>
  );
}

function Dictation({ s, onChanged }) {
  const d = s.dictation;
  const paste = pasteNames[d.paste] || d.paste;
  const other = d.paste === 'ctrl+shift+v' ? 'ctrl+v' : 'ctrl+shift+v';
  return (
    <section class="stack tight">
      <h3 class="h2">диктант</h3>
      <ModelsMissingNote what="диктант" />
      {!d.on && <p class="error-note">{'диктант не запущен: ' + (d.offReason || 'причина в журнале программы')}</p>}
      {d.session !== 'wayland' && (
        <p>{`клавиша — ${keyName(d.keycode)}: держите и говорите, отпустите — текст вставится в окно. Двойное нажатие — диктовка без рук, до следующего двойного.`}</p>
      )}
      {insertPaths[d.path] && <p>{'вставка текста — ' + insertPaths[d.path]}</p>}
      {d.path === 'gnome' && <GnomeKey k={d.gnomeKey} onChanged={onChanged} />}
      {d.path === 'gnome' && <p class="muted">вложения из буфера обмена во время записи в GNOME не сохраняются.</p>}
      {d.path === 'gnome' && !d.panelShown && (
        <p class="muted">значка речевички в верхней панели GNOME нет: он появляется только с расширением AppIndicator (в Ubuntu оно включено). Запись и её остановка — на этой странице, диктант — клавишей.</p>
      )}
      {d.session === 'wayland' && d.path !== 'gnome' && (
        <>
          <p>в сеансе Wayland клавишу назначает сам рабочий стол: пусть она запускает rechevik-key.</p>
          {keyBindings(d.desktop).map((b) => (
            <div class="stack tight">
              <span class="muted">{b.title}</span>
              {b.lines.map((l) => (
                <div class="row">
                  <code class="path">{l}</code>
                  <CopyButton text={l} label={'скопировать: ' + l} />
                </div>
              ))}
            </div>
          ))}
        </>
      )}
      <p>{`вставка — ${paste}. Для терминалов нужна ${pasteNames[other]}: строка в .env.rechev, затем перезапуск:`}</p>
      <div class="row">
        <code class="path">{'dictation.paste_keys = ' + other}</code>
        <CopyButton text={'dictation.paste_keys = ' + other} label="скопировать строку вставки" />
      </div>
      <Dictated list={d.dictated} />
    </section>
  );
}

export function SettingsSheet({ onClose }) {
  const [s, setS] = useState(null);
  const [error, setError] = useState('');
  const load = async () => {
    try {
      const res = await fetch('/api/settings');
      if (!res.ok) return setError(await responseText(res));
      setS(normalizeSettings(await responseJSON(res)));
    } catch (err) {
      setError(errorText(err));
    }
  };
  useEffect(() => {
    load();
  }, []);
  return (
    <UiSheet title="настройки" onClose={onClose}>
      <div class="stack">
        <section class="stack tight">
          <h3 class="h2">вид</h3>
          <div class="row">
            <span class="muted">тема</span>
            <UiSeg label="тема" value={theme.value} onChange={setTheme}
              options={[{ value: 'system', label: 'как в системе' }, { value: 'light', label: 'белая' }, { value: 'dark', label: 'чёрная' }]} />
          </div>
          <div class="row">
            <span class="muted">гарнитура</span>
            <UiSeg label="гарнитура" value={font.value} onChange={setFont}
              options={[{ value: 'geist', label: 'Geist' }, { value: 'pt', label: 'PT' }]} />
          </div>
        </section>
        <AutostartRow />
        {error && <p class="error-note">{'настройки не загрузились: ' + error}</p>}
        {!s && !error && <p class="muted">загрузка…</p>}
        {s && (
          <>
            <section class="stack tight">
              <h3 class="h2">где что лежит</h3>
              <Place title="записи" path={s.records} />
              <Place title="данные" path={s.data} />
              <Place title="модели" path={s.models} />
              <Place title="файл настроек" path={s.configFile} />
            </section>
            <Microphone s={s} onChosen={load} />
            <Dictation s={s} onChanged={load} />
          </>
        )}
      </div>
      <div class="sheet-actions">
        <UiButton onClick={onClose}>закрыть</UiButton>
      </div>
    </UiSheet>
  );
}
