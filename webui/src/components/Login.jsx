import { useState } from 'preact/hooks';
import { fetchDevices, postLogin } from '../api.js';
import { useT } from '../i18n.js';
import { readLoginFailure } from '../lib/login.js';
import links from '../../links.json';
import { Icon } from './Icon.jsx';

// A field of the card; a failed login shakes it and turns it red. `link`
// is a page of the service shown below the field.
function Field({ label, failed, attempt, link, ...input }) {
  return (
    <div>
      <label class="block">
        <span class="mb-1 block text-sm text-gray-300">{label}</span>
        <input
          key={attempt}
          class={`field ${failed ? 'animate-shake border-red-500' : ''}`}
          {...input}
        />
      </label>
      {link && (
        <a
          class="mt-1 inline-block text-xs text-brand hover:underline"
          href={link.href}
          target="_blank"
          rel="noopener noreferrer"
        >
          {link.text}
        </a>
      )}
    </div>
  );
}

// The line for each kind of failed login (lib/login.js).
const FAILURE_MESSAGES = {
  refused: 'login_failed',
  unreachable: 'login_unreachable',
  not_configured: 'login_not_configured',
  failed: 'login_service_failed',
};

// The login card. A refused login shows the failure line; one that asks for
// the account's second factor also shows the security-code field.
export function Login({ onLoggedIn, onUnauthorized }) {
  const t = useT();
  const [email, setEmail] = useState('');
  const [password, setPassword] = useState('');
  const [secret, setSecret] = useState('');
  const [secretNeeded, setSecretNeeded] = useState(false);
  const [failure, setFailure] = useState(null);
  const [attempt, setAttempt] = useState(0);
  const [busy, setBusy] = useState(false);

  async function submit(event) {
    event.preventDefault();
    setBusy(true);
    let answer;
    try {
      answer = await postLogin(email, password, secretNeeded ? secret : null);
    } catch (error) {
      // No answer at all: nothing changes.
      console.error(error);
      setBusy(false);
      return;
    }
    if (answer.ok) {
      try {
        onLoggedIn(await fetchDevices());
      } catch (error) {
        console.error(error);
      }
      setBusy(false);
      return;
    }
    if (answer.status === 401) onUnauthorized();
    const read = readLoginFailure(await answer.text(), answer.status);
    setFailure(read);
    if (read.secretRequired) setSecretNeeded(true);
    setAttempt((n) => n + 1);
    setBusy(false);
  }

  // The fields turn red when the service refused them, not when it could
  // not be asked or had trouble of its own.
  const failed = failure !== null && failure.kind === 'refused';
  return (
    <div
      class="flex min-h-screen items-center justify-center bg-black px-4 text-white"
      data-view="login"
    >
      <form
        class="w-full max-w-sm space-y-4 rounded-2xl bg-night-900 p-8 shadow-2xl ring-1 ring-white/10"
        onSubmit={submit}
      >
        <div class="flex flex-col items-center gap-3 pb-2">
          <Icon name="type-logo" class="h-12 w-12" />
          <h1 class="text-xl font-semibold">{t('login_title')}</h1>
        </div>
        <Field
          label={t('email')}
          type="email"
          name="username"
          autocomplete="username"
          required
          value={email}
          onInput={(e) => setEmail(e.currentTarget.value)}
          failed={failed}
          attempt={attempt}
        />
        <Field
          label={t('password')}
          type="password"
          name="password"
          autocomplete="current-password"
          required
          value={password}
          onInput={(e) => setPassword(e.currentTarget.value)}
          failed={failed}
          attempt={attempt}
          link={{ href: links.password_reset, text: t('forgot_password') }}
        />
        {secretNeeded && (
          <Field
            label={t('security_code')}
            type="text"
            name="secret"
            inputmode="numeric"
            autocomplete="one-time-code"
            value={secret}
            onInput={(e) => setSecret(e.currentTarget.value)}
            failed={failed}
            attempt={attempt}
            link={{ href: links.profile, text: t('security_code_link') }}
          />
        )}
        {failure !== null && (
          <div class="text-sm text-red-400" role="alert" data-testid="login-failure">
            <p>{t(FAILURE_MESSAGES[failure.kind])}</p>
            {failure.message && <p class="mt-1 text-xs text-red-300">{failure.message}</p>}
          </div>
        )}
        <button
          type="submit"
          class="flex w-full items-center justify-center gap-2 rounded-lg bg-brand py-2 font-semibold hover:bg-brand-dark disabled:opacity-60"
          disabled={busy}
        >
          {busy && <span class="spinner" />}
          {t('sign_in')}
        </button>
        <p class="text-center text-sm text-gray-400">
          {t('no_account')}{' '}
          <a
            class="text-brand hover:underline"
            href={links.registration}
            target="_blank"
            rel="noopener noreferrer"
          >
            {t('register')}
          </a>
        </p>
      </form>
    </div>
  );
}
