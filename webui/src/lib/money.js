import en from '../locales/en.json';

// Amounts in the user's display currency. Profitabilities and balances come
// in the service's base currency; a rate converts them.

// The rate of `currency` (lower-case code) and the code to write amounts
// with, or null while the currency is not known yet: before the daemon has
// answered with the settings, or with any rate at all (right after a login
// it has not fetched them), so that no amount shows in dollars first and
// then turns into another currency. Dollars need no rate. With rates that
// lack the display currency, the amounts stay in US dollars rather than
// turning into "NaN".
export function displayMoney(settings, rates) {
  if (!settings) return null;
  const currency = String(settings.currency ?? 'usd').toLowerCase();
  if (currency === 'usd') return { currency, rate: 1 };
  if (!rates || Object.keys(rates).length === 0) return null;
  const rate = rates[currency];
  if (typeof rate === 'number' && Number.isFinite(rate)) return { currency, rate };
  return { currency: 'usd', rate: 1 };
}

// What stands in for an amount while the currency is not known.
export const PENDING_AMOUNT = '…';

// An amount with two decimals in the currency's format; codes without a
// format are written after the amount ("12.00 GBP").
export function formatMoney(amount, currency) {
  const code = String(currency ?? '').toUpperCase();
  const text = (Number.isFinite(amount) ? amount : 0).toFixed(2);
  const format = en[`currency_${code}`];
  return format ? format.replace('{{amount}}', text) : `${text} ${code}`;
}

// A monthly amount (30 days) of a daily profitability, as the device table
// writes it.
export function monthly(profitability, money) {
  if (!money) return PENDING_AMOUNT;
  return formatMoney((profitability ?? 0) * 30 * money.rate, money.currency);
}

// An amount in the display currency (`money` from displayMoney), already
// converted, or the stand-in while the currency is not known.
export function shownMoney(amount, money) {
  return money ? formatMoney(amount, money.currency) : PENDING_AMOUNT;
}
