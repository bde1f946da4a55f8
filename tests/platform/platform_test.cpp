/*
 * Exercises the platform helpers for paths, program lookup and host detection against real
 * temporary folders and the real process environment. Path cleaning, route parsing and string
 * extraction work on literal input, while containment, lookup and configuration search need files
 * and links on disk. The environment is shared by the whole test process, so the tests that change
 * it set the variables up before calling a helper and put back or clear what they set afterwards.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

#include "platform/platform.h"
#include "support/support.h"

using namespace fl::platform;

TEST(Paths, ExpandTilde) {
  std::string home = UserHomeDir();
  struct Case {
    std::string in, out;
  };
  // A tilde is expanded when it stands alone or before a slash or backslash. "~docs" and a tilde
  // further inside a path stay as they are.
  std::vector<Case> cases = {
      {"~", home},
      {"~/docs", CleanPath(home + "/docs")},
      {"~\\docs", CleanPath(home + "/docs")},
      {"~/", CleanPath(home)},
      {"~docs", "~docs"},
      {"a/~/b", "a/~/b"},
      {"", ""},
  };
  for (auto& c : cases) EXPECT_EQ(ExpandTilde(c.in), c.out) << c.in;
}

TEST(Paths, CleanAndMangle) {
  // The doubled slash and "." vanish, ".." cancels "c", and the trailing slash is dropped, which
  // leaves /a/b/d.
  EXPECT_EQ(CleanPath("/a//b/./c/../d/"), "/a/b/d");
  EXPECT_EQ(CleanPath("/.."), "/");
  EXPECT_EQ(CleanPath("a/../.."), "..");
  EXPECT_EQ(ManglePath("/home/me/my app"), "-home-me-my app");
  // The colon and each backslash become a dash, so "D:\" turns into "D--"; the blank is kept.
  EXPECT_EQ(ManglePathForOS("D:\\work\\my app", "windows"), "D--work-my app");
}

TEST(Paths, UnderRoot) {
  fl::test::TempDir t;
  auto root = t.path() / "proj";
  std::filesystem::create_directories(root / "a");
  std::filesystem::create_directories(t.path() / "project2");
  std::filesystem::create_directories(t.path() / "out");
  std::filesystem::create_symlink(t.path() / "out", root / "link");
  std::string r = root.string();
  EXPECT_TRUE(IsPathUnderRoot(r, r));
  EXPECT_TRUE(IsPathUnderRoot(r + "/a", r));
  EXPECT_TRUE(IsPathUnderRoot(r + "/a/not-yet.txt", r));
  EXPECT_FALSE(IsPathUnderRoot((t.path() / "project2").string(), r));
  EXPECT_FALSE(IsPathUnderRoot(r + "/link/new/file", r)) << "a missing path below a link that leaves the root";
  EXPECT_TRUE(IsPathUnderRoot("/anything/at/all", "/"));
  EXPECT_TRUE(IsPathUnderAnyRoot(r + "/a", {"/nonexistent-root", r}));
  EXPECT_FALSE(IsPathUnderAnyRoot(r, {}));
  EXPECT_EQ(ListRootPaths(), std::vector<std::string>{"/"});
}

TEST(Programs, ExtractStrings) {
  std::string data = std::string("abc") + '\0' + "abcd\nhello";
  std::istringstream in(data);
  EXPECT_EQ(ExtractStringsFromReader(in, 4), (std::vector<std::string>{"abcd", "hello"}));
  // A minimum length of 0 gives the same result as 4: the three-byte "abc" is still left out.
  std::istringstream in0(data);
  EXPECT_EQ(ExtractStringsFromReader(in0, 0), (std::vector<std::string>{"abcd", "hello"}));
  EXPECT_FALSE(ExtractStrings("/nonexistent/file", 4));
}

TEST(Programs, LookPathFollowsLinks) {
  fl::test::TempDir t;
  auto script = t.Write("pkg/bin/cli.js", "#!/usr/bin/env node\n");
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  std::filesystem::create_directories(t.path() / "bin");
  std::filesystem::create_symlink(script, t.path() / "bin" / "mytool");
  t.Write("bin/notexec", "x");
  std::string oldPath = getenv("PATH");
  // PATH holds just the temporary folder, so a program installed on the host cannot affect the
  // lookups.
  setenv("PATH", (t.str() + "/bin").c_str(), 1);
  // The result is the script the link points to, not the link in bin.
  EXPECT_EQ(ResolveCLIPath("mytool"), std::filesystem::canonical(script).string());
  EXPECT_EQ(ResolveCLIPath("notexec"), "");
  EXPECT_EQ(ResolveCLIPath("missing"), "");
  setenv("PATH", oldPath.c_str(), 1);
}

TEST(Host, DefaultRouteAndSupervisor) {
  std::string table =
      "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\n"
      "eth1\t0010A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\n"
      "eth0\t00000000\t0100A8C0\t0003\t0\t0\t0\t00000000\n";
  EXPECT_EQ(DefaultRouteInterface(table), "eth0");
  EXPECT_EQ(DefaultRouteInterface("Iface\tDestination\n"), "");

  unsetenv("INVOCATION_ID");
  unsetenv("container");
  unsetenv("FERNLATHE_NO_SUPERVISOR");
  // With the variables cleared, the answer still depends on whether the tests run in a Docker
  // container, so the expected value is taken from the host.
  bool docker = access("/.dockerenv", F_OK) == 0;
  EXPECT_EQ(IsRunningUnderSupervisor(), docker);
  setenv("INVOCATION_ID", "x", 1);
  EXPECT_TRUE(IsRunningUnderSupervisor());
  // INVOCATION_ID is still set here, which shows that the opt-out wins over it.
  setenv("FERNLATHE_NO_SUPERVISOR", "1", 1);
  EXPECT_FALSE(IsRunningUnderSupervisor());
  unsetenv("INVOCATION_ID");
  unsetenv("FERNLATHE_NO_SUPERVISOR");
}

TEST(Host, FindConfigPath) {
  fl::test::TempDir t;
  EXPECT_EQ(FindConfigPath(t.str()), "config/config.yaml");
  t.Write("config/config.yaml", "port: 1");
  EXPECT_EQ(FindConfigPath(t.str()), t.str() + "/config/config.yaml");
}
