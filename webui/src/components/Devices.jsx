import { useEffect, useRef, useState } from 'preact/hooks';
import {
  fetchDevices,
  patchCombination,
  setDeviceDisabled,
  setMinerDisabled,
} from '../api.js';
import { FIRST_LIST_MS, POLL_MS } from '../defaults.js';
import { useT } from '../i18n.js';
import { formatHashrate } from '../lib/hashrate.js';
import { monthly } from '../lib/money.js';
import { hasRate, rowState } from '../lib/rows.js';
import { TUNING_KEYS } from '../lib/tuning.js';
import { useHover } from './hover.js';
import { Icon } from './Icon.jsx';
import { Toggle } from './Toggle.jsx';
import { TuningField } from './TuningField.jsx';

const PANEL_CLOSE_MS = 100;

const report = (error) => console.error(error);
// The configuration routes' answers are not read; only a failure to reach
// the daemon is reported.
const send = (request) => request.catch(report);

// Only the values the device reports: a processor without sensors shows
// no chips at all.
function SensorBadges({ reading }) {
  const r = reading ?? {};
  return (
    <div class="flex flex-wrap gap-1" data-testid="sensors">
      {r.core_temperature > 0 && <span class="badge">{`${r.core_temperature} °C`}</span>}
      {r.power_usage > 0 && <span class="badge">{`${r.power_usage}W`}</span>}
      {r.fan_speed > 0 && (
        <span class="badge">
          <Icon name="ui-fan" class="h-3 w-3" />
          {`${r.fan_speed}%`}
        </span>
      )}
      {r.core_clock > 0 && <span class="badge">{`${r.core_clock} MHz`}</span>}
      {r.memory_clock > 0 && <span class="badge">{`${r.memory_clock} MHz`}</span>}
    </div>
  );
}

function StateDot({ state }) {
  const t = useT();
  if (!state) return <span class="state-dot bg-gray-400" />;
  if (state.state === 'benchmark') {
    const tip = t('benchmark_tip', {
      stage: state.benchmark_stage ?? 0,
      test: state.benchmark_current_test ?? 0,
      total: state.benchmark_total_tests ?? 0,
    });
    return <span class="state-dot state-dot-benchmark" title={tip} data-testid="benchmark-dot" />;
  }
  return <span class="state-dot state-dot-mining" />;
}

// One card in place of the process's while it has nothing to show yet:
// mining paused, or a miner that is starting.
function NoticeCard({ word, testId, pulsing }) {
  return (
    <CardShell testId={testId}>
      <span class="flex items-center gap-2 text-xs">
        <span class={`state-dot bg-gray-400 ${pulsing ? 'animate-pulse' : ''}`} />
        <span data-testid="row-state">{word}</span>
      </span>
    </CardShell>
  );
}

function CardShell({ children, testId }) {
  return (
    <div
      class="flex min-w-[11rem] flex-col gap-0.5 rounded-xl bg-gray-50 px-3 py-2 text-sm dark:bg-night-700"
      data-testid={testId}
    >
      {children}
    </div>
  );
}

function ProcessCards({ item, money, paused }) {
  const t = useT();
  const { process, state } = item;
  const shown = rowState(item, paused);
  if (shown === 'paused') return <NoticeCard word={t('paused')} testId="paused-card" />;
  if (shown === 'starting' && !process) {
    return <NoticeCard word={t('starting')} testId="starting-card" pulsing />;
  }
  if (!process) {
    return (
      <>
        <CardShell testId="coin-card">
          <span class="text-gray-400">Coin is not selected</span>
        </CardShell>
        <CardShell testId="miner-card">
          <span class="text-gray-400">Algo is not selected</span>
        </CardShell>
      </>
    );
  }
  const combination = process.algorithm_combination;
  const amount = `${monthly(combination.profitability, money)}/m`;
  // A miner that has not hashed yet says so, instead of "0 H/s" and an
  // amount of 0.
  return (combination.algorithms ?? []).map((algorithm) => (
    <div class="flex gap-2" key={algorithm.id}>
      <CardShell testId="coin-card">
        <span class="flex items-center gap-2 font-semibold">
          <Icon name={`coin-${algorithm.coin}`} class="h-5 w-5" />
          {algorithm.coin.toUpperCase()}
          <span class="font-normal text-gray-500 dark:text-gray-400">- {algorithm.algorithm}</span>
        </span>
        <span class="flex items-center gap-2 text-xs">
          <StateDot state={state} />
          <span class="capitalize" data-testid="row-state">
            {hasRate(algorithm) ? (state?.state ?? '') : t('starting')}
          </span>
        </span>
        {hasRate(algorithm) && (
          <span class="flex justify-between gap-3 text-xs">
            <span data-testid="hashrate">{formatHashrate(algorithm.reading.hashrate)}</span>
            <span data-testid="process-amount">{amount}</span>
          </span>
        )}
      </CardShell>
      <CardShell testId="miner-card">
        <span class="font-semibold">{process.miner_version.miner.name}</span>
        <span class="text-xs text-gray-500 dark:text-gray-400">
          {process.miner_version.version}
        </span>
      </CardShell>
    </div>
  ));
}

// Miners and tuning of one combination, shown beside its entry.
function CombinationMenu({ deviceId, combination, money }) {
  const t = useT();
  const miners = combination.miners ?? [];
  const configuration = combination.configuration ?? {};
  return (
    <div
      class="absolute right-full top-0 z-40 mr-1 w-80 rounded-xl bg-white py-2 shadow-xl ring-1 ring-black/5 dark:bg-night-800 dark:ring-white/10"
      data-testid="combination-menu"
    >
      <div class="menu-title">{t('miner')}</div>
      {miners.map((miner) => (
        <div
          key={miner.id}
          class="flex items-center gap-3 px-3 py-1 text-sm"
          data-testid="miner-option"
        >
          <Toggle
            label={miner.name}
            checked={miner.configuration?.disabled !== true}
            onChange={(enabled) =>
              send(setMinerDisabled(deviceId, combination.id, miner.id, !enabled))
            }
          />
          <span class="flex-1">{miner.name}</span>
          <span class="text-gray-500 dark:text-gray-400" data-testid="miner-amount">
            {`${monthly(miner.stats?.profitability, money)}/m`}
          </span>
        </div>
      ))}
      {miners.length > 0 && (
        <>
          <div class="menu-title">{t('overclocking_settings')}</div>
          {TUNING_KEYS.map((key) => (
            <TuningField
              key={key}
              name={key}
              label={t(key)}
              value={configuration[key]}
              onSend={(value) => send(patchCombination(deviceId, combination.id, { [key]: value }))}
            />
          ))}
        </>
      )}
    </div>
  );
}

function OptionsPanel({ item, money }) {
  const t = useT();
  const [active, setActive] = useState(null);
  const deviceId = item.device.id;
  return (
    <div
      class="absolute right-0 top-full z-30 w-72 rounded-xl bg-white py-2 shadow-xl ring-1 ring-black/5 dark:bg-night-800 dark:ring-white/10"
      data-testid="options-panel"
    >
      <div class="menu-title">{t('coin_algo_pair')}</div>
      {item.algorithm_combinations.map((combination) => (
        <div
          key={combination.id}
          class="relative flex items-center gap-3 px-3 py-1.5 text-sm hover:bg-gray-100 dark:hover:bg-night-700"
          data-testid="combination-option"
          onMouseEnter={() => setActive(combination.id)}
          onMouseLeave={() => setActive(null)}
        >
          <Toggle
            label={(combination.algorithms ?? [])
              .map((a) => `${a.coin} ${a.algorithm}`)
              .join(' + ')}
            checked={combination.configuration?.disabled !== true}
            onChange={(enabled) =>
              send(patchCombination(deviceId, combination.id, { disabled: !enabled }))
            }
          />
          <span class="flex flex-1 flex-col">
            {(combination.algorithms ?? []).map((algorithm) => (
              <span key={algorithm.id} class="flex items-center gap-2">
                <Icon name={`coin-${algorithm.coin}`} class="h-4 w-4" />
                {algorithm.coin.toUpperCase()}
                <span class="text-gray-500 dark:text-gray-400">- {algorithm.algorithm}</span>
              </span>
            ))}
          </span>
          <span class="text-gray-500 dark:text-gray-400" data-testid="combination-amount">
            {`${monthly(combination.profitability, money)}/m`}
          </span>
          {active === combination.id && (
            <CombinationMenu deviceId={deviceId} combination={combination} money={money} />
          )}
        </div>
      ))}
    </div>
  );
}

// The running process (or the placeholders) and, while the pointer is over
// it, the device's combinations with their settings.
function ProcessCell({ item, money, paused }) {
  const [open, hover] = useHover(PANEL_CLOSE_MS);
  return (
    <div class="relative" {...hover} data-testid="process-cell">
      <div class="flex flex-wrap justify-end gap-2">
        <ProcessCards item={item} money={money} paused={paused} />
      </div>
      {open && item.algorithm_combinations && <OptionsPanel item={item} money={money} />}
    </div>
  );
}

function DeviceRow({ item, money, paused }) {
  const t = useT();
  const { device } = item;
  const enabled = device.configuration?.disabled !== true;
  const greyed = !enabled || device.integrated === true;
  return (
    <div
      class="card flex flex-col gap-4 lg:flex-row lg:items-center lg:justify-between"
      data-testid="device-row"
      data-device-id={device.id}
    >
      <div class={`flex items-center gap-3 ${greyed ? 'opacity-50' : ''}`}>
        <Toggle
          label={device.name}
          checked={enabled}
          onChange={(next) => send(setDeviceDisabled(device.id, !next))}
        />
        <Icon name={`ui-type-${device.type}`} class="h-5 w-5 text-gray-500" />
        <Icon name={`vendor-${device.vendor}`} class="h-5 w-7" />
        <div class="flex flex-col gap-1">
          <span class="flex items-center gap-2 font-semibold">
            <span data-testid="device-name">{device.name}</span>
            {device.integrated === true && <span class="badge">{t('integrated')}</span>}
          </span>
          <SensorBadges reading={item.reading} />
        </div>
      </div>
      <ProcessCell item={item} money={money} paused={paused} />
    </div>
  );
}

// The device table, with a poll of its own for the devices every second.
// Its amounts are in the dashboard's currency (`money`), so that the table
// and the header always agree, and its rows follow the pause switch
// (`paused`) at once rather than the daemon's next pass.
//
// Right after a login the daemon has not read the machine yet and lists no
// device; the table shows that it is loading until a list with devices
// arrives, or until the daemon has had a few passes to find one.
export function Devices({ initial, money, paused }) {
  const t = useT();
  const [devices, setDevices] = useState(initial ?? []);
  const [waited, setWaited] = useState(false);
  useEffect(() => {
    const timer = setInterval(() => {
      fetchDevices().then(setDevices).catch(report);
    }, POLL_MS);
    const patience = setTimeout(() => setWaited(true), FIRST_LIST_MS);
    return () => {
      clearInterval(timer);
      clearTimeout(patience);
    };
  }, []);
  const found = useRef(false);
  if (devices.length > 0) found.current = true;

  if (devices.length === 0 && !found.current && !waited) {
    return (
      <div class="card flex justify-center py-8" data-testid="devices-loading">
        <span class="spinner" />
      </div>
    );
  }
  if (devices.length === 0) {
    return (
      <p class="card text-center text-gray-500 dark:text-gray-400" data-testid="no-devices">
        {t('no_devices')}
      </p>
    );
  }
  return (
    <div class="space-y-3" data-testid="devices">
      {devices.map((item) => (
        <DeviceRow key={item.device.id} item={item} money={money} paused={paused} />
      ))}
    </div>
  );
}
