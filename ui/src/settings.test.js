import { it, expect } from 'vitest';
import { normalizeSettings, micInUse, micOptions, keyBindings, keyName } from './settings.js';
import { shownTheme } from './prefs.js';

const answer = (mic, dictation = {}) => normalizeSettings({
  records_dir: '/home/u/Записи звонков',
  data_dir: '/home/u/.local/share/rechevik',
  models_dir: '/home/u/.local/share/rechevik/models',
  mic: { fixed: '', chosen: '', default: 'alsa_input.pci.analog', sources: [], error: '', ...mic },
  dictation: { on: true, session: 'x11', desktop: '', keycode: 108, paste_keys: 'ctrl+v', ...dictation },
});

const sources = [
  { name: 'speakers.monitor', description: 'Monitor of Speakers', monitor: true },
  { name: 'alsa_input.pci.analog', description: 'Built-in Audio', monitor: false },
  { name: '', description: 'nameless' },
  'junk',
];

it.each([
  ['the server default', {}, 'alsa_input.pci.analog', 'источник звукового сервера по умолчанию'],
  ['the choice made here', { chosen: 'usb.mic' }, 'usb.mic', 'выбран здесь'],
  ['RECH_MIC over the choice', { chosen: 'usb.mic', fixed: 'fixed.src' }, 'fixed.src', 'задан в .env.rechev (RECH_MIC) — он главнее выбора здесь'],
])('names the microphone in use: %s', (_, mic, name, why) => {
  expect(micInUse(answer(mic))).toEqual({ name, why });
});

it('offers inputs before monitors and keeps a chosen source that is gone', () => {
  const s = answer({ sources, chosen: 'usb.gone' });
  expect(s.mic.sources.map((x) => x.name)).toEqual(['speakers.monitor', 'alsa_input.pci.analog']);
  expect(micOptions(s)).toEqual([
    { value: '', label: 'по умолчанию (alsa_input.pci.analog)' },
    { value: 'alsa_input.pci.analog', label: 'Built-in Audio' },
    { value: 'speakers.monitor', label: 'звук системы: Monitor of Speakers' },
    { value: 'usb.gone', label: 'usb.gone (сейчас нет)' },
  ]);
  // Two sources of one description are told apart by name.
  const twins = answer({ sources: [{ name: 'a.monitor', description: 'Null Output', monitor: true }, { name: 'b.monitor', description: 'Null Output', monitor: true }] });
  expect(micOptions(twins).map((o) => o.label).slice(1)).toEqual(['звук системы: Null Output · a.monitor', 'звук системы: Null Output · b.monitor']);
  expect(normalizeSettings(null)).toBeNull();
  expect(normalizeSettings({}).dictation).toMatchObject({ on: false, paste: 'ctrl+v', keycode: 0 });
});

it('gives the key lines of the desktop in use, or of every desktop', () => {
  expect(keyBindings('sway').map((b) => b.id)).toEqual(['sway']);
  expect(keyBindings('KDE').map((b) => b.id)).toEqual(['kde']);
  expect(keyBindings('ubuntu:GNOME').map((b) => b.id)).toEqual(['gnome']);
  expect(keyBindings('').map((b) => b.id)).toEqual(['sway', 'hyprland', 'kde', 'gnome']);
  expect(keyBindings('sway')[0].lines).toEqual(['bindsym --no-repeat Alt_R exec rechevik-key down', 'bindsym --release Alt_R exec rechevik-key up']);
  expect([keyName(108), keyName(200)]).toEqual(['правый Alt', 'клавиша с кодом 200']);
});

it.each([
  ['system', false, 'light'],
  ['system', true, 'dark'],
  ['light', true, 'light'],
  ['dark', false, 'dark'],
])('shows theme %s with a dark system %s as %s', (choice, dark, shown) => {
  expect(shownTheme(choice, dark)).toBe(shown);
});

it('reads the insertion path, the dictated texts and the GNOME shortcut', () => {
  const s = answer({}, {
    insert_path: 'gnome',
    dictated: [{ text: 'привет', outcome: 'kept', at_ms: 1765800000123 }, { text: '' }, 'junk', { outcome: 'pasted' }],
    gnome_key: { binding: '<Control><Alt>space', mode: 'hold', error: '' },
    panel_shown: false,
  });
  expect(s.dictation.path).toBe('gnome');
  expect(s.dictation.dictated).toEqual([{ text: 'привет', outcome: 'kept', at: 1765800000123 }]);
  expect(s.dictation.gnomeKey).toEqual({ binding: '<Control><Alt>space', mode: 'hold', error: '' });
  expect(s.dictation.panelShown).toBe(false);
  // An older program's answer: no path, nothing dictated, toggle by default.
  const old = answer({});
  expect(old.dictation.path).toBe('');
  expect(old.dictation.dictated).toEqual([]);
  expect(old.dictation.gnomeKey).toEqual({ binding: '', mode: 'toggle', error: '' });
});
