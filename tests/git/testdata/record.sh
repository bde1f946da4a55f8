#!/usr/bin/env bash
# Records the git output the parser tests read. Builds a small repository
# with fixed dates and no global or system configuration, runs the exact
# command lines the server runs, and writes each output beside this script.
# Absolute paths of the scratch folder are written as @ROOT@.
#
#   tests/git/testdata/record.sh      # rewrites the *.txt files here
set -euo pipefail

OUT=$(cd "$(dirname "$0")" && pwd)
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
ROOT=$(cd "$WORK" && pwd -P)

export HOME="$ROOT/home" GIT_CONFIG_NOSYSTEM=1 GIT_CONFIG_GLOBAL=/dev/null
export GIT_AUTHOR_NAME="Ada Lovelace" GIT_AUTHOR_EMAIL=ada@example.com
export GIT_COMMITTER_NAME="Ada Lovelace" GIT_COMMITTER_EMAIL=ada@example.com
export LC_ALL=C TZ=UTC
mkdir -p "$HOME"

n=0
commit() {  # commit <subject> [extra args]
  n=$((n + 1))
  local d="2024-03-0$(( (n % 9) + 1 ))T10:00:0${n: -1}+02:00"
  GIT_AUTHOR_DATE="$d" GIT_COMMITTER_DATE="$d" git commit -q "$@"
}
record() {  # record <file> <git args...>
  local f=$1; shift
  git "$@" 2>&1 | sed "s#$ROOT#@ROOT@#g" >"$OUT/$f" || true
}

git init -q --bare -b main "$ROOT/origin.git"
git init -q -b main "$ROOT/proj"
cd "$ROOT/proj"
git remote add origin "$ROOT/origin.git"

echo one >a.txt
git add a.txt
commit -m "Initial commit"
mkdir -p src
echo "int main() {}" >src/main.c
echo two >>a.txt
git add -A
commit -m "Add main | with a pipe in the subject"
git push -q -u origin main
GIT_COMMITTER_DATE="2024-03-03T11:00:00+02:00" git tag -a v1.0 -m "First release
with a body line"
git tag light

git switch -q -c feature/login
echo login >login.txt
echo three >>a.txt
git add -A
commit -m "Login page"
git switch -q main
echo side >side.txt
git add side.txt
commit -m "Side change on main"
GIT_AUTHOR_DATE="2024-03-09T12:00:00+02:00" GIT_COMMITTER_DATE="2024-03-09T12:00:00+02:00" \
  git merge -q --no-ff feature/login -m "Merge branch 'feature/login' into main"
GIT_AUTHOR_DATE="2024-03-09T13:00:00+02:00" GIT_COMMITTER_DATE="2024-03-09T13:00:00+02:00" \
  git commit -q --allow-empty -m "Empty commit"

# An upstream that is ahead and behind, and one that is gone.
git switch -q -c tracked
echo pushed >pushed.txt
git add pushed.txt
commit -m "Pushed, then dropped here"
git push -q -u origin tracked
git reset -q --hard HEAD~1
echo ahead >ahead.txt
git add ahead.txt
commit -m "Ahead of origin"
git switch -q -c gone
git push -q -u origin gone
git push -q origin --delete gone
git switch -q main

record log_project.txt log "--format=%H|%P|%s|%ad|%an%d%x00" --shortstat --date=iso-strict --topo-order \
  --decorate-refs-exclude=refs/remotes -30
record log_file.txt log "--format=%H|%P|%s|%ad|%an%d" --date=iso-strict --topo-order \
  --decorate-refs-exclude=refs/remotes -- a.txt
record log_verify.txt log --no-walk=sorted --ignore-missing "--format=%H|%P|%s|%ad|%an%d" --date=iso-strict \
  HEAD origin/main 0000000 2>/dev/null
record branches.txt for-each-ref "--format=%(refname:short)|%(upstream:short)|%(upstream:track)" refs/heads/
record tags.txt for-each-ref "--format=%(refname:short)|%(objectname)|%(creatordate:iso)|%(creator)" refs/tags/
record tag_annotated.txt tag -n1 -- v1.0
record tag_light.txt tag -n1 -- light
record cat_file_merge.txt cat-file -p HEAD~1
record diff_tree_merge.txt diff-tree -m --no-commit-id --name-status -r HEAD~1

# Working tree changes of every kind.
echo changed >>a.txt                       # unstaged modification
echo staged >>src/main.c && git add src/main.c && echo again >>src/main.c  # both columns
git mv side.txt "renamed side.txt"          # staged rename with a blank in the new name
echo new >new.txt && git add new.txt        # staged addition
git rm -q login.txt                         # staged deletion
echo untracked >"untracked file.txt"        # untracked
record status_porcelain.txt status --porcelain

# Worktrees: inside the project, outside it, locked, detached, and one whose
# folder was deleted by hand.
git worktree add -q inner -b inner-branch
git worktree add -q "$ROOT/outside" -b outside-branch
git worktree add -q "$ROOT/locked" -b locked-branch
git worktree lock --reason "on a removable disk" "$ROOT/locked"
git worktree add -q --detach "$ROOT/detached"
git worktree add -q "$ROOT/gone-tree" -b gone-tree-branch
rm -rf "$ROOT/gone-tree"
record worktrees_porcelain.txt worktree list --porcelain

echo "recorded into $OUT"
