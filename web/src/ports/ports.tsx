// The Ports screen: forwarded ports with their health, the programs
// listening on this computer, a form to forward a port, and how to connect
// the phone through the SSH tunnel.
import { useEffect, useState } from 'preact/hooks';
import type { Locale } from '../i18n';
import { Icon } from '../icons';
import {
  detectPorts,
  listPorts,
  openTarget,
  registerPort,
  removePort,
  sshInfo,
  targetLabel,
  type DetectedPort,
  type ForwardedPort,
  type Outcome,
  type SSHInfo,
} from './api';
import { portsText, type PortsText } from './texts';
import './ports.css';

// The server probes every target every 5 seconds; the list follows it.
const refreshMs = 5000;

export function PortsPanel({ locale }: { locale: Locale }) {
  const tx = portsText(locale);
  const [ports, setPorts] = useState<ForwardedPort[] | null>(null);
  const [detected, setDetected] = useState<DetectedPort[] | null>(null);
  const [ssh, setSSH] = useState<SSHInfo | null>(null);
  const [disabled, setDisabled] = useState(false);
  const [error, setError] = useState('');

  const loadPorts = async () => {
    const r = await listPorts();
    if (r.kind === 'disabled') setDisabled(true);
    else if (r.kind === 'ok') setPorts(r.value.ports);
  };
  // The SSH help sits under the detected ports and is shown once the first
  // detection is back, so the list arriving never pushes it down.
  const [detectedOnce, setDetectedOnce] = useState(false);
  const loadDetected = async () => {
    setDetected(null);
    const r = await detectPorts();
    if (r.kind === 'ok') setDetected(r.value.ports);
    else setDetected([]);
    setDetectedOnce(true);
  };
  // The open SSH help says whether forwarding is on, so the screen never
  // asks the port routes while they can only refuse.
  const loadSSH = async () => {
    const r = await sshInfo();
    if (r.kind !== 'ok') return true;
    setSSH(r.value);
    if (!r.value.enabled) setDisabled(true);
    return r.value.enabled;
  };
  const reloadAll = async () => {
    if (await loadSSH()) await loadPorts();
  };

  useEffect(() => {
    let timer: ReturnType<typeof setInterval> | undefined;
    let live = true;
    loadSSH().then((on) => {
      if (!on || !live) return;
      loadPorts();
      loadDetected();
      timer = setInterval(reloadAll, refreshMs);
    });
    return () => {
      live = false;
      clearInterval(timer);
    };
  }, []);

  const explain = (r: Outcome<unknown>) => {
    if (r.kind === 'ok') return '';
    if (r.kind === 'disabled') return tx('disabled');
    if (r.status === 400) return tx('invalidPort');
    if (r.status === 403) return tx('refused');
    return r.message || tx('failed');
  };

  const forward = async (p: { port: number; host: string; name: string; protocol: string }) => {
    setError('');
    const r = await registerPort(p);
    setError(explain(r));
    await reloadAll();
    return r.kind === 'ok';
  };

  const remove = async (p: ForwardedPort) => {
    setError('');
    const r = await removePort(p.localPort);
    setError(explain(r));
    await reloadAll();
  };

  if (disabled) {
    return (
      <section class="panel ports" aria-labelledby="panel-title">
        <h1 id="panel-title" class="panel-title">
          {tx('title')}
        </h1>
        <p class="ports-note" role="status">
          {tx('disabled')}
        </p>
        <SSHHelp tx={tx} info={ssh} />
      </section>
    );
  }

  // One layout once the forwarded list is known, rather than one that moves
  // as each answer comes in.
  if (ports === null) {
    return (
      <section class="panel ports" aria-labelledby="panel-title" aria-busy="true">
        <h1 id="panel-title" class="panel-title">
          {tx('title')}
        </h1>
        <p class="ports-note">{tx('loading')}</p>
      </section>
    );
  }

  // The server's own SSH port listens too, but forwarding it through itself
  // leads nowhere.
  const offered = (detected ?? []).filter((d) => !ssh?.enabled || d.port !== ssh.port);
  const forwardedTargets = new Set((ports ?? []).filter((p) => p.host === '').map((p) => p.port));

  return (
    <section class="panel ports" aria-labelledby="panel-title">
      <h1 id="panel-title" class="panel-title">
        {tx('title')}
      </h1>
      <div class="ports-columns">
        <div>
          <h2 class="ports-heading">{tx('forwarded')}</h2>
          {error && (
            <p class="ports-error" role="alert">
              <Icon name="alert" size={18} /> {error}
            </p>
          )}
          {ports.length === 0 ? (
            <p class="ports-note">{tx('noneForwarded')}</p>
          ) : (
            <ul class="list" data-testid="forwarded-ports">
              {ports.map((p) => {
                const open = openTarget(p, location.hostname);
                return (
                <li key={p.localPort} class="port-row" data-port={p.localPort}>
                  <span
                    class={`health ${p.active ? 'up' : 'down'}`}
                    role="img"
                    aria-label={p.active ? tx('active') : tx('inactive')}
                    title={p.active ? tx('active') : tx('inactive')}
                  />
                  <div class="grow port-main">
                    <div class="port-name">{p.name || targetLabel(p)}</div>
                    <div class="muted port-meta">
                      {targetLabel(p)} · {tx('localPort', { port: p.localPort })}
                      {p.hasReverseProxy ? ` · ${tx('viaProxy')}` : ''} · {p.active ? tx('active') : tx('inactive')}
                    </div>
                    {open.tunnel && (
                      <div class="muted port-meta" id={`tunnel-${p.localPort}`}>
                        {tx('needsTunnel')}
                      </div>
                    )}
                  </div>
                  <a
                    class="port-action"
                    href={open.url}
                    target="_blank"
                    rel="noopener noreferrer"
                    aria-describedby={open.tunnel ? `tunnel-${p.localPort}` : undefined}
                  >
                    {tx('open')}
                  </a>
                  <button
                    type="button"
                    class="port-action danger"
                    aria-label={tx('removeLabel', { name: p.name || targetLabel(p) })}
                    onClick={() => remove(p)}
                  >
                    {tx('remove')}
                  </button>
                </li>
                );
              })}
            </ul>
          )}
          <AddForm tx={tx} onForward={forward} />
        </div>
        <div>
          <div class="ports-heading-row">
            <h2 class="ports-heading">{tx('detected')}</h2>
            <button type="button" class="port-action" onClick={loadDetected} disabled={detected === null}>
              {tx('refresh')}
            </button>
          </div>
          {detected === null ? (
            <p class="ports-note">{tx('detecting')}</p>
          ) : offered.length === 0 ? (
            <p class="ports-note">{tx('noneDetected')}</p>
          ) : (
            <ul class="list" data-testid="detected-ports">
              {offered.map((d) => (
                <li key={d.port} class="port-row" data-port={d.port}>
                  <div class="grow port-main">
                    <div class="port-name">
                      {d.port} <span class="badge">{d.protocol}</span>
                    </div>
                    <div class="muted port-meta">{d.processName || tx('unknownProcess')}</div>
                  </div>
                  {!forwardedTargets.has(d.port) && d.protocol !== 'other' && (
                    <button
                      type="button"
                      class="port-action"
                      onClick={() =>
                        forward({ port: d.port, host: '', name: d.processName, protocol: d.protocol === 'https' ? 'https' : 'http' })
                      }
                    >
                      {tx('forward')}
                    </button>
                  )}
                </li>
              ))}
            </ul>
          )}
          {detectedOnce && <SSHHelp tx={tx} info={ssh} />}
        </div>
      </div>
    </section>
  );
}

function AddForm({ tx, onForward }: { tx: PortsText; onForward: (p: { port: number; host: string; name: string; protocol: string }) => Promise<boolean> }) {
  const [port, setPort] = useState('');
  const [host, setHost] = useState('');
  const [name, setName] = useState('');
  const [protocol, setProtocol] = useState('http');
  const [busy, setBusy] = useState(false);
  return (
    <form
      class="group ports-form"
      onSubmit={async (e) => {
        e.preventDefault();
        setBusy(true);
        const ok = await onForward({ port: Number(port) || 0, host: host.trim(), name: name.trim(), protocol });
        setBusy(false);
        if (ok) {
          setPort('');
          setHost('');
          setName('');
        }
      }}
    >
      <h3 class="ports-form-title">{tx('addTitle')}</h3>
      <div class="ports-fields">
        <label>
          <span>{tx('port')}</span>
          <input
            name="port"
            inputMode="numeric"
            pattern="[0-9]*"
            required
            value={port}
            onInput={(e) => setPort((e.target as HTMLInputElement).value)}
          />
        </label>
        <label>
          <span>{tx('host')}</span>
          <input name="host" placeholder={tx('hostHint')} value={host} onInput={(e) => setHost((e.target as HTMLInputElement).value)} />
        </label>
        <label>
          <span>{tx('name')}</span>
          <input name="name" value={name} onInput={(e) => setName((e.target as HTMLInputElement).value)} />
        </label>
        <label>
          <span>{tx('protocol')}</span>
          <select name="protocol" value={protocol} onChange={(e) => setProtocol((e.target as HTMLSelectElement).value)}>
            <option value="http">HTTP</option>
            <option value="https">HTTPS</option>
          </select>
        </label>
      </div>
      <button type="submit" class="primary ports-submit" disabled={busy}>
        {tx('forward')}
      </button>
    </form>
  );
}

function SSHHelp({ tx, info }: { tx: PortsText; info: SSHInfo | null }) {
  const [copied, setCopied] = useState(false);
  if (!info) return null;
  return (
    <div data-testid="ssh-help">
      <h2 class="ports-heading">{tx('ssh')}</h2>
      {!info.enabled ? (
        <p class="ports-note">{tx('sshOff')}</p>
      ) : (
        <div class="group">
          <p class="ports-help">{tx('sshHelp')}</p>
          <div class="list-row">
            <span class="grow">{tx('sshServer')}</span>
            <span class="muted mono">
              {info.host}:{info.port}
            </span>
          </div>
          <div class="list-row">
            <span class="grow">{tx('sshUser')}</span>
            <span class="muted mono">{info.username}</span>
          </div>
          <div class="list-row">
            <span class="grow">{tx('fingerprint')}</span>
            <span class="muted mono ssh-fingerprint" title={info.fingerprint}>
              {info.fingerprint}
            </span>
          </div>
          <div class="list-row">
            <span class="grow">{info.connectionStats?.connected ? tx('clients', { n: info.connectionStats.clientCount }) : tx('noClients')}</span>
          </div>
          <div class="ssh-command">
            <span class="ports-label">{tx('command')}</span>
            {info.command ? (
              <div class="command-row">
                <code data-testid="ssh-command">{info.command}</code>
                <button
                  type="button"
                  class="port-action"
                  onClick={async () => {
                    try {
                      await navigator.clipboard.writeText(info.command);
                      setCopied(true);
                      setTimeout(() => setCopied(false), 1500);
                    } catch {
                      // clipboard refused (insecure page); the text stays selectable
                    }
                  }}
                >
                  {copied ? tx('copied') : tx('copy')}
                </button>
              </div>
            ) : (
              <p class="muted">{tx('noCommand')}</p>
            )}
          </div>
        </div>
      )}
    </div>
  );
}
