import { DEFAULT_LANGUAGE } from '../defaults.js';
import { useT } from '../i18n.js';
import { earnings } from '../lib/earnings.js';
import { displayMoney, shownMoney } from '../lib/money.js';
import { earningDevices, rowState } from '../lib/rows.js';
import { Devices } from './Devices.jsx';
import { Footer } from './Footer.jsx';
import { Header } from './Header.jsx';
import { Icon } from './Icon.jsx';
import { PauseSwitch } from './PauseSwitch.jsx';

function Card({ icon, title, header, line, testId }) {
  return (
    <section class="card flex items-start gap-4" data-testid={testId}>
      <div class="rounded-xl bg-brand/10 p-3 text-brand">
        <Icon name={icon} class="h-6 w-6" />
      </div>
      <div>
        <h2 class="text-sm text-gray-500 dark:text-gray-400">{title}</h2>
        <p class="text-2xl font-bold" data-testid={`${testId}-header`}>
          {header}
        </p>
        {line && (
          <p class="text-sm text-gray-500 dark:text-gray-400" data-testid={`${testId}-line`}>
            {line}
          </p>
        )}
      </div>
    </section>
  );
}

// What the user sees once logged in.
export function Dashboard({ devices, balance, settings, rates, pause, theme, onTheme }) {
  const t = useT();
  const money = displayMoney(settings, rates);
  const figures = earnings(earningDevices(devices, pause.paused), balance, money);
  // While a row waits for its miner's first rate, the total is not known
  // either: "€0.00" would be a figure nobody earns.
  const starting = devices.some((item) => rowState(item, pause.paused) === 'starting');
  const totalMoney = starting ? null : money;
  return (
    <div
      class="min-h-screen animate-blur-in bg-gray-50 text-gray-900 dark:bg-night-900 dark:text-gray-100"
      data-view="dashboard"
    >
      <Header culture={settings?.language ?? DEFAULT_LANGUAGE} theme={theme} onTheme={onTheme} />
      <main class="mx-auto max-w-6xl space-y-6 px-6 py-6">
        <PauseSwitch pause={pause} />
        <div class="grid grid-cols-1 gap-4 md:grid-cols-2">
          <Card
            icon="ui-profit"
            title={t('earnings')}
            header={`${shownMoney(figures.perMonth, totalMoney)} ${t('per_month')}`}
            line={`${shownMoney(figures.perDay, totalMoney)} ${t('per_day')}`}
            testId="earnings"
          />
          <Card
            icon="ui-balance"
            title={t('balance')}
            header={shownMoney(figures.balance, money)}
            testId="balance"
          />
        </div>
        <Devices initial={devices} money={money} paused={pause.paused} />
      </main>
      <Footer />
    </div>
  );
}
