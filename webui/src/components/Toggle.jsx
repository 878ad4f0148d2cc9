import { useEffect, useRef, useState } from 'preact/hooks';

// How long a click's position is shown before the daemon's own value, read
// back by the next poll, takes over again.
const HOLD_MS = 3000;

// A check box over a value that the daemon owns: a click shows the new
// position at once and sends it; the next poll's value then decides.
export function Toggle({ checked, onChange, label }) {
  const [local, setLocal] = useState(null);
  const timer = useRef(null);
  useEffect(() => {
    setLocal(null);
  }, [checked]);
  useEffect(() => () => clearTimeout(timer.current), []);
  return (
    <input
      type="checkbox"
      class="h-4 w-4 shrink-0 cursor-pointer accent-brand"
      aria-label={label}
      checked={local ?? checked}
      onChange={(event) => {
        const next = event.currentTarget.checked;
        setLocal(next);
        clearTimeout(timer.current);
        timer.current = setTimeout(() => setLocal(null), HOLD_MS);
        onChange(next);
      }}
    />
  );
}
