// The read-aloud control of an answer or a task result: asks the server for
// a spoken version (a cached file answers at once, otherwise a job whose
// phases are shown while it runs), then plays it with play/pause and a
// progress bar. Errors are shown in place, with a retry.
import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { call, ApiError } from '../http';
import { detectLocale } from '../i18n';
import { Icon } from '../icons';
import { speechTexts } from './texts';
import './speech.css';

type Phase = 'idle' | 'starting' | 'summarizing' | 'synthesizing' | 'ready' | 'error' | 'no-engine';

// The Speech section of the settings, opened in place (the shell follows
// the address on popstate).
function openSpeechSettings(e: Event) {
  e.preventDefault();
  history.pushState(null, '', '/?tab=settings#speech');
  window.dispatchEvent(new PopStateEvent('popstate'));
}

interface GenerateAnswer {
  cached?: boolean;
  audioPath?: string;
  jobId?: string;
}

interface SpeechEvent {
  type: 'phase' | 'result';
  phase?: 'summarizing' | 'synthesizing';
  audioPath?: string;
  synthesizeFailed?: boolean;
  synthesizeError?: string;
}

// The project-relative audio file through the raw file route.
export function audioURL(audioPath: string): string {
  return '/api/local-file/' + audioPath.split('/').filter(Boolean).map(encodeURIComponent).join('/');
}

export function ReadAloud({ text, messageId }: { text: string; messageId?: number }) {
  const locale = detectLocale();
  const t = useMemo(() => speechTexts(locale), [locale]);
  const [phase, setPhase] = useState<Phase>('idle');
  const [error, setError] = useState('');
  const [playing, setPlaying] = useState(false);
  const [progress, setProgress] = useState(0);
  const audio = useRef<HTMLAudioElement | null>(null);
  const stream = useRef<EventSource | null>(null);

  useEffect(
    () => () => {
      stream.current?.close();
      audio.current?.pause();
    },
    [],
  );

  const play = (path: string) => {
    const a = new Audio(audioURL(path));
    audio.current = a;
    a.ontimeupdate = () => setProgress(a.duration > 0 ? a.currentTime / a.duration : 0);
    a.onplay = () => setPlaying(true);
    a.onpause = () => setPlaying(false);
    a.onended = () => {
      setPlaying(false);
      setProgress(1);
    };
    setPhase('ready');
    void a.play().catch(() => setPlaying(false));
  };

  const fail = (message: string) => {
    stream.current?.close();
    stream.current = null;
    setError(message);
    setPhase('error');
  };

  const start = async () => {
    setError('');
    setPhase('starting');
    let answer: GenerateAnswer;
    try {
      answer = await call<GenerateAnswer>('POST', '/api/tts/generate', {
        text,
        language: locale,
        messageId: messageId && messageId > 0 ? messageId : undefined,
      });
    } catch (e) {
      if (e instanceof ApiError && e.key === 'TTSEngineNotConfigured') {
        setPhase('no-engine');
        return;
      }
      return fail(e instanceof ApiError ? e.message : String(e));
    }
    if (answer.cached && answer.audioPath) return play(answer.audioPath);
    if (!answer.jobId) return fail(t('streamLost'));
    const es = new EventSource(`/api/tts/stream/${encodeURIComponent(answer.jobId)}`);
    stream.current = es;
    let done = false;
    es.addEventListener('phase', (m) => {
      const ev = JSON.parse((m as MessageEvent).data) as SpeechEvent;
      if (ev.phase) setPhase(ev.phase);
    });
    es.addEventListener('result', (m) => {
      done = true;
      es.close();
      stream.current = null;
      const ev = JSON.parse((m as MessageEvent).data) as SpeechEvent;
      if (ev.synthesizeFailed || !ev.audioPath) return fail(ev.synthesizeError || t('streamLost'));
      play(ev.audioPath);
    });
    es.onerror = () => {
      if (!done) fail(t('streamLost'));
    };
  };

  const toggle = () => {
    const a = audio.current;
    if (!a) return;
    if (a.paused) {
      if (a.ended) a.currentTime = 0;
      void a.play().catch(() => setPlaying(false));
    } else a.pause();
  };

  const busy = phase === 'starting' || phase === 'summarizing' || phase === 'synthesizing';
  return (
    <span class="read-aloud" data-testid="read-aloud" data-phase={phase}>
      {phase === 'ready' ? (
        <>
          <button type="button" class="read-aloud-button" onClick={toggle} aria-label={playing ? t('pause') : t('play')}>
            <Icon name={playing ? 'pause' : 'play'} size={18} />
          </button>
          <progress class="read-aloud-progress" max={1} value={progress} aria-label={t('position')} />
        </>
      ) : (
        <button type="button" class="read-aloud-button" onClick={() => void start()} disabled={busy} aria-busy={busy}>
          <Icon name="speaker" size={18} />
          <span>{busy ? t(phase as 'starting') : phase === 'error' ? t('retry') : t('readAloud')}</span>
        </button>
      )}
      {phase === 'error' && (
        <span class="read-aloud-error" role="alert">
          {error}
        </span>
      )}
      {phase === 'no-engine' && (
        <span class="read-aloud-error" role="alert" data-testid="read-aloud-engine">
          {t('needsEngine')}{' '}
          <a href="/?tab=settings#speech" onClick={openSpeechSettings}>
            {t('engineSettings')}
          </a>
        </span>
      )}
    </span>
  );
}
