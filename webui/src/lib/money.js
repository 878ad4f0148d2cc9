import en from '../locales/en.json';

// Amounts in the user's display currency. Profitabilities and balances come
// in the service's base currency; a rate converts them.

// The rate of `currency` (lower-case code) and the code to write amounts
// with. Without a rate for the display currency the amounts stay in US
// dollars rather than turning into "NaN".
export function displayMoney(settings, rates) {
  const currency = String(settings?.currency ?? 'usd').toLowerCase();
  const rate = rates?.[currency];
  if (typeof rate === 'number' && Number.isFinite(rate)) return { currency, rate };
  return { currency: 'usd', rate: 1 };
}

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
  return formatMoney((profitability ?? 0) * 30 * money.rate, money.currency);
}
