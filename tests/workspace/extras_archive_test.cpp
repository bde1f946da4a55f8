// Streamed zip archives: entry names and order, links, non-ASCII names, a
// client that goes away, and a large selection with bounded memory.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>

#include "support/support.h"
#include "workspace/archive.h"

using namespace fl::workspace;
using fl::test::TempDir;
namespace fs = std::filesystem;

namespace {

// Runs a shell command and returns its standard output; the exit status is dropped. If popen
// fails, the loop is skipped and the result is empty, and unique_ptr doesn't call pclose on a null
// pointer.
std::string run(const std::string& cmd) {
  std::string out;
  std::unique_ptr<FILE, int (*)(FILE*)> p(popen(cmd.c_str(), "r"), pclose);
  char buf[4096];
  size_t n;
  while (p && (n = fread(buf, 1, sizeof buf, p.get())) > 0) out.append(buf, n);
  return out;
}

// Splits unzip's listing into names. The notice printed for an archive without entries is filtered
// out, so such an archive gives an empty vector.
std::vector<std::string> lines(const std::string& s) {
  std::vector<std::string> v;
  std::istringstream in(s);
  for (std::string l; std::getline(in, l);) {
    if (l != "Empty zipfile.") v.push_back(l);
  }
  return v;
}

// Bytes that do not compress.
std::string noise(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  // A xorshift state of 0 would stay 0 for good; the + 1 keeps seed 0 from starting there. The
  // same seed gives the same bytes on each run.
  uint32_t x = seed * 2654435761u + 1;
  for (auto& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = char(x >> 24);
  }
  return s;
}

// Peak resident memory of this process in KiB.
long peakRSSKiB() {
  std::ifstream f("/proc/self/status");
  for (std::string l; std::getline(f, l);) {
    // The line looks like "VmHWM:   1234 kB": substr drops the 6 characters of the label, and stol
    // skips the blanks and stops before the unit.
    if (l.rfind("VmHWM:", 0) == 0) return std::stol(l.substr(6));
  }
  return -1;
}

// Gives each test a source tree in root_ and a separate folder out_ for the finished zips, so an
// archive never lands in the tree being packed.
class ArchiveTest : public ::testing::Test {
 protected:
  // Writes the archive into a file and returns the entry names `unzip`
  // lists, in archive order.
  std::vector<std::string> archive(const std::vector<ArchiveItem>& items, ArchiveStats* statsOut = nullptr) {
    // Each call writes a new file, and zip_ keeps the path of the latest one so that a test can
    // run unzip on it afterwards.
    zip_ = (out_.path() / ("a" + std::to_string(n_++) + ".zip")).string();
    std::ofstream f(zip_, std::ios::binary);
    ArchiveOptions o;
    // Returning false tells the writer to stop, here when the file can't be written.
    o.sink = [&](std::string_view d) {
      f.write(d.data(), std::streamsize(d.size()));
      return bool(f);
    };
    o.linkTargetAllowed = [this](const std::string& t) { return t.rfind(root_.str(), 0) == 0; };
    auto st = WriteZipArchive(items, o);
    // Flushes the buffered bytes to disk before unzip opens the file below.
    f.close();
    EXPECT_TRUE(st) << st.error();
    // On failure the caller's stats keep their earlier values.
    if (statsOut && st) *statsOut = *st;
    return lines(run("unzip -Z1 '" + zip_ + "' 2>/dev/null"));
  }
  // Pairs the absolute path to read with the relative path as the client sent it, from which entry
  // names are built.
  ArchiveItem item(const std::string& rel) { return {(root_.path() / rel).string(), rel}; }

  TempDir root_, out_;
  std::string zip_;
  int n_ = 0;
};

}  // namespace

TEST(ArchiveDownloadName, Table) {
  struct Row {
    std::vector<std::string> paths;
    std::string want;
  } rows[] = {
      {{"src"}, "src.zip"},
      {{"src/"}, "src.zip"},
      {{"docs/a.md"}, "a.md.zip"},
      {{"docs\\b.md"}, "b.md.zip"},
      {{"."}, "archive.zip"},
      {{""}, "archive.zip"},
      {{"/"}, "archive.zip"},
      {{"a", "b"}, "archive.zip"},
  };
  // The message reads paths[0], so each row needs at least one path. Both slash styles separate
  // folders, and a trailing slash is ignored.
  for (const auto& r : rows) EXPECT_EQ(ArchiveDownloadName(r.paths), r.want) << r.paths[0];
}

TEST_F(ArchiveTest, FolderEntriesStartWithItsNameInLexicalOrder) {
  root_.Write("src/b.txt", "bee");
  root_.Write("src/a/z.txt", "zed");
  root_.Write("src/a/y.txt", "why");
  fs::create_directories(root_.path() / "src/empty");
  auto names = archive({item("src")});
  // The files were created in another order, so this shows that the walk sorts. Folders get
  // entries ending in a slash, even when empty.
  EXPECT_EQ(names, (std::vector<std::string>{"src/", "src/a/", "src/a/y.txt", "src/a/z.txt", "src/b.txt", "src/empty/"}));
  EXPECT_EQ(run("unzip -p '" + zip_ + "' src/a/z.txt"), "zed");
  EXPECT_NE(run("unzip -v '" + zip_ + "'").find("Defl"), std::string::npos) << "files are deflated";
}

TEST_F(ArchiveTest, FileNamesAloneOrWithTheirSentFolder) {
  root_.Write("docs/a.md", "# a");
  root_.Write("README.md", "readme");
  EXPECT_EQ(archive({item("docs/a.md")}), std::vector<std::string>{"a.md"});
  // With several items the sent folder stays in the name and the request order is kept; sorting
  // would put README.md first.
  EXPECT_EQ(archive({item("docs/a.md"), item("README.md")}), (std::vector<std::string>{"docs/a.md", "README.md"}));
}

TEST_F(ArchiveTest, MissingPathsAreSkipped) {
  root_.Write("here.txt", "x");
  ArchiveStats st;
  EXPECT_EQ(archive({item("gone.txt"), item("here.txt")}, &st), (std::vector<std::string>{"here.txt"}));
  // Counts requested paths that were found, so the missing one adds nothing.
  EXPECT_EQ(st.pathsWritten, 1);
  // Nothing at all: still a valid, empty archive.
  EXPECT_TRUE(archive({item("gone.txt")}, &st).empty());
  EXPECT_EQ(st.pathsWritten, 0);
  EXPECT_FALSE(st.aborted);
}

TEST_F(ArchiveTest, LinksOutsideTheRootsAreLeftOutAndLinkedFoldersGiveTheirContent) {
  // A temporary folder of its own, so its path fails the link rule of the fixture.
  TempDir outside;
  outside.Write("secret.txt", "secret");
  root_.Write("p/inside.txt", "inside");
  root_.Write("p/sub/x.txt", "x");
  fs::create_symlink(outside.path() / "secret.txt", root_.path() / "p/escape.txt");
  fs::create_symlink(outside.path(), root_.path() / "p/escape-dir");
  fs::create_symlink(root_.path() / "p/inside.txt", root_.path() / "p/link.txt");
  fs::create_symlink(root_.path() / "p/sub", root_.path() / "p/linked");
  // Back to the requested folder: a loop, cut after one step.
  fs::create_symlink(root_.path() / "p", root_.path() / "p/sub/up");
  auto names = archive({item("p")});
  // Neither escape link appears. The folder p/sub is listed twice, once under its own name and
  // once through p/linked, and each "up" link leaves a folder entry with nothing below it.
  EXPECT_EQ(names, (std::vector<std::string>{"p/", "p/inside.txt", "p/link.txt", "p/linked/", "p/linked/up/",
                                             "p/linked/x.txt", "p/sub/", "p/sub/up/", "p/sub/x.txt"}));
  EXPECT_EQ(run("unzip -p '" + zip_ + "' p/link.txt"), "inside") << "a link inside the roots gives its target's content";
  EXPECT_EQ(run("unzip -p '" + zip_ + "' p/linked/x.txt"), "x");
}

TEST_F(ArchiveTest, NonASCIINamesKeepUTF8) {
  root_.Write("报告/résumé.txt", "cv");
  auto names = archive({item("报告")});
  EXPECT_EQ(names, (std::vector<std::string>{"报告/", "报告/résumé.txt"}));
}

TEST_F(ArchiveTest, ClientGoneAbortsTheArchive) {
  // About 12.5 MiB of incompressible data, so the limit in the sink is reached after a few files.
  // Numbering from 1000 keeps all names the same length.
  for (int i = 0; i < 200; i++) root_.Write("many/f" + std::to_string(1000 + i), noise(64 * 1024, uint32_t(i + 1)));
  size_t sent = 0;
  int refusals = 0;
  ArchiveOptions o;
  o.sink = [&](std::string_view d) {
    // Acts as a client that leaves once more than 256 KiB has been accepted.
    if (sent > 256 * 1024) {
      refusals++;
      return false;
    }
    sent += d.size();
    return true;
  };
  o.linkTargetAllowed = [](const std::string&) { return true; };
  auto written = WriteZipArchive({item("many")}, o);
  // A client that leaves is not an error: the call succeeds and reports it through the aborted
  // flag.
  ASSERT_TRUE(written) << written.error();
  const ArchiveStats& st = *written;
  EXPECT_TRUE(st.aborted);
  EXPECT_LT(st.entries, 50) << "the walk stops soon after the client is gone";
  EXPECT_EQ(refusals, 1) << "nothing more is offered to a client that went away";
}

TEST_F(ArchiveTest, TenThousandFilesStreamWithBoundedMemory) {
  // i / 100 spreads the files over 100 folders, d0 to d99, with 100 files in each.
  for (int i = 0; i < 10000; i++) root_.Write("big/d" + std::to_string(i / 100) + "/f" + std::to_string(i) + ".txt", "x");
  // And one large file, which must never be held whole.
  {
    std::ofstream f(root_.path() / "big/large.bin", std::ios::binary);
    for (int i = 0; i < 64; i++) {
      std::string block = noise(1 << 20, uint32_t(i + 7));
      f.write(block.data(), std::streamsize(block.size()));
    }
  }
  // Taken after the files are created, so the memory used to build the noise blocks is already
  // part of the peak.
  long before = peakRSSKiB();
  size_t total = 0, largestWrite = 0;
  std::string head;  // the first bytes, to check the stream starts as a zip
  ArchiveOptions o;
  o.sink = [&](std::string_view d) {
    // A first write may be shorter than 4 bytes, so later ones can add to it. The result may then
    // exceed 4 bytes, hence the substr in the check.
    if (head.size() < 4) head.append(d.substr(0, 4));
    total += d.size();
    largestWrite = std::max(largestWrite, d.size());
    return true;
  };
  o.linkTargetAllowed = [](const std::string&) { return true; };
  auto written = WriteZipArchive({item("big")}, o);
  long after = peakRSSKiB();
  ASSERT_TRUE(written) << written.error();
  const ArchiveStats& st = *written;
  EXPECT_FALSE(st.aborted);
  // The folder "big", its 100 subfolders, the 10000 small files and large.bin: 10102 entries.
  EXPECT_EQ(st.entries, 1 + 100 + 10000 + 1);
  EXPECT_EQ(head.substr(0, 4), std::string("PK\x03\x04", 4));
  // The 64 MiB of noise can't shrink, so a smaller total would mean that part of the file is
  // missing.
  EXPECT_GT(total, size_t(64) << 20) << "the large file is in the stream";
  EXPECT_LE(largestWrite, size_t(1) << 20) << "bytes reach the client in small blocks";
  // The limit of 48 MiB lies below the 64 MiB of the large file, so a writer that loaded it whole
  // would go over.
  EXPECT_LT(after - before, 48 * 1024) << "peak memory grew by " << (after - before) << " KiB";
}
