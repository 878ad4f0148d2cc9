// What the page starts with before the daemon has answered.
export const POLL_MS = 1000;
export const DEFAULT_SETTINGS = { language: 'en-US', currency: 'usd' };
export const DEFAULT_RATES = { usd: 1 };
