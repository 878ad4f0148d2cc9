import { useCallback, useRef, useState } from 'preact/hooks';
import { fetchPause, putPause } from '../api.js';
import { useT } from '../i18n.js';
import { Icon } from './Icon.jsx';

// The pause state as the daemon has it. The service can pause and resume
// mining at any time, so the root view polls it with the device list; the
// switch moves only once the daemon has taken a new position. An answer to
// a poll sent before the user's last flip is stale and dropped.
export function usePause() {
  const [paused, setPaused] = useState(false);
  const flips = useRef(0);

  const poll = useCallback(async () => {
    const asked = flips.current;
    try {
      const answer = await fetchPause();
      if (flips.current === asked) setPaused(answer.pause === true);
    } catch (error) {
      console.error(error);
    }
  }, []);

  const flip = useCallback(async (next) => {
    try {
      await putPause(next);
      flips.current += 1;
      setPaused(next);
    } catch (error) {
      console.error(error);
    }
  }, []);

  return { paused, poll, flip };
}

// Pauses and resumes mining.
export function PauseSwitch({ pause }) {
  const t = useT();
  const { paused, flip } = pause;
  return (
    <div class="flex items-center gap-3">
      <button
        type="button"
        role="switch"
        aria-checked={!paused}
        data-testid="pause-switch"
        onClick={() => flip(!paused)}
        class={`relative inline-flex h-7 w-12 items-center rounded-full transition-colors ${
          paused ? 'bg-gray-400 dark:bg-night-600' : 'bg-green-500'
        }`}
      >
        <span
          class={`inline-flex h-5 w-5 items-center justify-center rounded-full bg-white text-gray-700 shadow transition-transform ${
            paused ? 'translate-x-1' : 'translate-x-6'
          }`}
        >
          <Icon name="ui-power" class="h-3 w-3" />
        </span>
      </button>
      <span class="font-semibold" data-testid="pause-state">
        {paused ? t('paused') : t('working')}
      </span>
    </div>
  );
}
