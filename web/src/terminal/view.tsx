// The terminal view: xterm.js full screen over the terminal WebSocket, the
// key bar for the keys a phone keyboard lacks, and the stored quick commands.
// The session id is kept in the browser, so a reload or a dropped connection
// re-attaches to the same shell and its scroll-back is replayed.
import { useEffect, useRef, useState } from 'preact/hooks';
import { Terminal } from '@xterm/xterm';
import { FitAddon } from '@xterm/addon-fit';
import '@xterm/xterm/css/xterm.css';
import './terminal.css';
import type { Locale } from '../i18n';
import { Icon } from '../icons';
import {
  autoCommand,
  closeAction,
  closeFrame,
  followLine,
  inputFrame,
  keyBar,
  parseFrame,
  reconnectDelay,
  resizeFrame,
  socketURL,
  withCtrl,
  type KeyDef,
  type QuickCommand,
} from './protocol';
import { termTexts } from './texts';
import { ShellList } from './shells';
import { call } from '../http';
import { onReachable } from '../connection';

export interface TerminalViewProps {
  locale: Locale;
  onBack: () => void;
}

type Phase = 'connecting' | 'connected' | 'reconnecting' | 'replaced' | 'ended' | 'exited' | 'refused' | 'failed' | 'disabled';

const sessionKey = 'fernlathe-terminal-session';
// Handshakes refused before a connection opens (no project, terminals off)
// are retried this many times before the view says so.
const maxFailedOpens = 3;

// Reads wait for a server that is away (see http.ts); a refusal is no value.
async function getJSON<T>(url: string): Promise<T | undefined> {
  try {
    return await call<T>('GET', url);
  } catch {
    return undefined;
  }
}

interface Controls {
  send: (data: string) => void;
  endSession: () => void;
  connect: (fresh: boolean) => void;
  attach: (id: string) => void;
  focus: () => void;
}

export function TerminalView({ locale, onBack }: TerminalViewProps) {
  const tt = termTexts(locale);
  const host = useRef<HTMLDivElement>(null);
  const controls = useRef<Controls | null>(null);
  const ctrlArmed = useRef(false);
  const [phase, setPhase] = useState<Phase>('connecting');
  const [message, setMessage] = useState('');
  const [exitCode, setExitCode] = useState(0);
  const [ctrl, setCtrl] = useState(false);
  const [keys, setKeys] = useState<KeyDef[]>(() => keyBar([], []));
  const [quick, setQuick] = useState<QuickCommand[]>([]);
  const [sheet, setSheet] = useState<'' | 'quick' | 'shells'>('');
  // The shell this view is attached to.
  const [shellId, setShellId] = useState('');
  // A connection dropped and the shell found on return was a new one.
  const [shellLost, setShellLost] = useState(false);

  useEffect(() => {
    const dark = !window.matchMedia || !window.matchMedia('(prefers-color-scheme: light)').matches;
    const term = new Terminal({
      cursorBlink: true,
      fontSize: window.innerWidth < 600 ? 13 : 14,
      fontFamily: 'ui-monospace, "SF Mono", Menlo, Consolas, "DejaVu Sans Mono", "Liberation Mono", monospace',
      lineHeight: 1.15,
      scrollback: 5000,
      theme: dark
        ? { background: '#0f1412', foreground: '#dde6e0', cursor: '#4cc384', selectionBackground: '#2c5a42' }
        : { background: '#fbfcfb', foreground: '#15201a', cursor: '#23834f', selectionBackground: '#bfe3cc' },
    });
    const fit = new FitAddon();
    term.loadAddon(fit);
    term.open(host.current!);

    let ws: WebSocket | null = null;
    let disposed = false;
    let attempt = 0;
    let failedOpens = 0;
    let timer: ReturnType<typeof setTimeout> | undefined;
    let quickList: QuickCommand[] = [];
    // Set when a live connection dropped: the next shell tells whether the
    // old one survived.
    let dropped = false;
    // The line typed since the last Enter, also while the connection is away
    // (null once keys moved the cursor in ways not followed here). A new
    // shell in place of a lost one gets it typed again, not run.
    let line: string | null = '';

    const send = (frame: string) => {
      if (ws && ws.readyState === WebSocket.OPEN) ws.send(frame);
    };
    const refit = () => {
      try {
        fit.fit();
      } catch {
        // not laid out yet
      }
    };

    function connect(fresh: boolean) {
      if (disposed) return;
      clearTimeout(timer);
      timer = undefined;
      if (fresh) localStorage.removeItem(sessionKey);
      const known = localStorage.getItem(sessionKey) ?? undefined;
      let opened = false;
      let refused = false;
      setPhase(attempt > 0 ? 'reconnecting' : 'connecting');
      const sock = new WebSocket(socketURL(location, known));
      ws = sock;
      sock.onopen = () => {
        opened = true;
        failedOpens = 0;
      };
      sock.onmessage = (ev) => {
        const f = parseFrame(String(ev.data));
        if (!f || ws !== sock) return;
        switch (f.type) {
          case 'replay':
            term.reset();
            term.write(f.data);
            break;
          case 'output':
            term.write(f.data);
            break;
          case 'status': {
            attempt = 0;
            setPhase('connected');
            const isNew = f.sessionId !== known;
            localStorage.setItem(sessionKey, f.sessionId);
            setShellId(f.sessionId);
            if (isNew) term.reset();
            const lost = dropped && isNew && !!known;
            setShellLost(lost);
            dropped = false;
            refit();
            send(resizeFrame(term.cols, term.rows));
            const auto = isNew ? autoCommand(quickList) : undefined;
            if (auto) send(inputFrame(auto.command + '\r'));
            if (lost && line) send(inputFrame(line));
            break;
          }
          case 'exit':
            localStorage.removeItem(sessionKey);
            setExitCode(f.code);
            setPhase('exited');
            break;
          case 'error':
            refused = true;
            setMessage(f.message);
            setPhase('refused');
            break;
        }
      };
      sock.onclose = (ev) => {
        if (ws !== sock || disposed) return;
        ws = null;
        if (!opened) {
          // The server answered the handshake with an error page, or is not
          // there (restarting): the read below waits for it to answer.
          getJSON<{ enabled: boolean }>('/api/terminal/config').then((cfg) => {
            if (disposed) return;
            if (cfg && !cfg.enabled) return setPhase('disabled');
            if (++failedOpens >= maxFailedOpens) return setPhase('failed');
            setPhase('reconnecting');
            timer = setTimeout(() => connect(false), reconnectDelay(attempt++));
          });
          return;
        }
        const action = closeAction(ev.code, ev.reason, refused);
        if (action === 'reconnect') {
          dropped = true;
          setPhase('reconnecting');
          timer = setTimeout(() => connect(false), reconnectDelay(attempt++));
        } else if (action === 'replaced') {
          setPhase('replaced');
        } else if (action === 'ended') {
          localStorage.removeItem(sessionKey);
          setPhase((p) => (p === 'exited' ? p : 'ended'));
        }
      };
    }

    term.onData((data) => {
      if (ctrlArmed.current) {
        data = withCtrl(data);
        ctrlArmed.current = false;
        setCtrl(false);
      }
      line = followLine(line, data);
      send(inputFrame(data));
    });
    term.onResize(({ cols, rows }) => send(resizeFrame(cols, rows)));
    const observer = new ResizeObserver(() => refit());
    observer.observe(host.current!);

    controls.current = {
      send: (data) => {
        line = followLine(line, data);
        send(inputFrame(data));
      },
      endSession: () => send(closeFrame()),
      connect: (fresh) => {
        attempt = 0;
        failedOpens = 0;
        const old = ws;
        ws = null;
        old?.close();
        connect(fresh);
      },
      // Another shell that is open on the server: its scroll-back is
      // replayed and this view follows it from now on.
      attach: (id) => {
        localStorage.setItem(sessionKey, id);
        term.reset();
        controls.current?.connect(false);
      },
      focus: () => term.focus(),
    };

    // Quick commands first: the auto-run one is needed when a new shell starts.
    Promise.all([
      getJSON<QuickCommand[]>('/api/terminal/quick-commands'),
      getJSON<{ key_id: string }[]>('/api/terminal/key-config?type=key'),
      getJSON<{ key_id: string }[]>('/api/terminal/key-config?type=symbol'),
    ]).then(([q, k, s]) => {
      if (disposed) return;
      quickList = q ?? [];
      setQuick(quickList.filter((c) => !c.hidden));
      setKeys(keyBar((k ?? []).map((x) => x.key_id), (s ?? []).map((x) => x.key_id)));
      refit();
      connect(false);
      term.focus();
    });

    // The server answers again after an outage: reconnect now, not at the
    // end of the back-off.
    const offReachable = onReachable((up) => {
      if (!up || disposed || ws || timer === undefined) return;
      clearTimeout(timer);
      timer = undefined;
      connect(false);
    });

    return () => {
      disposed = true;
      offReachable();
      clearTimeout(timer);
      observer.disconnect();
      const old = ws;
      ws = null;
      old?.close();
      term.dispose();
      controls.current = null;
    };
  }, []);

  function pressKey(k: KeyDef) {
    if (k.id === 'ctrl') {
      ctrlArmed.current = !ctrlArmed.current;
      setCtrl(ctrlArmed.current);
    } else {
      let seq = k.seq;
      if (ctrlArmed.current) {
        seq = withCtrl(seq);
        ctrlArmed.current = false;
        setCtrl(false);
      }
      controls.current?.send(seq);
    }
    controls.current?.focus();
  }

  const live = phase === 'connected';
  const statusText: Record<Phase, string> = {
    connecting: tt('connecting'),
    connected: tt('connected'),
    reconnecting: tt('reconnecting'),
    replaced: tt('replaced'),
    ended: tt('ended'),
    exited: tt('exited', { code: exitCode }),
    refused: message,
    failed: tt('failed'),
    disabled: tt('disabled'),
  };
  const notice = phase !== 'connected' && phase !== 'connecting';
  // Keeps the terminal's keyboard focus when a button is tapped.
  const keepFocus = (e: Event) => e.preventDefault();

  return (
    <section class="term-view" aria-label={tt('title')}>
      <header class="term-bar">
        <button type="button" class="term-icon term-back" onClick={onBack} aria-label={tt('back')}>
          <Icon name="chevron" size={22} style={{ transform: 'scaleX(-1)' }} />
        </button>
        <h1 class="term-title">{tt('title')}</h1>
        <span class={`term-dot ${live ? 'on' : ''}`} role="status" aria-label={statusText[phase]} title={statusText[phase]} data-phase={phase} />
        <span class="grow" />
        <button
          type="button"
          class="term-icon"
          aria-label={tt('shells')}
          title={tt('shells')}
          aria-expanded={sheet === 'shells'}
          aria-controls="term-shells"
          onClick={() => setSheet(sheet === 'shells' ? '' : 'shells')}
        >
          <Icon name="terminal" size={22} />
        </button>
        <button
          type="button"
          class="term-text-button"
          aria-expanded={sheet === 'quick'}
          aria-controls="term-quick"
          onPointerDown={keepFocus}
          onClick={() => setSheet(sheet === 'quick' ? '' : 'quick')}
        >
          {tt('quickCommands')}
        </button>
        <button type="button" class="term-text-button" disabled={!live} onClick={() => controls.current?.endSession()}>
          {tt('closeSession')}
        </button>
      </header>
      <div class="term-host" ref={host} />
      {notice && (
        <div class="term-notice" role="alert">
          <span class="grow">{statusText[phase]}</span>
          {(phase === 'replaced' || phase === 'failed' || phase === 'refused') && (
            <button type="button" class="term-text-button" onClick={() => controls.current?.connect(false)}>
              {tt('reconnect')}
            </button>
          )}
          {(phase === 'ended' || phase === 'exited') && (
            <button type="button" class="term-text-button" onClick={() => controls.current?.connect(true)}>
              {tt('newSession')}
            </button>
          )}
        </div>
      )}
      {shellLost && phase === 'connected' && (
        <div class="term-notice" role="status" data-testid="shell-lost">
          <span class="grow">{tt('shellLost')}</span>
          <button type="button" class="term-text-button" onClick={() => setShellLost(false)}>
            {tt('dismiss')}
          </button>
        </div>
      )}
      {sheet === 'shells' && (
        <div class="term-sheet" id="term-shells">
          <ShellList
            tt={tt}
            current={phase === 'connected' ? shellId : ''}
            onAttach={(id) => {
              setSheet('');
              controls.current?.attach(id);
            }}
            onNew={() => {
              setSheet('');
              controls.current?.connect(true);
            }}
          />
        </div>
      )}
      {sheet === 'quick' && (
        <div class="term-sheet" id="term-quick">
          {quick.length === 0 && <p class="muted">{tt('noQuickCommands')}</p>}
          {quick.map((q) => (
            <button
              key={q.id}
              type="button"
              class="term-quick"
              onPointerDown={keepFocus}
              onClick={() => {
                controls.current?.send(q.command + '\r');
                setSheet('');
                controls.current?.focus();
              }}
            >
              <span class="term-quick-label">{q.label}</span>
              <code class="term-quick-command">{q.command}</code>
            </button>
          ))}
        </div>
      )}
      <div class="term-keys" role="toolbar" aria-label={tt('keys')}>
        {keys.map((k) => (
          <button
            key={k.id}
            type="button"
            class="term-key"
            aria-pressed={k.id === 'ctrl' ? ctrl : undefined}
            data-key={k.id}
            onPointerDown={keepFocus}
            onClick={() => pressKey(k)}
          >
            {k.label}
          </button>
        ))}
      </div>
    </section>
  );
}
