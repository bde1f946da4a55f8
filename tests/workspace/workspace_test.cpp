// The workspace's plain functions: listings, content preparation, the
// download header, file changes under narrowed roots, the multipart parser
// and upload names.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "model/config.h"
#include "support/support.h"
#include "workspace/fileops.h"
#include "workspace/listing.h"
#include "workspace/reading.h"
#include "workspace/roots.h"
#include "workspace/upload.h"

using namespace fl;
using namespace fl::workspace;
using fl::test::TempDir;
namespace fs = std::filesystem;

namespace {

// Runs the workspace functions on real files: a test builds a small tree in a temporary folder,
// calls the functions and checks both the answer and what is on disk. Allowed roots are passed as
// plain lists, so a second temporary folder can stand for the outside that links and paths must
// not reach. Some tests depend on their order of steps: the symlink test copies, checks and
// finally removes one tree, and the time format test changes the process's time zone and puts it
// back. The multipart tests need no files; parseAll() feeds a body from memory in pieces of a
// chosen size.
std::vector<std::string> names(const std::vector<DirEntry>& v) {
  std::vector<std::string> out;
  for (auto& e : v) out.push_back(e.name);
  return out;
}

// Follows links, so for a link this is the mode of its target. The mask drops the file type and
// keeps the permission, setuid, setgid and sticky bits. Callers pass paths that exist.
mode_t modeOf(const fs::path& p) {
  struct stat st;
  stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

}  // namespace

TEST(Listing, FoldersFirstThenByteOrder) {
  TempDir d;
  d.Write("b.txt", "bb");
  d.Write("A.png", "x");
  d.Write("a.md", "x");
  fs::create_directory(d.path() / "z");
  std::error_code ec;
  auto items = ListDirEntries(d.str(), ec);
  ASSERT_FALSE(ec);
  // z leads because it is a folder, though its name sorts last. Among the files, byte order puts
  // the capital A before the small a.
  EXPECT_EQ(names(items), (std::vector<std::string>{"z", "A.png", "a.md", "b.txt"}));
  EXPECT_EQ(items[0].type, "dir");
  // Folders report size 0, not the file system's own figure for them.
  EXPECT_EQ(items[0].size, 0);
  EXPECT_FALSE(items[0].supported);
  EXPECT_EQ(items[1].type, "image");
  EXPECT_EQ(items[3].type, "file");
  EXPECT_EQ(items[3].size, 2);
  EXPECT_TRUE(items[3].supported);
  EXPECT_FALSE(items[3].modified.empty());
}

TEST(Listing, FolderErrors) {
  TempDir d;
  d.Write("f.txt", "x");
  std::error_code ec;
  ListDirEntries((d.path() / "f.txt").string(), ec);
  EXPECT_EQ(ec.value(), ENOTDIR);
  ListDirEntries((d.path() / "missing").string(), ec);
  EXPECT_EQ(ec.value(), ENOENT);
  // The path leaves the folder and comes back to it, so the one entry expected is f.txt.
  auto empty = ListDirEntries(d.str() + "/../" + d.path().filename().string(), ec);
  // ec still holds ENOENT from the call before, so a successful listing has to clear it.
  EXPECT_FALSE(ec);
  EXPECT_EQ(empty.size(), 1u);
}

TEST(Listing, HangingEntryFallsBackAndTheRestIsListed) {
  TempDir d;
  d.Write("a.txt", "1");
  d.Write("hang.png", "22");
  d.Write("c.txt", "333");
  fs::create_directory(d.path() / "sub");
  auto release = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = release->get_future().share();
  // Blocks the lookup of a single entry until the promise is set. The future is captured by value
  // because that lookup may outlive the call that started it.
  StatFn slow = [released](const std::string& dir, const std::string& name) {
    if (name == "hang.png") released.wait();
    return LstatEntry(dir, name);
  };
  std::error_code ec;
  auto items = ListDirEntries(d.str(), ec, std::chrono::milliseconds(200), slow);
  // Reached only if ListDirEntries came back while the lookup was still blocked; a version that
  // waited for every entry would hang the test before this line.
  release->set_value();
  ASSERT_FALSE(ec);
  ASSERT_EQ(names(items), (std::vector<std::string>{"sub", "a.txt", "c.txt", "hang.png"}));
  // The type comes from the name and is known without the lookup; size and time fall back to 0 and
  // empty.
  EXPECT_EQ(items[3].type, "image");
  EXPECT_EQ(items[3].size, 0);
  EXPECT_TRUE(items[3].modified.empty());
  EXPECT_EQ(items[2].size, 3);  // entries after the hung one still have their data
  EXPECT_FALSE(items[0].modified.empty());
}

TEST(Listing, ModTimeFormat) {
  const char* old = getenv("TZ");
  // A later setenv may invalidate the pointer from getenv, so the value is copied. The pointer
  // itself is then only tested for null, to tell an unset variable from an empty one.
  std::string saved = old ? old : "";
  // POSIX zone strings count westward, so "XST-8" lies eight hours east and prints +08:00.
  // 1700000000 is 22:13:20 UTC on 14 November: eight hours more gives 06:13:20 on the 15th, five
  // and a half less gives 16:43:20. An offset of zero prints as Z.
  struct Case {
    const char* tz;
    int64_t t;
    const char* want;
  } cases[] = {
      {"UTC0", 0, "1970-01-01T00:00:00Z"},
      {"XST-8", 1700000000, "2023-11-15T06:13:20+08:00"},
      {"YST5:30", 1700000000, "2023-11-14T16:43:20-05:30"},
  };
  for (auto& c : cases) {
    setenv("TZ", c.tz, 1);
    // Makes the C library read TZ again; changing the variable alone need not take effect.
    tzset();
    EXPECT_EQ(FormatModTime(c.t), c.want) << c.tz;
  }
  if (old) setenv("TZ", saved.c_str(), 1);
  else unsetenv("TZ");
  // The zone belongs to the whole process, so later tests would otherwise run in the last case's
  // zone.
  tzset();
}

TEST(Listing, TreeIncludesHiddenAndDoesNotFollowLinks) {
  TempDir d, outside;
  outside.Write("secret.txt", "s");
  d.Write(".git/HEAD", "ref");
  d.Write("src/main.cpp", "int main(){}");
  d.Write("b.txt", "x");
  fs::create_directory_symlink(outside.path(), d.path() / "linked");
  auto files = ListTree(d.str());
  std::vector<std::string> paths;
  for (auto& f : files) paths.push_back(f.path);
  // secret.txt must be missing: the link is listed as an entry, but the walk does not enter it.
  EXPECT_EQ(paths, (std::vector<std::string>{".git/HEAD", "b.txt", "linked", "src/main.cpp"}));
  EXPECT_EQ(files[2].type, "file");  // the link itself, not its folder
  std::string json = EncodeFileList(files);
  EXPECT_NE(json.find("\"path\":\".git/HEAD\""), std::string::npos);
  // An empty list encodes as null, not as [].
  EXPECT_EQ(EncodeFileList({}), "null");
  FileInfo odd{"a<b\".txt", "x/a<b\".txt", "2020-01-01T00:00:00Z", 1, "file", true};
  EXPECT_NE(EncodeFileList({odd}).find("\"name\":\"a\\u003cb\\\".txt\""), std::string::npos);

  // Handed over in pieces, the same bytes.
  std::vector<FileInfo> many(2000, odd);
  std::string joined;
  size_t pieces = 0, largest = 0;
  EncodeFileList(many, 1024, [&](std::string_view p) {
    joined += p;
    pieces++;
    largest = std::max(largest, p.size());
  });
  EXPECT_EQ(joined, EncodeFileList(many));
  // Shows that the output is handed over along the way, not in one piece at the end.
  EXPECT_GT(pieces, 50u);
  EXPECT_LT(largest, 1024u + 200u) << "a piece is its size and at most one entry more";
  joined.clear();
  // Even an empty list goes through the callback, so a caller that only collects pieces still gets
  // valid JSON.
  EncodeFileList({}, 1024, [&](std::string_view p) { joined += p; });
  EXPECT_EQ(joined, "null");
}

TEST(Listing, TreeOfManyFoldersComesOutInNameOrder) {
  // Folders are read by several threads; the merged list must still be in
  // byte order of the names, with names sharing long prefixes and case.
  TempDir d;
  std::vector<std::string> want;
  for (int dir = 0; dir < 40; dir++) {
    for (int f = 0; f < 25; f++) {
      // f % 3 picks the prefix and f % 2 the extension: folder 0 starts with Common_prefix_0.PNG
      // and common_prefix_13.txt. As 97 is prime, the 25 numbers within one folder all differ, so
      // no write replaces another, while names do recur across folders.
      std::string name = (f % 3 == 0 ? "Common_prefix_" : f % 3 == 1 ? "common_prefix_" : "c") +
                         std::to_string((dir * 7 + f * 13) % 97) + (f % 2 ? ".txt" : ".PNG");
      d.Write("d" + std::to_string(dir % 8) + "/sub" + std::to_string(dir) + "/" + name, "x");
      want.push_back(name);
    }
  }
  // std::string compares by unsigned bytes, the same order the tree listing has to produce.
  std::sort(want.begin(), want.end());
  auto files = ListTree(d.str());
  std::vector<std::string> got;
  for (auto& f : files) got.push_back(f.name);
  // Only names are compared, so files of the same name in different folders may come in either
  // order.
  EXPECT_EQ(got, want);
}

TEST(Reading, SanitizeCutsOnCharacterBoundary) {
  // 600 KiB of a three-byte character: the cut at 524,288 falls inside one.
  std::string s;
  while (s.size() < 600 * 1024) s += "\xE2\x82\xAC";
  auto p = SanitizeTextContent(s);
  EXPECT_TRUE(p.truncated);
  EXPECT_LE(p.content.size(), kTextMax);
  EXPECT_GE(p.content.size(), kTextMax - 3);
  // 524,288 is 3 x 174,762 + 2, so the cut lands two bytes into a character and the content has to
  // shrink to 524,286 bytes.
  EXPECT_EQ(p.content.size() % 3, 0u);

  // The explicit length of 8 keeps the zero byte, which would otherwise end the literal.
  std::string bin = std::string("ab\0\x01\x7f\xC3\xA9\t", 8) + std::string(70000, 'x');
  auto m = SanitizeTextContent(bin);
  EXPECT_TRUE(m.truncated);
  // Content with control bytes has a limit of its own: these 70,008 bytes are cut to kMaskedMax.
  EXPECT_EQ(m.content.size(), kMaskedMax);
  // The bytes 0, 1 and 7F each become one dot, while the tab and the two-byte character stay, so
  // positions do not shift.
  EXPECT_EQ(m.content.substr(0, 8), "ab...\xC3\xA9\t");

  auto small = SanitizeTextContent("hello");
  EXPECT_FALSE(small.truncated);
  EXPECT_EQ(small.content, "hello");
}

TEST(Reading, TypesAndDownloadHeader) {
  EXPECT_EQ(MimeByExtension("movie.MKV"), "video/x-matroska");
  EXPECT_EQ(MimeByExtension("README"), "application/octet-stream");
  // The dot belongs to the folder, not to the last part of the path, so there is no extension.
  EXPECT_EQ(MimeByExtension("dir.png/file"), "application/octet-stream");
  EXPECT_TRUE(IsInlineImage("x.SVG"));
  EXPECT_FALSE(IsInlineImage("x.tiff"));
  // The two forms treat odd bytes differently. The plain filename keeps UTF-8 but turns quotes,
  // backslashes and line feeds into underscores; filename* percent-encodes them. An invalid byte
  // FF is spelled out as \xff in the first and becomes the replacement character, EF BF BD, in the
  // second.
  struct Case {
    std::string name, want;
  } cases[] = {
      {"plain.txt", "attachment; filename=\"plain.txt\"; filename*=UTF-8''plain.txt"},
      {"r\xC3\xA9sum\xC3\xA9 v1.pdf", "attachment; filename=\"r\xC3\xA9sum\xC3\xA9 v1.pdf\"; filename*=UTF-8''r%C3%A9sum%C3%A9%20v1.pdf"},
      {"a\"b\\c\n.txt", "attachment; filename=\"a_b_c_.txt\"; filename*=UTF-8''a%22b%5Cc%0A.txt"},
      {"bad\xFF.txt", "attachment; filename=\"bad\\xff.txt\"; filename*=UTF-8''bad%EF%BF%BD.txt"},
  };
  for (auto& c : cases) EXPECT_EQ(ContentDispositionAttachment(c.name), c.want) << c.name;
}

TEST(Reading, BatchBase64RunningTotal) {
  TempDir d;
  const std::vector<std::string> roots{d.str()};
  // Four images of 300 bytes (400 base64 characters each) against a total
  // of 1,000: two fit, the third and fourth do not, a small fifth still does.
  for (int i = 0; i < 4; i++) d.Write("img" + std::to_string(i) + ".png", std::string(300, char('a' + i)));
  // Six bytes make 8 base64 characters, and 800 + 8 still fits in 1,000.
  d.Write("small.gif", "GIF89a");
  d.Write("doc.txt", "x");
  // One byte over the limit for a single image. It would break the total as well, so the reason
  // expected below shows that the single limit is tested first.
  d.Write("huge.png", std::string(kInlineImageMax + 1, 'h'));
  auto got = BatchBase64({"img0.png", "img1.png", "img2.png", "img3.png", "small.gif", "doc.txt", "missing.png",
                          "../escape.png", "huge.png"},
                         d.str(), roots, 1000);
  std::vector<std::string> reasons;
  for (auto& g : got) reasons.push_back(g.skipReason);
  // Answers keep the order of the request, one for each name, and an empty reason means the image
  // was loaded.
  EXPECT_EQ(reasons, (std::vector<std::string>{"", "", "total size exceeded", "total size exceeded", "",
                                               "not an image file", "file not found", "access denied",
                                               "exceeds 2MB limit"}));
  EXPECT_EQ(got[4].mime, "image/gif");
  EXPECT_EQ(got[4].data, "R0lGODlh");
}

TEST(Reading, ExistsKindStaysInsideRootsAndProject) {
  TempDir root, outside;
  const std::vector<std::string> roots{root.str()};
  root.Write("proj/a.txt", "x");
  fs::create_directory(root.path() / "proj/sub");
  outside.Write("o.txt", "x");
  fs::create_directory_symlink(outside.path(), root.path() / "proj/out");
  std::string project = root.str() + "/proj";
  // "*.txt" is taken as a literal name, not as a pattern. A path may climb out of the project as
  // long as it ends up inside again, and an absolute path is accepted on the same terms.
  struct Case {
    std::string path, want;
  } cases[] = {
      {"a.txt", "file"},           {"sub", "dir"},
      {"missing", "none"},         {"*.txt", "none"},
      {"../proj/a.txt", "file"},   {"out/o.txt", "none"},  // the link leaves the project
      {outside.str() + "/o.txt", "none"},                  // absolute outside the roots
      {project + "/a.txt", "file"},
  };
  for (auto& c : cases) EXPECT_EQ(ExistsKind(c.path, project, roots), c.want) << c.path;
}

TEST(FileOps, AtomicWriteKeepsModeAndWritesThroughLinks) {
  TempDir d;
  auto script = d.Write("run.sh", "old");
  chmod(script.c_str(), 0750);
  // An empty error text stands for success here.
  ASSERT_EQ(AtomicWrite(script.string(), "new").error(), "");
  EXPECT_EQ(fl::test::ReadFile(script), "new");
  EXPECT_EQ(modeOf(script), 0750u);

  auto fresh = d.path() / "fresh.txt";
  ASSERT_EQ(AtomicWrite(fresh.string(), "x").error(), "");
  // umask can only be read by setting it, so it is set to 0 for a moment and put back at once.
  mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(modeOf(fresh), 0666u & ~mask);  // the usual creation mode, not the temporary file's 0600

  auto target = d.Write("real.txt", "r");
  fs::create_symlink(target, d.path() / "link.txt");
  ASSERT_EQ(AtomicWrite((d.path() / "link.txt").string(), "through").error(), "");
  // Replacing link.txt itself would leave a plain file here and the old text in real.txt.
  EXPECT_TRUE(fs::is_symlink(d.path() / "link.txt"));
  EXPECT_EQ(fl::test::ReadFile(target), "through");

  EXPECT_EQ(AtomicWrite((d.path() / "nodir/x.txt").string(), "x").error(),
            "cannot create temp file: No such file or directory");
  // None of the writes above may leave its temporary file behind. rfind with position 0 tests only
  // the start of the name.
  for (auto& e : fs::directory_iterator(d.path()))
    EXPECT_EQ(e.path().filename().string().rfind(".fernlathe-write-", 0), std::string::npos) << e.path();
}

TEST(FileOps, CreateAndRenameNeverReplace) {
  TempDir d;
  auto a = d.Write("a.txt", "keep");
  d.Write("b.txt", "b");
  // true: done; false: something is there already; an error otherwise.
  auto clash = CreateExclusive(a.string());
  ASSERT_TRUE(clash) << clash.error();
  // The outer result says whether the call worked, the inner value whether it created the file; a
  // clash is a normal answer.
  EXPECT_FALSE(*clash);
  EXPECT_EQ(fl::test::ReadFile(a), "keep");
  auto created = CreateExclusive((d.path() / "new.txt").string());
  ASSERT_TRUE(created) << created.error();
  EXPECT_TRUE(*created);
  // A missing parent folder is an error, so here the outer result is false.
  EXPECT_FALSE(CreateExclusive((d.path() / "nodir/x.txt").string()));

  auto blocked = RenameNoReplace((d.path() / "b.txt").string(), a.string());
  ASSERT_TRUE(blocked) << blocked.error();
  EXPECT_FALSE(*blocked);
  EXPECT_EQ(fl::test::ReadFile(a), "keep");
  // Works only if the refused rename left b.txt in place.
  auto renamed = RenameNoReplace((d.path() / "b.txt").string(), (d.path() / "c.txt").string());
  ASSERT_TRUE(renamed) << renamed.error();
  EXPECT_TRUE(*renamed);
  EXPECT_EQ(fl::test::ReadFile(d.path() / "c.txt"), "b");
}

TEST(FileOps, SymlinkEscapesWithNarrowedRoots) {
  TempDir root, outside;
  const std::vector<std::string> roots{root.str()};
  outside.Write("keep/precious.txt", "p");
  root.Write("proj/tree/inner/a.txt", "a");
  root.Write("other/o.txt", "o");
  // The three links cover the cases a walk has to tell apart: escape leads out of the root, inside
  // leads to another folder within it, and broken names nothing.
  fs::create_directory_symlink(outside.path() / "keep", root.path() / "proj/tree/escape");
  fs::create_directory_symlink(root.path() / "other", root.path() / "proj/tree/inside");
  fs::create_symlink(root.path() / "gone", root.path() / "proj/tree/broken");

  // Copy: the escaping link is skipped, the inside link is copied as real
  // content, a broken link is skipped.
  ASSERT_EQ(CopyDir((root.path() / "proj/tree").string(), (root.path() / "copy").string(), roots).error(), "");
  EXPECT_FALSE(fs::exists(root.path() / "copy/escape"));
  EXPECT_FALSE(fs::is_symlink(root.path() / "copy/inside"));
  EXPECT_EQ(fl::test::ReadFile(root.path() / "copy/inside/o.txt"), "o");
  EXPECT_EQ(fl::test::ReadFile(root.path() / "copy/inner/a.txt"), "a");

  // A copy into itself is refused instead of recursing.
  EXPECT_FALSE(CopyDir((root.path() / "proj").string(), (root.path() / "proj/tree/again").string(), roots));
  // A link that leads back up the tree ends the copy with an error.
  fs::create_directory(root.path() / "loop");
  // Followed blindly, loop/self/self/... never ends.
  fs::create_directory_symlink(root.path() / "loop", root.path() / "loop/self");
  EXPECT_FALSE(CopyDir((root.path() / "loop").string(), (root.path() / "loopcopy").string(), roots));

  // The check finds both before anything is copied; two links to one folder
  // are no loop.
  auto check = [&](const std::string& src, const std::string& dst) {
    auto r = CheckCopyDir((root.path() / src).string(), (root.path() / dst).string(), roots);
    EXPECT_TRUE(r) << r.error();
    return r ? *r : CopyDirRefusal::None;
  };
  EXPECT_EQ(check("loop", "loopcopy2"), CopyDirRefusal::LinkCycle);
  EXPECT_EQ(check("proj", "proj/tree/again2"), CopyDirRefusal::IntoItself);
  // proj/tree/inside links to other, so a copy to other/below would write into a folder it is also
  // reading.
  EXPECT_EQ(check("proj/tree", "other/below"), CopyDirRefusal::IntoItself) << "other is read through a link";
  fs::create_directory_symlink(root.path() / "other", root.path() / "proj/tree/inside-too");
  // inside and inside-too name the same folder. A check that merely remembers visited folders
  // would call that a cycle; only a folder met again below itself is one.
  EXPECT_EQ(check("proj/tree", "copy2"), CopyDirRefusal::None);
  // The check only looks: the target it was asked about has not been created.
  EXPECT_FALSE(fs::exists(root.path() / "loopcopy2"));
  // A missing source is an error, not one of the refusals.
  EXPECT_FALSE(CheckCopyDir((root.path() / "missing").string(), (root.path() / "x").string(), roots));

  // Remove: the escaping link goes, its target stays; the inside link goes
  // without touching the folder it names.
  ASSERT_EQ(SafeRemoveAll((root.path() / "proj/tree").string(), roots).error(), "");
  EXPECT_FALSE(fs::exists(root.path() / "proj/tree"));
  EXPECT_EQ(fl::test::ReadFile(outside.path() / "keep/precious.txt"), "p");
  EXPECT_EQ(fl::test::ReadFile(root.path() / "other/o.txt"), "o");
}

TEST(Roots, ProjectTargets) {
  TempDir root;
  const std::vector<std::string> roots{root.str()};
  root.Write("a/file.txt", "x");
  fs::create_directory(root.path() / "b");
  const auto& rs = roots;
  // Empty and "/" both mean the root itself, and a relative path is joined to it. An empty path
  // field means that the path of the result is not compared.
  struct Case {
    std::string sent;
    TargetCheck want;
    std::string path;
  } cases[] = {
      {"", TargetCheck::Ok, root.str()},
      {"/", TargetCheck::Ok, root.str()},
      {"b", TargetCheck::Ok, root.str() + "/b"},
      {"/b", TargetCheck::AccessDenied, "/b"},  // absolute: taken as sent, outside the root
      {root.str() + "/a", TargetCheck::Ok, root.str() + "/a"},
      {root.str() + "/a/file.txt", TargetCheck::NotADirectory, ""},
      {root.str() + "/missing", TargetCheck::NotADirectory, ""},
      {"../..", TargetCheck::AccessDenied, ""},
  };
  for (auto& c : cases) {
    auto t = ResolveProjectTarget(c.sent, rs);
    EXPECT_EQ(t.check, c.want) << c.sent;
    if (!c.path.empty()) EXPECT_EQ(t.path, c.path) << c.sent;
  }
  // With no roots at all there is no folder for an empty target to stand for.
  EXPECT_EQ(ResolveProjectTarget("", {}).check, TargetCheck::NotADirectory);
}

namespace {

// Holds a part together with its whole body, since the reader moves on to the next part before the
// results are compared.
struct ParsedPart {
  std::string name, filename, data;
};

// Reads the whole body through a MultipartReader whose source hands out at most step bytes a call.
// The loop ends at the closing boundary as well as on a failure, so callers need err to tell the
// two apart.
std::vector<ParsedPart> parseAll(const std::string& body, size_t step, std::string* err) {
  size_t off = 0;
  MultipartReader mr("XyZ", [&](char* buf, size_t n) {
    // Once off reaches the end this is 0, which tells the reader that the input is over.
    size_t k = std::min({n, step, body.size() - off});
    memcpy(buf, body.data() + off, k);
    off += k;
    return k;
  });
  std::vector<ParsedPart> out;
  MultipartPart p;
  while (mr.NextPart(p)) {
    ParsedPart pp{p.name, p.filename, ""};
    // Smaller than the test payload on purpose: its 30 bytes take at least five reads, so data has
    // to survive being fetched in pieces.
    char buf[7];
    while (size_t n = mr.Read(buf, sizeof buf)) pp.data.append(buf, n);
    out.push_back(pp);
  }
  *err = mr.err();
  return out;
}

}  // namespace

TEST(Multipart, PartsInAnyReadSize) {
  // "\r\n--XyZ almost" starts exactly like a boundary but goes on as text, so it must stay data.
  // The payload's own final line break stays too; only the one directly before the real boundary
  // is dropped.
  std::string payload = "line1\r\n--XyZ almost\r\n-- more\r\n";
  std::string body = "preamble\r\n--XyZ\r\nContent-Disposition: form-data; name=\"dir\"\r\n\r\nsub\r\n--XyZ\r\n"
                     "Content-Disposition: form-data; name=\"file\"; filename=\"a b.PNG\"\r\n"
                     "Content-Type: image/png\r\n\r\n" +
                     payload + "\r\n--XyZ--\r\n";
  // With a step of 1 every boundary and header is split at each byte, while 65536 delivers the
  // body in one call.
  for (size_t step : {1u, 3u, 16u, 65536u}) {
    std::string err;
    auto parts = parseAll(body, step, &err);
    EXPECT_EQ(err, "") << step;
    ASSERT_EQ(parts.size(), 2u) << step;
    EXPECT_EQ(parts[0].name, "dir");
    EXPECT_EQ(parts[0].data, "sub");
    EXPECT_EQ(parts[1].filename, "a b.PNG");
    EXPECT_EQ(parts[1].data, payload) << step;
  }
  struct Bad {
    const char* name;
    std::string body;
  } bad[] = {
      {"cut short", "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"x.txt\"\r\n\r\nabc"},
      {"no boundary", "just text"},
      {"headers never end", "--XyZ\r\nContent-Disposition: form-data; name=\"x\"" + std::string(20000, 'a')},
  };
  for (auto& b : bad) {
    std::string err;
    // Parts found before the fault are ignored; what counts is that the reader reports an error
    // instead of ending quietly.
    parseAll(b.body, 4096, &err);
    EXPECT_NE(err, "") << b.name;
  }
  EXPECT_EQ(MultipartBoundary("multipart/form-data; boundary=\"abc\""), "abc");
  // The media type is matched without regard to case, and leading dashes are part of the boundary.
  // Quotes, as in the line before, are not.
  EXPECT_EQ(MultipartBoundary("Multipart/Form-Data; boundary=----x"), "----x");
  EXPECT_EQ(MultipartBoundary("application/json"), "");
}

TEST(Upload, StoredNamesNeverReplace) {
  // Both slash and backslash end a folder part, and only the last name is kept. It is split at the
  // last dot, the extension goes to lower case and spaces become underscores. ".env" has nothing
  // before its dot, so the stem is empty.
  struct Case {
    std::string sent, stem, ext;
  } cases[] = {
      {"My Photo.JPG", "My_Photo", ".jpg"},
      {"archive.tar.gz", "archive.tar", ".gz"},
      {".env", "", ".env"},
      {"notes", "notes", ""},
      {"C:\\Users\\x\\a b.PNG", "a_b", ".png"},
      {"../../etc/passwd.txt", "passwd", ".txt"},
  };
  for (auto& c : cases) {
    auto n = SplitUploadName(c.sent);
    EXPECT_EQ(n.stem, c.stem) << c.sent;
    EXPECT_EQ(n.ext, c.ext) << c.sent;
  }
  TempDir d;
  auto name = SplitUploadName("a b.PNG");
  std::vector<std::string> got;
  for (int i = 0; i < 3; i++) {
    auto f = CreateUniqueFile(d.str(), name);
    ASSERT_TRUE(f) << f.error();
    ASSERT_GE(f->fd, 0);
    // The file comes back open, and closing it is up to the caller.
    close(f->fd);
    got.push_back(f->name);
  }
  // Files of earlier rounds stay in place, so each call finds the name taken and counts on from 1.
  // The number goes before the extension, which keeps the file type readable from the name.
  EXPECT_EQ(got, (std::vector<std::string>{"a_b.png", "a_b_1.png", "a_b_2.png"}));
}
