// The interface's own behaviour in a real browser: the page comes from the
// daemon, its JSON routes are stood in (stand-in-api.js) so that every
// answer can be chosen.
import { afterEach, describe, expect, it } from 'vitest';
import { UI_URL, screenshot, useDaemonAndBrowser, watchTexts } from './harness.js';
import { processorMining, sampleDevices, standInApi } from './stand-in-api.js';

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
// Every place that shows an amount.
const AMOUNTS =
  '[data-testid="earnings-header"], [data-testid="balance-header"], [data-testid="process-amount"]';

describe('the web interface against stand-in answers', () => {
  const running = useDaemonAndBrowser();
  let tab;

  afterEach(async () => {
    expect(tab.outside).toEqual([]);
    await tab.close();
  });

  async function open(overrides, options) {
    tab = await running.browser.open(options);
    const api = await standInApi(tab.page, overrides);
    await tab.page.goto(UI_URL);
    return { page: tab.page, ...api };
  }

  async function logIn(page, { username = 'miner@example.com', password = 'secret' } = {}) {
    await page.locator('[data-view="login"]').waitFor();
    await page.fill('input[name="username"]', username);
    await page.fill('input[name="password"]', password);
    await page.click('button[type="submit"]');
  }

  it('shows the failure line for a refused login, asks for the second factor, and logs in', async () => {
    const { page, state, requests } = await open({
      credentials: { username: 'miner@example.com', password: 'secret', secret: '123456' },
    });

    await logIn(page, { password: 'wrong' });
    const failure = page.locator('[data-testid="login-failure"]');
    await failure.waitFor();
    expect(await failure.textContent()).toContain('Login failed. Check your username and password');
    expect(await failure.textContent()).toContain('Unable to log in with provided credentials.');
    expect(await page.locator('input[name="secret"]').count()).toBe(0);

    await page.fill('input[name="password"]', 'secret');
    await page.click('button[type="submit"]');
    await page.locator('input[name="secret"]').waitFor();
    await page.fill('input[name="secret"]', '123456');
    await page.click('button[type="submit"]');
    await page.locator('[data-view="dashboard"]').waitFor();

    const logins = requests.filter((r) => r.path === '/login').map((r) => r.body);
    expect(logins).toEqual([
      { username: 'miner@example.com', password: 'wrong', secret: null },
      { username: 'miner@example.com', password: 'secret', secret: null },
      { username: 'miner@example.com', password: 'secret', secret: '123456' },
    ]);
    expect(requests.find((r) => r.path === '/login').headers['content-type']).toBe(
      'application/json',
    );
    expect(state.session).toBe(true);
  });

  it('shows the devices, the earnings and the balance once logged in', async () => {
    const { page } = await open({ session: true });
    await page.locator('[data-view="dashboard"]').waitFor();
    await page.locator('[data-testid="device-row"]').nth(2).waitFor();

    // Both cards' shares of their one process: the sum of the rows.
    expect(await page.textContent('[data-testid="earnings-header"]')).toBe('$30.00 per month');
    expect(await page.textContent('[data-testid="earnings-line"]')).toBe('$1.00 per day');
    expect(await page.textContent('[data-testid="balance-header"]')).toBe('$2.00');
    const names = await page.locator('[data-testid="device-name"]').allTextContents();
    expect(names).toEqual([
      'NVIDIA GeForce RTX 3070',
      'NVIDIA GeForce RTX 3070',
      'Intel UHD Graphics 770',
    ]);
    const first = page.locator('[data-testid="device-row"]').first();
    expect(await first.locator('[data-testid="hashrate"]').textContent()).toBe('31.25 MH/s');
    expect(await first.locator('[data-testid="process-amount"]').textContent()).toBe('$15.00/m');
    expect(await first.locator('[data-testid="sensors"]').textContent()).toContain('61 °C');
    const integrated = page.locator('[data-testid="device-row"]').nth(2);
    expect(await integrated.textContent()).toContain('Integrated');
    expect(await integrated.textContent()).toContain('Coin is not selected');
    await integrated.locator('[data-testid="process-cell"]').hover();
    await sleep(200);
    expect(await page.locator('[data-testid="options-panel"]').count()).toBe(0);

    await page.waitForFunction(() => document.querySelectorAll('svg').length > 10);
    await page.evaluate(() => document.fonts.ready);
    await screenshot(page, 'dashboard');
  });

  it('sends null for a tuning field set to 0 and the integer of a decimal', async () => {
    const { page, requests } = await open({ session: true });
    await page
      .locator('[data-testid="device-row"]')
      .first()
      .locator('[data-testid="process-cell"]')
      .hover();
    await page.locator('[data-testid="combination-option"]').first().hover();
    const field = page.locator('[data-testid="combination-menu"] input[name="core_clock_locked"]');
    expect(await field.inputValue()).toBe('1500');
    // Monthly amounts, written as the row writes its own.
    expect(await page.locator('[data-testid="combination-amount"]').allTextContents()).toEqual([
      '$15.00/m',
      '$9.30/m',
    ]);
    expect(await page.locator('[data-testid="miner-amount"]').allTextContents()).toEqual([
      '$15.00/m',
      '$12.60/m',
    ]);
    await screenshot(page, 'options');

    await field.fill('0');
    await page.waitForTimeout(800);
    await page.locator('[data-testid="combination-menu"] input[name="power_limit"]').fill('120.7');
    await page.waitForTimeout(800);
    const patches = requests.filter((r) => r.method === 'PATCH').map((r) => [r.path, r.body]);
    expect(patches).toEqual([
      ['/devices/1/algorithm-combinations/2/configuration', { core_clock_locked: null }],
      ['/devices/1/algorithm-combinations/2/configuration', { power_limit: 120 }],
    ]);
  });

  it('flips the pause switch only on a 2xx answer', async () => {
    const { page, state, requests } = await open({ session: true, pauseStatus: 500 });
    const label = page.locator('[data-testid="pause-state"]');
    await label.waitFor();
    expect(await label.textContent()).toBe('Working');
    await page.click('[data-testid="pause-switch"]');
    await page.waitForTimeout(300);
    expect(await label.textContent()).toBe('Working');

    state.pauseStatus = 200;
    await page.click('[data-testid="pause-switch"]');
    await page.waitForFunction(
      () => document.querySelector('[data-testid="pause-state"]').textContent === 'Paused',
    );
    const puts = requests.filter((r) => r.method === 'PUT').map((r) => r.body);
    expect(puts).toEqual([{ pause: true }, { pause: true }]);
    expect(state.pause).toBe(true);
  });

  it('returns to the login view within a second of logging out', async () => {
    const { page, state } = await open({ session: true });
    await page.locator('[data-view="dashboard"]').waitFor();
    await page.click('[data-testid="settings-menu"] > button');
    await page.click('[data-action="logout"]');
    const loggedOut = Date.now();
    await page.locator('[data-view="login"]').waitFor({ timeout: 1500 });
    expect(Date.now() - loggedOut).toBeLessThan(1500);
    expect(state.session).toBe(false);
  });

  it('takes a stored light theme over a dark system preference, and stores a new choice', async () => {
    tab = await running.browser.open({ colorScheme: 'dark' });
    await tab.context.addInitScript(() => {
      if (!sessionStorage.getItem('seeded')) {
        localStorage.setItem('theme', 'light');
        sessionStorage.setItem('seeded', '1');
      }
    });
    await standInApi(tab.page, { session: true });
    const { page } = tab;
    await page.goto(UI_URL);
    await page.locator('[data-view="dashboard"]').waitFor();
    expect(await page.evaluate(() => document.documentElement.classList.contains('dark'))).toBe(
      false,
    );

    await page.click('[data-testid="settings-menu"] > button');
    await page.click('[data-theme-choice="dark"]');
    expect(await page.evaluate(() => localStorage.getItem('theme'))).toBe('dark');
    await page.reload();
    await page.locator('[data-view="dashboard"]').waitFor();
    expect(await page.evaluate(() => document.documentElement.classList.contains('dark'))).toBe(
      true,
    );
  });

  it('shows the version without an offer when no newer release exists', async () => {
    const { page } = await open({ session: true, update: { version: null } });
    await page.waitForFunction(
      () => document.querySelector('[data-testid="version"]')?.textContent === '5.0.39',
    );
    await page.waitForTimeout(300);
    expect(await page.locator('[data-testid="update-offer"]').count()).toBe(0);
  });

  it('offers a newer release and shows the download progress once started', async () => {
    const release = { version: '5.0.40', changelog: '', url_origin: '', url_cdn: '' };
    const { page, requests } = await open({ session: true, update: release });
    const offer = page.locator('[data-testid="update-offer"]');
    await offer.waitFor();
    // Words and an icon of the bundle: a symbol character may have no font.
    expect(await offer.textContent()).toBe('Update available: 5.0.40');
    await offer.locator('svg').waitFor();
    // The running version stays in sight beside the offer.
    expect(await page.textContent('[data-testid="version"]')).toBe('5.0.39');
    await screenshot(page, 'update-offer');
    await offer.click();
    // At once from 0%, then as the daemon reports it.
    await page.locator('[data-testid="update-progress"]').waitFor({ timeout: 3000 });
    await page.waitForFunction(
      () => document.querySelector('[data-testid="update-progress"]')?.textContent === '42%',
      null,
      { timeout: 3000 },
    );
    expect(await page.locator('[data-testid="update-progress"] .spinner').count()).toBe(1);
    expect(requests.filter((r) => r.path === '/update').map((r) => r.method)).toEqual([
      'GET',
      'POST',
    ]);
  });

  it('says why an update failed and tries again on request, without a reload', async () => {
    const release = { version: '5.0.40', changelog: '', url_origin: '', url_cdn: '' };
    const cause =
      'error downloading update installer: GET https://cdn.example/setup.exe: Could not resolve host: cdn.example';
    const { page, state, requests } = await open({
      session: true,
      update: release,
      updateTries: [cause, 'run'],
    });
    await page.locator('[data-testid="update-offer"]').click();
    const failure = page.locator('[data-testid="update-failure"]');
    await failure.waitFor({ timeout: 3000 });
    expect(await failure.textContent()).toContain('Update to 5.0.40 failed');
    expect(await page.textContent('[data-testid="update-failure-cause"]')).toBe(cause);
    expect(await page.locator('[data-testid="update-progress"]').count()).toBe(0);
    expect(await page.textContent('[data-testid="version"]')).toBe('5.0.39');
    await page.evaluate(() => document.fonts.ready);
    await screenshot(page, 'update-failed');
    // A failed try ends the polling of its progress.
    const polled = requests.filter((r) => r.path === '/update/progress').length;
    await page.waitForTimeout(1500);
    expect(requests.filter((r) => r.path === '/update/progress').length).toBe(polled);

    await page.click('[data-testid="update-retry"]');
    await page.waitForFunction(
      () => document.querySelector('[data-testid="update-progress"]')?.textContent === '42%',
      null,
      { timeout: 3000 },
    );
    expect(await page.locator('[data-testid="update-failure"]').count()).toBe(0);
    await screenshot(page, 'update-retried');
    expect(requests.filter((r) => r.path === '/update').map((r) => r.method)).toEqual([
      'GET',
      'POST',
      'POST',
    ]);
    expect(state.updateTries).toEqual([]);
  });

  it('shows the rows paused within a second of the flip, and starting after a resume', async () => {
    tab = await running.browser.open();
    await tab.context.addInitScript(watchTexts, {
      selector: '[data-testid="hashrate"], [data-testid="process-amount"]',
      key: 'rowTexts',
    });
    const { state } = await standInApi(tab.page, { session: true });
    const { page } = tab;
    await page.goto(UI_URL);
    await page.locator('[data-testid="hashrate"]').first().waitFor();

    // The daemon stops the miners at its next pass; until then its list
    // still names them with their rates. The rows follow the switch.
    await page.click('[data-testid="pause-switch"]');
    const flipped = Date.now();
    await page.waitForFunction(
      () =>
        document.querySelectorAll('[data-testid="paused-card"]').length === 2 &&
        document.querySelectorAll('[data-testid="hashrate"]').length === 0 &&
        document.querySelector('[data-testid="earnings-header"]')?.textContent ===
          '$0.00 per month',
      null,
      { timeout: 1000 },
    );
    expect(Date.now() - flipped).toBeLessThan(1000);
    expect(state.pause).toBe(true);
    await page.evaluate(() => document.fonts.ready);
    // The switch's own slide ends.
    await page.waitForTimeout(400);
    await screenshot(page, 'switch-flipped');

    // Resumed: the daemon lists the devices' choice before it has started
    // their miners, then the miners before they have a rate.
    const mining = sampleDevices();
    state.devices = mining.map(({ process, ...item }) => item);
    await page.evaluate(() => window.rowTexts.clear());
    await page.click('[data-testid="pause-switch"]');
    await page.waitForFunction(
      () => document.querySelectorAll('[data-testid="starting-card"]').length === 2,
      null,
      { timeout: 1000 },
    );
    state.devices = mining.map((item) =>
      item.process
        ? {
            ...item,
            process: {
              ...item.process,
              algorithm_combination: {
                ...item.process.algorithm_combination,
                algorithms: item.process.algorithm_combination.algorithms.map(
                  ({ reading, ...algorithm }) => algorithm,
                ),
                profitability: null,
              },
            },
          }
        : item,
    );
    await page.waitForFunction(
      () =>
        [...document.querySelectorAll('[data-testid="coin-card"] [data-testid="row-state"]')]
          .map((node) => node.textContent)
          .join() === 'Starting,Starting',
      null,
      { timeout: 3000 },
    );
    await screenshot(page, 'switch-resumed-starting');
    state.devices = mining;
    await page.waitForFunction(
      () => document.querySelectorAll('[data-testid="hashrate"]').length === 2,
      null,
      { timeout: 3000 },
    );
    const texts = await page.evaluate(() => [...window.rowTexts]);
    expect(texts.filter((text) => text === '0 H/s' || text.startsWith('$0.00'))).toEqual([]);
  });

  it('keeps the switch where the user put it against a poll asked before the flip', async () => {
    const { page, state, requests } = await open({ session: true });
    const label = page.locator('[data-testid="pause-state"]');
    await label.waitFor();
    expect(await label.textContent()).toBe('Working');
    // Polls asked from now on answer "working", but only once released.
    let release;
    state.pauseHold = new Promise((resolve) => {
      release = resolve;
    });
    const asked = requests.filter((r) => r.path === '/pause' && r.method === 'GET').length;
    await expect
      .poll(() => requests.filter((r) => r.path === '/pause' && r.method === 'GET').length)
      .toBeGreaterThan(asked);
    await page.click('[data-testid="pause-switch"]');
    await page.waitForFunction(
      () => document.querySelector('[data-testid="pause-state"]').textContent === 'Paused',
    );
    await page.evaluate(() => {
      window.switchPositions = [];
      new MutationObserver(() => {
        window.switchPositions.push(
          document.querySelector('[data-testid="pause-state"]')?.textContent,
        );
      }).observe(document, { childList: true, subtree: true, characterData: true });
    });
    state.pauseHold = null;
    release();
    // The stale answers arrive, then fresh polls.
    await page.waitForTimeout(1500);
    expect(await label.textContent()).toBe('Paused');
    expect(await page.evaluate(() => window.switchPositions)).not.toContain('Working');
    expect(requests.filter((r) => r.method === 'PUT').map((r) => r.body)).toEqual([
      { pause: true },
    ]);
  });

  it('speaks the language of the configuration, with English for what a table lacks', async () => {
    const { page } = await open({
      session: true,
      configuration: { language: 'de-DE', currency: 'eur' },
      rates: { usd: 1, eur: 0.5 },
    });
    await page.waitForFunction(
      () => document.querySelector('[data-testid="pause-state"]')?.textContent === 'Läuft',
    );
    await page.waitForFunction(
      () =>
        document.querySelector('[data-testid="earnings-header"]')?.textContent ===
        '€15.00 pro Monat',
    );
    expect(await page.evaluate(() => document.documentElement.lang)).toBe('de-DE');
  });

  it('counts every row in the total: both cards of one process, and a processor earning as much', async () => {
    const devices = sampleDevices();
    devices.push(processorMining(0.5));
    const { page } = await open({ session: true, devices });
    await page.locator('[data-testid="device-row"]').nth(3).waitFor();
    await page.waitForFunction(
      () => document.querySelectorAll('[data-testid="process-amount"]').length === 3,
    );
    const rows = await page.locator('[data-testid="process-amount"]').allTextContents();
    expect(rows).toEqual(['$15.00/m', '$15.00/m', '$15.00/m']);
    expect(await page.textContent('[data-testid="earnings-header"]')).toBe('$45.00 per month');
    expect(await page.textContent('[data-testid="earnings-line"]')).toBe('$1.50 per day');
  });

  it('turns the pause switch when mining is paused and resumed elsewhere, without a reload', async () => {
    const { page, state } = await open({ session: true });
    const label = page.locator('[data-testid="pause-state"]');
    await label.waitFor();
    expect(await label.textContent()).toBe('Working');
    // The service's web site pauses mining over the websocket.
    state.pause = true;
    await page.waitForFunction(
      () => document.querySelector('[data-testid="pause-state"]').textContent === 'Paused',
      null,
      { timeout: 5000 },
    );
    // One click resumes.
    await page.click('[data-testid="pause-switch"]');
    await page.waitForFunction(
      () => document.querySelector('[data-testid="pause-state"]').textContent === 'Working',
    );
    expect(state.pause).toBe(false);
  });

  it('shows no amount before the display currency is known, then all in it', async () => {
    // Right after a login the daemon has fetched no rate yet: no amount in
    // dollars that turns into euros a few seconds later.
    tab = await running.browser.open();
    await tab.context.addInitScript(watchTexts, { selector: AMOUNTS, key: 'amountsSeen' });
    const { state } = await standInApi(tab.page, {
      session: true,
      configuration: { language: 'de-DE', currency: 'eur' },
      rates: {},
    });
    const { page } = tab;
    await page.goto(UI_URL);
    await page.locator('[data-testid="process-amount"]').first().waitFor();
    await page.waitForTimeout(1500);
    expect(await page.textContent('[data-testid="balance-header"]')).toBe('…');
    expect(await page.textContent('[data-testid="process-amount"]')).toBe('…/m');
    state.rates = { usd: 1, eur: 0.5 };
    await page.waitForFunction(
      () =>
        [...document.querySelectorAll('[data-testid="process-amount"]')].every(
          (amount) => amount.textContent === '€7.50/m',
        ) &&
        document.querySelector('[data-testid="earnings-header"]')?.textContent ===
          '€15.00 pro Monat',
      null,
      { timeout: 3000 },
    );
    expect(await page.textContent('[data-testid="balance-header"]')).toBe('€1.00');
    const seen = await page.evaluate(() => [...window.amountsSeen]);
    expect(seen.filter((text) => text.includes('$'))).toEqual([]);
  });

  it('says that the service cannot be reached, and keeps the password line for a refusal', async () => {
    const cause =
      'POST https://api.tolvane.invalid/api/v1/auth-token: Could not resolve host: api.tolvane.invalid';
    const { page, state } = await open({ loginAnswer: { status: 502, text: cause } });
    await logIn(page);
    const failure = page.locator('[data-testid="login-failure"]');
    await failure.waitFor();
    expect(await failure.textContent()).toContain(
      'The mining service cannot be reached. Check your internet connection and try again.',
    );
    expect(await failure.textContent()).toContain(cause);
    expect(await failure.textContent()).not.toContain('Check your username and password');
    // The fields are not blamed.
    expect(await page.locator('input.border-red-500').count()).toBe(0);
    await screenshot(page, 'login-unreachable');

    // Neither a build without a service nor the service's own trouble
    // (maintenance, a proxy's 502 or 504) blames the password.
    const cases = [
      [
        503,
        'no mining service is configured in this build: its address https://api.tolvane.invalid is a placeholder',
        'No mining service is configured in this build of Tolvane',
      ],
      [
        500,
        'API request failed with status code: 503, body: {"detail":"maintenance"}',
        'The mining service could not log you in just now',
      ],
      [
        500,
        'API request failed with status code: 504, body: <html>Gateway Time-out</html>',
        'The mining service could not log you in just now',
      ],
    ];
    for (const [status, text, line] of cases) {
      state.loginAnswer = { status, text };
      await page.click('button[type="submit"]');
      await page.waitForFunction(
        ([want, cause]) => {
          const shown = document.querySelector('[data-testid="login-failure"]')?.textContent;
          return shown?.includes(want) && shown.includes(cause);
        },
        [line, text],
      );
      expect(await failure.textContent()).not.toContain('Check your username and password');
      expect(await page.locator('input.border-red-500').count()).toBe(0);
      if (status === 503) await screenshot(page, 'login-no-service');
    }

    state.loginAnswer = null;
    await page.fill('input[name="password"]', 'wrong');
    await page.click('button[type="submit"]');
    await page.waitForFunction(() =>
      document
        .querySelector('[data-testid="login-failure"]')
        ?.textContent.includes('Check your username and password'),
    );
  });

  it('shows that it is loading, not that no device was found, until the first devices arrive', async () => {
    // What a daemon answers before its first pass has read the machine.
    tab = await running.browser.open();
    await tab.context.addInitScript(() => {
      window.sawNoDevices = false;
      new MutationObserver(() => {
        if (document.querySelector('[data-testid="no-devices"]')) window.sawNoDevices = true;
      }).observe(document, { childList: true, subtree: true });
    });
    const { state, requests } = await standInApi(tab.page, { session: true, devices: [] });
    const { page } = tab;
    await page.goto(UI_URL);
    await page.locator('[data-testid="devices-loading"]').waitFor();
    await expect
      .poll(() => requests.filter((r) => r.path === '/devices').length, { timeout: 10000 })
      .toBeGreaterThanOrEqual(4);
    state.devices = sampleDevices();
    await page.locator('[data-testid="device-row"]').first().waitFor();
    expect(await page.evaluate(() => window.sawNoDevices)).toBe(false);
  });

  it('shows only the sensor values a device reports', async () => {
    const { page } = await open({ session: true });
    const rows = page.locator('[data-testid="device-row"]');
    await rows.nth(2).waitFor();
    const chips = rows.first().locator('[data-testid="sensors"] .badge');
    expect(await chips.allTextContents()).toEqual(['61 °C', '142W', '55%', '1830 MHz', '7000 MHz']);
    // The integrated card reports none, and shows no empty chip for one.
    expect(await rows.nth(2).locator('[data-testid="sensors"] .badge').count()).toBe(0);
  });
});
