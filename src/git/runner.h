// How the server runs git: the host's "git" program, found on PATH and
// started directly with an argument list (never through a shell), one
// process per step, in the project folder, with the server's environment.
//
// Every value a client supplies reaches git only after it passed a check:
// commit ids by isValidGitSHA, branch and tag names by isValidGitRefName
// (both in git/parse.h), paths by the project rule; paths and names are
// placed after a "--" argument wherever git accepts one, and steps that take
// a client path run with --literal-pathspecs so that pathspec magic such as
// ":(top)" cannot widen them beyond the path itself.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "core/context.h"

namespace fl::git {

// How a step's outcome is read.
enum class Read {
  Stdout,    // standard output only; failed when git did not start or exited non-zero
  Combined,  // standard output followed by standard error; same failure rule
  Status,    // the exit status only
};

// What a step printed and whether it succeeded. Not an error report: a
// failed step's output is still read (git's message becomes the detail of
// an answer, or is parsed like any other output).
struct Output {
  bool ok = false;
  std::string out;  // "" for Read::Status
};

struct StepOptions {
  std::string dir;                    // working folder; "" = the server's own
  std::vector<std::string> extraEnv;  // "K=V" entries added after the server's environment
  // 0 = no limit of its own. The step is killed when the limit passes or
  // ctx ends (whichever comes first) and then counts as failed.
  std::chrono::milliseconds limit{0};
  ContextPtr ctx;
  // A step that only reads: git takes none of its optional locks (status
  // then leaves the index file as it is). The server reads while the user's
  // own git, or a change of the server, may run: a read holding
  // ".git/index.lock" would make that fail, and a read killed because its
  // client went away would leave the lock behind for good.
  bool readOnly = false;
};

class Runner {
 public:
  explicit Runner(std::string program = "git") : program_(std::move(program)) {}
  Output Run(const std::vector<std::string>& args, Read mode, const StepOptions& opt) const;
  const std::string& Program() const { return program_; }

 private:
  std::string program_;
};

// A step runner bound to one repository folder and one request: reads end
// when the request's context ends (the client went away), changes to the
// repository always run to their end so that git never stops half-way
// through rewriting the index or the work tree.
class Repo {
 public:
  Repo(Runner git, std::string dir, ContextPtr ctx = nullptr)
      : git_(std::move(git)), dir_(std::move(dir)), ctx_(std::move(ctx)) {}

  const std::string& Dir() const { return dir_; }
  const Runner& Git() const { return git_; }
  const ContextPtr& Ctx() const { return ctx_; }

  // A reading step in the project folder (StepOptions::readOnly).
  Output Read(const std::vector<std::string>& args, git::Read mode) const;
  // A step that changes the repository: not tied to the request's context.
  Output Change(const std::vector<std::string>& args, git::Read mode, std::vector<std::string> extraEnv = {}) const;

 private:
  Runner git_;
  std::string dir_;
  ContextPtr ctx_;
};

// rev-parse --is-inside-work-tree succeeded in the folder. A host without
// git makes every folder count as not a repository.
bool isGitRepo(const Repo& repo);

// origin/HEAD's branch, else "main", else "master", else "".
std::string detectDefaultBranch(const Repo& repo);

}  // namespace fl::git
