// The embeddings client against small loopback services with canned answers.
#include <gtest/gtest.h>

#include <mutex>

#include "http/client.h"
#include "model/json.h"
#include "search/embedding.h"
#include "support/http_client.h"

using namespace fl;
using namespace fl::search;

namespace {

// A loopback service that records the last request and answers with the
// status and body the test sets.
struct Canned {
  // Held by the handler while it records a request and answers it, and by set(), so one answer
  // never mixes the status of one set() with the body of another. The tests read the last* fields
  // without it, after the client call has returned.
  std::mutex mu;
  int status = 200;
  std::string body;
  std::string lastTarget, lastAuth, lastBody;
  std::unique_ptr<test::TestServer> srv;

  // The handler captures this and uses the members above. srv is declared last and therefore
  // destroyed first, before the mutex and the strings the handler needs.
  Canned() {
    srv = std::make_unique<test::TestServer>([this](http::ResponseWriter& w, http::Request& r) {
      // This local holds the request and hides the member of the same name, which is why the
      // canned answer is written as this->body.
      std::string body;
      char buf[4096];
      while (size_t n = r.ReadBody(buf, sizeof buf)) body.append(buf, n);
      std::lock_guard g(mu);
      lastTarget = r.path;
      lastAuth = r.header.Get("Authorization");
      lastBody = body;
      w.Header().Set("Content-Type", "application/json");
      w.WriteHeader(status);
      w.Write(this->body);
    });
  }
  void set(int s, std::string b) {
    std::lock_guard g(mu);
    status = s;
    body = std::move(b);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(srv->port()); }
};

class EmbeddingClientTest : public ::testing::Test {
 protected:
  // The clients are locals of the tests that are built on this object, so they are gone before the
  // fixture's members are destroyed.
  http::HttpClient http;
  Canned svc;
};

TEST_F(EmbeddingClientTest, PutsVectorsInInputOrder) {
  EmbeddingClient c(http, {svc.url() + "//", "bge-m3", "secret"});
  // Index 1 comes before index 0 and index 2 is missing. Filling the slots by position would put
  // {3,4} into slot 0, so the checks below pass only if the index decides.
  svc.set(200, R"({"data":[{"index":1,"embedding":[3,4]},{"index":0,"embedding":[1,2]}]})");
  auto r = c.EmbedBatch(nullptr, {"a", "b", "c"});
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->size(), 3u);
  EXPECT_EQ((*r)[0], (Embedding{1, 2}));
  EXPECT_EQ((*r)[1], (Embedding{3, 4}));
  EXPECT_TRUE((*r)[2].empty());  // the service gave none: an empty slot
  // The width was not configured; it comes from the two numbers in each returned vector.
  EXPECT_EQ(c.Dim(), 2);
  EXPECT_EQ(svc.lastTarget, "/v1/embeddings");  // no doubled slash
  EXPECT_EQ(svc.lastAuth, "Bearer secret");
  // Both sides are compared as parsed JSON, so key order and spacing in the request do not matter.
  EXPECT_EQ(model::Json::parse(svc.lastBody), (model::Json{{"model", "bge-m3"}, {"input", {"a", "b", "c"}}}));
  EXPECT_TRUE(c.EmbedBatch(nullptr, {})->empty());
}

TEST_F(EmbeddingClientTest, RefusesBrokenAnswers) {
  EmbeddingClient c(http, {svc.url(), "m", ""});
  struct Case {
    const char* name;
    int status;
    std::string body, want;
  } cases[] = {
      {"status with the service's text", 400, "input too long", "embedding API returned status 400: input too long"},
      {"empty data", 200, R"({"data":[]})", "embedding API returned empty data for model m"},
      {"index out of range", 200, R"({"data":[{"index":5,"embedding":[1]}]})", "out-of-range index 5"},
      {"negative index", 200, R"({"data":[{"index":-1,"embedding":[1]}]})", "out-of-range index -1"},
      {"empty vector", 200, R"({"data":[{"index":0,"embedding":[]}]})", "empty embedding at index 0 for model m"},
      {"not JSON", 200, "<html>", "decode embed response"},
      {"value not a number", 200, R"({"data":[{"index":0,"embedding":["x"]}]})", "decode embed response"},
  };
  // One client runs through all the cases, so a failed answer must not spoil the next call. With
  // the single input "a" only index 0 is valid, which puts both 5 and -1 out of range. Each wanted
  // text is looked for as a part of the error, not as the whole of it.
  for (const auto& k : cases) {
    svc.set(k.status, k.body);
    auto r = c.EmbedBatch(nullptr, {"a"});
    ASSERT_FALSE(r) << k.name;
    EXPECT_NE(r.error().find(k.want), std::string::npos) << k.name << ": " << r.error();
  }
  EXPECT_TRUE(svc.lastAuth.empty());  // no key, no header
  // The bad vectors must not have set a width either.
  EXPECT_EQ(c.Dim(), 0);
}

TEST_F(EmbeddingClientTest, HealthFollowsTheModelList) {
  EmbeddingClient c(http, {svc.url(), "bge-m3", ""});
  // ok tells whether IsHealthy returns a value at all. The other two flags are compared only when
  // it does, so they have no effect in the rows for the server error and the undecodable list.
  struct Case {
    const char* name;
    int status;
    std::string body;
    bool ok, reachable, available;
  } cases[] = {
      {"tagged variant", 200, R"({"data":[{"id":"x"},{"id":"bge-m3:latest"}]})", true, true, true},
      {"exact", 200, R"({"data":[{"id":"bge-m3"}]})", true, true, true},
      {"other name with hyphen", 200, R"({"data":[{"id":"bge-m3-large"}]})", true, true, false},
      {"no model list", 404, "", true, true, true},
      {"server error", 500, "", false, false, false},
      {"undecodable list", 200, "[", false, false, false},
  };
  // A tag after a colon still names the same model, so "bge-m3:latest" serves "bge-m3", while
  // "bge-m3-large" is another model and a plain prefix match would be wrong. A 404 means there is
  // no list to check against, and the model then counts as available.
  for (const auto& k : cases) {
    svc.set(k.status, k.body);
    auto h = c.IsHealthy(nullptr);
    ASSERT_EQ(bool(h), k.ok) << k.name;
    if (h) {
      EXPECT_EQ(h->reachable, k.reachable) << k.name;
      EXPECT_EQ(h->modelAvailable, k.available) << k.name;
    }
  }
  EXPECT_EQ(svc.lastTarget, "/v1/models");
  // Nothing listening: not reachable, without an error.
  EmbeddingClient gone(http, {"http://127.0.0.1:1", "bge-m3", ""});
  auto h = gone.IsHealthy(nullptr);
  ASSERT_TRUE(h);
  EXPECT_FALSE(h->reachable);
}

TEST_F(EmbeddingClientTest, AConfigurationChangeForgetsTheWidth) {
  EmbeddingClient c(http, {svc.url(), "m1", ""});
  svc.set(200, R"({"data":[{"index":0,"embedding":[1,2,3]}]})");
  ASSERT_TRUE(c.Embed(nullptr, "x"));
  EXPECT_EQ(c.Dim(), 3);
  // The generation is compared only for equal or different; the test does not depend on how it is
  // counted.
  auto gen = c.Generation();
  c.Configure({svc.url() + "/", "m1", ""});  // the same after trimming
  EXPECT_EQ(c.Generation(), gen);
  c.Configure({svc.url(), "m2", "k"});
  EXPECT_NE(c.Generation(), gen);
  // The old width must not outlive the model it was learned from. It stays 0 until the next
  // successful Embed.
  EXPECT_EQ(c.Dim(), 0);
  ASSERT_TRUE(c.Embed(nullptr, "x"));
  EXPECT_EQ(svc.lastAuth, "Bearer k");
  EXPECT_EQ(model::Json::parse(svc.lastBody)["model"], "m2");
}

}  // namespace
