// The Settings screen: this device's language, the server's settings by
// section (saved together as one patch, secrets masked until the user
// types a new one, refusals shown at their field), the password change and
// the restart with a banner that waits for the server to come back.
import { useEffect, useState } from 'preact/hooks';
import { fetchHealth, type Health } from '../api';
import { unauthorized } from '../http';
import { currentLocaleCookie, pickLocale, type Locale, type Translate } from '../i18n';
import { Icon } from '../icons';
import { noteForLogin } from '../login';
import {
  agentChoices,
  newPasswordProblem,
  buildPatch,
  changePassword,
  fetchConfig,
  patchConfig,
  restartServer,
  sections,
  toValues,
  type FieldDef,
  type Values,
} from './api';
import { settingsText, type SettingsText, type SettingsTextKey } from './texts';
import './settings.css';

export interface SettingsProps {
  t: Translate;
  locale: Locale;
  online: boolean;
  setLocale?: (choice: Locale | undefined) => void;
}

// Edits survive leaving the screen for another area and coming back.
let draft: { values: Values; secrets: string[] } | undefined;

export function SettingsPanel({ t, locale, online, setLocale }: SettingsProps) {
  const tx = settingsText(locale);
  const [initial, setInitial] = useState<Values | null>(null);
  const [values, setValues] = useState<Values>({});
  const [secrets, setSecrets] = useState<Set<string>>(new Set());
  const [agents, setAgents] = useState<{ id: string; name: string }[]>([]);
  const [loadError, setLoadError] = useState('');
  const [errors, setErrors] = useState<Record<string, string>>({});
  const [status, setStatus] = useState<{ text: string; error?: boolean } | null>(null);
  const [saving, setSaving] = useState(false);
  const [restartState, setRestartState] = useState<'' | 'restarting' | 'back'>('');

  const load = async () => {
    setLoadError('');
    try {
      const [config, ids] = await Promise.all([fetchConfig(), agentChoices().catch(() => [] as { id: string; name: string }[])]);
      const v = toValues(config);
      setInitial(v);
      setAgents(ids);
      if (draft) {
        setValues(draft.values);
        setSecrets(new Set(draft.secrets));
      } else {
        setValues(v);
        setSecrets(new Set());
      }
    } catch (e) {
      setLoadError(tx('loadFailed', { error: (e as Error).message }));
    }
  };
  useEffect(() => {
    load();
  }, []);

  // Opened at a section ("#speech"): it is brought into view once shown.
  const shown = !!initial;
  useEffect(() => {
    const id = location.hash.slice(1);
    if (shown && id) document.querySelector(`[data-section="${CSS.escape(id)}"]`)?.scrollIntoView({ block: 'start' });
  }, [shown]);

  const built = initial ? buildPatch(initial, values, secrets) : null;
  const dirty = !!built && (built.changed.length > 0 || built.invalid.length > 0);
  draft = dirty ? { values, secrets: [...secrets] } : undefined;

  // Leaving the page (reload, closing the tab) with edits asks first.
  useEffect(() => {
    if (!dirty) return;
    const warn = (e: BeforeUnloadEvent) => {
      e.preventDefault();
      e.returnValue = '';
    };
    window.addEventListener('beforeunload', warn);
    return () => window.removeEventListener('beforeunload', warn);
  }, [dirty]);

  const set = (key: string, v: string | boolean) => {
    setValues((old) => ({ ...old, [key]: v }));
    setErrors((old) => {
      if (!(key in old)) return old;
      const { [key]: _, ...rest } = old;
      return rest;
    });
    setStatus(null);
  };

  const discard = () => {
    if (!initial) return;
    setValues(initial);
    setSecrets(new Set());
    setErrors({});
    setStatus(null);
  };

  const save = async () => {
    if (!initial || !built) return;
    if (built.invalid.length) {
      setErrors(Object.fromEntries(built.invalid.map((k) => [k, tx('notANumber')])));
      focusField(built.invalid[0]);
      return;
    }
    setSaving(true);
    setStatus(null);
    try {
      const r = await patchConfig(built.patch);
      if (!r.ok) {
        const { field, message } = r.problem;
        if (field) {
          setErrors({ [field]: tx('invalidValue', { message }) });
          focusField(field);
        } else {
          setStatus({ text: tx('saveFailed', { message }), error: true });
        }
        return;
      }
      draft = undefined;
      await load();
      setStatus({
        text: r.value.needs_restart ? tx('savedRestart', { fields: r.value.changed_cold_fields.join(', ') }) : tx('saved'),
      });
    } catch (e) {
      setStatus({ text: tx('saveFailed', { message: (e as Error).message }), error: true });
    } finally {
      setSaving(false);
    }
  };

  const restart = async () => {
    setRestartState('restarting');
    try {
      await restartServer();
    } catch {
      // The answer may be lost while the server goes down; the banner waits
      // for it to come back either way.
    }
    await waitForRestart();
    setRestartState('back');
    draft = undefined;
    await load();
    setTimeout(() => setRestartState(''), 4000);
  };

  return (
    <section class="panel settings" aria-labelledby="panel-title">
      {restartState && (
        <div class={`settings-banner ${restartState}`} role="status" aria-live="polite">
          <Icon name={restartState === 'back' ? 'play' : 'offline'} size={20} />
          <span>{tx(restartState === 'back' ? 'restarted' : 'restarting')}</span>
        </div>
      )}
      <h1 id="panel-title" class="panel-title">
        {tx('title')}
      </h1>
      <DeviceGroup t={t} tx={tx} online={online} setLocale={setLocale} />

      {loadError && (
        <div class="settings-error" role="alert">
          <Icon name="alert" size={20} />
          <span class="grow">{loadError}</span>
          <button type="button" class="settings-button" onClick={load}>
            {tx('retry')}
          </button>
        </div>
      )}
      {!initial && !loadError && <p class="muted">{t('loading')}</p>}
      {initial &&
        sections.map((s) => (
          <div key={s.id} class="settings-section" data-section={s.id}>
            <h2 class="settings-heading">{tx(`section.${s.id}` as SettingsTextKey)}</h2>
            {s.cold && <p class="settings-note">{tx('coldNote')}</p>}
            <div class="group">
              {s.fields
                .filter((f) => !f.when || f.when(values))
                .map((f) => (
                  <Field
                    key={f.key}
                    f={f}
                    tx={tx}
                    value={values[f.key]}
                    initial={initial[f.key]}
                    agents={agents}
                    error={errors[f.key]}
                    editing={secrets.has(f.key)}
                    setEditing={(on) => {
                      const next = new Set(secrets);
                      if (on) next.add(f.key);
                      else next.delete(f.key);
                      setSecrets(next);
                      set(f.key, on ? '' : initial[f.key]);
                    }}
                    onChange={(v) => set(f.key, v)}
                  />
                ))}
            </div>
          </div>
        ))}

      {initial && <PasswordGroup tx={tx} />}
      {initial && <RestartGroup tx={tx} busy={restartState === 'restarting'} onRestart={restart} />}

      {status && !dirty && (
        <p class={status.error ? 'settings-error' : 'settings-ok'} role={status.error ? 'alert' : 'status'}>
          {status.text}
        </p>
      )}
      {dirty && (
        <div class="settings-savebar" role="region" aria-label={tx('unsaved')}>
          <span class="grow">
            {tx('unsaved')}
            {status?.error && <span class="settings-error-inline"> {status.text}</span>}
          </span>
          <button type="button" class="settings-button" onClick={discard} disabled={saving}>
            {tx('discard')}
          </button>
          <button type="button" class="primary settings-save" onClick={save} disabled={saving}>
            {tx(saving ? 'saving' : 'save')}
          </button>
        </div>
      )}
    </section>
  );
}

function focusField(key: string) {
  requestAnimationFrame(() => {
    const el = document.getElementById(fieldID(key));
    el?.scrollIntoView({ block: 'center' });
    el?.focus();
  });
}

const fieldID = (key: string) => `setting-${key.replace(/\./g, '-')}`;

function Field(props: {
  f: FieldDef;
  tx: SettingsText;
  value: string | boolean;
  initial: string | boolean;
  agents: { id: string; name: string }[];
  error?: string;
  editing: boolean;
  setEditing: (on: boolean) => void;
  onChange: (v: string | boolean) => void;
}) {
  const { f, tx, value, error } = props;
  const id = fieldID(f.key);
  const label = tx(f.key as SettingsTextKey);
  const errID = `${id}-error`;
  const described = error ? errID : undefined;
  let control;
  if (f.kind === 'flag') {
    return (
      <div class="settings-field">
        <label class="list-row settings-flag" for={id}>
          <span class="grow">{label}</span>
          <input
            id={id}
            type="checkbox"
            role="switch"
            checked={value === true}
            aria-describedby={described}
            onChange={(e) => props.onChange((e.target as HTMLInputElement).checked)}
          />
        </label>
        {error && <FieldError id={errID} text={error} />}
      </div>
    );
  }
  if (f.kind === 'secret') {
    control = props.editing ? (
      <SecretInput id={id} tx={tx} value={String(value)} described={described} onChange={props.onChange} onCancel={() => props.setEditing(false)} />
    ) : (
      <div class="settings-secret">
        <code class="grow">{String(props.initial) || tx('notSet')}</code>
        <button type="button" class="settings-button" aria-label={`${tx('change')}: ${label}`} onClick={() => props.setEditing(true)}>
          {tx('change')}
        </button>
      </div>
    );
  } else if (f.kind === 'choice') {
    const options = f.key === 'default_agent' ? ['', ...props.agents.map((a) => a.id)] : [...(f.options ?? [])];
    if (typeof value === 'string' && !options.includes(value)) options.push(value);
    // Agents are shown by their names; the stored value stays the id.
    const names = new Map(f.key === 'default_agent' ? props.agents.map((a) => [a.id, a.name]) : []);
    control = (
      <select id={id} value={String(value)} aria-describedby={described} onChange={(e) => props.onChange((e.target as HTMLSelectElement).value)}>
        {options.map((o) => (
          <option key={o} value={o}>
            {o === '' ? (f.key === 'default_agent' ? tx('firstAgent') : tx('empty')) : (names.get(o) ?? o)}
          </option>
        ))}
      </select>
    );
  } else {
    const numeric = f.kind === 'int' || f.kind === 'float';
    control = (
      <input
        id={id}
        type={(numeric ? 'number' : 'text') as 'text'}
        inputMode={f.kind === 'int' ? 'numeric' : f.kind === 'float' ? 'decimal' : undefined}
        min={f.min}
        max={f.max}
        step={f.step ?? (f.kind === 'int' ? 1 : 'any')}
        value={String(value)}
        autoComplete="off"
        spellcheck={false}
        aria-invalid={error ? true : undefined}
        aria-describedby={described}
        onInput={(e) => props.onChange((e.target as HTMLInputElement).value)}
      />
    );
  }
  return (
    <div class={`settings-field${error ? ' invalid' : ''}`}>
      <label class="settings-label" for={id}>
        {label}
      </label>
      {control}
      {error && <FieldError id={errID} text={error} />}
    </div>
  );
}

function FieldError({ id, text }: { id: string; text: string }) {
  return (
    <p id={id} class="form-error settings-field-error">
      <Icon name="alert" size={18} />
      <span>{text}</span>
    </p>
  );
}

function SecretInput(props: {
  id: string;
  tx: SettingsText;
  value: string;
  described?: string;
  onChange: (v: string) => void;
  onCancel?: () => void;
  autoComplete?: string;
}) {
  const [shown, setShown] = useState(false);
  const { tx } = props;
  return (
    <div class="settings-secret">
      <div class="password-field grow">
        <input
          id={props.id}
          type={(shown ? 'text' : 'password') as 'text'}
          value={props.value}
          autoComplete={props.autoComplete ?? 'off'}
          spellcheck={false}
          aria-describedby={props.described}
          onInput={(e) => props.onChange((e.target as HTMLInputElement).value)}
        />
        <button type="button" class="icon-button" aria-label={tx(shown ? 'hide' : 'show')} aria-pressed={shown} onClick={() => setShown(!shown)}>
          <Icon name={shown ? 'eyeOff' : 'eye'} size={20} />
        </button>
      </div>
      {props.onCancel && (
        <button type="button" class="settings-button" onClick={props.onCancel}>
          {tx('cancel')}
        </button>
      )}
    </div>
  );
}

function DeviceGroup({ t, tx, online, setLocale }: { t: Translate; tx: SettingsText; online: boolean; setLocale?: (c: Locale | undefined) => void }) {
  const [health, setHealth] = useState<Health | undefined | null>(null);
  useEffect(() => {
    if (online) fetchHealth().then(setHealth);
  }, [online]);
  const cookie = currentLocaleCookie();
  const choice = cookie ? pickLocale(cookie, []) : 'auto';
  return (
    <div class="settings-section">
      <h2 class="settings-heading">{tx('device')}</h2>
      <div class="group">
        <label class="list-row" for="language">
          <span class="grow">{t('language')}</span>
          <select
            id="language"
            value={choice}
            onChange={(e) => {
              const v = (e.target as HTMLSelectElement).value;
              setLocale?.(v === 'en' || v === 'zh' ? v : undefined);
            }}
          >
            <option value="auto">{t('languageAuto')}</option>
            <option value="en">English</option>
            <option value="zh">中文</option>
          </select>
        </label>
        <div class="list-row">
          <span class="grow">{t('serverVersion')}</span>
          <span class="muted" data-testid="server-version">
            {health === null ? t('loading') : (health?.version ?? t('unknown'))}
          </span>
        </div>
      </div>
    </div>
  );
}

function PasswordGroup({ tx }: { tx: SettingsText }) {
  const [current, setCurrent] = useState('');
  const [next, setNext] = useState('');
  const [again, setAgain] = useState('');
  const [errors, setErrors] = useState<Record<string, string>>({});
  const [confirming, setConfirming] = useState(false);
  const [busy, setBusy] = useState(false);
  const [done, setDone] = useState(false);

  const check = () => {
    if (!current || !next) return setErrors({ [next ? 'current' : 'new']: tx('empty_password') }), false;
    // A password the server would refuse is said at its field before anyone
    // is asked to sign every device out.
    const problem = newPasswordProblem(next);
    if (problem) return setErrors({ new: tx(problem) }), false;
    if (next !== again) return setErrors({ again: tx('mismatch') }), false;
    setErrors({});
    return true;
  };
  const submit = async () => {
    setBusy(true);
    try {
      const r = await changePassword(current, next);
      if (!r.ok) {
        const code = r.problem.error as SettingsTextKey;
        const text = tx(code) === code ? r.problem.message : tx(code);
        setErrors({ [r.problem.field === 'current_password' ? 'current' : 'new']: text });
        setConfirming(false);
        return;
      }
      setDone(true);
      // Every session ended with the change, this one too: back to the
      // login after the user has read why, and the login says it again.
      setTimeout(() => {
        noteForLogin('passwordChanged');
        unauthorized();
      }, 1500);
    } catch (e) {
      setErrors({ new: (e as Error).message });
      setConfirming(false);
    } finally {
      setBusy(false);
    }
  };

  const row = (key: 'current' | 'new' | 'again', label: SettingsTextKey, value: string, set: (v: string) => void, auto: string) => (
    <div class={`settings-field${errors[key] ? ' invalid' : ''}`}>
      <label class="settings-label" for={`password-${key}`}>
        {tx(label)}
      </label>
      <SecretInput
        id={`password-${key}`}
        tx={tx}
        value={value}
        autoComplete={auto}
        described={errors[key] ? `password-${key}-error` : undefined}
        onChange={(v) => {
          set(v);
          setConfirming(false);
          setErrors({});
        }}
      />
      {errors[key] && <FieldError id={`password-${key}-error`} text={errors[key]} />}
    </div>
  );

  return (
    <div class="settings-section" data-section="password">
      <h2 class="settings-heading">{tx('password')}</h2>
      <div class="group">
        {row('current', 'currentPassword', current, setCurrent, 'current-password')}
        {row('new', 'newPassword', next, setNext, 'new-password')}
        {row('again', 'confirmPassword', again, setAgain, 'new-password')}
        <div class="settings-field">
          <p class="settings-note">{tx('passwordRules')}</p>
          {done ? (
            <p class="settings-ok" role="status">
              {tx('passwordChanged')}
            </p>
          ) : confirming ? (
            <div class="settings-confirm" role="alertdialog" aria-label={tx('confirmPasswordChange')}>
              <p>{tx('confirmPasswordChange')}</p>
              <div class="settings-actions">
                <button type="button" class="settings-button" onClick={() => setConfirming(false)} disabled={busy}>
                  {tx('cancel')}
                </button>
                <button type="button" class="primary settings-save" onClick={submit} disabled={busy}>
                  {tx('confirm')}
                </button>
              </div>
            </div>
          ) : (
            <button type="button" class="settings-button" onClick={() => check() && setConfirming(true)}>
              {tx('changePassword')}
            </button>
          )}
        </div>
      </div>
    </div>
  );
}

function RestartGroup({ tx, busy, onRestart }: { tx: SettingsText; busy: boolean; onRestart: () => void }) {
  const [confirming, setConfirming] = useState(false);
  return (
    <div class="settings-section" data-section="restart">
      <h2 class="settings-heading">{tx('restart')}</h2>
      <div class="group">
        <div class="settings-field">
          <p class="settings-note">{tx('restartHint')}</p>
          {confirming ? (
            <div class="settings-confirm" role="alertdialog" aria-label={tx('confirmRestart')}>
              <p>{tx('confirmRestart')}</p>
              <div class="settings-actions">
                <button type="button" class="settings-button" onClick={() => setConfirming(false)}>
                  {tx('cancel')}
                </button>
                <button
                  type="button"
                  class="primary settings-save"
                  onClick={() => {
                    setConfirming(false);
                    onRestart();
                  }}
                >
                  {tx('confirm')}
                </button>
              </div>
            </div>
          ) : (
            <button type="button" class="settings-button" disabled={busy} onClick={() => setConfirming(true)}>
              {tx('restartServer')}
            </button>
          )}
        </div>
      </div>
    </div>
  );
}

// Resolves once the server has gone away and answers again (or, when it
// never seemed to go away, once it answers after a while).
export async function waitForRestart(pollMs = 500, limitMs = 120000): Promise<void> {
  const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));
  const started = Date.now();
  let wentAway = false;
  while (Date.now() - started < limitMs) {
    await sleep(pollMs);
    const up = (await fetchHealth()) !== undefined;
    if (!up) wentAway = true;
    else if (wentAway || Date.now() - started > 15000) return;
  }
}
