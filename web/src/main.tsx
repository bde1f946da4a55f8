import { render } from 'preact';
import { useEffect, useMemo, useState } from 'preact/hooks';
import { checkAuth, forgetSignIn } from './api';
import { preloadArea } from './areas';
import { stopSharedHub } from './chat/hub';
import { isReachable, onReachable, reportUnreachable, whenReachable } from './connection';
import { onSignedOut, setUnreachableText } from './http';
import { detectLocale, saveLocaleChoice, translator, type Locale } from './i18n';
import { watchKeyboard } from './keyboard';
import { LoginScreen } from './login';
import { mayLeave, navSearch, parseNav, type Area } from './nav';
import { ConnectionBanner, Shell } from './shell';
import './styles.css';

type Auth = 'checking' | 'signed-in' | 'signed-out';

// The network as the browser reports it, and the server as the calls find it.
function useConnection(): { online: boolean; reachable: boolean } {
  const [online, setOnline] = useState(navigator.onLine);
  const [reachable, setReachable] = useState(isReachable);
  useEffect(() => {
    const up = () => setOnline(true);
    const down = () => setOnline(false);
    window.addEventListener('online', up);
    window.addEventListener('offline', down);
    const off = onReachable(setReachable);
    return () => {
      window.removeEventListener('online', up);
      window.removeEventListener('offline', down);
      off();
    };
  }, []);
  return { online, reachable };
}

function App() {
  const [auth, setAuth] = useState<Auth>('checking');
  const [locale, setLocaleState] = useState<Locale>(detectLocale);
  const [area, setArea] = useState<Area>(() => parseNav(location.search).area);
  const { online, reachable } = useConnection();
  const t = useMemo(() => translator(locale), [locale]);
  setUnreachableText(t('unreachable'));

  useEffect(() => {
    document.documentElement.lang = locale === 'zh' ? 'zh-CN' : 'en';
  }, [locale]);

  useEffect(() => {
    // Any call answered 401 brings the login screen back.
    onSignedOut(signOut);
    const ask = (): Promise<void> =>
      checkAuth().then((s) => {
        if (s === 'signed-in') return signedIn();
        if (s === 'signed-out') return setAuth('signed-out');
        // The server is not there (yet): ask again once it answers.
        reportUnreachable();
        return whenReachable().then(ask);
      });
    void ask();
    const onPop = () => setArea(parseNav(location.search).area);
    window.addEventListener('popstate', onPop);
    return () => window.removeEventListener('popstate', onPop);
  }, []);

  function go(next: Area) {
    if (next !== area && !mayLeave()) return;
    const search = navSearch(location.search, { area: next });
    if (search !== location.search || location.pathname !== '/') history.pushState(null, '', `/${search}`);
    setArea(next);
    document.querySelector<HTMLElement>('.content')?.scrollTo(0, 0);
  }

  function signOut() {
    forgetSignIn();
    stopSharedHub();
    setAuth('signed-out');
  }

  function signedIn() {
    // "/login" answers the same page; the app itself lives at "/".
    if (location.pathname !== '/') history.replaceState(null, '', `/${location.search}`);
    setAuth('signed-in');
  }

  function setLocale(choice: Locale | undefined) {
    saveLocaleChoice(choice);
    setLocaleState(detectLocale());
  }

  if (auth === 'checking')
    return (
      <div class="splash" aria-busy="true" aria-label={t('loading')}>
        {!reachable && <ConnectionBanner t={t} online={online} reachable={reachable} />}
      </div>
    );
  if (auth === 'signed-out') return <LoginScreen t={t} onSignedIn={signedIn} />;
  return (
    <Shell
      t={t}
      area={area}
      go={go}
      locale={locale}
      setLocale={setLocale}
      online={online}
      reachable={reachable}
      onSignedOut={signOut}
    />
  );
}

preloadArea(parseNav(location.search).area);
render(<App />, document.getElementById('app')!);
watchKeyboard();

// Registered only when the server really serves the worker as a script, so a
// missing file never leaves a broken registration behind.
window.addEventListener('load', async () => {
  if (!('serviceWorker' in navigator)) return;
  try {
    const res = await fetch('/sw.js', { method: 'HEAD', cache: 'no-store' });
    const type = res.headers.get('Content-Type') ?? '';
    if (res.ok && /javascript|ecmascript|octet-stream/i.test(type)) await navigator.serviceWorker.register('/sw.js');
  } catch {
    // Not a secure context or the server is unreachable: the app works without it.
  }
});
