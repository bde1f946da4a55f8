// Calls to the server's /api/git/* routes. The server takes the project from
// the project cookie; every call is same-origin with the session cookie.
import { call } from '../http';
export { ApiError } from '../http';

export interface Commit {
  sha: string;
  parents: string[] | null;
  msg: string;
  date: string;
  author: string;
  refs: string[] | null;
  fileCount: number;
}

export interface WtFile {
  path: string;
  type: string;
  staged: boolean;
}

export interface Branch {
  name: string;
  isCurrent: boolean;
  isDefault: boolean;
  ahead: number;
  behind: number;
  remoteTracking: string;
}

export interface Tag {
  name: string;
  sha: string;
  date: string;
  author: string;
  msg: string;
}

export interface Worktree {
  path: string;
  displayPath: string;
  branch: string;
  isCurrent: boolean;
  dirty: boolean;
  changeCount: number;
  untrackedCount: number;
  locked: boolean;
  missing: boolean;
}

export interface FileEntry {
  path: string;
  type: string;
}

export interface MergeGroup {
  label: string;
  files: FileEntry[] | null;
}

export type CommitFiles = FileEntry[] | { merge: true; groups: MergeGroup[] | null };

// The outcome of a switch or a delete: {"success": ..., "error": code, ...}.
export interface Outcome {
  success: boolean;
  error?: string;
  errorDetail?: string;
  untrackedCount?: number;
  stashed?: boolean;
  stashCount?: number;
}

// The switch and the deletes answer their outcome codes with 4xx too.
const outcomeAnswer = { accept: (_: number, data: unknown) => !!data && typeof data === 'object' && 'success' in data };

const q = encodeURIComponent;

export const gitApi = {
  branch: () => call<{ isGit: boolean; branch: string; head: string; dirty: boolean; changeCount?: number }>('GET', '/api/git/branch'),
  branches: () =>
    call<{ isGit: boolean; branches: Branch[]; defaultBranch: string; currentBranch: string; stashCount?: number }>(
      'GET',
      '/api/git/branches',
    ),
  history: (skip: number) =>
    call<{ isGit: boolean; commits: Commit[] | null; hasMore: boolean }>('GET', `/api/git/project-history${skip > 0 ? `?skip=${skip}` : ''}`),
  workingTree: () => call<{ isGit: boolean; hasUncommitted: boolean; files: WtFile[] | null }>('GET', '/api/git/working-tree'),
  diff: (path: string) => call<{ diff: string; empty: boolean }>('GET', `/api/git/diff?path=${q(path)}`),
  fileDiff: (sha: string, path: string) =>
    call<{ diff: string; empty: boolean }>('GET', `/api/git/file-diff?sha=${q(sha)}&path=${q(path)}`),
  commitFiles: (sha: string) => call<CommitFiles>('GET', `/api/git/commit-files?sha=${q(sha)}`),
  verifyCommits: (shas: string[]) =>
    call<{ results: Record<string, Commit | null> }>('POST', '/api/git/verify-commits', { shas }),
  checkout: (branch: string, opts: { stash?: boolean; force?: boolean } = {}) =>
    call<Outcome & { branch?: string }>('POST', '/api/git/checkout', { branch, ...opts }, outcomeAnswer),
  deleteBranch: (name: string) => call<Outcome>('DELETE', '/api/git/branch', { name }, outcomeAnswer),
  tags: () => call<{ isGit: boolean; tags: Tag[] }>('GET', '/api/git/tags'),
  deleteTag: (name: string) => call<Outcome>('DELETE', '/api/git/tags', { name }, outcomeAnswer),
  worktrees: () => call<{ isGit: boolean; worktrees: Worktree[] }>('GET', '/api/git/worktrees'),
  removeWorktree: (path: string, force = false) => call<Outcome>('DELETE', '/api/git/worktrees', { path, force }, outcomeAnswer),
};
