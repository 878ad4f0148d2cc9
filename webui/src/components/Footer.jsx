import { useEffect, useRef, useState } from 'preact/hooks';
import { fetchUpdate, fetchUpdateProgress, fetchVersion, startUpdate } from '../api.js';
import { POLL_MS } from '../defaults.js';
import { useT } from '../i18n.js';
import links from '../../links.json';
import { Icon } from './Icon.jsx';

// The daemon's version, or the offer of a newer release; once an update has
// started, its download progress.
function VersionOrUpdate() {
  const t = useT();
  const [version, setVersion] = useState('');
  const [offer, setOffer] = useState(null);
  const [progress, setProgress] = useState(null);
  const timers = useRef([]);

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
    return () => timers.current.forEach(clearInterval);
  }, []);

  async function update() {
    try {
      await startUpdate();
    } catch (error) {
      console.error(error);
    }
    // The daemon ends once the installer starts; until then it reports how
    // far the download is. A failed answer brings the offer back.
    const poll = () =>
      fetchUpdateProgress()
        .then((answer) => setProgress(answer.progress))
        .catch((error) => {
          console.error(error);
          setProgress(null);
        });
    timers.current.push(setInterval(poll, POLL_MS));
  }

  // Icons from the bundled set and words: symbol characters have no font
  // on every system.
  if (progress !== null) {
    return (
      <span class="flex items-center gap-2" data-testid="update-progress">
        <span class="spinner" />
        {`${progress}%`}
      </span>
    );
  }
  if (offer !== null) {
    return (
      <button
        type="button"
        class="flex items-center gap-1 font-semibold text-brand hover:underline"
        data-testid="update-offer"
        onClick={update}
      >
        <Icon name="ui-notification" class="h-4 w-4" />
        {t('update_available', { version: offer })}
      </button>
    );
  }
  return <span data-testid="version">{version}</span>;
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
