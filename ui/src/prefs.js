// The preferences that survive a reload: theme and typeface. The theme
// "system" follows the system's light or dark setting, live.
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

export const theme = signal(read(THEME_KEY, ['system', 'light', 'dark'], 'system'));
export const font = signal(read(FONT_KEY, ['geist', 'pt'], 'geist'));

const darkQuery = () => (typeof window !== 'undefined' && window.matchMedia ? window.matchMedia('(prefers-color-scheme: dark)') : null);

// The theme the page shows for a choice: "system" asks the system.
export function shownTheme(choice, systemDark) {
  if (choice === 'light' || choice === 'dark') return choice;
  return systemDark ? 'dark' : 'light';
}

let watching = false;

export function applyPrefs() {
  const q = darkQuery();
  document.documentElement.setAttribute('data-theme', shownTheme(theme.value, Boolean(q && q.matches)));
  document.documentElement.setAttribute('data-font', font.value);
  if (q && !watching) {
    watching = true;
    // The system switched while the page is open.
    q.addEventListener('change', () => {
      if (theme.value === 'system') applyPrefs();
    });
  }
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
