import { withCombinationProfitability } from './lib/earnings.js';

// The daemon always answers on the loopback name at port 8080, whatever
// address the page itself was loaded from.
export const DAEMON = 'http://localhost:8080';

// An answer outside 2xx, with its status and text.
export class HttpError extends Error {
  constructor(status, text) {
    super(`${status}: ${text}`);
    this.status = status;
    this.text = text;
  }
}

function send(method, path, body) {
  const init = { method, headers: {} };
  if (body !== undefined) {
    init.headers['Content-Type'] = 'application/json';
    if (body !== null) init.body = JSON.stringify(body);
  }
  return fetch(DAEMON + path, init);
}

async function expectOk(answer) {
  if (!answer.ok) throw new HttpError(answer.status, await answer.text());
  return answer;
}

async function getJson(path) {
  const answer = await expectOk(await send('GET', path));
  return answer.json();
}

// Sends a JSON body, or with `body` null only the JSON header; the answer,
// if any, is read as JSON and dropped.
async function action(method, path, body = null) {
  const answer = await expectOk(await send(method, path, body));
  const text = await answer.text();
  if (text.trim() !== '') JSON.parse(text);
}

export async function fetchDevices() {
  return withCombinationProfitability(await getJson('/devices'));
}

export const fetchBalance = () => getJson('/balance');
export const fetchCurrencyRates = () => getJson('/currency-rates');
export const fetchConfiguration = () => getJson('/configuration');
export const fetchPause = () => getJson('/pause');
export const fetchVersion = () => getJson('/version');
export const fetchUpdate = () => getJson('/update');
export const fetchUpdateProgress = () => getJson('/update/progress');

// The raw answer: the login form reads refused logins itself.
export const postLogin = (username, password, secret) =>
  send('POST', '/login', { username, password, secret });

export const logout = () => action('POST', '/logout');
export const resetBenchmarks = () => action('POST', '/benchmark/reset');
export const startUpdate = () => send('POST', '/update');

// Resolves when the daemon took the new position (2xx).
export async function putPause(pause) {
  await expectOk(await send('PUT', '/pause', { pause }));
}

export const setDeviceDisabled = (deviceId, disabled) =>
  send('PATCH', `/devices/${deviceId}/configuration`, { disabled });

export const patchCombination = (deviceId, combinationId, body) =>
  send('PATCH', `/devices/${deviceId}/algorithm-combinations/${combinationId}/configuration`, body);

export const setMinerDisabled = (deviceId, combinationId, minerId, disabled) =>
  send(
    'PATCH',
    `/devices/${deviceId}/algorithm-combinations/${combinationId}/miners/${minerId}/configuration`,
    { disabled },
  );
