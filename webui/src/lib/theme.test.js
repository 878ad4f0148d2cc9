import { expect, it } from 'vitest';
import { initialTheme } from './theme.js';

it.each([
  ['light', true, 'light'],
  ['dark', false, 'dark'],
  [null, true, 'dark'],
  [null, false, 'light'],
  ['blue', true, 'dark'],
])('stored %j with a dark system preference %s gives %s', (stored, prefersDark, theme) => {
  expect(initialTheme(stored, prefersDark)).toBe(theme);
});
