// The page against the real daemon, with every party outside the daemon
// played by the fake world (TOLVANE_FAKE_WORLD names its program): the
// mining service that checks the login, two NVIDIA cards on the PCI bus
// with nvidia-smi, the miners' listings and download, and the fake miner.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import {
  UI_URL,
  daemonRequest,
  launchBrowser,
  outputDir,
  recordRequests,
  screenshot,
  startDaemon,
  watchTexts,
} from './harness.js';

// The value of one `export NAME='value'` line, quoted as a shell would.
function unquote(quoted) {
  return quoted.replace(/^'|'$/g, '').replaceAll(`'\\''`, `'`);
}

// Starts the fake world and resolves, once it is ready, to the daemon's
// environment, the account the service accepts, and `stop`.
async function startWorld() {
  const program = process.env.TOLVANE_FAKE_WORLD;
  if (!program) throw new Error('TOLVANE_FAKE_WORLD must name the fake_world program');
  const child = spawn(program, [], { stdio: ['pipe', 'pipe', 'pipe'] });
  const exited = new Promise((resolve) => child.once('exit', resolve));
  let calls = '';
  child.stderr.setEncoding('utf8');
  child.stderr.on('data', (chunk) => {
    calls += chunk;
  });
  const stop = async () => {
    if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
    await exited;
    // What the daemon asked of each party, for whoever reads the output.
    fs.writeFileSync(path.join(outputDir(), 'world-calls.txt'), calls);
  };

  const env = {};
  let account = null;

  try {
    await new Promise((resolve, reject) => {
      let pending = '';
      const timer = setTimeout(() => reject(new Error('the fake world did not get ready')), 30000);
      child.once('exit', (code) => reject(new Error(`the fake world ended (${code}):\n${calls}`)));
      child.stdout.setEncoding('utf8');
      child.stdout.on('data', (chunk) => {
        pending += chunk;
        const lines = pending.split('\n');
        pending = lines.pop();
        for (const line of lines) {
          const exported = /^export ([A-Za-z_][A-Za-z0-9_]*)=(.*)$/.exec(line);
          const named = /^# account (\S+) (\S+)$/.exec(line);
          if (exported) env[exported[1]] = unquote(exported[2]);
          else if (named) account = { username: named[1], password: named[2] };
          else if (line === '# ready') {
            clearTimeout(timer);
            resolve();
          }
        }
      });
    });
  } catch (error) {
    await stop();
    throw error;
  }
  if (!account) {
    await stop();
    throw new Error('the fake world named no account');
  }
  // One line to the daemon over its websocket, as the service's web site
  // sends it.
  const send = (line) => child.stdin.write(`${line}\n`);
  return { env, account, send, stop };
}

async function daemonDevices() {
  const answer = await daemonRequest('GET', '/devices');
  return answer.status === 200 ? JSON.parse(answer.body) : [];
}

// As scripts/demo does, so that the devices mine within about two minutes
// rather than benchmarking every candidate for 90 seconds each: every
// combination of a device but the first, and every miner of that one but
// the first, is turned off as a user could in the device options.
async function keepOneCandidatePerDevice(devices) {
  for (const item of devices) {
    const [first, ...others] = item.algorithm_combinations ?? [];
    if (!first) continue;
    const base = `/devices/${item.device.id}/algorithm-combinations`;
    const paths = [
      ...others.map((combination) => `${base}/${combination.id}/configuration`),
      ...(first.miners ?? [])
        .slice(1)
        .map((miner) => `${base}/${first.id}/miners/${miner.id}/configuration`),
    ];
    for (const path of paths) {
      expect((await daemonRequest('PATCH', path, { disabled: true })).status).toBe(200);
    }
  }
}

// "€1.23/m" or "€12.34 per month" as a number, with its currency sign.
function amountOf(text) {
  const match = /^(\D*?)\s?(\d+\.\d{2})\s?(\D*)$/.exec(text.replace(/\/m$| per month$/, ''));
  if (!match) throw new Error(`not an amount: ${text}`);
  return { sign: `${match[1]}${match[3]}`.trim(), value: Number(match[2]) };
}

describe('the page against the real daemon in the fake world', () => {
  let world;
  let daemon;
  let browser;
  let tab;

  beforeAll(async () => {
    world = await startWorld();
    daemon = await startDaemon({ env: world.env });
    browser = await launchBrowser();
    tab = await browser.open();
  });

  afterAll(async () => {
    await tab?.close();
    await browser?.close();
    await daemon?.stop();
    await world?.stop();
  });

  it('refuses a wrong password, then logs in and shows the devices the daemon found', async () => {
    const { page } = tab;
    const requests = recordRequests(page);
    // Every amount the page ever shows, to check that none is in dollars
    // before the currency is known.
    await page.addInitScript(watchTexts, {
      selector:
        '[data-testid="earnings-header"], [data-testid="balance-header"], [data-testid="process-amount"]',
      key: 'amountsSeen',
    });
    await page.goto(UI_URL);
    const login = page.locator('[data-view="login"]');
    await login.waitFor({ timeout: 15000 });
    await page.evaluate(() => document.fonts.ready);
    await screenshot(page, 'world-login');

    await page.fill('input[name="username"]', world.account.username);
    await page.fill('input[name="password"]', `${world.account.password}-wrong`);
    await page.click('button[type="submit"]');
    const failure = page.locator('[data-testid="login-failure"]');
    await failure.waitFor({ timeout: 15000 });
    // The service's own refusal comes through the daemon to the page.
    expect(await failure.textContent()).toContain('Login failed. Check your username and password');
    expect(await failure.textContent()).toContain('Unable to log in with provided credentials.');
    expect((await daemonRequest('GET', '/devices')).status).toBe(401);

    await page.fill('input[name="password"]', world.account.password);
    await page.click('button[type="submit"]');
    await page.locator('[data-view="dashboard"]').waitFor({ timeout: 15000 });
    expect(requests.filter((r) => r.path === '/login').map((r) => r.status)).toEqual([500, 200]);

    // The daemon finds the cards and the processor in its first pass and
    // the miners' catalogue soon after; the page shows what it reports.
    let reported = [];
    await expect
      .poll(
        async () => {
          reported = await daemonDevices();
          return reported.filter((item) => item.algorithm_combinations?.length > 0).length;
        },
        { timeout: 40000, interval: 500 },
      )
      .toBe(3);
    const kinds = reported.map((item) => `${item.device.vendor} ${item.device.type}`).sort();
    expect(kinds.filter((kind) => kind === 'nvidia gpu')).toHaveLength(2);
    expect(kinds.filter((kind) => kind.endsWith(' cpu'))).toHaveLength(1);
    const rows = page.locator('[data-testid="device-row"]');
    await expect
      .poll(() => rows.locator('[data-testid="device-name"]').allTextContents(), {
        timeout: 5000,
      })
      .toEqual(reported.map((item) => item.device.name));
    // Named as the driver names them on a real machine, not by the PCI
    // name database ("NVIDIA Corporation GA106 [GeForce RTX 3060]").
    for (const item of reported.filter((entry) => entry.device.type === 'gpu')) {
      expect(item.device.name).toBe('NVIDIA GeForce RTX 3060');
    }
    await screenshot(page, 'world-dashboard');
    expect(tab.outside).toEqual([]);
    await keepOneCandidatePerDevice(reported);
  });

  it('shows the cards benchmarking with the fake miner and their own hash rates', async () => {
    const { page } = tab;
    // The daemon downloads, unpacks and starts the fake miner for both
    // cards, then reads each card's rate from the miner's API: 25.5 and
    // 26.5 MH/s in the world's default scenario.
    const cards = (await daemonDevices()).filter((item) => item.device.type === 'gpu');
    const rates = async () => {
      const shown = [];
      for (const card of cards) {
        const row = page.locator(
          `[data-testid="device-row"][data-device-id="${card.device.id}"]`,
        );
        shown.push(...(await row.locator('[data-testid="hashrate"]').allTextContents()));
      }
      return shown.sort();
    };
    await expect
      .poll(rates, { timeout: 60000, interval: 500 })
      .toEqual(['25.50 MH/s', '26.50 MH/s']);
    const running = (await daemonDevices()).filter((item) => item.device.type === 'gpu');
    expect(running.map((item) => item.state.state)).toEqual(['benchmark', 'benchmark']);
    expect(running[0].process.pid).toBeGreaterThan(0);
    expect(running[1].process.pid).toBe(running[0].process.pid);
    expect(await page.locator('[data-testid="benchmark-dot"]').count()).toBeGreaterThanOrEqual(2);
    // The processor makes a few thousand hashes a second on RandomX.
    const processor = (await daemonDevices()).find((item) => item.device.type === 'cpu');
    const processorRow = page.locator(
      `[data-testid="device-row"][data-device-id="${processor.device.id}"]`,
    );
    await expect
      .poll(() => processorRow.locator('[data-testid="hashrate"]').allTextContents(), {
        timeout: 30000,
        interval: 500,
      })
      .toEqual(['6.50 KH/s']);
    await screenshot(page, 'world-benchmark');
  });

  it('mines with believable amounts in one currency, the total being the sum of its rows', async () => {
    const { page } = tab;
    // Each device's one candidate passes its 90-second benchmark, then mines.
    await expect
      .poll(
        async () =>
          (await daemonDevices())
            .filter((item) => item.algorithm_combinations?.length > 0)
            .map((item) => item.state?.state),
        { timeout: 180000, interval: 2000 },
      )
      .toEqual(['mining', 'mining', 'mining']);
    const amounts = page.locator('[data-testid="process-amount"]');
    await expect.poll(() => amounts.count(), { timeout: 10000 }).toBe(3);
    // The page has read the mining devices' earnings.
    await expect
      .poll(async () => (await amounts.allTextContents()).every((t) => amountOf(t).value > 0), {
        timeout: 15000,
      })
      .toBe(true);

    const rows = (await amounts.allTextContents()).map(amountOf);
    const header = amountOf(await page.textContent('[data-testid="earnings-header"]'));
    const balance = amountOf(await page.textContent('[data-testid="balance-header"]'));
    // The machine's country is DE: euros throughout, and never an amount
    // in dollars before the page knew it.
    for (const amount of [...rows, header, balance]) expect(amount.sign).toBe('€');
    const seen = await page.evaluate(() => [...window.amountsSeen]);
    expect(seen.filter((text) => text.includes('$'))).toEqual([]);
    // A card or a processor earns cents to a few euros a day.
    for (const row of rows) {
      expect(row.value).toBeGreaterThan(0.3);
      expect(row.value).toBeLessThan(100);
    }
    expect(balance.value).toBe(11.5);
    const sum = rows.reduce((total, row) => total + row.value, 0);
    expect(Math.abs(header.value - sum)).toBeLessThanOrEqual(0.01 * rows.length);
    await page.evaluate(() => document.fonts.ready);
    await screenshot(page, 'world-mining');
  }, 240000);

  it('turns the pause switch to Paused when the service pauses mining, without a reload', async () => {
    const { page } = tab;
    const label = page.locator('[data-testid="pause-state"]');
    expect(await label.textContent()).toBe('Working');
    // The service pauses mining over the daemon's websocket (sent again
    // until the daemon's connection is there and has taken it).
    const paused = async () => JSON.parse((await daemonRequest('GET', '/pause')).body).pause;
    await expect
      .poll(
        async () => {
          world.send('{"command":"browser.pauseMining"}');
          return paused();
        },
        { timeout: 30000, interval: 1000 },
      )
      .toBe(true);
    // The page follows by itself.
    await page.waitForFunction(
      () => document.querySelector('[data-testid="pause-state"]')?.textContent === 'Paused',
      null,
      { timeout: 10000 },
    );
    // The rows follow the switch at once, not the daemon's next pass.
    await page.waitForFunction(
      () =>
        document.querySelectorAll('[data-testid="paused-card"]').length === 3 &&
        document.querySelectorAll('[data-testid="hashrate"]').length === 0,
      null,
      { timeout: 1000 },
    );
    await screenshot(page, 'world-paused');
    // One click resumes; until the miners have a rate again the rows say
    // they are starting, never "0 H/s" with nothing earned.
    await page.evaluate(watchTexts, {
      selector:
        '[data-testid="hashrate"], [data-testid="process-amount"], [data-testid="earnings-header"]',
      key: 'rowTexts',
    });
    await page.click('[data-testid="pause-switch"]');
    await page.waitForFunction(
      () => document.querySelector('[data-testid="pause-state"]')?.textContent === 'Working',
    );
    expect(await paused()).toBe(false);
    await page.waitForFunction(
      () => document.querySelectorAll('[data-testid="paused-card"]').length === 0,
      null,
      { timeout: 1000 },
    );
    await page.waitForFunction(
      () => document.querySelectorAll('[data-testid="hashrate"]').length === 3,
      null,
      { timeout: 30000 },
    );
    await screenshot(page, 'world-resumed');
    const texts = await page.evaluate(() => [...window.rowTexts]);
    expect(texts.filter((text) => text === '0 H/s' || /^€0\.00/.test(text))).toEqual([]);
  }, 60000);

  it('follows a flip of the switch in its rows within a second', async () => {
    const { page } = tab;
    await page.click('[data-testid="pause-switch"]');
    const flipped = Date.now();
    await page.waitForFunction(
      () =>
        document.querySelector('[data-testid="pause-state"]')?.textContent === 'Paused' &&
        document.querySelectorAll('[data-testid="paused-card"]').length === 3 &&
        document.querySelector('[data-testid="earnings-header"]')?.textContent ===
          '€0.00 per month',
      null,
      { timeout: 1000 },
    );
    expect(Date.now() - flipped).toBeLessThan(1000);
    await screenshot(page, 'world-switch-flipped');
    expect(JSON.parse((await daemonRequest('GET', '/pause')).body).pause).toBe(true);
  });

  it('returns to the login view within a second of logging out', async () => {
    const { page } = tab;
    await page.click('[data-testid="settings-menu"] > button');
    await page.click('[data-action="logout"]');
    const loggedOut = Date.now();
    await page.locator('[data-view="login"]').waitFor({ timeout: 1500 });
    expect(Date.now() - loggedOut).toBeLessThan(1500);
    expect((await daemonRequest('GET', '/devices')).status).toBe(401);
  });
});
