import { useEffect, useRef, useState } from 'preact/hooks';
import { logout, resetBenchmarks } from '../api.js';
import { useT } from '../i18n.js';
import { infoLinks } from '../lib/language.js';
import links from '../../links.json';
import { useHover } from './hover.js';
import { Icon } from './Icon.jsx';

const INFO_CLOSE_MS = 200;

function IconButton({ icon, label, ...props }) {
  return (
    <button
      type="button"
      aria-label={label}
      class="rounded-lg p-2 text-gray-600 hover:bg-gray-200 dark:text-gray-300 dark:hover:bg-night-700"
      {...props}
    >
      <Icon name={icon} class="h-5 w-5" />
    </button>
  );
}

function InfoMenu({ culture }) {
  const t = useT();
  const [open, hover] = useHover(INFO_CLOSE_MS);
  return (
    <div class="relative" {...hover} data-testid="info-menu">
      <IconButton icon="ui-question" label="?" />
      {open && (
        <div class="absolute right-0 top-full z-30 mt-2 w-72 rounded-xl bg-white p-2 shadow-xl ring-1 ring-black/5 dark:bg-night-800 dark:ring-white/10">
          {infoLinks(culture, links).map((link) => (
            <a
              key={link.key}
              class="menu-item"
              href={link.href}
              target="_blank"
              rel="noopener noreferrer"
            >
              <Icon name={link.icon} class="h-5 w-5 shrink-0 text-brand" />
              <span>
                <span class="block font-semibold">{t(`info_${link.key}_title`)}</span>
                <span class="block text-xs text-gray-500 dark:text-gray-400">
                  {t(`info_${link.key}_line`)}
                </span>
              </span>
            </a>
          ))}
        </div>
      )}
    </div>
  );
}

// A panel that slides in from the right and closes on a click outside it
// (its own button included, which toggles it).
function SidePanel({ icon, label, testId, children }) {
  const [open, setOpen] = useState(false);
  const root = useRef(null);
  useEffect(() => {
    if (!open) return undefined;
    const outside = (event) => {
      if (root.current && !root.current.contains(event.target)) setOpen(false);
    };
    document.addEventListener('mousedown', outside);
    return () => document.removeEventListener('mousedown', outside);
  }, [open]);
  return (
    <div ref={root} data-testid={testId}>
      <IconButton icon={icon} label={label} onClick={() => setOpen(!open)} aria-expanded={open} />
      <aside
        class={`no-scrollbar fixed right-0 top-0 z-40 h-full w-80 overflow-y-auto bg-white p-4 transition-transform duration-300 dark:bg-night-800 ${
          open ? 'translate-x-0 shadow-2xl' : 'pointer-events-none translate-x-full'
        }`}
        aria-hidden={!open}
      >
        <div class="mb-2 flex items-center justify-between">
          <h2 class="text-lg font-semibold">{label}</h2>
          <IconButton icon="ui-close" label="✖" onClick={() => setOpen(false)} />
        </div>
        {children}
      </aside>
    </div>
  );
}

function SettingsMenu({ theme, onTheme }) {
  const t = useT();
  const report = (error) => console.error(error);
  return (
    <SidePanel icon="ui-settings" label={t('settings')} testId="settings-menu">
      <div class="menu-title">{t('theme')}</div>
      {[
        ['dark', 'ui-dark', 'theme_dark'],
        ['light', 'ui-light', 'theme_light'],
      ].map(([mode, icon, text]) => (
        <button
          key={mode}
          type="button"
          class="menu-item"
          aria-pressed={theme === mode}
          data-theme-choice={mode}
          onClick={() => onTheme(mode)}
        >
          <Icon name={icon} class="h-5 w-5" />
          <span class="flex-1">{t(text)}</span>
          {theme === mode && <Icon name="ui-checkmark" class="h-4 w-4 text-brand" />}
        </button>
      ))}
      <div class="menu-title">{t('mining')}</div>
      <button
        type="button"
        class="menu-item"
        data-action="rebenchmark"
        onClick={() => resetBenchmarks().catch(report)}
      >
        <Icon name="ui-arrows" class="h-5 w-5" />
        {t('rebenchmark')}
      </button>
      <div class="menu-title">{t('account')}</div>
      <button
        type="button"
        class="menu-item"
        data-action="logout"
        onClick={() => logout().catch(report)}
      >
        <Icon name="ui-power" class="h-5 w-5" />
        {t('logout')}
      </button>
    </SidePanel>
  );
}

function NotificationMenu() {
  const t = useT();
  return (
    <SidePanel icon="ui-notification" label={t('notifications')} testId="notification-menu">
      <div class="flex flex-col items-center gap-2 px-4 py-12 text-center">
        <Icon name="ui-notification" class="h-10 w-10 text-gray-400" />
        <p class="font-semibold">{t('notifications_empty_title')}</p>
        <p class="text-sm text-gray-500 dark:text-gray-400">{t('notifications_empty_message')}</p>
      </div>
    </SidePanel>
  );
}

export function Header({ culture, theme, onTheme }) {
  return (
    <header class="flex items-center justify-between border-b border-gray-200 px-6 py-3 dark:border-night-700">
      <div class="flex items-center gap-3">
        <Icon name="type-logo" class="h-8 w-8" />
        <span class="text-lg font-bold tracking-tight">Tolvane</span>
        <span class="rounded-md bg-brand/15 px-2 py-0.5 text-xs font-semibold text-brand">
          Alpha
        </span>
      </div>
      <div class="flex items-center gap-1">
        <InfoMenu culture={culture} />
        <NotificationMenu />
        <SettingsMenu theme={theme} onTheme={onTheme} />
      </div>
    </header>
  );
}
