// What the page starts with before the daemon has answered.
export const POLL_MS = 1000;
// How long the device table waits, after it appears, for the daemon's first
// list with devices before it says that none were found: a few of the
// daemon's 5-second passes.
export const FIRST_LIST_MS = 20000;
// The language until the daemon names the system's; no currency is assumed
// (see displayMoney).
export const DEFAULT_LANGUAGE = 'en-US';
