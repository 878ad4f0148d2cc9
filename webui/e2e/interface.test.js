// The interface's own behaviour in a real browser: the page comes from the
// daemon, its JSON routes are stood in (stand-in-api.js) so that every
// answer can be chosen.
import { afterEach, describe, expect, it } from 'vitest';
import { UI_URL, screenshot, useDaemonAndBrowser } from './harness.js';
import { standInApi } from './stand-in-api.js';

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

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

    expect(await page.textContent('[data-testid="earnings-header"]')).toBe('$15.00 per month');
    expect(await page.textContent('[data-testid="earnings-line"]')).toBe('$0.50 per day');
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
    expect(await offer.textContent()).toBe('🆕5.0.40');
    await offer.click();
    await page.locator('[data-testid="update-progress"]').waitFor({ timeout: 3000 });
    expect(await page.textContent('[data-testid="update-progress"]')).toBe('🔄42%');
    expect(requests.filter((r) => r.path === '/update').map((r) => r.method)).toEqual([
      'GET',
      'POST',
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
        '€7.50 pro Monat',
    );
    expect(await page.evaluate(() => document.documentElement.lang)).toBe('de-DE');
  });
});
