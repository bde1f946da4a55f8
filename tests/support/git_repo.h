// Git repositories that tests build in a temporary folder: no system or
// global configuration, a fixed identity and dates that advance one minute
// per commit, so ids and dates are the same on every run.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "support/support.h"

namespace fl::test {

// The environment entries every git of a test runs with (the test's own git
// calls and the server's): HOME in the scratch folder, no system or global
// configuration, a fixed identity.
std::vector<std::string> GitTestEnv(const std::string& home);

class GitRepo {
 public:
  // A fresh scratch folder holding the repository in "<scratch>/proj" on
  // branch "main" (nothing committed yet).
  GitRepo();
  // A bare repository "origin.git" beside the project, set as its origin.
  void AddBareOrigin();

  const std::filesystem::path& Scratch() const { return dir_.path(); }
  // The project folder, symbolic links resolved.
  std::string Dir() const { return dir_.str() + "/proj"; }
  const std::vector<std::string>& Env() const { return env_; }

  // Runs git in cwd (the project folder by default); a failure is a test
  // failure. Returns standard output.
  std::string Git(const std::vector<std::string>& args, const std::string& cwd = "") const;
  // Runs git and returns whether it succeeded (standard error kept in *err).
  bool TryGit(const std::vector<std::string>& args, std::string* out = nullptr, std::string* err = nullptr,
              const std::string& cwd = "") const;
  void Write(const std::string& rel, const std::string& content) const;
  void Remove(const std::string& rel) const;
  // Adds everything and commits with the next fixed date; returns the id.
  std::string Commit(const std::string& subject);
  // An executable hook script in .git/hooks.
  void Hook(const std::string& name, const std::string& script) const;

 private:
  TempDir dir_;
  std::vector<std::string> env_;
  int commits_ = 0;
};

}  // namespace fl::test
