// The streaming zip writer, read back by Python's zipfile (which checks every
// entry's checksum) and by unzip: contents, names, times and modes, the
// zip64 end records of an archive with more entries than the classic ones
// count, and a receiver that goes away.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>

#include <nlohmann/json.hpp>

#include "support/support.h"
#include "workspace/zip_writer.h"

using namespace fl::workspace;
using fl::test::TempDir;
namespace fs = std::filesystem;

namespace {

// Returns what the command wrote to standard output. The exit status is dropped, and a failed
// popen leaves p null and gives an empty string, so callers notice a failure by its output.
std::string run(const std::string& cmd) {
  std::string out;
  std::unique_ptr<FILE, int (*)(FILE*)> p(popen(cmd.c_str(), "r"), pclose);
  char buf[4096];
  size_t n;
  while (p && (n = fread(buf, 1, sizeof buf, p.get())) > 0) out.append(buf, n);
  return out;
}

// Every entry of the zip as zipfile reads it: name, size, mode, DOS time,
// and the content's hex (zipfile's read fails on a wrong checksum).
nlohmann::json readBack(const TempDir& dir, const std::string& zip) {
  // The upper 16 bits of external_attr hold the Unix mode. testzip returns None when the checksums
  // match, which arrives in JSON as null. Content of 4096 bytes or more comes back as a length
  // instead of hex, to keep the output small.
  std::string script =
      "import json, sys, zipfile\n"
      "z = zipfile.ZipFile(sys.argv[1])\n"
      "bad = z.testzip()\n"
      "out = {'bad': bad, 'entries': []}\n"
      "for i in z.infolist():\n"
      "    out['entries'].append({'name': i.filename, 'size': i.file_size, 'mode': i.external_attr >> 16,\n"
      "        'time': list(i.date_time), 'method': i.compress_type,\n"
      "        'data': z.read(i).hex() if i.file_size < 4096 else len(z.read(i))})\n"
      "print(json.dumps(out))\n";
  auto py = dir.Write("read_zip.py", script);
  // With exceptions off, unparsable output, such as nothing at all after a Python traceback,
  // becomes a discarded value, so callers must check is_object() before indexing.
  return nlohmann::json::parse(run("python3 '" + py.string() + "' '" + zip + "'"), nullptr, false);
}

std::string hex(const std::string& s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  // The bytes must be unsigned: a negative char would index before the digit table. Byte 0xE6
  // gives "e6".
  for (unsigned char c : s) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

// Bytes that do not compress.
std::string noise(size_t n) {
  std::string s(n, '\0');
  // A xorshift generator with a fixed seed, so each run gets the same bytes. The seed must not be
  // zero, because the shifts and xors would then yield zero forever.
  uint32_t x = 2463534242u;
  for (auto& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = char(x >> 24);
  }
  return s;
}

class ZipWriterTest : public ::testing::Test {
 protected:
  std::string zipPath() const { return (dir_.path() / "out.zip").string(); }
  ZipWriter::Sink fileSink() {
    file_ = std::make_unique<std::ofstream>(zipPath(), std::ios::binary);
    // The sink borrows the stream that the fixture owns, so file_ must stay in place while the
    // writer uses it. A failed write returns false, which tells the writer to stop.
    return [f = file_.get()](std::string_view d) {
      f->write(d.data(), std::streamsize(d.size()));
      return bool(*f);
    };
  }
  fl::Status addFile(ZipWriter& z, const std::string& name, const std::string& content, mode_t mode,
                     time_t mtime) {
    // The source file is named by a counter, so entry names with slashes or non-ASCII characters
    // never reach the file system.
    auto p = dir_.Write("src/" + std::to_string(n_++), content);
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    // The size stays the real one from stat, while mode and time are replaced to make them
    // independent of umask and clock.
    st.st_mode = S_IFREG | mode;
    st.st_mtime = mtime;
    int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    auto s = z.AddFile(name, st, fd);
    ::close(fd);
    return s;
  }

  TempDir dir_;
  std::unique_ptr<std::ofstream> file_;
  int n_ = 0;
};

}  // namespace

TEST_F(ZipWriterTest, EntriesReadBackWithTheirContentNameTimeAndMode) {
  struct Row {
    std::string name, content;
    mode_t mode;
  } rows[] = {
      {"empty.txt", "", 0644},
      {"small.txt", "hello zip\n", 0600},
      {"repeats.txt", std::string(100000, 'a'), 0644},
      {"noise.bin", noise(300 * 1024), 0755},
      {"报告/résumé.txt", "non-ASCII name", 0640},
  };
  // 2024-03-05 14:30:08 local time.
  struct tm tm {};
  // tm_year counts from 1900 and tm_mon from 0, so 124 and 2 mean March 2024. The -1 lets mktime
  // work out daylight saving. DOS times have two-second steps, so the even 8 survives exactly.
  tm.tm_year = 124, tm.tm_mon = 2, tm.tm_mday = 5, tm.tm_hour = 14, tm.tm_min = 30, tm.tm_sec = 8, tm.tm_isdst = -1;
  time_t when = mktime(&tm);
  {
    ZipWriter z(fileSink());
    ASSERT_TRUE(z.AddFolder("dir"));
    for (const auto& r : rows) ASSERT_TRUE(addFile(z, r.name, r.content, r.mode, when)) << r.name;
    ASSERT_TRUE(z.Finish());
    EXPECT_EQ(z.Entries(), 6);
  }
  // Closing flushes the buffered tail, where the zip's directory sits; readers would otherwise see
  // a truncated archive.
  file_->close();
  auto got = readBack(dir_, zipPath());
  ASSERT_TRUE(got.is_object()) << run("unzip -l '" + zipPath() + "'");
  EXPECT_TRUE(got["bad"].is_null()) << got["bad"];
  ASSERT_EQ(got["entries"].size(), 6u);
  auto dir = got["entries"][0];
  EXPECT_EQ(dir["name"], "dir/");
  EXPECT_EQ(dir["method"], 0) << "folders are stored";
  EXPECT_EQ(dir["mode"], S_IFDIR | 0755);
  EXPECT_EQ(dir["time"], (nlohmann::json{1980, 1, 1, 0, 0, 0})) << "a folder has no time";
  for (size_t i = 0; i < std::size(rows); i++) {
    const auto& r = rows[i];
    // The folder was added first, so row i is entry i + 1.
    auto e = got["entries"][i + 1];
    EXPECT_EQ(e["name"], r.name);
    EXPECT_EQ(e["size"], r.content.size()) << r.name;
    EXPECT_EQ(e["method"], 8) << r.name << ": deflated";
    EXPECT_EQ(e["mode"], S_IFREG | r.mode) << r.name;
    EXPECT_EQ(e["time"], (nlohmann::json{2024, 3, 5, 14, 30, 8})) << r.name;
    // Same limit as in the script: larger rows are covered by their size and testzip's checksum.
    if (r.content.size() < 4096) {
      EXPECT_EQ(e["data"], hex(r.content)) << r.name;
    }
  }
  // The command-line tool agrees, and the UTF-8 name comes out as sent.
  std::string listed = run("unzip -Z1 '" + zipPath() + "'");
  EXPECT_NE(listed.find("报告/résumé.txt"), std::string::npos) << listed;
  EXPECT_EQ(run("unzip -p '" + zipPath() + "' small.txt"), "hello zip\n");
}

// Past 65,534 entries the counts live in the zip64 end records.
TEST_F(ZipWriterTest, ManyEntriesGetTheZip64End) {
  const int n = 70000;
  {
    ZipWriter z(fileSink());
    // Folders need no source file on disk, which keeps 70,000 entries cheap.
    for (int i = 0; i < n; i++) ASSERT_TRUE(z.AddFolder("d" + std::to_string(i)));
    ASSERT_TRUE(addFile(z, "last.txt", "the end", 0644, 0));
    ASSERT_TRUE(z.Finish());
  }
  file_->close();
  std::string count = run("python3 -c \"import sys, zipfile; z = zipfile.ZipFile(sys.argv[1]); "
                          "print(len(z.namelist()), z.read('last.txt').decode())\" '" +
                          zipPath() + "'");
  EXPECT_EQ(count, std::to_string(n + 1) + " the end\n");
}

TEST_F(ZipWriterTest, AReceiverThatWentAwayIsNotOfferedMore) {
  int offered = 0;
  ZipWriter z([&](std::string_view) {
    offered++;
    return false;
  });
  // Incompressible content fills a block at once and is offered.
  auto s = addFile(z, "a.bin", noise(4 * ZipWriter::kBlockBytes), 0644, 0);
  EXPECT_FALSE(s);
  EXPECT_TRUE(z.Aborted());
  EXPECT_FALSE(addFile(z, "b.bin", "more", 0644, 0));
  EXPECT_FALSE(z.AddFolder("c"));
  EXPECT_FALSE(z.Finish());
  // One refusal ends it: neither the rest of a.bin nor the later calls, Finish included, reach the
  // sink again.
  EXPECT_EQ(offered, 1);
}
