// End-to-end: a user's round through the workspace against the real binary:
// pick a project, list it, read text, binary and a long log, download a
// range, save a file and keep its mode, upload one name twice.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "support/server_process.h"
#include "support/support.h"

using namespace fl::test;
namespace fs = std::filesystem;

namespace {

// Runs the server on a temporary folder and drives it over HTTP as one logged-in user, comparing
// responses with the files on disk. The login cookie is stored in cookies_, and call() sends that
// string with each request. A test picks its project through the API and appends the cookie it
// receives, so the pick has to come before any request that depends on a project. Most response
// checks look for exact pieces of JSON text, which makes spacing and key order part of what is
// tested.
class FilesE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.Write("config/config.yaml", "password: pw\n");
    port_ = FreePort();
    srv_ = std::make_unique<ServerProcess>(ServerProcess::Options{
        .args = {"--data-dir", (dir_.path() / "data").string(), "--port", std::to_string(port_)},
        .cwd = dir_.str(),
        .extraEnv = {"HOME=" + dir_.str()}});
    ASSERT_TRUE(srv_->WaitForPort(port_)) << srv_->Stderr();
    HttpRequest r;
    r.method = "POST";
    r.url = url("/login");
    r.body = R"({"password":"pw"})";
    auto res = Http(r);
    ASSERT_EQ(res.status, 200) << res.body;
    // The cookie is indexed on the next line, so an empty list has to stop the setup here.
    ASSERT_FALSE(res.setCookies.empty());
    cookies_ = res.setCookies[0].substr(0, res.setCookies[0].find(';'));
  }
  std::string url(const std::string& p) { return "http://127.0.0.1:" + std::to_string(port_) + p; }
  // The cookie header is built from cookies_ at the time of the call, so a project cookie appended
  // later reaches only the requests after it.
  HttpResult call(const std::string& method, const std::string& path, const std::string& body = "",
                  std::vector<std::string> headers = {}) {
    HttpRequest r;
    r.method = method;
    r.url = url(path);
    r.body = body;
    r.headers = std::move(headers);
    r.headers.push_back("Cookie: " + cookies_);
    return Http(r);
  }
  // Builds a multipart body with a single part by hand. The boundary in the header must match the
  // --bnd lines, and neither name nor data is escaped, so data must not contain a boundary line.
  HttpResult upload(const std::string& name, const std::string& data) {
    std::string b = "--bnd\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + name +
                    "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + data + "\r\n--bnd--\r\n";
    return call("POST", "/api/upload/file", b, {"Content-Type: multipart/form-data; boundary=bnd"});
  }

  TempDir dir_;
  int port_ = 0;
  std::unique_ptr<ServerProcess> srv_;
  std::string cookies_;
};

}  // namespace

TEST_F(FilesE2E, PickListReadWriteUpload) {
  fs::path proj = dir_.path() / "my project";
  dir_.Write("my project/b.txt", "hello\n");
  // The length of 16 is needed because the literal contains zero bytes; without it the string
  // would end after the first eight.
  dir_.Write("my project/A.png", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16));
  dir_.Write("my project/a.md", "# title\n");
  dir_.Write("my project/.hidden/inner.txt", "secret-ish");
  dir_.Write("my project/z/deep.txt", "deep");
  // At 614,400 bytes or more, the log is longer than the 524,288 the read below may return.
  std::string log;
  while (log.size() < 600 * 1024) log += "entr\xC3\xA9e ";  // two-byte letters throughout
  dir_.Write("my project/server.out", log);
  auto script = dir_.Write("my project/run.sh", "#!/bin/sh\necho old\n");
  // 0751 gives owner, group and others different rights, so a file recreated with default rights
  // would not match it by chance.
  chmod(script.c_str(), 0751);
  std::string blob;
  // The values repeat every 251 bytes, so a range shifted by a round block size such as 256 would
  // return different bytes.
  for (int i = 0; i < 4096; i++) blob += char(i % 251);
  dir_.Write("my project/blob.bin", blob);

  // Pick the project; its cookie carries the path with the blank escaped.
  auto pick = call("POST", "/api/project", "{\"path\":\"" + proj.string() + "\"}");
  ASSERT_EQ(pick.status, 200) << pick.body;
  EXPECT_NE(pick.body.find("\"ok\":\"true\""), std::string::npos) << pick.body;
  EXPECT_NE(pick.body.find("\"uploadMaxSizeMB\":"), std::string::npos);
  std::string projectCookie;
  for (auto& c : pick.setCookies)
    if (c.find("_fernlathe_project=") != std::string::npos) projectCookie = c.substr(0, c.find(';'));
  ASSERT_FALSE(projectCookie.empty());
  EXPECT_NE(projectCookie.find("my+project"), std::string::npos) << projectCookie;
  // From here on, requests name files relative to this project.
  cookies_ += "; " + projectCookie;

  auto got = call("GET", "/api/project");
  EXPECT_NE(got.body.find("\"path\":\"" + proj.string() + "\""), std::string::npos) << got.body;
  auto recent = call("GET", "/api/recent-projects");
  EXPECT_NE(recent.body.find(proj.string()), std::string::npos) << recent.body;

  // Listing: folders first, then byte order.
  auto list = call("GET", "/api/dir");
  ASSERT_EQ(list.status, 200) << list.body;
  // Byte order puts capitals before small letters, so A.png precedes a.md, and a dot before
  // letters, so b.txt precedes blob.bin. The quotes stop a name from matching part of a longer
  // one.
  std::vector<std::string> order = {"\".hidden\"", "\"z\"", "\"A.png\"", "\"a.md\"", "\"b.txt\"", "\"blob.bin\""};
  size_t at = 0;
  for (auto& n : order) {
    size_t p = list.body.find("\"name\":" + n);
    ASSERT_NE(p, std::string::npos) << n << " in " << list.body;
    // Each name must be found further on in the body than the one before. Starting from 0 works
    // because a match cannot sit at the very start of a JSON object.
    EXPECT_GT(p, at) << n;
    at = p;
  }
  // The project root is "." and has a null parent, while a folder directly below it has an empty
  // string as parent.
  EXPECT_NE(list.body.find("\"path\":\".\",\"parent\":null"), std::string::npos) << list.body;
  auto sub = call("GET", "/api/dir?path=z");
  EXPECT_NE(sub.body.find("\"path\":\"z\",\"parent\":\"\""), std::string::npos) << sub.body;

  auto tree = call("GET", "/api/files");
  EXPECT_NE(tree.body.find("\"path\":\".hidden/inner.txt\""), std::string::npos) << tree.body;
  EXPECT_NE(tree.body.find("\"path\":\"z/deep.txt\""), std::string::npos);

  // Reading: text, binary, and a long log cut on a character boundary.
  auto text = call("GET", "/api/file/b.txt");
  EXPECT_NE(text.body.find("\"content\":\"hello\\n\""), std::string::npos) << text.body;
  std::string absMd = proj.string() + "/a.md";
  // A raw blank would end the target in the request line, so the one in "my project" is escaped by
  // hand. This read also shows that an absolute path is accepted in the query.
  absMd.replace(absMd.find(' '), 1, "%20");
  auto byQuery = call("GET", "/api/file/?path=" + absMd);
  EXPECT_NE(byQuery.body.find("\"content\":\"# title\\n\""), std::string::npos) << byQuery.body;
  auto bin = call("GET", "/api/file/A.png");
  // A binary file is still answered, but flagged and with empty content.
  EXPECT_NE(bin.body.find("\"isBinary\":true"), std::string::npos) << bin.body;
  EXPECT_NE(bin.body.find("\"content\":\"\""), std::string::npos);
  auto big = call("GET", "/api/file/server.out");
  ASSERT_EQ(big.status, 200);
  EXPECT_NE(big.body.find("\"truncated\":true"), std::string::npos);
  EXPECT_NE(big.body.find("\"size\":" + std::to_string(log.size())), std::string::npos);
  EXPECT_EQ(big.body.find("\\ufffd"), std::string::npos) << "a character was split";
  // 11 is the length of the key, the colon and the opening quote. The log contains no quotes, so
  // the next one ends the content.
  size_t c0 = big.body.find("\"content\":\"") + 11;
  std::string content = big.body.substr(c0, big.body.find('"', c0) - c0);
  EXPECT_LE(content.size(), 524288u);
  // The limit is 524,288 bytes. If it falls inside a two-byte letter, the whole letter is left
  // out, which leaves 524,287.
  EXPECT_GE(content.size(), 524287u);

  // Raw serving: a range, a download name, the sandbox on active content.
  auto range = call("GET", "/api/local-file/blob.bin", "", {"Range: bytes=100-199"});
  EXPECT_EQ(range.status, 206);
  // Both ends of a byte range are inclusive, so 100-199 is 100 bytes, here with the values 100 to
  // 199.
  EXPECT_EQ(range.body, blob.substr(100, 100));
  EXPECT_EQ(range.headers["content-range"], "bytes 100-199/4096");
  // Sends back the date the server gave for the same file, so it must answer that nothing has
  // changed.
  auto cond = call("GET", "/api/local-file/blob.bin", "", {"If-Modified-Since: " + range.headers["last-modified"]});
  EXPECT_EQ(cond.status, 304);
  auto dl = call("GET", "/api/local-file/b.txt?download=1");
  EXPECT_EQ(dl.headers["content-disposition"], "attachment; filename=\"b.txt\"; filename*=UTF-8''b.txt");
  dir_.Write("my project/pic.svg", "<svg xmlns='http://www.w3.org/2000/svg'><script>alert(1)</script></svg>");
  auto svg = call("GET", "/api/local-file/pic.svg");
  EXPECT_EQ(svg.headers["content-type"], "image/svg+xml");
  // The SVG keeps its image type and can still be shown; the sandbox policy keeps the script
  // inside it from running.
  EXPECT_EQ(svg.headers["content-security-policy"], "sandbox");
  EXPECT_EQ(svg.headers["x-content-type-options"], "nosniff");
  dir_.Write("my project/page.html", "<script>alert(1)</script>");
  auto html = call("GET", "/api/local-file/page.html");
  // HTML loses its own type altogether, so a browser does not render it as a page.
  EXPECT_EQ(html.headers["content-type"], "application/octet-stream");
  EXPECT_EQ(html.headers["content-security-policy"], "sandbox");
  EXPECT_EQ(range.headers.count("content-security-policy"), 0u);  // other kinds render as usual

  // Saving keeps the file's mode.
  auto save = call("POST", "/api/file/write", R"({"path":"run.sh","content":"#!/bin/sh\necho new\n"})");
  ASSERT_EQ(save.status, 200) << save.body;
  EXPECT_EQ(ReadFile(script), "#!/bin/sh\necho new\n");
  struct stat st;
  ASSERT_EQ(stat(script.c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permission bits, including setuid, setgid and
  // sticky.
  EXPECT_EQ(st.st_mode & 07777, 0751u);

  // The same name uploaded twice gives two files.
  auto u1 = upload("a b.PNG", "first");
  auto u2 = upload("a b.PNG", "second");
  ASSERT_EQ(u1.status, 200) << u1.body;
  ASSERT_EQ(u2.status, 200) << u2.body;
  EXPECT_NE(u1.body.find("\"path\":\".fernlathe/uploads/a_b.png\""), std::string::npos) << u1.body;
  EXPECT_NE(u2.body.find("\"path\":\".fernlathe/uploads/a_b_1.png\""), std::string::npos) << u2.body;
  EXPECT_EQ(ReadFile(proj / ".fernlathe/uploads/a_b.png"), "first");
  EXPECT_EQ(ReadFile(proj / ".fernlathe/uploads/a_b_1.png"), "second");

  // Batch look-ups see the uploads.
  auto ex = call("POST", "/api/file/batch-exists", R"({"paths":[".fernlathe/uploads/a_b.png","z","nope"]})");
  // The answers stand in the order of the request, and a path that does not exist is reported as
  // "none" instead of failing the whole request.
  EXPECT_NE(ex.body.find(R"({"results":{".fernlathe/uploads/a_b.png":"file","z":"dir","nope":"none"}})"),
            std::string::npos)
      << ex.body;
}

// A place that is missing or taken is the client's mistake: a 4xx in the one
// error shape, not a server fault (these once answered 500).
TEST_F(FilesE2E, MissingFoldersAndTakenNamesAreClientErrors) {
  fs::path proj = dir_.path() / "proj";
  dir_.Write("proj/a.txt", "a");
  fs::create_symlink(proj / "a.txt", proj / "link-to-file");
  // A link may be created without its target. The name is then taken although following it finds
  // nothing, which the last row relies on.
  fs::create_symlink(proj / "nowhere", proj / "dangling");
  auto pick = call("POST", "/api/project", "{\"path\":\"" + proj.string() + "\"}");
  ASSERT_EQ(pick.status, 200) << pick.body;
  for (auto& c : pick.setCookies)
    if (c.find("_fernlathe_project=") != std::string::npos) cookies_ += "; " + c.substr(0, c.find(';'));

  // The rows separate cases that are easily mixed up: a missing parent folder is 404, a parent
  // that is a file is 400, and a name already taken is 409. For copies, a missing source and a
  // missing target folder have different keys.
  struct Row {
    std::string name, path, body;
    int status;
    std::string key;
  } rows[] = {
      {"write into a missing folder", "/api/file/write",
       R"({"path":"новая папка/ünïcödé.txt","content":"x"})", 404, "DirectoryNotFound"},
      {"write below a file", "/api/file/write", R"({"path":"a.txt/x.txt","content":"x"})", 400, "NotADirectory"},
      {"copy into a missing folder", "/api/file/copy", R"({"path":"a.txt","dest":"文件夹/a.txt"})", 404,
       "DirectoryNotFound"},
      {"copy a missing file", "/api/file/copy", R"({"path":"ghost.txt","dest":"b.txt"})", 404, "FileNotFoundShort"},
      {"move into a missing folder", "/api/file/move", R"({"path":"a.txt","dest":"dossier-é/a.txt"})", 404,
       "DirectoryNotFound"},
      {"create in a missing folder", "/api/file/create", R"({"path":"ordner-ß","name":"n.txt"})", 404,
       "DirectoryNotFound"},
      {"folder over a link to a file", "/api/dir/create", R"({"path":"","name":"link-to-file"})", 409,
       "FileAlreadyExists"},
      {"folder over a dangling link", "/api/dir/create", R"({"path":"","name":"dangling"})", 409,
       "FileAlreadyExists"},
  };
  for (const auto& r : rows) {
    // Adds the row's name to each failure reported in this pass of the loop.
    SCOPED_TRACE(r.name);
    auto res = call("POST", r.path, r.body, {"Content-Type: application/json"});
    EXPECT_EQ(res.status, r.status) << res.body;
    EXPECT_NE(res.body.find("\"msgKey\":\"" + r.key + "\""), std::string::npos) << res.body;
    EXPECT_NE(res.body.find("\"code\":" + std::to_string(r.status)), std::string::npos) << res.body;
  }
  // The refused requests must leave the project as it was: a.txt is neither moved nor changed, and
  // the dangling link has not been replaced by a folder.
  EXPECT_EQ(ReadFile(proj / "a.txt"), "a");
  EXPECT_TRUE(fs::is_symlink(proj / "dangling"));
  EXPECT_EQ(srv_->Stderr().find("request failed"), std::string::npos) << "no server fault was logged";
}
