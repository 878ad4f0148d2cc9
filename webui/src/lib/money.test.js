import { describe, expect, it } from 'vitest';
import { displayMoney, formatMoney, monthly, shownMoney } from './money.js';

describe('formatMoney', () => {
  it.each([
    [1234.5, 'btc', '₿1234.50'],
    [0.5, 'usd', '$0.50'],
    [15, 'USD', '$15.00'],
    [2.345, 'eur', '€2.35'],
    [7, 'cny', '¥7.00'],
    [100, 'rub', '100.00 ₽'],
    [3.1, 'uah', '3.10 ₴'],
    [9.999, 'brl', 'R$ 10.00'],
    [1, 'mxn', 'Mex$ 1.00'],
    [0, 'try', '₺0.00'],
    [42, 'kzt', '₸42.00'],
    [12, 'gbp', '12.00 GBP'],
    [Number.NaN, 'usd', '$0.00'],
  ])('%s %s is %s', (amount, currency, text) => {
    expect(formatMoney(amount, currency)).toBe(text);
  });
});

describe('displayMoney', () => {
  it('takes the rate of the display currency', () => {
    expect(displayMoney({ currency: 'eur' }, { usd: 1, eur: 0.9 })).toEqual({
      currency: 'eur',
      rate: 0.9,
    });
  });

  it('stays in dollars when the rates lack the display currency', () => {
    expect(displayMoney({ currency: 'eur' }, { usd: 1 })).toEqual({ currency: 'usd', rate: 1 });
    expect(displayMoney({ currency: 'gbp' }, { usd: 1, eur: 0.9 })).toEqual({
      currency: 'usd',
      rate: 1,
    });
  });

  // No amount in dollars first that turns into euros a few seconds later.
  it.each([
    ['no settings yet', null, { usd: 1, eur: 0.9 }],
    ['no rates yet', { currency: 'eur' }, null],
    ['the daemon has fetched no rate yet', { currency: 'eur' }, {}],
  ])('is not known with %s', (_, settings, rates) => {
    expect(displayMoney(settings, rates)).toBeNull();
    expect(monthly(0.5, displayMoney(settings, rates))).toBe('…');
    expect(shownMoney(2, displayMoney(settings, rates))).toBe('…');
  });

  it('knows dollars without a rate', () => {
    expect(displayMoney({ currency: 'usd' }, {})).toEqual({ currency: 'usd', rate: 1 });
  });
});

describe('monthly', () => {
  it('is 30 days at the rate, and 0 without a profitability', () => {
    expect(monthly(0.5, { currency: 'usd', rate: 1 })).toBe('$15.00');
    expect(monthly(0.1, { currency: 'rub', rate: 90 })).toBe('270.00 ₽');
    expect(monthly(null, { currency: 'usd', rate: 1 })).toBe('$0.00');
  });
});
