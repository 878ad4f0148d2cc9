import { useEffect, useState } from 'preact/hooks';
import { THEME_KEY, initialTheme } from './lib/theme.js';

function storedTheme() {
  try {
    return window.localStorage.getItem(THEME_KEY);
  } catch {
    return null;
  }
}

function prefersDark() {
  return Boolean(window.matchMedia?.('(prefers-color-scheme: dark)').matches);
}

// The theme ("dark" or "light") and the switch that stores the choice; the
// document's root carries the class "dark" while the dark theme is on.
export function useTheme() {
  const [theme, setTheme] = useState(() => initialTheme(storedTheme(), prefersDark()));
  useEffect(() => {
    document.documentElement.classList.toggle('dark', theme === 'dark');
    document.documentElement.dataset.theme = theme;
  }, [theme]);
  function choose(next) {
    try {
      window.localStorage.setItem(THEME_KEY, next);
    } catch (error) {
      console.error(error);
    }
    setTheme(next);
  }
  return [theme, choose];
}
