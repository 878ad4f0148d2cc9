import { useEffect, useState } from 'preact/hooks';
import { fetchPause, putPause } from '../api.js';
import { useT } from '../i18n.js';
import { Icon } from './Icon.jsx';

// Pauses and resumes mining. The switch moves only once the daemon has
// taken the new position.
export function PauseSwitch() {
  const t = useT();
  const [paused, setPaused] = useState(false);
  useEffect(() => {
    fetchPause()
      .then((answer) => setPaused(answer.pause === true))
      .catch((error) => console.error(error));
  }, []);

  async function flip() {
    const next = !paused;
    try {
      await putPause(next);
      setPaused(next);
    } catch (error) {
      console.error(error);
    }
  }

  return (
    <div class="flex items-center gap-3">
      <button
        type="button"
        role="switch"
        aria-checked={!paused}
        data-testid="pause-switch"
        onClick={flip}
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
