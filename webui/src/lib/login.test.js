import { describe, expect, it } from 'vitest';
import { readLoginFailure } from './login.js';

describe('readLoginFailure', () => {
  it('reads the service reply carried in the daemon error text', () => {
    const text =
      'API request failed with status code: 400, body: {"non_field_errors":["Unable to log in with provided credentials."]}\n';
    expect(readLoginFailure(text, 500)).toEqual({
      error: 'Unable to log in with provided credentials.',
      message: 'Unable to log in with provided credentials.',
      secretRequired: false,
      kind: 'refused',
    });
  });

  it('asks for the security code when the service says so', () => {
    const text = 'API request failed with status code: 400, body: {"secret_required":true}\n';
    expect(readLoginFailure(text, 500)).toEqual({
      error: text,
      message: null,
      secretRequired: true,
      kind: 'refused',
    });
  });

  it('reads an answer that is the reply object itself', () => {
    const text = '{"non_field_errors":["Wrong code"],"secret_required":true}';
    expect(readLoginFailure(text, 500)).toMatchObject({
      error: 'Wrong code',
      secretRequired: true,
      kind: 'refused',
    });
  });

  // Only the service's refusal (its 4xx) blames the credentials.
  it.each([
    ['API request failed with status code: 401, body: Unauthorized\n', 500, 'refused'],
    ['API request failed with status code: 403, body: {"detail":"no"}\n', 500, 'refused'],
    ['API request failed with status code: 500, body: oops\n', 500, 'failed'],
    ['API request failed with status code: 502, body: <html>Bad gateway</html>\n', 500, 'failed'],
    ['API request failed with status code: 503, body: {"non_field_errors":["maintenance"]}\n', 500, 'failed'],
    ['API request failed with status code: 504, body: \n', 500, 'failed'],
    ['API request failed with status code: 429, body: slow down\n', 500, 'failed'],
    ['failed to create user session: database is locked\n', 500, 'failed'],
    ['invalid reply: "token": missing or empty\n', 500, 'failed'],
    ['', 500, 'failed'],
    ['"just a text"', 500, 'failed'],
    ['null', 500, 'failed'],
    ['POST https://api.example/api/v1/auth-token: Could not resolve host\n', 502, 'unreachable'],
    ['no mining service is configured in this build: its address https://api.tolvane.invalid is a placeholder\n', 503, 'not_configured'],
  ])('reads %j (daemon status %i) as %s', (text, status, kind) => {
    const failure = readLoginFailure(text, status);
    expect(failure.kind).toBe(kind);
    if (kind !== 'refused') {
      // What failed is shown under the message, without the line's end.
      expect(failure.message).toBe(text.trim() || null);
      expect(failure.secretRequired).toBe(false);
    }
  });

  it('cuts a long page of a proxy to a line', () => {
    const text = `API request failed with status code: 502, body: <html>${'x'.repeat(5000)}</html>`;
    const { message } = readLoginFailure(text, 500);
    expect(message.length).toBeLessThanOrEqual(301);
    expect(message.endsWith('…')).toBe(true);
  });
});
