export const THEME_KEY = 'theme';

// A stored choice wins; without one the system's colour-scheme preference
// decides.
export function initialTheme(stored, prefersDark) {
  if (stored === 'dark' || stored === 'light') return stored;
  return prefersDark ? 'dark' : 'light';
}
