// The error answers of every workspace route, run on the handlers directly
// with the allowed roots narrowed to a temporary folder.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "handler/files.h"
#include "handler/helpers.h"
#include "http/types.h"
#include "model/settings.h"
#include "support/http_test_env.h"
#include "support/support.h"

using namespace fl;
using namespace fl::handler;
namespace fs = std::filesystem;

namespace {

// Builds a fresh tree for each test: the project "proj" inside the one allowed root, and a second
// temporary folder that is not allowed. Two links in the project cover the hard cases, one leading
// out of the root and one leading nowhere.
class FileRoutesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { test::LoadCatalogues(); }
  void SetUp() override {
    root.Write("proj/a.txt", "hello");
    root.Write("proj/b.txt", "b");
    // The length is given because the bytes contain NULs, where a plain C string would end.
    root.Write("proj/img.png", std::string("\x89PNG\0\0", 6));
    fs::create_directory(root.path() / "proj/sub");
    outside.Write("secret/s.txt", "s");
    // By name this path lies inside the project, but it resolves outside the root. A handler that
    // compares only the text of paths would let it through.
    fs::create_directory_symlink(outside.path() / "secret", root.path() / "proj/escape");
    // The target is never created; a symlink can be made without one.
    fs::create_symlink(root.path() / "proj/nothing", root.path() / "proj/dangling");
    project = root.str() + "/proj";
  }

  // The chosen project travels in a cookie, escaped because it is a path.
  std::string cookie() const { return "Cookie: fernlathe_project=" + http::QueryEscape(project); }

  // The tables fill this by position, so a new or moved field means changing every row.
  struct Case {
    std::string name;
    http::Handler h;
    std::string method, target, body;
    bool withProject;
    int status;
    std::string key;  // msgKey, or "" for an answer without one
  };
  // Each case gets a new request and recorder, but all cases of one table work on the same files
  // in order. A row that changes the tree therefore affects the rows after it.
  void run(const std::vector<Case>& cases) {
    for (auto& c : cases) {
      test::Recorder w;
      std::vector<std::string> headers;
      // Without the cookie the request has no project, which is what the NoProjectSelected rows
      // rely on.
      if (c.withProject) headers.push_back(cookie());
      test::TestRequest tr(c.method, c.target, headers, c.body);
      // Has to come before the handler call, since the narrowed roots reach the handler through
      // the request.
      model::AttachSettings(tr.req, settings_);
      c.h(w, tr.req);
      // EXPECT rather than ASSERT, so one failing row does not hide the rest of the table.
      EXPECT_EQ(w.status, c.status) << c.name << ": " << w.body;
      // The closing quote is part of the search, so "MissingPath" does not match an answer of
      // "MissingPathOrName".
      if (!c.key.empty())
        EXPECT_NE(w.body.find("\"msgKey\":\"" + c.key + "\""), std::string::npos) << c.name << ": " << w.body;
    }
  }

  // Both folders must be declared before settings_, whose initialiser reads root.
  test::TempDir root, outside;
  std::string project;
  model::SettingsPtr settings_ =
      std::make_shared<model::Settings>(model::ServerPlaces{}, std::vector<std::string>{root.str()});
};

// Returns its argument unchanged, so rows with and without it behave alike.
std::string body(const std::string& json) { return json; }

}  // namespace

// A cookie comes from the client, so the project it names is checked again on use. An absolute
// path outside the roots and a relative path both get 403 AccessDenied, unlike a missing cookie,
// which gives NoProjectSelected.
TEST_F(FileRoutesTest, ProjectCookieOutsideRootsIsRefused) {
  for (std::string p : {outside.str(), std::string("relative/dir")}) {
    test::Recorder w;
    test::TestRequest tr("GET", "/api/dir", {"Cookie: fernlathe_project=" + http::QueryEscape(p)});
    model::AttachSettings(tr.req, settings_);
    ListDir(w, tr.req);
    EXPECT_EQ(w.status, 403) << p;
    EXPECT_NE(w.body.find("AccessDenied"), std::string::npos) << w.body;
  }
}

// The status tells the kinds of failure apart: 403 for a place outside the roots or no project,
// 400 for a wrong kind of file or a bad body, 404 for a missing folder and 405 for the method. The
// project picker rows send no cookie, because a project can be chosen or created before one is
// set. There an empty path stands for the allowed root, so the name "proj" collides with the
// existing folder and "../x" climbs out.
TEST_F(FileRoutesTest, ProjectAndListingErrors) {
  run({
      {"project bad body", ServeProjectSet, "POST", "/api/project", "{", false, 400, "InvalidRequestBody"},
      {"project outside", ServeProjectSet, "POST", "/api/project", body("{\"path\":\"" + outside.str() + "\"}"), false,
       403, "AccessDenied"},
      {"project file", ServeProjectSet, "POST", "/api/project", body("{\"path\":\"" + project + "/a.txt\"}"), false,
       400, "NotADirectory"},
      {"project method", ServeProjectSet, "PUT", "/api/project", "", false, 405, "MethodNotAllowed"},
      {"recent method", ServeRecentProjects, "PUT", "/api/recent-projects", "", false, 405, "MethodNotAllowed"},
      {"recent bad body", ServeRecentProjects, "POST", "/api/recent-projects", "nope", false, 400,
       "InvalidRequestBody"},
      {"dir no project", ListDir, "GET", "/api/dir", "", false, 403, "NoProjectSelected"},
      {"dir climbs out", ListDir, "GET", "/api/dir?path=../..", "", true, 403, "AccessDenied"},
      {"dir through escaping link", ListDir, "GET", "/api/dir?path=escape", "", true, 403, "AccessDenied"},
      {"dir names a file", ListDir, "GET", "/api/dir?path=a.txt", "", true, 400, "NotADirectory"},
      {"dir missing", ListDir, "GET", "/api/dir?path=nope", "", true, 404, "DirectoryNotFound"},
      {"projects outside", ServeProjects, "GET", "/api/projects?path=" + http::QueryEscape(outside.str()), "", false,
       403, "AccessDenied"},
      {"projects method", ServeProjects, "DELETE", "/api/projects", "", false, 405, "MethodNotAllowed"},
      {"projects create no name", ServeProjects, "POST", "/api/projects", "{\"path\":\"\"}", false, 400,
       "DirectoryNameRequired"},
      {"projects create outside", ServeProjects, "POST", "/api/projects",
       body("{\"path\":\"" + outside.str() + "\",\"name\":\"x\"}"), false, 403, "AccessDenied"},
      {"projects create climbs out", ServeProjects, "POST", "/api/projects", "{\"path\":\"\",\"name\":\"../x\"}",
       false, 403, "AccessDenied"},
      {"projects create existing", ServeProjects, "POST", "/api/projects", "{\"path\":\"\",\"name\":\"proj\"}", false,
       500, ""},
      {"files no project", ListFiles, "GET", "/api/files", "", false, 403, "NoProjectSelected"},
  });
}

// A path in the query must be absolute, so "?path=a.txt" is a 400 although the file exists in the
// project. A dangling link is told apart from a missing file: both are 404, but the link answers
// BrokenSymlink. Folders are refused as NotAFile by both file routes.
TEST_F(FileRoutesTest, ReadingErrors) {
  run({
      {"file no project", GetFile, "GET", "/api/file/a.txt", "", false, 403, "NoProjectSelected"},
      {"file dotdot", GetFile, "GET", "/api/file/..", "", true, 400, "InvalidFilePath"},
      {"file climbs out", GetFile, "GET", "/api/file/../../x/y", "", true, 403, "AccessDenied"},
      {"file escaping link", GetFile, "GET", "/api/file/escape/s.txt", "", true, 403, "AccessDenied"},
      {"file relative query", GetFile, "GET", "/api/file/?path=a.txt", "", true, 400, "InvalidFilePath"},
      {"file query outside", GetFile, "GET", "/api/file/?path=" + http::QueryEscape(outside.str() + "/secret/s.txt"),
       "", true, 403, "AccessDenied"},
      {"file folder", GetFile, "GET", "/api/file/sub", "", true, 400, "NotAFile"},
      {"file missing", GetFile, "GET", "/api/file/missing.txt", "", true, 404, "FileNotFoundShort"},
      {"file dangling", GetFile, "GET", "/api/file/dangling", "", true, 404, "BrokenSymlink"},
      {"local dotdot", ServeLocalFile, "GET", "/api/local-file/..", "", true, 400, "InvalidPath"},
      {"local escaping link", ServeLocalFile, "GET", "/api/local-file/escape/s.txt", "", true, 403, "AccessDenied"},
      {"local missing", ServeLocalFile, "GET", "/api/local-file/nope.png", "", true, 404, "FileNotFoundShort"},
      {"local folder", ServeLocalFile, "GET", "/api/local-file/sub", "", true, 400, "NotAFile"},
      {"exists method", ServeFileBatchExists, "GET", "/api/file/batch-exists", "", true, 405, "MethodNotAllowed"},
      {"exists empty", ServeFileBatchExists, "POST", "/", "{\"paths\":[]}", true, 400, "MissingPath"},
      {"exists no project", ServeFileBatchExists, "POST", "/", "{\"paths\":[\"a\"]}", false, 403,
       "NoProjectSelected"},
      {"base64 empty", ServeFileBatchBase64, "POST", "/", "{}", true, 400, "MissingPath"},
  });
  // Builds paths "p0" to "p100", with the comma written before every entry but the first. The 101
  // entries are too many for both batch routes, so one body serves the two rows.
  std::string many = "{\"paths\":[";
  for (int i = 0; i < 101; i++) many += std::string(i ? "," : "") + "\"p" + std::to_string(i) + "\"";
  many += "]}";
  run({{"exists 101", ServeFileBatchExists, "POST", "/", many, true, 400, "TooManyPaths"},
       {"base64 over 50", ServeFileBatchBase64, "POST", "/", many, true, 400, "TooManyPaths"}});

  // Repeats the dangling link by hand because run() compares only the status and the key, while
  // this answer must also carry the absolute path the link points to.
  test::Recorder w;
  test::TestRequest tr("GET", "/api/file/dangling", {cookie()});
  model::AttachSettings(tr.req, settings_);
  GetFile(w, tr.req);
  EXPECT_NE(w.body.find(root.str() + "/proj/nothing"), std::string::npos) << w.body;  // names the missing target
}

// The destination decides most answers: an existing one is 409, a missing parent folder 404 and a
// parent that is a file 400. A name that climbs out is 400 InvalidName, whereas a path that leads
// outside is 403 AccessDenied. A dangling link still occupies its name, so making a folder over it
// is a 409, yet deleting it answers as if nothing were there. Two rows expect 200, making a folder
// that exists and moving a file onto itself, and neither may change anything.
TEST_F(FileRoutesTest, ChangingErrors) {
  // An existing file outside the root. The move row appends "2" to it, so its destination is free
  // and the 403 can only come from the location.
  std::string out = outside.str() + "/secret/s.txt";
  run({
      {"rename method", ServeFileRename, "GET", "/", "", true, 405, "MethodNotAllowed"},
      {"rename bad body", ServeFileRename, "POST", "/", "[", true, 400, "InvalidRequestBody"},
      {"rename missing", ServeFileRename, "POST", "/", "{\"path\":\"a.txt\"}", true, 400, "MissingPathOrName"},
      {"rename onto existing", ServeFileRename, "POST", "/", "{\"path\":\"a.txt\",\"name\":\"b.txt\"}", true, 409,
       "FileAlreadyExists"},
      {"rename name climbs out", ServeFileRename, "POST", "/", "{\"path\":\"a.txt\",\"name\":\"../../../x\"}", true, 400,
       "InvalidName"},
      {"rename no project", ServeFileRename, "POST", "/", "{\"path\":\"a.txt\",\"name\":\"c.txt\"}", false, 403,
       "NoProjectSelected"},
      {"write missing path", ServeFileWrite, "POST", "/", "{\"content\":\"x\"}", true, 400, "MissingPath"},
      {"write outside", ServeFileWrite, "POST", "/", body("{\"path\":\"" + out + "\",\"content\":\"x\"}"), true, 403,
       "AccessDenied"},
      {"write through escaping link", ServeFileWrite, "POST", "/", "{\"path\":\"escape/s.txt\",\"content\":\"x\"}",
       true, 403, "AccessDenied"},
      {"write no folder", ServeFileWrite, "POST", "/", "{\"path\":\"nodir/x.txt\",\"content\":\"x\"}", true, 404,
       "DirectoryNotFound"},
      {"write below a file", ServeFileWrite, "POST", "/", "{\"path\":\"a.txt/x.txt\",\"content\":\"x\"}", true, 400,
       "NotADirectory"},
      {"create in no folder", ServeFileCreate, "POST", "/", "{\"path\":\"nodir\",\"name\":\"n\"}", true, 404,
       "DirectoryNotFound"},
      {"delete missing", ServeFileDelete, "POST", "/", "{\"path\":\"gone.txt\"}", true, 404, "FileNotFoundShort"},
      {"delete dangling", ServeFileDelete, "POST", "/", "{\"path\":\"dangling\"}", true, 404, "FileNotFoundShort"},
      {"delete no path", ServeFileDelete, "POST", "/", "{}", true, 400, "MissingPath"},
      {"batch delete empty", ServeFileBatchDelete, "POST", "/", "{\"paths\":[]}", true, 400, "MissingPath"},
      {"create no name", ServeFileCreate, "POST", "/", "{\"path\":\"\"}", true, 400, "MissingName"},
      {"create existing", ServeFileCreate, "POST", "/", "{\"path\":\"\",\"name\":\"a.txt\"}", true, 409,
       "FileAlreadyExists"},
      {"create outside", ServeFileCreate, "POST", "/", body("{\"path\":\"" + outside.str() + "\",\"name\":\"n\"}"),
       true, 403, "AccessDenied"},
      {"create name climbs out", ServeFileCreate, "POST", "/", "{\"path\":\"\",\"name\":\"../../../n\"}", true, 400,
       "InvalidName"},
      {"mkdir no name", ServeDirCreate, "POST", "/", "{}", true, 400, "MissingName"},
      {"mkdir existing ok", ServeDirCreate, "POST", "/", "{\"path\":\"\",\"name\":\"sub\"}", true, 200, ""},
      {"mkdir over a dangling link", ServeDirCreate, "POST", "/", "{\"path\":\"\",\"name\":\"dangling\"}", true, 409,
       "FileAlreadyExists"},
      {"mkdir over a file", ServeDirCreate, "POST", "/", "{\"path\":\"\",\"name\":\"a.txt\"}", true, 409,
       "FileAlreadyExists"},
      {"mkdir below a file", ServeDirCreate, "POST", "/", "{\"path\":\"a.txt\",\"name\":\"n\"}", true, 400,
       "NotADirectory"},
      {"move missing dest", ServeFileMove, "POST", "/", "{\"path\":\"a.txt\"}", true, 400, "MissingPathOrDest"},
      {"move onto existing", ServeFileMove, "POST", "/", "{\"path\":\"a.txt\",\"dest\":\"b.txt\"}", true, 409,
       "FileAlreadyExists"},
      {"move missing source", ServeFileMove, "POST", "/", "{\"path\":\"zz.txt\",\"dest\":\"zz2.txt\"}", true, 404,
       "FileNotFoundShort"},
      {"move into no folder", ServeFileMove, "POST", "/", "{\"path\":\"a.txt\",\"dest\":\"nodir/a.txt\"}", true, 404,
       "DirectoryNotFound"},
      {"move onto itself", ServeFileMove, "POST", "/", "{\"path\":\"a.txt\",\"dest\":\"a.txt\"}", true, 200, ""},
      {"move out", ServeFileMove, "POST", "/", body("{\"path\":\"a.txt\",\"dest\":\"" + out + "2\"}"), true, 403,
       "AccessDenied"},
      {"copy onto existing", ServeFileCopy, "POST", "/", "{\"path\":\"a.txt\",\"dest\":\"b.txt\"}", true, 409,
       "FileAlreadyExists"},
      {"copy missing source", ServeFileCopy, "POST", "/", "{\"path\":\"zz.txt\",\"dest\":\"zz2.txt\"}", true, 404,
       "FileNotFoundShort"},
      {"copy into no folder", ServeFileCopy, "POST", "/", "{\"path\":\"a.txt\",\"dest\":\"nodir/a.txt\"}", true, 404,
       "DirectoryNotFound"},
      {"copy into itself", ServeFileCopy, "POST", "/", "{\"path\":\"sub\",\"dest\":\"sub/inner\"}", true, 400,
       "CopyIntoItself"},
  });
  // A right status is not enough: the refused writes, moves and copies must also have left the
  // files alone. The outside file was aimed at twice, by its absolute path and through the link,
  // and still has to hold "s".
  EXPECT_EQ(test::ReadFile(root.path() / "proj/a.txt"), "hello");
  EXPECT_EQ(test::ReadFile(root.path() / "proj/b.txt"), "b");
  EXPECT_EQ(test::ReadFile(outside.path() / "secret/s.txt"), "s");
}

// One bad path does not stop the others, and the answer is 200 even though three of the four paths
// fail. The failures come back as one message per path, and the count covers only a.txt.
TEST_F(FileRoutesTest, BatchDeleteReportsEachPath) {
  test::Recorder w;
  test::TestRequest tr("POST", "/", {cookie()},
                       "{\"paths\":[\"a.txt\",\"missing.txt\",\"" + outside.str() + "/secret/s.txt\",\"escape\"]}");
  model::AttachSettings(tr.req, settings_);
  ServeFileBatchDelete(w, tr.req);
  EXPECT_EQ(w.status, 200);
  EXPECT_NE(w.body.find("\"deleted\":1"), std::string::npos) << w.body;
  EXPECT_NE(w.body.find("escape: access denied"), std::string::npos) << w.body;  // resolves out of the project
  EXPECT_NE(w.body.find("missing.txt: not found"), std::string::npos) << w.body;
  EXPECT_NE(w.body.find("s.txt: access denied"), std::string::npos) << w.body;
  // Confirms on disk what the answer claims: the outside file is still there and a.txt is gone.
  EXPECT_TRUE(fs::exists(outside.path() / "secret/s.txt"));
  EXPECT_FALSE(fs::exists(root.path() / "proj/a.txt"));
}

// With the setting at 1 MB the limit is 1048576 bytes, and it applies to the whole request body,
// not just to the content inside it.
TEST_F(FileRoutesTest, BodiesOverTheLimit) {
  model::Config cfg;
  cfg.Upload.MaxSizeMB = 1;
  settings_->Replace(cfg);
  const size_t limit = 1024 * 1024;
  // A write body of exactly the limit is read; one byte more is refused.
  std::string prefix = "{\"path\":\"big.txt\",\"content\":\"";
  // The 2 is the closing quote and brace. The prefix has 29 characters, so 1048545 times 'x'
  // brings the body to exactly the limit.
  std::string exact = prefix + std::string(limit - prefix.size() - 2, 'x') + "\"}";
  // Guards the arithmetic, so that a changed prefix cannot quietly move the test off the boundary.
  ASSERT_EQ(exact.size(), limit);
  {
    test::Recorder w;
    test::TestRequest tr("POST", "/", {cookie()}, exact);
    model::AttachSettings(tr.req, settings_);
    ServeFileWrite(w, tr.req);
    EXPECT_EQ(w.status, 200) << w.body;
  }
  {
    // Subtracting 1 instead of 2 adds a single 'x', which makes the body one byte longer than the
    // limit. The refusal is the general InvalidRequestBody, the same key as for broken JSON.
    std::string over = prefix + std::string(limit - prefix.size() - 1, 'x') + "\"}";
    test::Recorder w;
    test::TestRequest tr("POST", "/", {cookie()}, over);
    model::AttachSettings(tr.req, settings_);
    ServeFileWrite(w, tr.req);
    EXPECT_EQ(w.status, 400);
    EXPECT_NE(w.body.find("InvalidRequestBody"), std::string::npos);
  }
  {
    std::string head = "--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"u.txt\"\r\n\r\n";
    std::string tail = "\r\n--B--\r\n";
    // Sized so that head, content and tail together are one byte over. The file data alone is
    // below the limit, which shows that the multipart framing counts as well.
    std::string upload = head + std::string(limit + 1 - head.size() - tail.size(), 'u') + tail;
    test::Recorder w;
    test::TestRequest tr("POST", "/api/upload/file", {cookie(), "Content-Type: multipart/form-data; boundary=B"},
                         upload);
    model::AttachSettings(tr.req, settings_);
    UploadFile(w, tr.req);
    EXPECT_EQ(w.status, 400);
    EXPECT_NE(w.body.find("FileTooLargeOrInvalid"), std::string::npos) << w.body;
    // A refused upload must not leave a file behind in the project.
    EXPECT_FALSE(fs::exists(root.path() / "proj/.fernlathe/uploads/u.txt"));
  }
}

// Unlike the write and create routes, an upload into a missing folder answers 400, not 404.
TEST_F(FileRoutesTest, UploadErrors) {
  // Builds a multipart body with boundary "B". An empty argument leaves its part out, so form("",
  // "sub") has a folder but no file, and the closing boundary is always written. The folder part
  // goes before the file part.
  auto form = [](const std::string& filename, const std::string& dir) {
    std::string b;
    if (!dir.empty()) b += "--B\r\nContent-Disposition: form-data; name=\"dir\"\r\n\r\n" + dir + "\r\n";
    if (!filename.empty())
      b += "--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + filename + "\"\r\n\r\ndata\r\n";
    return b + "--B--\r\n";
  };
  const std::string ct = "Content-Type: multipart/form-data; boundary=B";
  // Hides the fixture's Case inside this test. It needs no handler or target, as each row goes to
  // UploadFile, and its fields are in another order, so rows cannot be moved between the two.
  struct Case {
    std::string name, body;
    bool withProject;
    std::string method;
    int status;
    std::string key;
  } cases[] = {
      {"no project", form("a.txt", ""), false, "POST", 403, "NoProjectSelected"},
      {"method", "", true, "GET", 405, "MethodNotAllowed"},
      {"malformed", "garbage", true, "POST", 400, "FileTooLargeOrInvalid"},
      {"no file", form("", "sub"), true, "POST", 400, "NoFileProvided"},
      {"no extension", form("notes", ""), true, "POST", 400, "FileMustHaveExtension"},
      {"dir is a file", form("x.txt", "a.txt"), true, "POST", 400, "NotADirectory"},
      {"dir missing", form("x.txt", "nope"), true, "POST", 400, "DirectoryNotFound"},
      {"dir outside", form("x.txt", outside.str()), true, "POST", 403, "AccessDenied"},
      {"dir through escaping link", form("x.txt", "escape"), true, "POST", 403, "AccessDenied"},
  };
  for (auto& c : cases) {
    test::Recorder w;
    std::vector<std::string> headers{ct};
    if (c.withProject) headers.push_back(cookie());
    test::TestRequest tr(c.method, "/api/upload/file", headers, c.body);
    model::AttachSettings(tr.req, settings_);
    UploadFile(w, tr.req);
    EXPECT_EQ(w.status, c.status) << c.name << ": " << w.body;
    // Each row has a key here, so it is checked without the empty-key exception of run().
    EXPECT_NE(w.body.find("\"msgKey\":\"" + c.key + "\""), std::string::npos) << c.name << ": " << w.body;
  }
  // A sent name with folders lands under its base name in the chosen folder.
  test::Recorder w;
  // The folders in the sent name climb out of the project, so using them would place the file
  // elsewhere; only ".env" is kept and put in "sub". The name also shows that a leading dot
  // satisfies the extension rule that refuses "notes".
  test::TestRequest tr("POST", "/api/upload/file", {ct, cookie()}, form("../../x/.env", "sub"));
  model::AttachSettings(tr.req, settings_);
  UploadFile(w, tr.req);
  EXPECT_EQ(w.status, 200) << w.body;
  EXPECT_NE(w.body.find("\"path\":\"sub/.env\""), std::string::npos) << w.body;
  EXPECT_EQ(test::ReadFile(root.path() / "proj/sub/.env"), "data");
}

// Covers how the picker changes with the number of allowed roots: a single root is listed
// directly, several are listed by themselves first.
TEST_F(FileRoutesTest, ProjectPickerBrowsesRootsAndCreatesFolders) {
  // Sends no project cookie, since the picker has to work before a project is chosen. It expects
  // 200 on each call and returns the body for closer checks.
  auto answer = [&](http::Handler h, const std::string& method, const std::string& target, const std::string& b = "") {
    test::Recorder w;
    test::TestRequest tr(method, target, {}, b);
    model::AttachSettings(tr.req, settings_);
    h(w, tr.req);
    EXPECT_EQ(w.status, 200) << target << ": " << w.body;
    return w.body;
  };
  // One root: its folder, with no parent above it.
  std::string top = answer(ServeProjects, "GET", "/api/projects");
  // The null parent marks the top, so a client has nowhere higher to go from the root.
  EXPECT_NE(top.find("\"path\":\"" + root.str() + "\",\"parent\":null"), std::string::npos) << top;
  EXPECT_NE(top.find("\"name\":\"proj\",\"type\":\"dir\""), std::string::npos) << top;
  // The relative path is taken from the single root, and its parent comes back as that root's
  // absolute path.
  std::string sub = answer(ServeProjects, "GET", "/api/projects?path=proj");
  EXPECT_NE(sub.find("\"parent\":\"" + root.str() + "\""), std::string::npos) << sub;

  // The empty path again means the root, so the folder is made directly below it, and the answer
  // gives the absolute path of the new folder.
  std::string made = answer(ServeProjects, "POST", "/api/projects", "{\"path\":\"\",\"name\":\"fresh\"}");
  EXPECT_NE(made.find("\"path\":\"" + root.str() + "/fresh\""), std::string::npos) << made;
  EXPECT_TRUE(fs::is_directory(root.path() / "fresh"));

  // Two roots: the roots themselves, without times.
  settings_->Update([&](model::Settings::Snapshot& s) { s.allowedRoots = {root.str(), outside.str()}; });
  // With two roots "/" means the list of roots, not the file system's top folder.
  std::string both = answer(ServeProjects, "GET", "/api/projects?path=/");
  // Compares the whole body, so an added time field, a different order of the roots or a missing
  // final newline fails. The names are full paths here, because the roots share no listed parent.
  EXPECT_EQ(both, "{\"path\":\"\",\"parent\":null,\"items\":[{\"name\":\"" + root.str() +
                      "\",\"type\":\"dir\",\"size\":0,\"supported\":false},{\"name\":\"" + outside.str() +
                      "\",\"type\":\"dir\",\"size\":0,\"supported\":false}]}\n");
}

// The project is sent as "proj", relative to the root, and comes back as an absolute path in both
// the answer and the cookie.
TEST_F(FileRoutesTest, ProjectChoiceSetsCookiesAndAnswersLimits) {
  test::Recorder w;
  test::TestRequest tr("POST", "/api/project", {}, "{\"path\":\"proj\"}");
  model::AttachSettings(tr.req, settings_);
  ServeProjectSet(w, tr.req);
  ASSERT_EQ(w.status, 200) << w.body;
  // "ok" is the text "true" here, not a JSON boolean.
  EXPECT_NE(w.body.find("\"ok\":\"true\",\"path\":\"" + project + "\""), std::string::npos) << w.body;
  auto cookies = w.header.Values("Set-Cookie");
  // An ASSERT, because the checks below index both cookies; it also fixes their order.
  ASSERT_EQ(cookies.size(), 2u);
  // rfind with position 0 tests for a prefix. The empty value with Max-Age=0 makes the browser
  // drop its chat session cookie.
  EXPECT_EQ(cookies[0].rfind("chat_session_id=;", 0), 0u) << cookies[0];
  EXPECT_NE(cookies[0].find("Max-Age=0"), std::string::npos);
  EXPECT_EQ(cookies[1].rfind("fernlathe_project=" + http::QueryEscape(project) + ";", 0), 0u) << cookies[1];
  // 604800 seconds are 7 * 24 * 3600, so the choice of project lasts seven days.
  EXPECT_NE(cookies[1].find("Max-Age=604800"), std::string::npos);
  // Keeps the cookie out of reach of scripts in the page.
  EXPECT_NE(cookies[1].find("HttpOnly"), std::string::npos);
}
