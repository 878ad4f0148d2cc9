import { useEffect, useRef, useState } from 'preact/hooks';
import { fetchUpdate, fetchUpdateProgress, fetchVersion, startUpdate } from '../api.js';
import { POLL_MS } from '../defaults.js';
import { useT } from '../i18n.js';
import links from '../../links.json';
import { Icon } from './Icon.jsx';

// The daemon's version and, when there is one, the offer of a newer
// release; once an update has started, its download progress, and when it
// failed, why, with the offer to try again.
function VersionOrUpdate() {
  const t = useT();
  const [version, setVersion] = useState('');
  const [offer, setOffer] = useState(null);
  const [progress, setProgress] = useState(null);
  const [failure, setFailure] = useState(null);
  const timer = useRef(null);
  const stopPolling = () => {
    clearInterval(timer.current);
    timer.current = null;
  };

  useEffect(() => {
    (async () => {
      try {
        setVersion((await fetchVersion()).version);
      } catch (error) {
        console.error(error);
      }
      try {
        const release = await fetchUpdate();
        setOffer(release && typeof release.version === 'string' ? release.version : null);
      } catch (error) {
        console.error(error);
      }
    })();
    return stopPolling;
  }, []);

  async function update() {
    stopPolling();
    setFailure(null);
    setProgress(0);
    try {
      await startUpdate();
    } catch (error) {
      console.error(error);
    }
    // The daemon ends once the installer starts; until then it reports how
    // far the download is, and why a try failed ("error"), which ends the
    // polling. An answer that does not come back (the daemon has ended for
    // the installer) brings the offer back.
    const poll = () =>
      fetchUpdateProgress()
        .then((answer) => {
          if (typeof answer.error === 'string') {
            stopPolling();
            setProgress(null);
            setFailure(answer.error);
          } else {
            setProgress(answer.progress);
          }
        })
        .catch((error) => {
          console.error(error);
          setProgress(null);
        });
    timer.current = setInterval(poll, POLL_MS);
  }

  const running = <span data-testid="version">{version}</span>;
  // Icons from the bundled set and words: symbol characters have no font
  // on every system.
  if (progress !== null) {
    return (
      <span class="flex items-center gap-3">
        {running}
        <span class="flex items-center gap-2" data-testid="update-progress">
          <span class="spinner" />
          {`${progress}%`}
        </span>
      </span>
    );
  }
  if (offer === null) return running;
  return (
    <span class="flex flex-wrap items-center justify-end gap-3">
      {running}
      {failure !== null && (
        <span class="max-w-md text-red-500" role="alert" data-testid="update-failure">
          {t('update_failed', { version: offer })}
          <span class="block truncate text-xs" title={failure} data-testid="update-failure-cause">
            {failure}
          </span>
        </span>
      )}
      <button
        type="button"
        class="flex items-center gap-1 font-semibold text-brand hover:underline"
        data-testid={failure === null ? 'update-offer' : 'update-retry'}
        onClick={update}
      >
        <Icon name="ui-notification" class="h-4 w-4" />
        {failure === null ? t('update_available', { version: offer }) : t('update_retry')}
      </button>
    </span>
  );
}

export function Footer() {
  const t = useT();
  return (
    <footer class="mx-auto flex max-w-6xl items-center justify-between px-6 py-6 text-sm text-gray-500 dark:text-gray-400">
      <a
        class="hover:text-brand hover:underline"
        href={links.statistics}
        target="_blank"
        rel="noopener noreferrer"
      >
        {t('statistics_link')}
      </a>
      <VersionOrUpdate />
    </footer>
  );
}
