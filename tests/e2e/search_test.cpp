// End-to-end: conversation search against the real server binary and the
// fake embeddings service on loopback: background indexing, hybrid and
// text-only answers, back-fill, a width change, Chinese queries, hostile
// queries, project scoping and "@chatsearch".
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "client/address_file.h"
#include "support/http_client.h"
#include "support/server_process.h"
#include "support/support.h"

using namespace fl;
using namespace fl::test;
namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

// The fake embeddings service (tests/fakes/fake_embeddings.py) on a fixed
// port, so that it can go down and come back where the server expects it.
class FakeService {
 public:
  FakeService(int port, int width) {
    std::string script = std::string(FL_FAKES_DIR) + "/fake_embeddings.py";
    std::string p = std::to_string(port), w = std::to_string(width);
    pid_ = fork();
    if (pid_ == 0) {
      execlp("python3", "python3", script.c_str(), "--port", p.c_str(), "--width", w.c_str(), (char*)nullptr);
      _exit(127);
    }
    for (int i = 0; i < 400 && !PortAccepts(port); ++i) std::this_thread::sleep_for(25ms);
  }
  ~FakeService() {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }

 private:
  pid_t pid_ = -1;
};

class SearchE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    fakePort = FreePort();
    fake = std::make_unique<FakeService>(fakePort, 32);
    fs::create_directories(project());
    dir.Write("config/config.yaml", "localhost_auth_exempt: true\nrag:\n  base_url: http://user:pw@127.0.0.1:" + std::to_string(fakePort) +
                                        "\n  model: fake-embed\n  api_key: very-secret-key\n  poll_interval: 100ms\n");
    port = FreePort();
    start();
  }
  void start() {
    srv = std::make_unique<ServerProcess>(
        ServerProcess::Options{.args = {"--data-dir", (dir.path() / "data").string(), "--port", std::to_string(port)},
                               .cwd = dir.str(),
                               .binDir = (dir.path() / "bin").string()});
    ASSERT_TRUE(srv->WaitForPort(port)) << srv->Stderr();
  }
  void TearDown() override {
    if (srv) {
      srv->Signal(SIGTERM);
      srv->WaitExit();
    }
  }

  std::string project() const { return (dir.path() / "project").string(); }
  std::string db() const { return (dir.path() / "data" / "FernLathe.db").string(); }
  std::string cookie(const std::string& p) const { return "Cookie: fl" + std::to_string(port) + "_fernlathe_project=" + p; }

  // Writes through the sqlite3 program, as another writer would.
  void sql(const std::string& statement) {
    for (int i = 0; i < 50; ++i) {
      auto out = SqliteQuery(db(), "PRAGMA busy_timeout=5000; " + statement);
      if (out.rfind("5000\n", 0) == 0) out.erase(0, 5);  // the pragma's own answer
      if (out.find("locked") == std::string::npos && out.find("busy") == std::string::npos) {
        ASSERT_EQ(out, "") << statement;
        return;
      }
      std::this_thread::sleep_for(50ms);
    }
    FAIL() << "database stayed locked";
  }
  void addSession(const std::string& id, const std::string& proj, const std::string& title) {
    sql("INSERT INTO chat_sessions(id, project_path, backend, title) VALUES('" + id + "', '" + proj + "', 'claude', '" +
        title + "')");
  }
  void addMessage(const std::string& sid, const std::string& proj, const std::string& text) {
    sql("INSERT INTO chat_history(project_path, role, content, session_id, backend) VALUES('" + proj + "', 'user', '" +
        text + "', '" + sid + "', 'claude')");
  }
  std::string count(const std::string& q) {
    auto out = SqliteQuery(db(), q);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  bool waitUntil(const std::function<bool()>& pred, std::chrono::seconds limit = 20s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (pred()) return true;
      std::this_thread::sleep_for(50ms);
    }
    return pred();
  }
  HttpResponse search(const json& body, std::vector<std::string> headers = {}) {
    headers.push_back("Content-Type: application/json");
    return Fetch(port, "POST", "/api/rag/search", headers, body.dump());
  }
  json searchOK(const std::string& q) {
    auto r = search({{"q", q}});
    EXPECT_EQ(r.status, 200) << r.body;
    return json::parse(r.body, nullptr, false);
  }

  TempDir dir;
  int fakePort = 0, port = 0;
  std::unique_ptr<FakeService> fake;
  std::unique_ptr<ServerProcess> srv;
};

TEST_F(SearchE2E, IndexesInTheBackgroundAndFallsBackWhileTheServiceIsDown) {
  addSession("s1", project(), "Deploy notes");
  addMessage("s1", project(), "the deployment pipeline broke after the upgrade");
  addMessage("s1", project(), "我们在北京大学学习自然语言处理");
  ASSERT_TRUE(waitUntil([&] { return count("SELECT COUNT(*) FROM chat_history WHERE indexed = 0") == "0"; }));
  ASSERT_TRUE(waitUntil([&] { return count("SELECT COUNT(*) FROM rag_chunks WHERE has_embedding = 1") == "2"; }));

  auto j = searchOK("deployment pipeline");
  EXPECT_EQ(j["mode"], "hybrid");
  ASSERT_GE(j["total"].get<int>(), 1);
  EXPECT_EQ(j["results"][0]["session_title"], "Deploy notes");
  EXPECT_EQ(j["results"][0]["chunk_text"], "the deployment pipeline broke after the upgrade");
  EXPECT_EQ(j["results"][0]["created_at"].get<std::string>().back(), 'Z');
  auto status = json::parse(Fetch(port, "GET", "/api/rag/status", {}).body);
  EXPECT_EQ(status["vectors"], true);
  EXPECT_EQ(status["mode"], "hybrid");
  EXPECT_FALSE(status.contains("vectors_error"));
  auto zh = searchOK("自然语言");
  ASSERT_GE(zh["total"].get<int>(), 1);
  EXPECT_EQ(zh["results"][0]["chunk_text"], "我们在北京大学学习自然语言处理");

  // Down: the search answers from the text; new messages are indexed
  // without vectors.
  fake.reset();
  ASSERT_TRUE(waitUntil([&] { return searchOK("upgrade")["mode"] == "fts"; }));
  addMessage("s1", project(), "a note written while the service was down");
  ASSERT_TRUE(waitUntil([&] { return count("SELECT COUNT(*) FROM rag_chunks") == "3"; }));
  EXPECT_EQ(count("SELECT COUNT(*) FROM rag_chunks WHERE has_embedding = 0"), "1");
  EXPECT_EQ(searchOK("service was down")["total"], 1);

  // Back with another width: the vector table follows and every chunk is
  // embedded again.
  fake = std::make_unique<FakeService>(fakePort, 48);
  ASSERT_TRUE(waitUntil([&] { return count("SELECT COUNT(*) FROM rag_chunks WHERE embedding_dim = 48") == "3"; }));
  EXPECT_EQ(searchOK("service was down")["mode"], "hybrid");

  // The key is never logged, nor the address's user information.
  auto logs = srv->Stderr();
  EXPECT_EQ(logs.find("very-secret-key"), std::string::npos);
  EXPECT_EQ(logs.find("user:pw"), std::string::npos);
}

TEST_F(SearchE2E, HostileQueriesAnswerCleanly) {
  addSession("s1", project(), "Quotes");
  addMessage("s1", project(), "he said NEAR the column: value and (parentheses) with a star");
  ASSERT_TRUE(waitUntil([&] { return count("SELECT COUNT(*) FROM chat_history WHERE indexed = 0") == "0"; }));
  struct Case {
    const char* name;
    json body;
    int status;
  } cases[] = {
      {"double quote", {{"q", "say \"hi"}}, 200},
      {"NEAR operator", {{"q", "NEAR(he said, 2)"}}, 200},
      {"prefix star", {{"q", "col*"}}, 200},
      {"caret", {{"q", "^he"}}, 200},
      {"column filter", {{"q", "chunk_text_segmented:said"}}, 200},
      {"unbalanced parentheses", {{"q", "((said"}}, 200},
      {"boolean words", {{"q", "said AND OR NOT"}}, 200},
      {"only punctuation", {{"q", "?!*\"()^:"}}, 200},
      {"mixed scripts", {{"q", "column 北京 Москва ☃"}}, 200},
      {"10 KB", {{"q", std::string(10240, 'x') + " said"}}, 200},
      {"SQL text", {{"q", "'; DROP TABLE rag_chunks; --"}}, 200},
      {"empty", {{"q", ""}}, 400},
      {"missing", json::object(), 400},
      {"wrong type", {{"q", 5}}, 400},
      {"not an object", json::array(), 400},
  };
  for (const auto& c : cases) {
    auto r = search(c.body);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    auto j = json::parse(r.body, nullptr, false);
    if (c.status == 200) {
      EXPECT_TRUE(j["results"].is_array()) << c.name;
    } else {
      EXPECT_EQ(j["code"], 400) << c.name;
    }
  }
  EXPECT_EQ(json::parse(search({{"q", ""}}).body)["msgKey"], "SearchQueryRequired");
  EXPECT_EQ(searchOK("NEAR the column")["total"], 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM rag_chunks"), "1");
}

TEST_F(SearchE2E, AnswersOnlyWhatTheCallersProjectHolds) {
  std::string other = (dir.path() / "other").string();
  addSession("mine", project(), "Mine");
  addSession("theirs", other, "Theirs");
  addMessage("mine", project(), "shared topic in my project");
  addMessage("theirs", other, "shared topic elsewhere");
  ASSERT_TRUE(waitUntil([&] { return count("SELECT COUNT(*) FROM rag_chunks") == "2"; }));

  // From the host without a project: every project.
  EXPECT_EQ(searchOK("shared topic")["total"], 2);
  // With a project cookie: that project only, whatever the body says.
  auto r = search({{"q", "shared topic"}, {"project", other}}, {cookie(project())});
  ASSERT_EQ(r.status, 200);
  auto j = json::parse(r.body);
  ASSERT_EQ(j["total"], 1);
  EXPECT_EQ(j["results"][0]["session_id"], "mine");
  int64_t theirs = std::stoll(count("SELECT id FROM chat_history WHERE session_id = 'theirs'"));

  struct Case {
    const char* name;
    std::string target;
    std::vector<std::string> headers;
    int status;
    std::string key;
  } cases[] = {
      {"message of my project", "/api/rag/message?id=" + count("SELECT id FROM chat_history WHERE session_id = 'mine'"),
       {cookie(project())}, 200, ""},
      {"message of another project", "/api/rag/message?id=" + std::to_string(theirs), {cookie(project())}, 403,
       "AccessDenied"},
      {"message from the host", "/api/rag/message?id=" + std::to_string(theirs), {}, 200, ""},
      {"message id missing", "/api/rag/message", {}, 400, "MessageIdRequired"},
      {"message id not a number", "/api/rag/message?id=abc", {}, 400, "InvalidMessageId"},
      {"message unknown", "/api/rag/message?id=999999", {}, 404, "MessageNotFound"},
      {"session of another project", "/api/rag/session?id=theirs", {cookie(project())}, 403, "AccessDenied"},
      {"unknown session with a cookie", "/api/rag/session?id=nobody", {cookie(project())}, 403, "AccessDenied"},
      {"unknown session from the host", "/api/rag/session?id=nobody", {}, 200, ""},
      {"session id missing", "/api/rag/session", {}, 400, "SessionIdRequired"},
  };
  for (const auto& c : cases) {
    auto res = Fetch(port, "GET", c.target, c.headers);
    EXPECT_EQ(res.status, c.status) << c.name << ": " << res.body;
    if (!c.key.empty()) EXPECT_EQ(json::parse(res.body, nullptr, false)["msgKey"], c.key) << c.name;
  }
  auto s = json::parse(Fetch(port, "GET", "/api/rag/session?id=mine", {cookie(project())}).body);
  EXPECT_EQ(s["total"], 1);
  EXPECT_EQ(s["messages"][0]["content"], "shared topic in my project");
  EXPECT_EQ(Fetch(port, "GET", "/api/rag/search", {}).status, 405);
}

// The search settings are those of the start, as the settings answer says:
// a new embedding model waits for the next start.
TEST_F(SearchE2E, SearchSettingsTakeEffectAtTheNextStart) {
  addSession("s1", project(), "Notes");
  addMessage("s1", project(), "the release checklist");
  ASSERT_TRUE(waitUntil([&] { return count("SELECT COUNT(*) FROM rag_chunks WHERE has_embedding = 1") == "1"; }));
  // The fake service knows one model only: a query embedded with another
  // one fails and the search answers from the text alone.
  auto r = Fetch(port, "PATCH", "/api/config", {"Content-Type: application/json"},
                 json{{"rag", {{"model", "no-such-model"}, {"api_key", "another-key"}}}}.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json::parse(r.body),
            (json{{"changed_cold_fields", {"rag.api_key", "rag.model"}}, {"needs_restart", true}}));
  EXPECT_EQ(searchOK("release checklist")["mode"], "hybrid") << "the model of the start is still in use";

  srv->Signal(SIGTERM);
  ASSERT_TRUE(srv->WaitExit());
  start();
  EXPECT_EQ(searchOK("release checklist")["mode"], "fts") << "the new model is used after the restart";
}

// The executable moved to a folder without vec0.so: the store opens without
// vectors, searches answer from the text, and the status route and the log
// say why, while a healthy embeddings service is never asked for vectors.
TEST(SearchWithoutVectors, TheTextIsSearchedAndTheCauseIsShown) {
  TempDir dir;
  int fake = FreePort();
  FakeService service(fake, 32);
  fs::path exe = dir.path() / "fernlathe";
  std::error_code ec;
  fs::create_hard_link(FL_BINARY, exe, ec);
  if (ec) fs::copy_file(FL_BINARY, exe);
  ASSERT_FALSE(fs::exists(dir.path() / "vec0.so"));
  dir.Write("config/config.yaml", "localhost_auth_exempt: true\nrag:\n  base_url: http://127.0.0.1:" +
                                      std::to_string(fake) + "\n  model: fake-embed\n  poll_interval: 100ms\n");
  std::string data = (dir.path() / "data").string();
  ServerProcess srv({.args = {"--data-dir", data, "--port", "0"}, .cwd = dir.str(), .program = exe.string()});
  std::optional<client::ServerAddress> addr;
  auto until = std::chrono::steady_clock::now() + 20s;
  while (!(addr = client::ReadAddressFile(data)) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(addr) << srv.Stderr();
  int port = addr->port;
  auto sql = [&](const std::string& q) { return SqliteQuery(data + "/FernLathe.db", "PRAGMA busy_timeout=5000; " + q); };
  sql("INSERT INTO chat_sessions(id, project_path, backend, title) VALUES('s1', '/p', 'claude', 'T')");
  sql("INSERT INTO chat_history(project_path, role, content, session_id, backend) VALUES('/p', 'user', "
      "'text without vectors', 's1', 'claude')");
  sql("INSERT INTO chat_history(project_path, role, content, session_id, backend) VALUES('/p', 'user', "
      "'the quick brown fox', 's1', 'claude')");
  sql("INSERT INTO chat_history(project_path, role, content, session_id, backend) VALUES('/p', 'user', "
      "'a fox that is brown', 's1', 'claude')");
  json found;
  for (auto end = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < end;) {
    auto r = Fetch(port, "POST", "/api/rag/search", {"Content-Type: application/json"}, json{{"q", "without"}}.dump());
    ASSERT_EQ(r.status, 200) << r.body;
    found = json::parse(r.body);
    if (found["total"] == 1 && SqliteQuery(data + "/FernLathe.db", "SELECT COUNT(*) FROM rag_chunks") == "3\n") break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(found["total"], 1) << found.dump();
  EXPECT_EQ(found["mode"], "fts");
  EXPECT_EQ(SqliteQuery(data + "/FernLathe.db", "SELECT DISTINCT has_embedding FROM rag_chunks"), "0\n");
  // The words of a query are one phrase: in their order, next to each other.
  auto total = [&](const std::string& q) {
    auto r = Fetch(port, "POST", "/api/rag/search", {"Content-Type: application/json"}, json{{"q", q}}.dump());
    return json::parse(r.body)["total"];
  };
  EXPECT_EQ(total("brown fox"), 1);
  EXPECT_EQ(total("fox brown"), 0);
  EXPECT_EQ(total("fox"), 2);

  auto st = Fetch(port, "GET", "/api/rag/status", {});
  ASSERT_EQ(st.status, 200) << st.body;
  auto j = json::parse(st.body);
  EXPECT_EQ(j["available"], true);
  EXPECT_EQ(j["vectors"], false);
  EXPECT_EQ(j["mode"], "fts");
  EXPECT_NE(j["vectors_error"].get<std::string>().find("vec0.so"), std::string::npos) << st.body;
  EXPECT_NE(srv.Stderr().find("vector search unavailable"), std::string::npos) << srv.Stderr();
  EXPECT_EQ(Fetch(port, "POST", "/api/rag/status", {}).status, 405);
}

// A conversation longer than one page comes whole, in order, final
// messages only, as one JSON object.
TEST_F(SearchE2E, ALongConversationIsSentWhole) {
  addSession("long", project(), "Long");
  sql("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 120) "
      "INSERT INTO chat_history(project_path, role, content, session_id, backend) "
      "SELECT '" + project() + "', 'user', 'message ' || i, 'long', 'claude' FROM n");
  sql("INSERT INTO chat_history(project_path, role, content, session_id, backend, streaming) VALUES('" + project() +
      "', 'assistant', 'half written', 'long', 'claude', 1)");
  auto r = Fetch(port, "GET", "/api/rag/session?id=long", {cookie(project())});
  ASSERT_EQ(r.status, 200);
  ASSERT_EQ(r.body.back(), '\n');
  auto j = json::parse(r.body);
  ASSERT_EQ(j["total"], 120);
  ASSERT_EQ(j["messages"].size(), 120u);
  EXPECT_EQ(j["session_id"], "long");
  for (int i = 0; i < 120; ++i) EXPECT_EQ(j["messages"][i]["content"], "message " + std::to_string(i + 1)) << i;
  // The same bytes as one encoded object.
  EXPECT_EQ(r.body, nlohmann::ordered_json::parse(r.body).dump() + "\n");
}

TEST_F(SearchE2E, ChatSearchPrefixIsAccepted) {
  addSession("chat1", project(), "Chat");
  auto r = Fetch(port, "POST", "/api/ai/chat?session_id=chat1", {cookie(project()), "Content-Type: application/json"},
                 json{{"message", "@chatsearch   "}}.dump());
  // The search is ready: the empty query is what is refused now.
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_EQ(json::parse(r.body, nullptr, false)["msgKey"], "SearchQueryRequired");
}

}  // namespace
