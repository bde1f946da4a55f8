// End-to-end: the watch stream and its update, outlines, archives, copies and
// thumbnails of the real binary, on a project folder the tests build.
#include <gtest/gtest.h>
#include <stb_image.h>
#include <stb_image_write.h>
#include <sys/socket.h>

#include <fstream>
#include <set>
#include <thread>

#include "handler/json.h"
#include "http/types.h"
#include "support/http_client.h"
#include "support/server_process.h"
#include "support/support.h"

using namespace fl::test;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

namespace {

// Builds pictures in memory, starts the server on a fresh project folder for each test, and checks
// its answers over HTTP together with the files left on disk. The fixture logs in during setup and
// keeps the session; call() sends it with the project cookie, while write() changes the project
// directly on disk, without the server. WatchStream holds a connection of its own, since events
// keep arriving on it while other requests are made, and hands them out in arrival order. Archives
// are checked by running unzip on the saved response body, thumbnails by reading the size of the
// returned picture. Several tests also walk a table of refused requests with the status and error
// each must give.
void appendTo(void* ctx, void* data, int size) { static_cast<std::string*>(ctx)->append((const char*)data, size_t(size)); }

// Fills a w by h RGB picture with a repeating byte pattern and encodes it through appendTo, so no
// file is needed. The last argument is the row stride: three bytes a pixel and no padding, 900 for
// a width of 300.
std::string makePNG(int w, int h) {
  std::vector<unsigned char> px(size_t(w) * h * 3);
  for (size_t i = 0; i < px.size(); i++) px[i] = (unsigned char)(i * 7);
  std::string out;
  stbi_write_png_to_func(appendTo, &out, w, h, 3, px.data(), w * 3);
  return out;
}

// Works like makePNG but takes a quality, here 90, in place of a row stride. The bytes come back
// as a string so that a test can also store a cut-off copy.
std::string makeJPEG(int w, int h) {
  std::vector<unsigned char> px(size_t(w) * h * 3);
  for (size_t i = 0; i < px.size(); i++) px[i] = (unsigned char)(i * 13);
  std::string out;
  stbi_write_jpg_to_func(appendTo, &out, w, h, 3, px.data(), 90);
  return out;
}

// Returns what the shell command prints on standard output. Standard error and the exit status are
// not returned, so a command that fails shows up only as missing or different text in the caller's
// comparison.
std::string run(const std::string& cmd) {
  std::string out;
  // The deleter closes the pipe on every way out. If popen gives null, the deleter does not run,
  // the loop below is skipped and the result is empty.
  std::unique_ptr<FILE, int (*)(FILE*)> p(popen(cmd.c_str(), "r"), pclose);
  char buf[4096];
  size_t n;
  while (p && (n = fread(buf, 1, sizeof buf, p.get())) > 0) out.append(buf, n);
  return out;
}

// Each test gets its own folder, port, server and login, so nothing carries over between tests. A
// failed ASSERT in SetUp keeps the test body from running.
class FileExtrasE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    // The password has to be in place before the server starts, and must match the one sent to
    // /login below.
    dir_.Write("config/config.yaml", "password: right-pass\n");
    // Links in the temporary path are resolved here because tests compare this string with the
    // absolute paths the server reports in its events.
    project_ = fs::canonical(dir_.path()).string() + "/project";
    fs::create_directories(project_);
    port_ = FreePort();
    srv_ = std::make_unique<ServerProcess>(ServerProcess::Options{
        .args = {"--data-dir", (dir_.path() / "data").string(), "--port", std::to_string(port_)}, .cwd = dir_.str()});
    // The login below needs a listening server. On failure the server's own error output becomes
    // the test message.
    ASSERT_TRUE(srv_->WaitForPort(port_)) << srv_->Stderr();
    HttpRequest r;
    r.method = "POST";
    r.url = url("/login");
    r.body = R"({"password":"right-pass"})";
    r.headers = {"Content-Type: application/json"};
    auto res = Http(r);
    ASSERT_EQ(res.status, 200) << res.body;
    // Set-Cookie carries attributes after the first semicolon; only the name=value part before it
    // may be sent back in a Cookie header.
    session_ = res.setCookies.at(0).substr(0, res.setCookies[0].find(';'));
  }

  std::string url(const std::string& p) { return "http://127.0.0.1:" + std::to_string(port_) + p; }
  // Joins the session with a project cookie made by hand, so these tests need no request to choose
  // a project. The cookie's name contains the port, and the path is escaped because it becomes a
  // cookie value.
  std::string cookie() {
    return "Cookie: " + session_ + "; fl" + std::to_string(port_) + "_fernlathe_project=" + fl::http::QueryEscape(project_);
  }
  // Sends one request as the logged-in user with the project chosen. The JSON content type goes
  // along even with GET and with an empty body.
  HttpResult call(const std::string& method, const std::string& path, const std::string& body = "") {
    HttpRequest r;
    r.method = method;
    r.url = url(path);
    r.body = body;
    r.timeoutMs = 60000;
    r.headers = {cookie(), "Content-Type: application/json"};
    return Http(r);
  }
  // Writes in place, creating parent folders as needed. The temporary stream is closed at the end
  // of its statement, so the content is on disk before the next request or write.
  void write(const std::string& rel, const std::string& content) {
    fs::create_directories(fs::path(project_ + "/" + rel).parent_path());
    std::ofstream(project_ + "/" + rel, std::ios::binary) << content;
  }
  static std::string q(const std::string& s) { return fl::http::QueryEscape(s); }

  // Members are destroyed in reverse order, so the server object goes before the folder it works
  // in. Keep dir_ declared ahead of srv_.
  TempDir dir_;
  std::string project_;
  int port_ = 0;
  std::unique_ptr<ServerProcess> srv_;
  std::string session_;
};

// An open watch stream read block by block.
class WatchStream {
 public:
  // Sends the request and reads only the response head; the events stay on the connection for
  // Next(). The receive timeout must be set before the first read, or waiting for the head would
  // have no limit.
  WatchStream(int port, const std::string& target, const std::string& cookie) : conn_(port) {
    timeval tv{20, 0};  // a broken server fails the test instead of hanging it
    setsockopt(conn_.fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    conn_.Send("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + cookie + "\r\n\r\n");
    head_ = conn_.ReadHead();
  }
  // Gives 0 when no head could be read. Check this before calling head(), which dereferences the
  // optional without a test.
  int status() const { return head_ ? head_->status : 0; }
  const fl::test::HttpResponse& head() const { return *head_; }
  // The next "event: X\ndata: Y\n\n" block, skipping heartbeats.
  std::pair<std::string, Json> Next() {
    for (;;) {
      // A chunk may end in the middle of a block or hold several, so bytes collect in buf_ until a
      // blank line completes a block. What follows it stays there for the next call.
      auto end = buf_.find("\n\n");
      if (end != std::string::npos) {
        std::string block = buf_.substr(0, end);
        buf_.erase(0, end + 2);
        auto nl = block.find('\n');
        // Skips the seven characters of "event: ". For "event: connected" the newline is at 16,
        // which leaves 16 - 7 = 9 characters, the whole name.
        std::string event = block.substr(7, nl - 7);
        // The offset of 7 covers the newline and the six characters of "data: ". With exceptions
        // turned off, bad JSON gives a discarded value instead of throwing.
        Json data = Json::parse(block.substr(nl + 7), nullptr, false);
        if (event == "heartbeat") continue;
        return {event, data};
      }
      auto chunk = conn_.ReadChunk();
      // When no further chunk comes, an empty event name is returned, which fails the caller's
      // comparison.
      if (!chunk) return {"", nullptr};
      buf_ += *chunk;
    }
  }

 private:
  HttpConn conn_;
  std::optional<fl::test::HttpResponse> head_;
  std::string buf_;
};

}  // namespace

TEST_F(FileExtrasE2E, WatchStreamReportsOneChangePerBurstAndFollowsUpdates) {
  write("a.txt", "0");
  write("sub/keep.txt", "k");
  // The file must exist and the stream must be open before the writes below, since the test
  // expects their events on this connection.
  WatchStream s(port_, "/api/file/watch?file=a.txt", cookie());
  ASSERT_EQ(s.status(), 200);
  EXPECT_EQ(s.head().Header("Content-Type"), "text/event-stream");
  EXPECT_EQ(s.head().Header("Cache-Control"), "no-cache");
  auto [ev, data] = s.Next();
  ASSERT_EQ(ev, "connected");
  // The stream's first event names the client. The update request further down sends this id to
  // say which open stream it wants to change.
  std::string id = data["clientId"];
  EXPECT_EQ(id.size(), 36u);

  // A burst of writes, then a save the way editors do it (a new file
  // renamed over the old one): one event each.
  for (int i = 0; i < 10; i++) write("a.txt", std::to_string(i));
  auto [ev1, d1] = s.Next();
  EXPECT_EQ(ev1, "file_change");
  EXPECT_EQ(d1["path"], project_ + "/a.txt");
  EXPECT_EQ(d1["type"], "file_change");
  // The pause keeps the rename apart from the burst before it, so that the two are not reported as
  // one change.
  std::this_thread::sleep_for(400ms);
  write(".save-tmp", "saved");
  fs::rename(project_ + "/.save-tmp", project_ + "/a.txt");
  // The project folder is watched too: the rename shows there as well.
  std::set<std::string> seen;
  // Exactly two events are read and kept as a set because their order is not fixed. A leftover
  // second file_change from the burst would take one of the two places and leave the set without
  // dir_change.
  for (int i = 0; i < 2; i++) seen.insert(s.Next().first);
  EXPECT_EQ(seen, (std::set<std::string>{"file_change", "dir_change"}));

  // A save through the write route (a temporary file renamed over the
  // old one) is seen as well, with its temporary file in the folder.
  std::this_thread::sleep_for(400ms);
  auto saved = call("POST", "/api/file/write", Json{{"path", "a.txt"}, {"content", "from the editor"}}.dump());
  ASSERT_EQ(saved.status, 200) << saved.body;
  seen.clear();
  std::string filePath;
  for (int i = 0; i < 2; i++) {
    auto [e, d] = s.Next();
    seen.insert(e);
    // Only the path of the file event is kept; the folder event may name the temporary file
    // instead.
    if (e == "file_change") filePath = d["path"];
  }
  EXPECT_EQ(seen, (std::set<std::string>{"file_change", "dir_change"}));
  EXPECT_EQ(filePath, project_ + "/a.txt");

  // Moved to the sub folder: events of the old folder stop.
  auto up = call("PUT", "/api/file/watch/update", Json{{"clientId", id}, {"dir", "sub"}, {"file", ""}}.dump());
  ASSERT_EQ(up.status, 200) << up.body;
  EXPECT_EQ(Json::parse(up.body), Json::parse(R"({"ok":true})"));
  // The write to the old folder comes first on purpose. If that folder were still watched, the
  // next event would name top-level-new.txt and the path check below would fail.
  write("top-level-new.txt", "x");
  write("sub/new.txt", "x");
  auto [ev2, d2] = s.Next();
  EXPECT_EQ(ev2, "dir_change");
  EXPECT_EQ(d2["path"], project_ + "/sub/new.txt");

  // An unknown id is still answered ok; bad updates are refused.
  EXPECT_EQ(call("PUT", "/api/file/watch/update", R"({"clientId":"nobody"})").status, 200);
  // Each row breaks one thing: no client id, a body that is not JSON, a folder outside the
  // project, or the wrong method. The stream is still open, so the id in the third row is a live
  // one.
  struct Row {
    const char* method;
    std::string body;
    int status;
    const char* key;
  } rows[] = {
      {"PUT", R"({"dir":"sub"})", 400, "ClientIdRequired"},
      {"PUT", "not json", 400, "InvalidRequestBody"},
      {"PUT", Json{{"clientId", id}, {"dir", "../.."}}.dump(), 403, "AccessDenied"},
      {"POST", R"({"clientId":"x"})", 405, "MethodNotAllowed"},
  };
  for (const auto& r : rows) {
    auto res = call(r.method, "/api/file/watch/update", r.body);
    EXPECT_EQ(res.status, r.status) << r.body;
    EXPECT_EQ(Json::parse(res.body, nullptr, false)["msgKey"], r.key) << r.body;
  }
}

TEST_F(FileExtrasE2E, WatchStreamRefusesPathsOutsideTheProject) {
  auto res = call("GET", "/api/file/watch?dir=..");
  EXPECT_EQ(res.status, 403);
  // A refusal is a plain JSON answer, not an event stream that carries an error.
  EXPECT_EQ(res.headers["content-type"], "application/json");
  EXPECT_EQ(call("GET", "/api/file/watch?file=../../etc/passwd").status, 403);
  EXPECT_EQ(call("POST", "/api/file/watch").status, 405);
}

TEST_F(FileExtrasE2E, SymbolsOfFiles) {
  write("m.py", "class A:\n    def run(self):\n        pass\n\ndef main():\n    pass\n");
  write("doc.md", "# Top\n## Sub\n");
  write("img.png", makePNG(4, 4));
  fs::create_directories(project_ + "/folder");
  auto r = call("GET", "/api/file/symbols?path=m.py");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Json::parse(r.body), Json::parse(R"({"lang":"python","symbols":[
    {"name":"A","kind":"class","line":1,"endLine":3,"level":1},
    {"name":"run","kind":"function","line":2,"endLine":3,"level":2},
    {"name":"main","kind":"function","line":5,"endLine":6,"level":2}]})"));
  r = call("GET", "/api/file/symbols?path=doc.md");
  EXPECT_EQ(Json::parse(r.body)["symbols"].size(), 2u);
  // A file without an outline is no error: the language is empty and symbols is null rather than
  // an empty list.
  r = call("GET", "/api/file/symbols?path=img.png");
  EXPECT_EQ(Json::parse(r.body), Json::parse(R"({"lang":"","symbols":null})"));
  // A folder and a missing file share one message key and differ only in status, 400 against 404,
  // so both columns have to be checked.
  struct Row {
    std::string target;
    int status;
    const char* key;
  } rows[] = {
      {"/api/file/symbols", 400, "MissingPath"},
      {"/api/file/symbols?path=missing.py", 404, "FileNotFoundShort"},
      {"/api/file/symbols?path=folder", 400, "FileNotFoundShort"},
      {"/api/file/symbols?path=../../x.py", 403, "AccessDenied"},
  };
  for (const auto& row : rows) {
    auto res = call("GET", row.target);
    EXPECT_EQ(res.status, row.status) << row.target;
    EXPECT_EQ(Json::parse(res.body, nullptr, false)["msgKey"], row.key) << row.target;
  }
}

TEST_F(FileExtrasE2E, ArchiveOfAFolderListsWithUnzip) {
  write("src/main.go", "package main\n");
  write("src/lib/util.go", "package lib\n");
  write("résumé.txt", "cv");
  auto r = call("POST", "/api/file/archive", R"({"paths":["src"]})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.headers["content-type"], "application/zip");
  EXPECT_EQ(r.headers["cache-control"], "no-store");
  EXPECT_EQ(r.headers["content-disposition"], "attachment; filename=\"src.zip\"; filename*=UTF-8''src.zip");
  // The archive is saved next to the project folder, not inside it, so it cannot become part of a
  // later archive.
  std::string zip = dir_.str() + "/out.zip";
  std::ofstream(zip, std::ios::binary) << r.body;
  std::string listing = run("unzip -l '" + zip + "'");
  for (auto name : {"src/", "src/lib/", "src/lib/util.go", "src/main.go"}) {
    EXPECT_NE(listing.find(name), std::string::npos) << name << " in\n" << listing;
  }
  // unzip counts folder entries as files: two folders and two sources make 4. This catches extra
  // entries, which the name search above would let through.
  EXPECT_NE(listing.find("4 files"), std::string::npos) << listing;

  r = call("POST", "/api/file/archive", R"({"paths":["résumé.txt"]})");
  ASSERT_EQ(r.status, 200);
  // The plain filename keeps the raw UTF-8 bytes, while filename* percent-encodes them: é is the
  // two bytes C3 A9 and becomes %C3%A9.
  EXPECT_EQ(r.headers["content-disposition"],
            "attachment; filename=\"résumé.txt.zip\"; filename*=UTF-8''r%C3%A9sum%C3%A9.txt.zip");

  Json many = Json::array();
  for (int i = 0; i < 1001; i++) many.push_back("f" + std::to_string(i));
  struct Row {
    std::string body;
    int status;
    const char* key;
  } rows[] = {
      {R"({"paths":[]})", 400, "MissingPath"},
      {R"({"paths":["nothing-here"]})", 400, "ArchiveFailed"},
      {Json{{"paths", many}}.dump(), 400, "ArchiveFailed"},
      {R"({"paths":["../../outside"]})", 403, "AccessDenied"},
      {R"({"paths":"src"})", 400, "InvalidRequestBody"},
  };
  for (const auto& row : rows) {
    auto res = call("POST", "/api/file/archive", row.body);
    // The message shows only the start of the body, because one row holds 1001 names.
    EXPECT_EQ(res.status, row.status) << row.body.substr(0, 60);
    EXPECT_EQ(Json::parse(res.body, nullptr, false)["msgKey"], row.key) << row.body.substr(0, 60);
  }
  // One missing and one existing path: the archive of the existing one.
  r = call("POST", "/api/file/archive", R"({"paths":["nothing-here","src/main.go"]})");
  ASSERT_EQ(r.status, 200);
  std::ofstream(zip, std::ios::binary) << r.body;
  // -Z1 prints bare entry names, one a line. A file asked for by itself keeps its path from the
  // project root, and no entry is added for src/.
  EXPECT_EQ(run("unzip -Z1 '" + zip + "'"), "src/main.go\n");
}

TEST_F(FileExtrasE2E, ArchiveOfAFolderHoldingALinkedFolderListsTheLinkedFiles) {
  write("shared/notes.md", "notes");
  write("shared/deep/more.md", "more");
  write("bundle/own.txt", "own");
  fs::create_symlink(project_ + "/shared", project_ + "/bundle/linked");
  fs::create_symlink(project_ + "/bundle", project_ + "/shared/back");  // a loop through both
  auto r = call("POST", "/api/file/archive", R"({"paths":["bundle"]})");
  ASSERT_EQ(r.status, 200) << r.body;
  std::string zip = dir_.str() + "/linked.zip";
  std::ofstream(zip, std::ios::binary) << r.body;
  // The whole listing is compared, so entry order counts too. bundle/linked/back leads to bundle,
  // which is already being walked; it appears as an empty folder and is not entered again, which
  // ends the loop.
  EXPECT_EQ(run("unzip -Z1 '" + zip + "'"),
            "bundle/\nbundle/linked/\nbundle/linked/back/\nbundle/linked/deep/\nbundle/linked/deep/more.md\n"
            "bundle/linked/notes.md\nbundle/own.txt\n");
  // Reading the content back shows that the entry holds the file's own bytes and not a link
  // target.
  EXPECT_EQ(run("unzip -p '" + zip + "' bundle/linked/deep/more.md"), "more");
}

TEST_F(FileExtrasE2E, CopyThatWouldReadItsOwnOutputIsRefusedBeforeCopying) {
  write("tree/a.txt", "a");
  write("tree/sub/b.txt", "b");
  // This link points to its own ancestor, so a copy that follows links would go round
  // tree/sub/back without end.
  fs::create_symlink(project_ + "/tree", project_ + "/tree/sub/back");
  write("plain/c.txt", "c");
  write("holder/x.txt", "x");
  // Through this link, copying holder to plain/holder would read plain while writing into it,
  // although the two paths look unrelated.
  fs::create_symlink(project_ + "/plain", project_ + "/holder/to-plain");
  struct Row {
    const char* name;
    std::string path, dest;
    int status;
    const char* key;
    std::string left;  // must not exist afterwards
  } rows[] = {
      {"link cycle", "tree", "tree-copy", 409, "CopyLinkCycle", "tree-copy"},
      {"into itself", "plain", "plain/inner", 400, "CopyIntoItself", "plain/inner"},
      {"into a linked folder", "holder", "plain/holder", 400, "CopyIntoItself", "plain/holder"},
  };
  for (const auto& row : rows) {
    auto res = call("POST", "/api/file/copy", Json{{"path", row.path}, {"dest", row.dest}}.dump());
    EXPECT_EQ(res.status, row.status) << row.name << ": " << res.body;
    auto body = Json::parse(res.body, nullptr, false);
    EXPECT_EQ(body["msgKey"], row.key) << row.name;
    EXPECT_EQ(body["code"], row.status) << row.name;
    // symlink_status does not follow links, so even a dangling link left at the destination counts
    // as a partial copy.
    EXPECT_FALSE(fs::exists(fs::symlink_status(project_ + "/" + row.left))) << row.name << " left a partial copy";
  }
  // A linked folder that does not loop is copied as real folders and files.
  auto ok = call("POST", "/api/file/copy", R"({"path":"holder","dest":"holder-copy"})");
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ReadFile(project_ + "/holder-copy/to-plain/c.txt"), "c");
  EXPECT_FALSE(fs::is_symlink(project_ + "/holder-copy/to-plain"));

  // A failure the server cannot name to the client is logged with its cause.
  auto moved = call("POST", "/api/file/move", R"({"path":"plain","dest":"plain/below"})");
  EXPECT_EQ(moved.status, 500);
  bool logged = false;
  // The log line comes from another process and may arrive after the response, so it is polled for
  // up to 50 times 50 ms, 2.5 seconds.
  for (int i = 0; i < 50 && !logged; i++) {
    logged = srv_->Stderr().find("move failed") != std::string::npos;
    if (!logged) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(logged) << srv_->Stderr();
}

TEST_F(FileExtrasE2E, ThumbnailsAndBadImages) {
  write("pic.png", makePNG(300, 120));
  std::string jpg = makeJPEG(200, 200);
  write("photo.jpg", jpg);
  write("cut.jpg", jpg.substr(0, 60));
  write("pic.webp", "RIFF....WEBP");
  // A PNG header declaring 30,000 x 30,000 pixels (CRCs not needed: the
  // size is read from the header before anything is decoded).
  std::string huge("\x89PNG\r\n\x1a\n\x00\x00\x00\x0dIHDR\x00\x00\x75\x30\x00\x00\x75\x30\x08\x06\x00\x00\x00", 33);
  huge += std::string("\x00\x00\x00\x00", 4);
  write("huge.png", huge);
  // Pairs the requested width with the expected one: 120 is used as given, 10 is raised to 50,
  // 5000 is lowered to 800, and a value that is no number gives 200.
  for (auto [w, want] : std::vector<std::pair<std::string, int>>{{"120", 120}, {"10", 50}, {"5000", 800}, {"x", 200}}) {
    auto r = call("GET", "/api/file/thumb?path=pic.png&w=" + w);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.headers["content-type"], "image/jpeg");
    EXPECT_EQ(r.headers["cache-control"], "public, max-age=86400");
    EXPECT_EQ(r.headers["content-length"], std::to_string(r.body.size()));
    int iw = 0, ih = 0, comp = 0;
    ASSERT_TRUE(stbi_info_from_memory((const stbi_uc*)r.body.data(), int(r.body.size()), &iw, &ih, &comp));
    // Width and height are both compared with want: the 300 by 120 source becomes a square, and at
    // 800 it is enlarged.
    EXPECT_EQ(iw, want) << w;
    EXPECT_EQ(ih, want) << w;
  }
  EXPECT_EQ(call("GET", "/api/file/thumb?path=photo.jpg&w=80").status, 200);
  // This route reports failures as text under "error", not as a msgKey. Even a missing parameter
  // or an unreadable picture is a 404; only a path outside the project gives 403.
  struct Row {
    std::string target;
    int status;
    const char* error;
  } rows[] = {
      {"/api/file/thumb?path=huge.png", 404, "image too large for thumbnail"},
      {"/api/file/thumb?path=cut.jpg", 404, "cannot decode image"},
      {"/api/file/thumb?path=pic.webp", 404, "unsupported image format"},
      {"/api/file/thumb?path=gone.png", 404, "file not found"},
      {"/api/file/thumb", 404, "path required"},
      {"/api/file/thumb?path=../../x.png", 403, "Access denied"},
  };
  for (const auto& row : rows) {
    auto res = call("GET", row.target);
    EXPECT_EQ(res.status, row.status) << row.target;
    EXPECT_EQ(Json::parse(res.body, nullptr, false)["error"], row.error) << row.target << ": " << res.body;
  }
}
