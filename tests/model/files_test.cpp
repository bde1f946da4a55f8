/*
 * Checks that file kinds are told by name alone, including names with no file behind them, and
 * that a relative path is accepted only while it stays under a project root, tried on a real
 * temporary tree.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "model/files.h"
#include "support/support.h"

using namespace fl::model;

TEST(FileKinds, Suffixes) {
  for (auto n : {"README.MD", "go.mod", "x.d.ts", ".gitignore", ".env.local", "dir/sub/main.CPP"})
    EXPECT_TRUE(IsTextFile(n)) << n;
  for (auto n : {"Makefile", "Dockerfile", "archive.tar.gz", "noext"}) EXPECT_FALSE(IsTextFile(n)) << n;
  EXPECT_TRUE(IsImageFile("Scan.PDF"));
  EXPECT_TRUE(IsAudioFile("a.OPUS"));
  EXPECT_TRUE(IsVideoFile("list.m3u8"));
  EXPECT_TRUE(IsSupportedFile("a.png"));
  EXPECT_FALSE(IsSupportedFile("a.exe"));
}

TEST(ValidatePath, Containment) {
  fl::test::TempDir t;
  auto root = t.path() / "proj";
  std::filesystem::create_directories(root / "src");
  // Shares the prefix "proj" with the root, so a plain string-prefix comparison would wrongly
  // accept "../proj2".
  std::filesystem::create_directories(t.path() / "proj2");
  std::filesystem::create_directories(t.path() / "outside");
  // The link sits inside the root but leads out of it, so the "escape" rows are refused only if
  // links are resolved, even when the rest of the path does not exist yet.
  std::filesystem::create_symlink(t.path() / "outside", root / "escape");
  std::string rootReal = std::filesystem::canonical(root).string();

  struct Case {
    std::string rel;
    bool ok;
  };
  std::vector<Case> cases = {
      {"", true},
      {".", true},
      {"src", true},
      {"src/new.txt", true},
      {"src/a/b/c/new.txt", true},
      {"..", false},
      {"src/../../proj2/x", false},
      {"../proj2", false},
      {"escape", false},
      {"escape/new/file.txt", false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.rel);
    auto r = ValidatePath(root.string(), c.rel);
    EXPECT_EQ(r.ok, c.ok);
  }
  EXPECT_EQ(ValidatePath(root.string(), "").abs, root.string());
  // The root itself must exist; on failure abs stays empty.
  auto missing = ValidatePath((t.path() / "nope").string(), "a");
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.abs, "");
}
