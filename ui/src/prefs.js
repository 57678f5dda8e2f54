// The two preferences that survive a reload: theme and typeface.
import { signal } from '@preact/signals';

export const THEME_KEY = 'rechevik-theme';
export const FONT_KEY = 'rechevik-font';

function read(key, allowed, fallback) {
  try {
    const v = localStorage.getItem(key);
    return allowed.includes(v) ? v : fallback;
  } catch {
    return fallback;
  }
}

function write(key, v) {
  try {
    localStorage.setItem(key, v);
  } catch {
    // storage may be off; the choice still applies to this page
  }
}

export const theme = signal(read(THEME_KEY, ['light', 'dark'], 'light'));
export const font = signal(read(FONT_KEY, ['geist', 'pt'], 'geist'));

export function applyPrefs() {
  document.documentElement.setAttribute('data-theme', theme.value);
  document.documentElement.setAttribute('data-font', font.value);
}

export function setTheme(v) {
  theme.value = v;
  write(THEME_KEY, v);
  applyPrefs();
}

export function setFont(v) {
  font.value = v;
  write(FONT_KEY, v);
  applyPrefs();
}
