// The search routes' own refusals, without a database or a store.
#include <gtest/gtest.h>

#include "handler/search.h"
#include "support/http_test_env.h"

using namespace fl;
using namespace fl::handler;

namespace {

http::Handler route(const Routes& rows, const std::string& pattern) {
  for (const auto& r : rows)
    if (r.pattern == pattern) return r.handler;
  return {};
}

TEST(SearchRoutes, RefuseBeforeTouchingAnything) {
  test::LoadCatalogues();
  auto rows = SearchRoutes(SearchRouteDeps{});  // no store
  struct Case {
    const char* name;
    std::string method, target, remote, body;
    int status;
    std::string key;
  } cases[] = {
      {"remote search without a project", "POST", "/api/rag/search", "203.0.113.5:1", R"({"q":"x"})", 403,
       "NoProjectSelected"},
      {"remote message without a project", "GET", "/api/rag/message?id=1", "203.0.113.5:1", "", 403, "NoProjectSelected"},
      {"remote session without a project", "GET", "/api/rag/session?id=s", "203.0.113.5:1", "", 403, "NoProjectSelected"},
      {"wrong method", "GET", "/api/rag/search", "127.0.0.1:1", "", 405, "MethodNotAllowed"},
      {"session by POST", "POST", "/api/rag/session?id=s", "127.0.0.1:1", "", 405, "MethodNotAllowed"},
      {"unreadable body", "POST", "/api/rag/search", "127.0.0.1:1", "{", 400, "InvalidRequestBody"},
      {"limit of the wrong type", "POST", "/api/rag/search", "127.0.0.1:1", R"({"q":"x","limit":"5"})", 400,
       "InvalidRequestBody"},
      {"empty query", "POST", "/api/rag/search", "127.0.0.1:1", R"({"q":""})", 400, "SearchQueryRequired"},
      {"no store", "POST", "/api/rag/search", "127.0.0.1:1", R"({"q":"x"})", 503, "RAGSearchFailed"},
  };
  for (const auto& c : cases) {
    std::string pattern = c.target.substr(0, c.target.find('?'));
    test::TestRequest tr(c.method, c.target, {"Content-Type: application/json"}, c.body);
    tr.req.remoteAddr = c.remote;
    test::Recorder w;
    route(rows, pattern)(w, tr.req);
    EXPECT_EQ(w.status, c.status) << c.name << ": " << w.body;
    auto j = model::Json::parse(w.body, nullptr, false);
    EXPECT_EQ(j.value("msgKey", ""), c.key) << c.name;
  }
}

}  // namespace
