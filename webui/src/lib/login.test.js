import { describe, expect, it } from 'vitest';
import { readLoginFailure } from './login.js';

describe('readLoginFailure', () => {
  it('reads the service reply carried in the daemon error text', () => {
    const text =
      'API request failed with status code: 400, body: {"non_field_errors":["Unable to log in with provided credentials."]}\n';
    expect(readLoginFailure(text)).toEqual({
      error: 'Unable to log in with provided credentials.',
      message: 'Unable to log in with provided credentials.',
      secretRequired: false,
      unreachable: false,
    });
  });

  it('asks for the security code when the service says so', () => {
    const text = 'API request failed with status code: 400, body: {"secret_required":true}\n';
    expect(readLoginFailure(text)).toEqual({
      error: text,
      message: null,
      secretRequired: true,
      unreachable: false,
    });
  });

  it('reads an answer that is the reply object itself', () => {
    const text = '{"non_field_errors":["Wrong code"],"secret_required":true}';
    expect(readLoginFailure(text)).toMatchObject({ error: 'Wrong code', secretRequired: true });
  });

  it.each([
    'failed to create user session: database is locked\n',
    'API request failed with status code: 502, body: <html>Bad gateway</html>\n',
    '',
    '"just a text"',
    'null',
  ])('keeps the answer text when it holds no reply object: %j', (text) => {
    expect(readLoginFailure(text, 500)).toEqual({
      error: text,
      message: null,
      secretRequired: false,
      unreachable: false,
    });
  });

  it('tells a service that could not be reached from a refusal', () => {
    const text =
      'POST https://api.tolvane.invalid/api/v1/auth-token: Could not resolve host: api.tolvane.invalid\n';
    expect(readLoginFailure(text, 502)).toEqual({
      error: text,
      message: text.trim(),
      secretRequired: false,
      unreachable: true,
    });
    // A refusal that the service itself answered with 502 still reads as one.
    expect(
      readLoginFailure('API request failed with status code: 502, body: busy\n', 500),
    ).toMatchObject({ unreachable: false });
  });
});
