import { useEffect, useState } from 'preact/hooks';
import {
  HttpError,
  fetchBalance,
  fetchConfiguration,
  fetchCurrencyRates,
  fetchDevices,
} from '../api.js';
import { DEFAULT_LANGUAGE, POLL_MS } from '../defaults.js';
import { LanguageContext } from '../i18n.js';
import { tableFor } from '../lib/language.js';
import { useTheme } from '../theme.js';
import { Dashboard } from './Dashboard.jsx';
import { Login } from './Login.jsx';
import { usePause } from './PauseSwitch.jsx';

// Keeps the previous value when the request fails.
async function refresh(request, set) {
  try {
    set(await request());
  } catch (error) {
    console.error(error);
  }
}

// The page: "..." until the first poll cycle ends, then the login form or
// the dashboard. A cycle asks for the devices, the pause state, the
// balance, the currency rates and the configuration in turn; the devices
// decide whether a session exists (401: none).
export function RootView() {
  const [loggedIn, setLoggedIn] = useState(null);
  const [devices, setDevices] = useState([]);
  const [balance, setBalance] = useState(null);
  // Null until the daemon has answered: no amount is shown before the
  // display currency is known.
  const [settings, setSettings] = useState(null);
  const [rates, setRates] = useState(null);
  const language = settings?.language ?? DEFAULT_LANGUAGE;
  const [theme, chooseTheme] = useTheme();
  const pause = usePause();

  useEffect(() => {
    async function cycle() {
      try {
        setDevices(await fetchDevices());
        await pause.poll();
        await refresh(fetchBalance, setBalance);
        await refresh(fetchCurrencyRates, setRates);
        await refresh(fetchConfiguration, setSettings);
        setLoggedIn(true);
      } catch (error) {
        if (error instanceof HttpError && error.status === 401) setLoggedIn(false);
        else console.error(error);
      }
    }
    cycle();
    // Cycles are not waited for: a slow one overlaps the next.
    const timer = setInterval(cycle, POLL_MS);
    return () => clearInterval(timer);
  }, []);

  useEffect(() => {
    document.documentElement.lang = language;
  }, [language]);

  let view;
  if (loggedIn === null) {
    view = (
      <div
        class="flex min-h-screen items-center justify-center bg-black text-2xl text-white"
        data-view="loading"
      >
        ...
      </div>
    );
  } else if (!loggedIn) {
    view = (
      <Login
        onLoggedIn={(list) => {
          setDevices(list);
          setLoggedIn(true);
        }}
        onUnauthorized={() => setLoggedIn(false)}
      />
    );
  } else {
    view = (
      <Dashboard
        devices={devices}
        balance={balance}
        settings={settings}
        rates={rates}
        pause={pause}
        theme={theme}
        onTheme={chooseTheme}
      />
    );
  }
  return (
    <LanguageContext.Provider value={tableFor(language)}>{view}</LanguageContext.Provider>
  );
}
