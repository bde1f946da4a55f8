#include "git/runner.h"

#include "core/strings.h"
#include "platform/process.h"

namespace fl::git {

namespace {

// Git's output is read whole: a history or a diff may be large, but a
// runaway step must still not take the server's memory with it.
constexpr size_t kCaptureLimit = 64 * 1024 * 1024;
// "No limit" for the process wrapper, which always takes one.
constexpr std::chrono::milliseconds kNoLimit = std::chrono::hours(24 * 365);

}  // namespace

Output Runner::Run(const std::vector<std::string>& args, git::Read mode, const StepOptions& opt) const {
  platform::Command cmd;
  cmd.Program = program_;
  cmd.Args = args;
  cmd.Dir = opt.dir;
  cmd.Env = platform::CurrentEnvironment();
  if (opt.readOnly) cmd.Env.push_back("GIT_OPTIONAL_LOCKS=0");
  cmd.Env.insert(cmd.Env.end(), opt.extraEnv.begin(), opt.extraEnv.end());
  cmd.Stdin = platform::StdinMode::Null;
  cmd.Stdout = mode == Read::Status ? platform::OutMode::Null : platform::OutMode::Capture;
  cmd.Stderr = mode == Read::Combined ? platform::OutMode::Capture : platform::OutMode::Null;
  cmd.CaptureLimit = kCaptureLimit;
  auto ran = platform::RunCapture(std::move(cmd), opt.limit.count() > 0 ? opt.limit : kNoLimit, opt.ctx);
  Output r;
  if (!ran) return r;  // git did not start: failed, no output
  r.ok = ran->Success();
  if (mode == Read::Stdout) r.out = std::move(ran->Stdout);
  if (mode == Read::Combined) r.out = std::move(ran->Stdout) + ran->Stderr;
  return r;
}

Output Repo::Read(const std::vector<std::string>& args, git::Read mode) const {
  StepOptions o;
  o.dir = dir_;
  o.ctx = ctx_;
  o.readOnly = true;
  return git_.Run(args, mode, o);
}

Output Repo::Change(const std::vector<std::string>& args, git::Read mode, std::vector<std::string> extraEnv) const {
  StepOptions o;
  o.dir = dir_;
  o.extraEnv = std::move(extraEnv);
  return git_.Run(args, mode, o);
}

bool isGitRepo(const Repo& repo) { return repo.Read({"rev-parse", "--is-inside-work-tree"}, Read::Stdout).ok; }

std::string detectDefaultBranch(const Repo& repo) {
  static constexpr std::string_view kOrigin = "refs/remotes/origin/";
  if (auto r = repo.Read({"symbolic-ref", "refs/remotes/origin/HEAD"}, Read::Stdout); r.ok) {
    std::string ref = TrimSpace(r.out);
    if (ref.size() > kOrigin.size() && ref.compare(0, kOrigin.size(), kOrigin) == 0) return ref.substr(kOrigin.size());
  }
  if (repo.Read({"rev-parse", "--verify", "main"}, Read::Status).ok) return "main";
  if (repo.Read({"rev-parse", "--verify", "master"}, Read::Status).ok) return "master";
  return "";
}

}  // namespace fl::git
