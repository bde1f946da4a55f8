// The Git area: the current branch, then one of five views. The view lives
// in the URL query ("gv") so a reload or the back button keeps it.
import { useEffect, useMemo, useState } from 'preact/hooks';
import { Unauthorized } from '../http';
import type { Locale } from '../i18n';
import { Icon } from '../icons';
import { ApiError, gitApi } from './api';
import { gitTranslator, type GitTextKey } from './texts';
import { Badge, Empty, ErrorLine, Loading, Toast, useWide } from './ui';
import { BranchesView, ChangesView, HistoryView, TagsView, WorktreesView, type ViewProps } from './views';
import './git.css';

const views = ['changes', 'history', 'branches', 'tags', 'worktrees'] as const;
type View = (typeof views)[number];

function viewFromURL(): View {
  const v = new URLSearchParams(location.search).get('gv');
  return (views as readonly string[]).includes(v ?? '') ? (v as View) : 'changes';
}

interface Head {
  isGit: boolean;
  branch: string;
  dirty: boolean;
  changeCount?: number;
}

export interface GitPanelProps {
  locale: Locale;
  online: boolean;
  onSignedOut?: () => void;
}

export default function GitPanel({ locale, online, onSignedOut }: GitPanelProps) {
  const t = useMemo(() => gitTranslator(locale), [locale]);
  const wide = useWide();
  const [view, setView] = useState<View>(viewFromURL);
  const [head, setHead] = useState<Head | null>(null);
  const [problem, setProblem] = useState<'no-project' | string | null>(null);
  const [version, setVersion] = useState(0);
  const [toast, setToast] = useState('');

  useEffect(() => {
    const onPop = () => setView(viewFromURL());
    window.addEventListener('popstate', onPop);
    return () => window.removeEventListener('popstate', onPop);
  }, []);

  useEffect(() => {
    if (!online) return;
    gitApi.branch().then(
      (b) => {
        setProblem(null);
        setHead(b);
      },
      (e) => {
        if (e instanceof Unauthorized) onSignedOut?.();
        else if (e instanceof ApiError && e.status === 403) setProblem('no-project');
        else setProblem(e instanceof Error ? e.message : String(e));
      },
    );
  }, [version, online]);

  function choose(v: View) {
    const q = new URLSearchParams(location.search);
    if (v === 'changes') q.delete('gv');
    else q.set('gv', v);
    const s = q.toString();
    history.replaceState(null, '', `/${s ? `?${s}` : ''}`);
    setView(v);
  }

  const props: ViewProps = {
    t,
    locale,
    wide,
    version,
    notify: setToast,
    onRepoChanged: () => setVersion((n) => n + 1),
  };

  let body;
  if (problem === 'no-project') body = <Empty icon="folder" title={t('noProject')} body={t('noProjectBody')} />;
  else if (problem) body = <ErrorLine text={problem} />;
  else if (!head) body = <Loading t={t} />;
  else if (!head.isGit) body = <Empty icon="git" title={t('notRepo')} body={t('notRepoBody')} />;
  else
    body = (
      <>
        <div class="git-tabs" role="tablist" aria-label={t('views')}>
          {views.map((v) => (
            <button key={v} type="button" role="tab" aria-selected={view === v} class="git-tab" onClick={() => choose(v)}>
              {t(v as GitTextKey)}
              {v === 'changes' && !!head.changeCount && <span class="git-tab-count">{head.changeCount}</span>}
            </button>
          ))}
        </div>
        <div role="tabpanel" class="git-view">
          {view === 'changes' && <ChangesView {...props} />}
          {view === 'history' && <HistoryView {...props} />}
          {view === 'branches' && <BranchesView {...props} />}
          {view === 'tags' && <TagsView {...props} />}
          {view === 'worktrees' && <WorktreesView {...props} />}
        </div>
      </>
    );

  return (
    <section class="panel git-panel" aria-labelledby="panel-title">
      <div class="git-header">
        <h1 id="panel-title" class="panel-title">
          {t('title')}
        </h1>
        {head?.isGit && (
          <button type="button" class="git-branch-chip" onClick={() => choose('branches')} aria-label={`${t('switchBranch')}: ${head.branch}`} data-testid="branch-chip">
            <Icon name="git" size={18} />
            <span class="git-branch-name">{head.branch === 'HEAD' ? t('detached') : head.branch}</span>
            {head.dirty && <Badge kind="warn">{head.changeCount}</Badge>}
          </button>
        )}
      </div>
      {body}
      {toast && <Toast text={toast} onDone={() => setToast('')} />}
    </section>
  );
}
