// The Search screen: a search box over earlier conversations, the mode the
// server answered in (words and meaning, or text only), and the hits with
// their conversation's title, agent, date and the matched excerpt; a hit
// opens its conversation scrolled to the message.
import { useEffect, useRef, useState } from 'preact/hooks';
import type { Locale } from '../i18n';
import { ApiError } from '../http';
import { Icon } from '../icons';
import { searchApi, type SearchAnswer, type SearchHit } from './api';
import { excerpt } from './highlight';
import { searchText } from './texts';
import './search.css';

const QUERY_KEY = 'fernlathe-search-query';

export interface SearchPanelProps {
  locale: Locale;
  online: boolean;
  openHit: (sessionId: string, messageId: number) => void;
}

function when(iso: string, locale: Locale): string {
  const d = new Date(iso);
  if (Number.isNaN(d.getTime())) return '';
  return d.toLocaleString(locale === 'zh' ? 'zh-CN' : 'en-GB', {
    year: 'numeric',
    month: 'short',
    day: 'numeric',
    hour: '2-digit',
    minute: '2-digit',
  });
}

export function SearchPanel({ locale, online, openHit }: SearchPanelProps) {
  const t = searchText(locale);
  // The last query stays for a back from the opened conversation.
  const [q, setQ] = useState(() => sessionStorage.getItem(QUERY_KEY) ?? '');
  const [asked, setAsked] = useState('');
  const [answer, setAnswer] = useState<SearchAnswer | null>(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');
  const seq = useRef(0);
  const input = useRef<HTMLInputElement>(null);

  const run = async (query: string) => {
    const text = query.trim();
    if (!text) return;
    sessionStorage.setItem(QUERY_KEY, text);
    const mine = ++seq.current;
    setBusy(true);
    setError('');
    try {
      const a = await searchApi.search(text);
      if (mine !== seq.current) return;
      setAnswer(a);
      setAsked(text);
    } catch (e) {
      if (mine !== seq.current) return;
      setAnswer(null);
      if (e instanceof ApiError && e.key === 'NoProjectSelected') setError(t('noProject'));
      else if (!(e instanceof ApiError)) setError(t('offline'));
      else setError(t('failed'));
    } finally {
      if (mine === seq.current) setBusy(false);
    }
  };

  useEffect(() => {
    if (q) void run(q);
    else input.current?.focus();
  }, []);

  return (
    <section class="panel search-panel" aria-labelledby="search-title">
      <h1 id="search-title" class="panel-title">
        {t('title')}
      </h1>
      <form
        class="search-form"
        role="search"
        onSubmit={(e) => {
          e.preventDefault();
          void run(q);
        }}
      >
        <input
          ref={input}
          type="search"
          class="search-input"
          value={q}
          placeholder={t('placeholder')}
          aria-label={t('placeholder')}
          enterKeyHint="search"
          onInput={(e) => setQ((e.target as HTMLInputElement).value)}
          data-testid="search-input"
        />
        <button type="submit" class="primary search-submit" disabled={busy || !q.trim() || !online} aria-label={t('submit')}>
          <Icon name="search" />
        </button>
      </form>
      <div class="search-status" aria-live="polite">
        {busy && <p class="muted">{t('searching')}</p>}
        {error && (
          <p class="notice notice-error" role="alert">
            {error}
          </p>
        )}
        {!busy && !error && answer && (
          <p class="search-summary">
            <span class={`search-mode ${answer.mode === 'hybrid' ? 'hybrid' : 'text'}`} data-testid="search-mode" data-mode={answer.mode}>
              {answer.mode === 'hybrid' ? t('modeHybrid') : t('modeText')}
            </span>
            <span class="muted">{t('count', { n: answer.total })}</span>
          </p>
        )}
        {!busy && !error && answer?.mode !== 'hybrid' && answer && <p class="muted small">{t('modeTextHint')}</p>}
      </div>
      {!answer && !busy && !error && <p class="muted center search-intro">{t('intro')}</p>}
      {answer && !answer.results.length && !busy && (
        <p class="muted center" data-testid="search-none">
          {t('none', { q: asked })}
        </p>
      )}
      {answer && answer.results.length > 0 && (
        <ul class="search-results" data-testid="search-results">
          {answer.results.map((h) => (
            <li key={h.chunk_id}>
              <Hit hit={h} query={asked} locale={locale} t={t} onOpen={() => openHit(h.session_id, h.message_id)} />
            </li>
          ))}
        </ul>
      )}
    </section>
  );
}

function Hit({
  hit,
  query,
  locale,
  t,
  onOpen,
}: {
  hit: SearchHit;
  query: string;
  locale: Locale;
  t: ReturnType<typeof searchText>;
  onOpen: () => void;
}) {
  return (
    <button type="button" class="search-hit" onClick={onOpen} data-testid="search-hit" data-message-id={hit.message_id}>
      <span class="search-hit-head">
        <span class="search-hit-title ellipsis">{hit.session_title || t('untitled')}</span>
        <time class="muted small" dateTime={hit.created_at}>
          {when(hit.created_at, locale)}
        </time>
      </span>
      <span class="search-hit-meta muted small">
        {hit.role === 'user' ? t('you') : hit.backend}
        {hit.role === 'user' && hit.backend ? ` · ${hit.backend}` : ''}
      </span>
      <span class="search-hit-text">
        {excerpt(hit.chunk_text, query).map((p, i) => (p.mark ? <mark key={i}>{p.text}</mark> : <span key={i}>{p.text}</span>))}
      </span>
    </button>
  );
}
