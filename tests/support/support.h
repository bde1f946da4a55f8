// Shared helpers for tests: temporary folders, free ports, and a running
// server process for end-to-end tests.
#pragma once

#include <chrono>
#include <filesystem>
#include <initializer_list>
#include <string>

namespace fl::test {

// A fresh folder under the system temp folder, removed on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }
  // Writes a file (creating parent folders) and returns its path.
  std::filesystem::path Write(const std::string& rel, const std::string& content) const;

 private:
  std::filesystem::path path_;
};

// A TCP port below the kernel's ephemeral range that was free a moment ago
// on every interface, with the two after it, all three claimed for this
// process so that no other test (of any test program on this machine) is
// given them while it runs.
int FreePort();

std::string ReadFile(const std::filesystem::path& p);
// The permission bits of a file (mode & 0777), or -1 when it does not exist.
int FileMode(const std::filesystem::path& p);

// The output of one statement (or dot command) run by the sqlite3 program on
// a database file, its error text included.
std::string SqliteQuery(const std::filesystem::path& db, const std::string& sql);

// Waits until every process is gone (no longer exists, or is a zombie
// waiting for its reaper); false when one still runs after the limit.
bool WaitProcessesGone(std::initializer_list<int> pids, std::chrono::milliseconds limit = std::chrono::seconds(30));

}  // namespace fl::test
