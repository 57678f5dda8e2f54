// What the settings sheet makes of /api/settings.

const text = (v) => (typeof v === 'string' ? v : '');

// X key codes of the keys people pick for dictation.
const keyNames = { 108: 'правый Alt', 105: 'правый Ctrl', 62: 'правый Shift', 134: 'правый Super', 135: 'Menu', 127: 'Pause', 75: 'F9' };
export const keyName = (code) => keyNames[code] || `клавиша с кодом ${code}`;

// The desktop's shortcut lines for rechevik-key, by XDG_CURRENT_DESKTOP;
// every desktop's when it is not one of these.
const desktops = [
  { id: 'sway', match: /sway/, title: 'sway (~/.config/sway/config)', lines: ['bindsym --no-repeat Alt_R exec rechevik-key down', 'bindsym --release Alt_R exec rechevik-key up'] },
  { id: 'hyprland', match: /hyprland/, title: 'Hyprland (~/.config/hypr/hyprland.conf)', lines: ['bind = , Alt_R, exec, rechevik-key down', 'bindr = ALT, Alt_R, exec, rechevik-key up'] },
  { id: 'kde', match: /kde|plasma/, title: 'KDE Plasma: Параметры → Комбинации клавиш → Добавить команду, клавиша не модификатор (Pause, F9)', lines: ['rechevik-key toggle'] },
  { id: 'gnome', match: /gnome/, title: 'GNOME: Настройки → Клавиатура → Комбинации клавиш → Свои комбинации → +, клавиша не модификатор', lines: ['rechevik-key toggle'] },
];

export function keyBindings(desktop) {
  const d = text(desktop).toLowerCase();
  const mine = desktops.filter((x) => x.match.test(d));
  return mine.length > 0 ? mine : desktops;
}

// How dictated text gets into a window in this session, in words.
export const insertPaths = {
  x11: 'X11: буфер обмена и сочетание вставки в окно, где начали диктовать',
  wlroots: 'Wayland (wlroots): буфер обмена и сочетание вставки в окно в фокусе',
  gnome: 'GNOME: через RemoteDesktop mutter в окно в фокусе; пока текст вставляется, GNOME показывает значок демонстрации экрана, буфер обмена потом возвращается',
  none: 'вставить некуда: этот композитор Wayland не даёт ни протоколов wlroots, ни RemoteDesktop GNOME — текст остаётся только в списке ниже',
};

// What became of a dictated text, in words.
export const dictatedOutcomes = { pasted: 'вставлен', clipboard: 'в буфере обмена', kept: 'только здесь' };

export const pasteNames = { 'ctrl+v': 'Ctrl+V', 'ctrl+shift+v': 'Ctrl+Shift+V' };

// The settings answer made safe to show; null stays null (not loaded).
export function normalizeSettings(raw) {
  if (!raw || typeof raw !== 'object') return null;
  const mic = raw.mic && typeof raw.mic === 'object' ? raw.mic : {};
  const dict = raw.dictation && typeof raw.dictation === 'object' ? raw.dictation : {};
  return {
    records: text(raw.records_dir),
    data: text(raw.data_dir),
    models: text(raw.models_dir),
    configFile: text(raw.config_file),
    settingsFile: text(raw.settings_file),
    mic: {
      fixed: text(mic.fixed),
      chosen: text(mic.chosen),
      def: text(mic.default),
      error: text(mic.error),
      sources: (Array.isArray(mic.sources) ? mic.sources : [])
        .filter((s) => s && typeof s === 'object' && text(s.name) !== '')
        .map((s) => ({ name: s.name, description: text(s.description) || s.name, monitor: s.monitor === true })),
    },
    dictation: {
      on: dict.on === true,
      offReason: text(dict.off_reason),
      session: text(dict.session),
      desktop: text(dict.desktop),
      keycode: Number.isInteger(dict.keycode) ? dict.keycode : 0,
      paste: text(dict.paste_keys) || 'ctrl+v',
      path: text(dict.insert_path),
      dictated: (Array.isArray(dict.dictated) ? dict.dictated : [])
        .filter((t) => t && typeof t === 'object' && text(t.text) !== '')
        .map((t) => ({ text: t.text, outcome: text(t.outcome), at: Number.isFinite(t.at_ms) ? t.at_ms : 0 })),
      gnomeKey: {
        binding: text(dict.gnome_key && dict.gnome_key.binding),
        mode: text(dict.gnome_key && dict.gnome_key.mode) || 'toggle',
        error: text(dict.gnome_key && dict.gnome_key.error),
      },
      panelShown: dict.panel_shown === true,
    },
  };
}

// The microphone the next recording opens, in words.
export function micInUse(s) {
  if (s.mic.fixed) return { name: s.mic.fixed, why: 'задан в .env.rechev (RECH_MIC) — он главнее выбора здесь' };
  if (s.mic.chosen) return { name: s.mic.chosen, why: 'выбран здесь' };
  return { name: s.mic.def || 'источник по умолчанию', why: 'источник звукового сервера по умолчанию' };
}

// Inputs first, then the monitors (what a sink plays), each labelled so.
export function micOptions(s) {
  // Sources of the same description are told apart by their names.
  const same = (x) => s.mic.sources.filter((y) => y.description === x.description).length > 1;
  const label = (x) => (x.monitor ? 'звук системы: ' : '') + x.description + (same(x) ? ' · ' + x.name : '');
  const sorted = [...s.mic.sources.filter((x) => !x.monitor), ...s.mic.sources.filter((x) => x.monitor)];
  const opts = [{ value: '', label: 'по умолчанию' + (s.mic.def ? ' (' + s.mic.def + ')' : '') }, ...sorted.map((x) => ({ value: x.name, label: label(x) }))];
  // A chosen source that is gone stays visible, marked.
  if (s.mic.chosen && !s.mic.sources.some((x) => x.name === s.mic.chosen)) opts.push({ value: s.mic.chosen, label: s.mic.chosen + ' (сейчас нет)' });
  return opts;
}
