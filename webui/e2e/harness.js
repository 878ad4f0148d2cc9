// Runs the real daemon and a headless Chromium for the browser scenarios.
//
//   const daemon = await startDaemon({ env: { TOLVANE_API_URL: fake.url } });
//   const browser = await launchBrowser();
//   const { page, outside, close } = await browser.open();
//   (or, for a file of scenarios: const running = useDaemonAndBrowser({ env });
//   then running.browser.open() in each)
//   const requests = recordRequests(page);
//   await page.goto(UI_URL);
//   ...
//   await screenshot(page, 'dashboard');
//   await close();
//   await browser.close();
//   await daemon.stop();
//
// The daemon always serves on port 8080, so scenarios run one at a time
// (ctest runs them on a loopback network of their own, or holds the lock
// "port_8080" for them); the harness waits for the
// port to be free and checks that the daemon it started is the one that
// listens there.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';
import { afterAll, beforeAll } from 'vitest';

export const PORT = 8080;
export const UI_URL = `http://localhost:${PORT}/`;
export const CHROMIUM = process.env.TOLVANE_CHROMIUM || '/usr/bin/chromium';

const CHROMIUM_FLAGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];
const LOCAL_HOSTS = new Set(['localhost', '127.0.0.1', '[::1]']);
const READY_LINE = `Web UI: http://localhost:${PORT}`;

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function eventually(what, timeoutMs, check) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out after ${timeoutMs} ms waiting for ${what}`);
    await sleep(100);
  }
}

// Where screenshots and daemon logs go: the build tree under ctest.
export function outputDir() {
  const dir = process.env.TOLVANE_E2E_OUTPUT || path.resolve('e2e-output');
  fs.mkdirSync(dir, { recursive: true });
  return dir;
}

function portFree() {
  return new Promise((resolve) => {
    const probe = net.createServer();
    probe.once('error', () => resolve(false));
    probe.listen(PORT, '127.0.0.1', () => probe.close(() => resolve(true)));
  });
}

// Inodes of the sockets listening on PORT.
function listeningSockets() {
  const inodes = new Set();
  for (const table of ['/proc/net/tcp', '/proc/net/tcp6']) {
    let lines = [];
    try {
      lines = fs.readFileSync(table, 'utf8').trim().split('\n').slice(1);
    } catch {
      continue;
    }
    for (const line of lines) {
      const fields = line.trim().split(/\s+/);
      const port = parseInt(fields[1].split(':').pop(), 16);
      if (port === PORT && fields[3] === '0A') inodes.add(fields[9]);
    }
  }
  return inodes;
}

function ownsPort(pid) {
  const listening = listeningSockets();
  let fds = [];
  try {
    fds = fs.readdirSync(`/proc/${pid}/fd`);
  } catch {
    return false;
  }
  return fds.some((fd) => {
    try {
      const target = fs.readlinkSync(`/proc/${pid}/fd/${fd}`);
      const match = /^socket:\[(\d+)\]$/.exec(target);
      return match !== null && listening.has(match[1]);
    } catch {
      return false;
    }
  });
}

// Starts the daemon (TOLVANED names its binary) in a fresh working folder.
// `env` adds to or overrides its environment, for example to point it at
// the fake service.
export async function startDaemon({ env = {} } = {}) {
  const binary = process.env.TOLVANED;
  if (!binary) throw new Error('TOLVANED must name the tolvaned binary');
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tolvaned-e2e-'));
  for (let attempt = 1; ; attempt += 1) {
    await eventually(`port ${PORT} to be free`, 120000, portFree);
    const child = spawn(binary, [], {
      cwd: dir,
      env: {
        ...process.env,
        // Not an installed daemon: it works in the folder it starts in.
        ProgramFiles: '/no-such-prefix',
        TOLVANE_REPORT_DSN: '',
        ...env,
      },
      stdio: ['ignore', 'ignore', 'pipe'],
    });
    const log = [];
    let pending = '';
    child.stderr.setEncoding('utf8');
    child.stderr.on('data', (chunk) => {
      pending += chunk;
      const lines = pending.split('\n');
      pending = lines.pop();
      log.push(...lines);
    });
    const exited = new Promise((resolve) => child.once('exit', resolve));
    let ended = false;
    exited.then(() => {
      ended = true;
    });
    const stop = async () => {
      if (!ended) child.kill('SIGKILL');
      await exited;
      fs.writeFileSync(path.join(outputDir(), 'daemon.log'), `${log.join('\n')}\n`);
      fs.rmSync(dir, { recursive: true, force: true });
    };

    try {
      await eventually('the daemon to start', 30000, () => {
        if (ended) throw new Error(`the daemon ended at start:\n${log.join('\n')}`);
        return log.some((line) => line.includes(READY_LINE));
      });
      await eventually(`the daemon to listen on ${PORT}`, 5000, () => ownsPort(child.pid));
      return { dir, log, pid: child.pid, stop };
    } catch (error) {
      await stop().catch(() => {});
      // Another program took the port between our probe and the daemon's
      // bind: wait for it to go and try again.
      if (attempt >= 5 || ended) throw error;
    }
  }
}

// One request to the daemon from the test itself; resolves to
// { status, headers, body }.
export function daemonRequest(method, urlPath, body) {
  return new Promise((resolve, reject) => {
    const request = http.request(
      {
        host: '127.0.0.1',
        port: PORT,
        method,
        path: urlPath,
        headers: {
          Host: `localhost:${PORT}`,
          ...(body === undefined ? {} : { 'Content-Type': 'application/json' }),
        },
      },
      (answer) => {
        let text = '';
        answer.setEncoding('utf8');
        answer.on('data', (chunk) => {
          text += chunk;
        });
        answer.on('end', () =>
          resolve({ status: answer.statusCode, headers: answer.headers, body: text }),
        );
      },
    );
    request.on('error', reject);
    if (body !== undefined) request.write(typeof body === 'string' ? body : JSON.stringify(body));
    request.end();
  });
}

// A headless Chromium (Debian's) with a fresh profile of its own. Each
// `open` gives a page in a fresh browser context (its own storage), where
// requests to any host but this machine are refused and listed in
// `outside`: the page must load nothing from elsewhere. Console errors are
// kept in `consoleErrors`.
export async function launchBrowser() {
  const browser = await chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: CHROMIUM_FLAGS,
  });
  async function open({ viewport = { width: 1280, height: 860 }, colorScheme = 'dark' } = {}) {
    const context = await browser.newContext({ viewport, colorScheme });
    const outside = [];
    await context.route('**/*', (route) => {
      const url = new URL(route.request().url());
      if (LOCAL_HOSTS.has(url.hostname)) return route.fallback();
      outside.push(url.href);
      return route.abort();
    });
    const page = await context.newPage();
    const consoleErrors = [];
    page.on('console', (message) => {
      if (message.type() === 'error') consoleErrors.push(message.text());
    });
    return { context, page, outside, consoleErrors, close: () => context.close() };
  }
  return { open, close: () => browser.close() };
}

// Every request the page sends to the daemon, in order:
// { method, path, body (parsed JSON or null), status (once answered) }.
export function recordRequests(page) {
  const requests = [];
  page.on('request', (request) => {
    const url = new URL(request.url());
    if (url.port !== String(PORT)) return;
    const text = request.postData();
    let body = null;
    try {
      body = text ? JSON.parse(text) : null;
    } catch {
      body = text;
    }
    const entry = { method: request.method(), path: url.pathname, body, status: null };
    requests.push(entry);
    request
      .response()
      .then((answer) => {
        entry.status = answer ? answer.status() : null;
      })
      .catch(() => {});
  });
  return requests;
}

// Answers `pattern` (for example "**/devices") in place of the daemon.
export async function standIn(page, pattern, { status = 200, json, text }) {
  await page.route(pattern, (route) =>
    route.fulfill(
      json === undefined
        ? { status, contentType: 'text/plain; charset=utf-8', body: text ?? '' }
        : { status, contentType: 'application/json', body: `${JSON.stringify(json)}\n` },
    ),
  );
}

// Keeps in `window[key]` (a set) every text that the elements matching
// `selector` have shown, to check afterwards that a text never flashed up.
// In the page, through page.evaluate(watchTexts, { selector, key }), or from
// its first load on, through context.addInitScript with the same argument.
export function watchTexts({ selector, key }) {
  window[key] = new Set();
  new MutationObserver(() => {
    for (const node of document.querySelectorAll(selector)) window[key].add(node.textContent);
  }).observe(document, { childList: true, subtree: true, characterData: true });
}

export async function screenshot(page, name) {
  const file = path.join(outputDir(), `${name}.png`);
  await page.screenshot({ path: file, fullPage: true });
  return file;
}

// For a file of scenarios: one daemon and one browser for all of them,
// started before the first and ended after the last. The returned object
// carries `daemon` and `browser` once they run.
export function useDaemonAndBrowser(options = {}) {
  const running = {};
  beforeAll(async () => {
    running.daemon = await startDaemon(options);
    running.browser = await launchBrowser();
  });
  afterAll(async () => {
    await running.browser?.close();
    await running.daemon?.stop();
  });
  return running;
}
