#include "embed/embedded.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Every regular file below `dir`, named as the build embeds it.
std::vector<std::pair<std::string, fs::path>> FilesOnDisk(const fs::path& dir, const std::string& prefix) {
  std::vector<std::pair<std::string, fs::path>> out;
  if (!fs::is_directory(dir)) return out;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) out.emplace_back(prefix + fs::relative(e.path(), dir).generic_string(), e.path());
  return out;
}

}  // namespace

TEST(Embedded, CatalogueIsEmbeddedWithItsExactBytes) {
  const fs::path en = fs::path(FL_SOURCE_DIR) / "locales" / "active.en.yaml";
  if (!fs::exists(en)) GTEST_SKIP() << "no catalogue in this source tree";
  auto data = fl::embed::FindEmbedded("locales/active.en.yaml");
  ASSERT_TRUE(data.has_value());
  EXPECT_EQ(std::string(*data), ReadFile(en));
}

// Each file of the catalogue folder and of the built client is present under
// its prefixed name with identical content (catches truncation, a wrong
// label pairing, or a file left out of the generated list).
TEST(Embedded, EveryFileOnDiskMatches) {
  auto files = FilesOnDisk(fs::path(FL_SOURCE_DIR) / "locales", "locales/");
  auto dist = FilesOnDisk(fs::path(FL_SOURCE_DIR) / "web" / "dist", "dist/");
  files.insert(files.end(), dist.begin(), dist.end());
  for (const auto& [name, path] : files) {
    SCOPED_TRACE(name);
    auto data = fl::embed::FindEmbedded(name);
    ASSERT_TRUE(data.has_value());
    EXPECT_EQ(std::string(*data), ReadFile(path));
  }
  EXPECT_EQ(fl::embed::EmbeddedFiles().size(), files.size());
}

TEST(Embedded, AbsentNamesAreNotFound) {
  const char* cases[] = {
      "",                          // empty name
      "locales/missing.yaml",      // no such file
      "locales/",                  // a folder is not a file
      "locales",                   // folder without slash
      "locales/active.en.yam",     // prefix of a real name
      "/locales/active.en.yaml",   // leading slash is not part of a name
      "active.en.yaml",            // name without its folder prefix
      "dist/no-such-file.js",
  };
  for (const char* name : cases) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(fl::embed::FindEmbedded(name).has_value());
  }
}
