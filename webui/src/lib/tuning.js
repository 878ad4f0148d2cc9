// The six tuning settings of a device and combination, in the order the
// options panel shows them; each is also its key in the configuration body.
export const TUNING_KEYS = [
  'core_clock_locked',
  'core_clock_vf_offset',
  'memory_clock_locked',
  'memory_clock_vf_offset',
  'power_limit',
  'fan_speed',
];

// What a field's text sends: an integer (a decimal cut to its integer part),
// or null, which clears the setting, for an empty text, a non-number or 0.
export function tuningValue(text) {
  const trimmed = String(text ?? '').trim();
  if (trimmed === '') return null;
  const number = Number(trimmed);
  if (!Number.isFinite(number)) return null;
  const integer = Math.trunc(number);
  return integer === 0 ? null : integer;
}

// The field's starting text for a stored value (null: not set).
export function tuningText(value) {
  return value === null || value === undefined ? '' : String(value);
}

// Whether the field offers its clear button: it holds a value other than 0.
export function canClear(text) {
  const trimmed = String(text ?? '').trim();
  return trimmed !== '' && Number(trimmed) !== 0;
}

// The configuration body that one edited field sends.
export function tuningBody(key, text) {
  return { [key]: tuningValue(text) };
}
