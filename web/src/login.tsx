import { useRef, useState } from 'preact/hooks';
import { login } from './api';
import type { Translate } from './i18n';
import { Icon, Logo } from './icons';

// Why the login screen is shown, when it is not the ordinary expiry: kept for
// the tab's life, so a reload of the login page still says it.
const noteKey = 'fernlathe-login-note';
export type LoginNote = 'passwordChanged';

export function noteForLogin(note: LoginNote) {
  try {
    sessionStorage.setItem(noteKey, note);
  } catch {
    // storage refused: the login shows no note
  }
}

function takeNote(): LoginNote | null {
  try {
    return sessionStorage.getItem(noteKey) === 'passwordChanged' ? 'passwordChanged' : null;
  } catch {
    return null;
  }
}

export function LoginScreen({ t, onSignedIn }: { t: Translate; onSignedIn: () => void }) {
  const [note] = useState(takeNote);
  const [password, setPassword] = useState('');
  const [visible, setVisible] = useState(false);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');
  const input = useRef<HTMLInputElement>(null);

  async function submit(e: Event) {
    e.preventDefault();
    if (busy) return;
    if (!password) {
      setError(t('passwordRequired'));
      input.current?.focus();
      return;
    }
    setBusy(true);
    setError('');
    const result = await login(password);
    setBusy(false);
    switch (result.kind) {
      case 'ok':
        sessionStorage.removeItem(noteKey);
        onSignedIn();
        return;
      case 'wrong-password':
        setError(t('wrongPassword'));
        break;
      case 'too-many-attempts':
        setError(t('tooManyAttempts'));
        break;
      case 'unreachable':
        setError(t('serverUnreachable'));
        break;
      case 'failed':
        setError(t('loginFailed', { status: result.status }));
        break;
    }
    input.current?.select();
  }

  return (
    <main class="login">
      <form class="login-card" onSubmit={submit} noValidate>
        <Logo size={72} />
        <h1>{t('appName')}</h1>
        <p class="muted">{t('tagline')}</p>
        {note && (
          <p class="login-note" role="status" data-testid="login-note">
            {t('passwordChangedSignIn')}
          </p>
        )}
        <label class="field-label" for="password">
          {t('password')}
        </label>
        <div class={`password-field${error ? ' invalid' : ''}`}>
          <input
            id="password"
            ref={input}
            name="password"
            type={(visible ? 'text' : 'password') as 'text'}
            autocomplete="current-password"
            autocapitalize="off"
            spellcheck={false}
            autofocus
            value={password}
            aria-invalid={error ? 'true' : undefined}
            aria-describedby={error ? 'login-error' : 'login-hint'}
            onInput={(e) => setPassword((e.target as HTMLInputElement).value)}
          />
          <button
            type="button"
            class="icon-button"
            aria-label={visible ? t('hidePassword') : t('showPassword')}
            aria-pressed={visible}
            onClick={() => setVisible(!visible)}
          >
            <Icon name={visible ? 'eyeOff' : 'eye'} size={22} />
          </button>
        </div>
        <p id="login-error" class="form-error" role="alert">
          {error && <Icon name="alert" size={18} />}
          {error}
        </p>
        <button type="submit" class="primary" disabled={busy}>
          {busy ? t('signingIn') : t('signIn')}
        </button>
        <p id="login-hint" class="hint">
          {t('loginHint')}
        </p>
      </form>
    </main>
  );
}
