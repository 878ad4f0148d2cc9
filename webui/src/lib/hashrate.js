const UNITS = [
  [1e18, 'EH/s'],
  [1e15, 'PH/s'],
  [1e12, 'TH/s'],
  [1e9, 'GH/s'],
  [1e6, 'MH/s'],
  [1e3, 'KH/s'],
];

// Hashes per second with two decimals in the largest unit the value reaches.
export function formatHashrate(value) {
  if (!value) return '0 H/s';
  for (const [threshold, unit] of UNITS) {
    if (value >= threshold) return `${(value / threshold).toFixed(2)} ${unit}`;
  }
  return `${value.toFixed(2)} H/s`;
}
