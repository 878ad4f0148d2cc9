import { expect, it } from 'vitest';
import { formatHashrate } from './hashrate.js';

it.each([
  [0, '0 H/s'],
  [null, '0 H/s'],
  [undefined, '0 H/s'],
  [1, '1.00 H/s'],
  [999.994, '999.99 H/s'],
  [1000, '1.00 KH/s'],
  [123456, '123.46 KH/s'],
  [1e6, '1.00 MH/s'],
  [45_670_000, '45.67 MH/s'],
  [2.5e9, '2.50 GH/s'],
  [1e12, '1.00 TH/s'],
  [3e15, '3.00 PH/s'],
  [1e18, '1.00 EH/s'],
  [2e21, '2000.00 EH/s'],
])('%s hashes per second read %s', (value, text) => {
  expect(formatHashrate(value)).toBe(text);
});
