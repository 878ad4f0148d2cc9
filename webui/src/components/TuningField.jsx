import { useRef, useState } from 'preact/hooks';
import { canClear, tuningText, tuningValue } from '../lib/tuning.js';

const SEND_AFTER_MS = 500;

// One tuning setting. An edit is sent once typing has paused; a field left
// empty, holding a non-number or 0 clears the setting. A send still due
// when the field goes away is sent all the same.
export function TuningField({ name, label, value, onSend }) {
  const [text, setText] = useState(tuningText(value));
  const timer = useRef(null);

  function edit(event) {
    const next = event.currentTarget.value;
    setText(next);
    clearTimeout(timer.current);
    timer.current = setTimeout(() => onSend(tuningValue(next)), SEND_AFTER_MS);
  }

  function clear() {
    clearTimeout(timer.current);
    setText('');
    onSend(null);
  }

  return (
    <label class="flex items-center justify-between gap-2 px-3 py-1 text-sm">
      <span class="text-gray-600 dark:text-gray-300">{label}</span>
      <span class="flex items-center gap-1">
        <input
          type="number"
          step="1"
          name={name}
          class="w-24 rounded-md border border-gray-300 bg-white px-2 py-1 text-right dark:border-night-600 dark:bg-night-900"
          value={text}
          onInput={edit}
        />
        <button
          type="button"
          aria-label="✖"
          data-clear={name}
          class={`w-5 text-gray-400 hover:text-red-500 ${canClear(text) ? '' : 'invisible'}`}
          onClick={clear}
        >
          ✖
        </button>
      </span>
    </label>
  );
}
