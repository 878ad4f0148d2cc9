import { describe, expect, it } from 'vitest';
import { canClear, tuningBody, tuningText, tuningValue } from './tuning.js';

describe('tuningValue', () => {
  it.each([
    ['1500', 1500],
    ['-200', -200],
    [' 75 ', 75],
    ['12.9', 12],
    ['-12.9', -12],
    ['1e3', 1000],
    ['0', null],
    ['0.4', null],
    ['-0', null],
    ['', null],
    ['   ', null],
    ['abc', null],
    ['12abc', null],
    ['Infinity', null],
    [undefined, null],
  ])('%j sends %j', (text, value) => {
    expect(tuningValue(text)).toBe(value);
  });
});

describe('tuning fields', () => {
  it('send one key with the value or null', () => {
    expect(JSON.stringify(tuningBody('power_limit', '0'))).toBe('{"power_limit":null}');
    expect(JSON.stringify(tuningBody('fan_speed', '70.5'))).toBe('{"fan_speed":70}');
  });

  it('start from the stored value, empty when none is stored', () => {
    expect(tuningText(null)).toBe('');
    expect(tuningText(undefined)).toBe('');
    expect(tuningText(-150)).toBe('-150');
  });

  it.each([
    ['100', true],
    ['-1', true],
    ['0', false],
    ['', false],
  ])('%j offers the clear button: %s', (text, offered) => {
    expect(canClear(text)).toBe(offered);
  });
});
