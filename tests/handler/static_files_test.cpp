#include <gtest/gtest.h>
#include <unistd.h>

#include "frontend/serve.h"
#include "http/router.h"
#include "support/http_client.h"
#include "support/http_test_env.h"
#include "support/support.h"

using namespace fl;

namespace {

// ServeIndex and friends run inside a working folder with a "public" tree.
class StaticFiles : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { test::LoadCatalogues(); }
  void SetUp() override {
    char buf[4096];
    old_ = getcwd(buf, sizeof buf);
    ASSERT_EQ(chdir(dir_.str().c_str()), 0);
    dir_.Write("public/index.html", "<!doctype html><title>x</title>");
    dir_.Write("public/sw.js", "self.addEventListener('install',()=>{})");
    dir_.Write("public/assets/logo.png", "\x89PNG\r\n\x1a\n....");
    dir_.Write("public/data.bin", "0123456789");
    router_.Handle("/", frontend::ServeIndex);
    router_.Handle("/api/health", frontend::ServeHealth);
    router_.Handle("/api/apk", frontend::ServeAPK);
    router_.Handle("/dialog/project", frontend::ServeProjectDialog);
    server_ = std::make_unique<test::TestServer>(router_.AsHandler());
  }
  void TearDown() override {
    server_.reset();
    chdir(old_.c_str());
  }
  test::HttpResponse Do(const std::string& method, const std::string& target, std::vector<std::string> h = {}) {
    return test::Fetch(server_->port(), method, target, h);
  }

  test::TempDir dir_;
  std::string old_;
  http::Router router_;
  std::unique_ptr<test::TestServer> server_;
};

}  // namespace

TEST_F(StaticFiles, IndexAndFiles) {
  struct Case {
    std::string method, target;
    int status;
    std::string type;
    std::string body;
  };
  std::vector<Case> cases = {
      {"GET", "/", 200, "text/html; charset=utf-8", "<!doctype html><title>x</title>"},
      {"HEAD", "/", 200, "text/html; charset=utf-8", ""},
      {"GET", "/index.html", 200, "text/html; charset=utf-8", "<!doctype html><title>x</title>"},
      {"GET", "/sw.js", 200, "text/javascript; charset=utf-8", "self.addEventListener('install',()=>{})"},
      {"GET", "/nothing.js", 404, "text/plain; charset=utf-8", "404 page not found\n"},
      {"GET", "/assets", 404, "text/plain; charset=utf-8", "404 page not found\n"},
      {"GET", "/api/apk", 404, "text/plain; charset=utf-8", "404 page not found\n"},
      {"GET", "/dialog/project", 404, "text/plain; charset=utf-8", "404 page not found\n"},
  };
  for (auto& c : cases) {
    auto r = Do(c.method, c.target);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(r.Header("Content-Type"), c.type) << c.method << " " << c.target;
    EXPECT_EQ(r.body, c.body) << c.method << " " << c.target;
  }
  auto head = Do("HEAD", "/");
  EXPECT_EQ(head.Header("Content-Length"), "31");
  auto del = Do("DELETE", "/");
  EXPECT_EQ(del.status, 405);
  EXPECT_NE(del.body.find("\"msgKey\":\"MethodNotAllowed\""), std::string::npos);
}

TEST_F(StaticFiles, ApkAndDialogWhenPresent) {
  dir_.Write("public/assets/fernlathe-android.apk", "PK\x03\x04apk");
  dir_.Write("web/project-dialog.html", "<html>dialog</html>");
  auto apk = Do("GET", "/api/apk");
  EXPECT_EQ(apk.status, 200);
  EXPECT_EQ(apk.Header("Content-Type"), "application/vnd.android.package-archive");
  EXPECT_EQ(apk.Header("Content-Disposition"), "attachment; filename=\"fernlathe-android.apk\"");
  EXPECT_EQ(apk.Header("Cache-Control"), "public, max-age=3600");
  EXPECT_EQ(apk.Header("Last-Modified"), "");
  auto dialog = Do("GET", "/dialog/project");
  EXPECT_EQ(dialog.status, 200);
  EXPECT_EQ(dialog.body, "<html>dialog</html>");
  EXPECT_EQ(Do("POST", "/dialog/project").status, 405);
}

TEST_F(StaticFiles, RangesAndConditionalRequests) {
  struct Case {
    std::string name;
    std::vector<std::string> headers;
    int status;
    std::string body;
    std::string contentRange;
  };
  auto lastMod = Do("GET", "/data.bin").Header("Last-Modified");
  ASSERT_FALSE(lastMod.empty());
  std::vector<Case> cases = {
      {"whole", {}, 200, "0123456789", ""},
      {"range", {"Range: bytes=2-5"}, 206, "2345", "bytes 2-5/10"},
      {"open range", {"Range: bytes=7-"}, 206, "789", "bytes 7-9/10"},
      {"suffix", {"Range: bytes=-3"}, 206, "789", "bytes 7-9/10"},
      {"beyond the end", {"Range: bytes=20-30"}, 416, "invalid range: failed to overlap\n", "bytes */10"},
      {"several ranges give everything", {"Range: bytes=0-1,4-5"}, 200, "0123456789", ""},
      {"not modified", {"If-Modified-Since: " + lastMod}, 304, "", ""},
      {"modified since long ago", {"If-Modified-Since: Mon, 01 Jan 2001 00:00:00 GMT"}, 200, "0123456789", ""},
      {"if-range stale", {"Range: bytes=2-5", "If-Range: Mon, 01 Jan 2001 00:00:00 GMT"}, 200, "0123456789", ""},
  };
  for (auto& c : cases) {
    auto r = Do("GET", "/data.bin", c.headers);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.body, c.body) << c.name;
    EXPECT_EQ(r.Header("Content-Range"), c.contentRange) << c.name;
  }
}

TEST_F(StaticFiles, PublicWithOnlyIndex) {
  std::filesystem::remove(dir_.path() / "public/sw.js");
  EXPECT_EQ(Do("GET", "/").status, 200);
  EXPECT_EQ(Do("GET", "/sw.js").status, 404);
}

TEST_F(StaticFiles, LinksLeavingTheServedFolderAreRefused) {
  dir_.Write("secret.txt", "top secret");
  dir_.Write("public/inner.txt", "inside");
  dir_.Write("web/css/site.css", "body{}");
  dir_.Write("web/project-dialog.html", "<html>dialog</html>");
  auto pub = dir_.path() / "public";
  std::filesystem::create_symlink(dir_.path() / "secret.txt", pub / "out.txt");
  std::filesystem::create_symlink("/etc", pub / "etc");
  std::filesystem::create_symlink(pub / "inner.txt", pub / "in.txt");
  std::filesystem::create_symlink(dir_.path() / "secret.txt", dir_.path() / "web/css/out.css");
  struct Case {
    std::string target;
    int status;
    std::string body;
  };
  std::vector<Case> cases = {
      {"/out.txt", 404, "404 page not found\n"},
      {"/etc/hostname", 404, "404 page not found\n"},
      {"/css/out.css", 404, "404 page not found\n"},
      {"/in.txt", 200, "inside"},  // a link that stays inside is served
      {"/css/site.css", 200, "body{}"},
  };
  for (auto& c : cases) {
    auto r = Do("GET", c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.body, c.body) << c.target;
  }
}

// A tree with compressed copies beside a hashed script and the start page:
// the copy the client prefers is answered with the script's own type, every
// answer of such a file says it varies by Accept-Encoding, and only the listed
// hashed names are cached for good.
TEST_F(StaticFiles, PrecompressedCopiesAndCaching) {
  dir_.Write("public/index-AbC123xy.js", "plain script");
  dir_.Write("public/index-AbC123xy.js.gz", "gzip copy");
  dir_.Write("public/index-AbC123xy.js.br", "brotli copy");
  dir_.Write("public/index.html.gz", "gzip page");
  dir_.Write("public/style-Zz99.css", "plain style");
  dir_.Write("public/immutable.txt", "style-Zz99.css\nindex-AbC123xy.js\n");
  const std::string kForever = "public, max-age=31536000, immutable";
  struct Case {
    std::string name, target, acceptEncoding;
    std::string body, encoding, vary, cacheControl;
  };
  std::vector<Case> cases = {
      {"brotli preferred", "/index-AbC123xy.js", "gzip, deflate, br", "brotli copy", "br", "Accept-Encoding", kForever},
      {"gzip only", "/index-AbC123xy.js", "gzip", "gzip copy", "gzip", "Accept-Encoding", kForever},
      {"weights decide", "/index-AbC123xy.js", "br;q=0.5, gzip", "gzip copy", "gzip", "Accept-Encoding", kForever},
      {"no header: plain", "/index-AbC123xy.js", "", "plain script", "", "Accept-Encoding", kForever},
      {"identity only", "/index-AbC123xy.js", "identity", "plain script", "", "Accept-Encoding", kForever},
      {"refused codings", "/index-AbC123xy.js", "br;q=0, gzip;q=0", "plain script", "", "Accept-Encoding", kForever},
      {"start page has only gzip", "/", "br, gzip", "gzip page", "gzip", "Accept-Encoding", "no-cache"},
      {"start page plain", "/", "", "<!doctype html><title>x</title>", "", "Accept-Encoding", "no-cache"},
      {"hashed file without copies", "/style-Zz99.css", "br, gzip", "plain style", "", "", kForever},
      {"service worker revalidated", "/sw.js", "br", "self.addEventListener('install',()=>{})", "", "", "no-cache"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> h;
    if (!c.acceptEncoding.empty()) h.push_back("Accept-Encoding: " + c.acceptEncoding);
    auto r = Do("GET", c.target, h);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.Header("Content-Encoding"), c.encoding);
    EXPECT_EQ(r.Header("Vary"), c.vary);
    EXPECT_EQ(r.Header("Cache-Control"), c.cacheControl);
  }
  auto js = Do("GET", "/index-AbC123xy.js", {"Accept-Encoding: br"});
  EXPECT_EQ(js.Header("Content-Type"), "text/javascript; charset=utf-8");
  EXPECT_EQ(js.Header("Content-Length"), "11");
  // A conditional request is answered for the copy it was made for.
  auto lm = js.Header("Last-Modified");
  auto again = Do("GET", "/index-AbC123xy.js", {"Accept-Encoding: br", "If-Modified-Since: " + lm});
  EXPECT_EQ(again.status, 304);
  EXPECT_EQ(again.Header("Vary"), "Accept-Encoding");
  auto head = Do("HEAD", "/index-AbC123xy.js", {"Accept-Encoding: gzip"});
  EXPECT_EQ(head.Header("Content-Encoding"), "gzip");
  EXPECT_EQ(head.Header("Content-Length"), "9");
  EXPECT_EQ(head.body, "");
}

TEST(ContentEncoding, Negotiation) {
  struct Case {
    const char* name;
    const char* header;
    bool br, gz;
    const char* want;
  };
  const Case cases[] = {
      {"both offered, browser order", "gzip, deflate, br, zstd", true, true, "br"},
      {"only gzip exists", "gzip, deflate, br", false, true, "gzip"},
      {"only brotli exists", "gzip, br", true, false, "br"},
      {"nothing exists", "gzip, br", false, false, ""},
      {"no header", "", true, true, ""},
      {"higher weight wins", "br;q=0.2, gzip;q=0.8", true, true, "gzip"},
      {"tie goes to brotli", "gzip;q=0.5, br;q=0.5", true, true, "br"},
      {"weight zero refuses", "br;q=0, gzip", true, true, "gzip"},
      {"case and blanks", " GZIP ; Q=1 ", false, true, "gzip"},
      {"old gzip alias", "x-gzip", false, true, "gzip"},
      {"star covers what is not named", "*", true, true, "br"},
      {"star with a refused coding", "*;q=0.5, br;q=0", true, true, "gzip"},
      {"star zero refuses everything", "*;q=0", true, true, ""},
      {"identity weighted higher", "identity, gzip;q=0.5", true, true, ""},
      {"identity equal loses", "identity, gzip", false, true, "gzip"},
      {"garbled weight refuses", "br;q=abc, gzip;q=0.1", true, true, "gzip"},
      {"weight above one refuses", "br;q=2", true, false, ""},
      {"three decimals", "br;q=0.001", true, false, "br"},
      {"unknown codings only", "deflate, zstd", true, true, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(http::PreferredEncoding(c.header, c.br, c.gz), c.want) << c.name;
}

TEST(ContentTypes, ByExtension) {
  EXPECT_EQ(frontend::TypeByExtension("a/b.CSS"), "text/css; charset=utf-8");
  EXPECT_EQ(frontend::TypeByExtension("m.webmanifest"), "application/manifest+json");
  EXPECT_EQ(frontend::TypeByExtension("dir.x/noext"), "");
}
