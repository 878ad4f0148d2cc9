import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import {
  UI_URL,
  daemonRequest,
  recordRequests,
  screenshot,
  standIn,
  useDaemonAndBrowser,
} from './harness.js';

describe('the web interface served by the daemon', () => {
  const running = useDaemonAndBrowser();
  let tab;

  beforeAll(async () => {
    tab = await running.browser.open();
  });

  afterAll(async () => {
    await tab?.close();
  });

  it('shows the login view to a daemon without a session', async () => {
    const { page } = tab;
    // A fresh daemon has no session, so its device list answers 401; while
    // it does not serve that route yet, the same answer is stood in.
    if ((await daemonRequest('GET', '/devices')).status === 404) {
      await standIn(page, 'http://localhost:8080/devices', { status: 401, text: 'Unauthorized\n' });
    }
    const requests = recordRequests(page);

    const answer = await page.goto(UI_URL);
    expect(answer.status()).toBe(200);
    expect(answer.headers()['content-type']).toBe('text/html; charset=utf-8');
    expect(await page.title()).toBe('Tolvane QMX V5');

    const login = page.locator('[data-view="login"]');
    await login.waitFor({ timeout: 15000 });
    await login.locator('svg').first().waitFor();
    expect(await login.locator('h1').textContent()).toBe('Sign in to Tolvane');
    expect(await login.locator('input[type="email"][required]').count()).toBe(1);
    expect(await login.locator('input[type="password"][required]').count()).toBe(1);
    expect(await login.locator('input[name="secret"]').count()).toBe(0);
    expect(await login.locator('[role="alert"]').count()).toBe(0);
    expect((await login.locator('button[type="submit"]').textContent()).trim()).toBe('Sign in');

    // The typeface comes with the page.
    await page.evaluate(() => document.fonts.ready);
    const loadedFaces = await page.evaluate(() =>
      [...document.fonts]
        .filter((face) => face.status === 'loaded')
        .map((face) => face.family.replaceAll('"', '')),
    );
    expect(loadedFaces).toContain('Montserrat Variable');
    expect(
      await page.evaluate(() => getComputedStyle(document.querySelector('h1')).fontFamily),
    ).toContain('Montserrat Variable');

    expect(requests.find((r) => r.method === 'GET' && r.path === '/devices')).toBeDefined();
    await screenshot(page, 'login');
    expect(tab.outside).toEqual([]);
  });
});
