import { useEffect, useRef, useState } from 'preact/hooks';

// Open while the pointer is over an element, and for `closeMs` after it
// leaves, so that the pointer can travel to a menu beside it. Spread the
// returned handlers on the element.
export function useHover(closeMs) {
  const [open, setOpen] = useState(false);
  const timer = useRef(null);
  useEffect(() => () => clearTimeout(timer.current), []);
  const handlers = {
    onMouseEnter: () => {
      clearTimeout(timer.current);
      setOpen(true);
    },
    onMouseLeave: () => {
      clearTimeout(timer.current);
      timer.current = setTimeout(() => setOpen(false), closeMs);
    },
  };
  return [open, handlers];
}
