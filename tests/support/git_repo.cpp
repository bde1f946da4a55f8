/*
 * Gives tests a throwaway Git repository whose commits come out the same on each run. Every
 * command goes through TryGit, which adds a fixed environment and a date derived from the number
 * of commits so far; Git wraps it and reports failures to the test.
 */
#include "support/git_repo.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include "platform/process.h"

namespace fl::test {

// Keeps the developer's own Git configuration out of the tests. With prompts turned off, a command
// that wants credentials fails instead of waiting for input, and the C locale keeps messages in
// one language.
std::vector<std::string> GitTestEnv(const std::string& home) {
  return {"HOME=" + home,
          "XDG_CONFIG_HOME=" + home + "/.config",
          "GIT_CONFIG_NOSYSTEM=1",
          "GIT_CONFIG_GLOBAL=/dev/null",
          "GIT_AUTHOR_NAME=Ada Lovelace",
          "GIT_AUTHOR_EMAIL=ada@example.com",
          "GIT_COMMITTER_NAME=Ada Lovelace",
          "GIT_COMMITTER_EMAIL=ada@example.com",
          "GIT_TERMINAL_PROMPT=0",
          "LC_ALL=C",
          "TZ=UTC"};
}

GitRepo::GitRepo() {
  auto home = dir_.path() / "home";
  std::filesystem::create_directories(home);
  std::filesystem::create_directories(dir_.path() / "proj");
  // Must be set before the first Git call, since TryGit adds it to each command.
  env_ = GitTestEnv(home.string());
  Git({"init", "-q", "-b", "main", Dir()}, dir_.str());
}

void GitRepo::AddBareOrigin() {
  // Lies beside the working tree, not in it, so it never shows up as untracked files.
  Git({"init", "-q", "--bare", "-b", "main", dir_.str() + "/origin.git"}, dir_.str());
  Git({"remote", "add", "origin", dir_.str() + "/origin.git"});
}

bool GitRepo::TryGit(const std::vector<std::string>& args, std::string* out, std::string* err,
                     const std::string& cwd) const {
  platform::Command c;
  c.Program = "git";
  c.Args = args;
  c.Dir = cwd.empty() ? Dir() : cwd;
  c.Env = platform::CurrentEnvironment();
  c.Env.insert(c.Env.end(), env_.begin(), env_.end());
  // Fixed dates: the Nth commit of a repository is always the same commit.
  std::string date = fmt::format("2024-01-01T{:02}:{:02}:00+01:00", 8 + commits_ / 60, commits_ % 60);
  c.Env.push_back("GIT_AUTHOR_DATE=" + date);
  c.Env.push_back("GIT_COMMITTER_DATE=" + date);
  auto ran = platform::RunCapture(c, std::chrono::seconds(60));
  // Git could not be run, so out stays untouched. A command that ran but failed also returns
  // false, with both outputs filled in.
  if (!ran) {
    if (err) *err = ran.error();
    return false;
  }
  if (out) *out = ran->Stdout;
  if (err) *err = ran->Stderr;
  return ran->Success();
}

std::string GitRepo::Git(const std::vector<std::string>& args, const std::string& cwd) const {
  std::string out, err;
  bool ok = TryGit(args, &out, &err, cwd);
  std::string line = "git";
  for (const auto& a : args) line += " " + a;
  // Marks the test as failed but does not stop it; the caller still gets whatever was printed.
  EXPECT_TRUE(ok) << line << ": " << err;
  return out;
}

void GitRepo::Write(const std::string& rel, const std::string& content) const { dir_.Write("proj/" + rel, content); }

// Takes files and whole folders, and a missing path is no error.
void GitRepo::Remove(const std::string& rel) const { std::filesystem::remove_all(Dir() + "/" + rel); }

std::string GitRepo::Commit(const std::string& subject) {
  Git({"add", "-A"});
  // --allow-empty lets a test add a commit without changing a file.
  Git({"commit", "-q", "--allow-empty", "-m", subject});
  commits_++;
  std::string id = Git({"rev-parse", "HEAD"});
  while (!id.empty() && id.back() == '\n') id.pop_back();
  return id;
}

void GitRepo::Hook(const std::string& name, const std::string& script) const {
  std::string p = Dir() + "/.git/hooks/" + name;
  // Git skips a hook that is not executable, hence the chmod after writing.
  dir_.Write("proj/.git/hooks/" + name, script);
  ::chmod(p.c_str(), 0755);
}

}  // namespace fl::test
