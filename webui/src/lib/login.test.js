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
    });
  });

  it('asks for the security code when the service says so', () => {
    const text = 'API request failed with status code: 400, body: {"secret_required":true}\n';
    expect(readLoginFailure(text)).toEqual({ error: text, message: null, secretRequired: true });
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
    expect(readLoginFailure(text)).toEqual({ error: text, message: null, secretRequired: false });
  });
});
