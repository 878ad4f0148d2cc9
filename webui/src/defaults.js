// What the page starts with before the daemon has answered.
export const POLL_MS = 1000;
// How long the device table waits, after it appears, for the daemon's first
// list with devices before it says that none were found: a few of the
// daemon's 5-second passes.
export const FIRST_LIST_MS = 20000;
export const DEFAULT_SETTINGS = { language: 'en-US', currency: 'usd' };
export const DEFAULT_RATES = { usd: 1 };
