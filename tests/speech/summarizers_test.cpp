/*
 * Checks the summarizers without a real model: a loopback HTTP service or a scripted agent backend
 * supplies the replies and keeps the requests. A test queues its answers first, calls the
 * summarizer, then compares both the returned Result and what was sent. The calls return only once
 * the reply is in, so the recorded requests can be read straight afterwards. The later tests cover
 * how configuration picks a summarizer, with its fallbacks, and how text is joined from content
 * blocks.
 */
#include <gtest/gtest.h>

#include <mutex>

#include <nlohmann/json.hpp>

#include "ai/contract.h"
#include "speech/factory.h"
#include "speech/summarizers.h"
#include "support/http_client.h"

namespace fl::speech {
namespace {

// A chat-model service on loopback: records each request and answers with
// the queued status and body.
class FakeChatService {
 public:
  FakeChatService()
      : srv_([this](http::ResponseWriter& w, http::Request& r) {
          std::string body;
          r.ReadAll(body, 1 << 20);
          // The lock keeps handlers apart from each other only. The test body touches seen and
          // answers without it, so it must do that while no request is in flight.
          std::lock_guard lk(mu_);
          Seen s{r.method, r.path, body, {}};
          // The map is keyed by these exact spellings and std::map compares case, so a test has to
          // look a header up as it is written here.
          for (const char* h : {"Content-Type", "Authorization", "x-api-key", "anthropic-version"})
            s.headers[h] = r.header.Get(h);
          seen.push_back(s);
          // The front answer is copied before it is erased. With nothing queued the reply is a
          // 500, so a request the test did not plan for surfaces as an error.
          auto [status, answer] = answers.empty() ? std::pair<int, std::string>{500, "none"} : answers.front();
          if (!answers.empty()) answers.erase(answers.begin());
          w.Header().Set("Content-Type", "application/json");
          w.WriteHeader(status);
          w.Write(answer);
        }) {}
  std::string url(const std::string& suffix = "/v1/chat") const {
    return "http://127.0.0.1:" + std::to_string(srv_.port()) + suffix;
  }
  struct Seen {
    std::string method, path, body;
    std::map<std::string, std::string> headers;
  };
  // In order of arrival and never cleared, so back() is the latest request.
  std::vector<Seen> seen;
  std::vector<std::pair<int, std::string>> answers;

 private:
  std::mutex mu_;
  // Declared last so that it is destroyed first: its handler uses the mutex and both vectors,
  // which must outlive the server.
  test::TestServer srv_;
};

// 400 characters, above the 300 at which Summarize starts to call a model.
const std::string kLong(400, 'w');

TEST(HTTPSummarizers, OpenAIRequestAndAnswers) {
  FakeChatService svc;
  http::HttpClient client;
  svc.answers = {{200, R"({"choices":[{"message":{"role":"assistant","content":"  short one  "}}]})"}};
  // The settings left empty after the key fall back to defaults, which is why the expected body
  // names gpt-4o-mini.
  OpenAISummarizer s(client, {svc.url("/v1/chat//"), "sk-1", "", "", std::chrono::seconds(5), {}});
  auto r = s.DoSummarizePass(nullptr, "the text", "SYS", 1);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, "short one");
  ASSERT_EQ(svc.seen.size(), 1u);
  EXPECT_EQ(svc.seen[0].path, "/v1/chat") << "trailing slashes are removed, no path appended";
  // Compared as a string, so key order and number formatting count too: 0.3 must not turn into a
  // longer decimal.
  EXPECT_EQ(svc.seen[0].body,
            R"({"model":"gpt-4o-mini","messages":[{"role":"system","content":"SYS"},{"role":"user","content":"the text"}],"temperature":0.3,"max_tokens":1024})");
  EXPECT_EQ(svc.seen[0].headers["Authorization"], "Bearer sk-1");
  EXPECT_EQ(svc.seen[0].headers["Content-Type"], "application/json");

  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string want;
  } cases[] = {
      {"no choices", 200, R"({"choices":[]})", "openai (pass 2) returned no choices"},
      {"blank content", 200, R"({"choices":[{"message":{"content":" \n "}}]})", "openai (pass 2) returned empty output"},
      {"error status quotes 512 bytes", 500, std::string(2048, 'e'),
       "openai API returned status 500 (pass 2): " + std::string(512, 'e')},
  };
  // The pass number in each expected message is the last argument of DoSummarizePass, 2 here. The
  // 2048-byte error body must come back as its first 512 bytes.
  OpenAISummarizer keyless(client, {svc.url(), "", "m", "", std::chrono::seconds(5), {}});
  for (const auto& c : cases) {
    // Replaces the whole queue, so each case has exactly one answer waiting.
    svc.answers = {{c.status, c.body}};
    auto e = keyless.DoSummarizePass(nullptr, "t", "s", 2);
    EXPECT_EQ(e.error(), c.want) << c.name;
    EXPECT_EQ(svc.seen.back().headers["Authorization"], "") << c.name << ": an empty key sends no header";
  }
}

TEST(HTTPSummarizers, AnthropicRequestAndAnswers) {
  FakeChatService svc;
  http::HttpClient client;
  svc.answers = {{200, R"({"content":[{"type":"thinking","text":"hmm"},{"type":"text","text":"one "},{"type":"text","text":"two"}]})"}};
  AnthropicSummarizer s(client, {svc.url(), "key-2", "", "", std::chrono::seconds(5), {}});
  auto r = s.DoSummarizePass(nullptr, "the text", "SYS", 1);
  ASSERT_TRUE(r.ok()) << r.error();
  // Only blocks of type "text" count and they are joined with nothing between: "hmm" is dropped,
  // "one " and "two" give "one two".
  EXPECT_EQ(*r, "one two");
  EXPECT_EQ(svc.seen[0].body,
            R"({"model":"claude-3-5-haiku-latest","system":"SYS","messages":[{"role":"user","content":"the text"}],"max_tokens":1024,"temperature":0.3})");
  EXPECT_EQ(svc.seen[0].headers["x-api-key"], "key-2");
  EXPECT_EQ(svc.seen[0].headers["anthropic-version"], "2023-06-01");

  // Through the pipeline: a long text is summarised, the result stripped.
  svc.answers = {{200, R"({"content":[{"type":"text","text":"**Done** now"}]})"}};
  auto full = s.Summarize(nullptr, kLong, "ja");
  ASSERT_TRUE(full.ok()) << full.error();
  EXPECT_EQ(*full, "Done now");
  auto sent = nlohmann::json::parse(svc.seen.back().body);
  // Only the language sentence is looked for, so the rest of the system prompt can change without
  // touching this test.
  EXPECT_NE(sent["system"].get<std::string>().find("Output in Japanese."), std::string::npos);
}

TEST(HTTPSummarizers, UnreachableServiceIsAnError) {
  http::HttpClient client;
  OpenAISummarizer s(client, {"http://127.0.0.1:1/x", "", "", "", std::chrono::seconds(2), {}});
  auto r = s.DoSummarizePass(nullptr, "t", "s", 1);
  ASSERT_FALSE(r.ok());
  // rfind with position 0 tests for a prefix. What follows it is the connection error itself,
  // which differs between systems.
  EXPECT_EQ(r.error().rfind("openai request (pass 1): ", 0), 0u) << r.error();
}

// An agent backend that replays a fixed list of events.
class ScriptedBackend : public ai::AIBackend {
 public:
  // The request log is borrowed, so it must outlive the backend.
  explicit ScriptedBackend(std::vector<ai::StreamEvent> evs, std::vector<ai::ChatRequest>* seen)
      : evs_(std::move(evs)), seen_(seen) {}
  ai::StreamStart ExecuteStream(const ContextPtr&, const ai::ChatRequest& req) override {
    seen_->push_back(req);
    auto q = ai::NewEventQueue();
    // Everything is queued and the queue closed before the call returns, so no thread is needed.
    // The list itself is kept, and a further call replays it from the start.
    for (auto& e : evs_) q->TryPush(e);
    q->Close();
    return {q, ""};
  }
  std::string Name() const override { return "scripted"; }

 private:
  std::vector<ai::StreamEvent> evs_;
  std::vector<ai::ChatRequest>* seen_;
};

AgentTurn scripted(std::vector<ai::StreamEvent> evs, std::vector<ai::ChatRequest>* seen) {
  AgentTurn t;
  t.name = "claude";
  // The factory holds its own copy of the events but only a pointer to the log. Each call builds a
  // new backend, and all of them write to the same log.
  t.newBackend = [evs, seen]() -> ai::BackendResult { return ai::AIBackendPtr(std::make_shared<ScriptedBackend>(evs, seen)); };
  return t;
}

TEST(AgentSummarizers, EventsAndErrors) {
  using ai::StreamEvent;
  namespace ev = ai::ev;
  // Shared by all the summarizers below, so index 0 is the first call and later checks count from
  // the size at that point.
  std::vector<ai::ChatRequest> seen;
  AIBackendSummarizer s(scripted({StreamEvent::Text(ev::Thinking, "hm"), StreamEvent::Text(ev::Content, "a "),
                                  StreamEvent::Of(ev::ToolUse), StreamEvent::Text(ev::Content, "b")},
                                 &seen),
                        "m1", {});
  auto r = s.DoSummarizePass(nullptr, "text", "SYS", 1);
  ASSERT_TRUE(r.ok()) << r.error();
  // Only Content events make up the result: "a " and "b" are joined, while the thinking text and
  // the tool event between them leave no trace.
  EXPECT_EQ(*r, "a b");
  EXPECT_EQ(seen[0].Prompt, "text");
  EXPECT_EQ(seen[0].SystemPrompt, "SYS");
  EXPECT_EQ(seen[0].Model, "m1");

  StreamEvent err = StreamEvent::Of(ev::Error);
  err.Error = "rate limited";
  AIBackendSummarizer failing(scripted({StreamEvent::Text(ev::Content, "x"), err}, &seen), "", {});
  // The "x" received before the error is not returned as a partial result. The quoted name is the
  // one set in scripted().
  EXPECT_EQ(failing.DoSummarizePass(nullptr, "t", "s", 2).error(), "AI backend \"claude\" (pass 2) error: rate limited");

  // The task summariser's agent form sends the bare text, no system prompt.
  auto task = TaskSummarizer::FromAgent(scripted({StreamEvent::Text(ev::Content, " sum ")}, &seen), "m2", {});
  // A text that is too short is a success with an empty string, not an error, so callers must tell
  // the two apart.
  EXPECT_EQ(*task->Summarize(nullptr, std::string(299, 'x'), ""), "") << "under 300 characters: no summary";
  size_t before = seen.size();
  auto out = task->Summarize(nullptr, kLong, "");
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_EQ(*out, "sum");
  ASSERT_EQ(seen.size(), before + 1);
  EXPECT_EQ(seen.back().Prompt, kLong);
  EXPECT_EQ(seen.back().SystemPrompt, "");
  auto blank = TaskSummarizer::FromAgent(scripted({StreamEvent::Text(ev::Content, "  ")}, &seen), "", {});
  // Output is trimmed before it is tested for emptiness, so two spaces count as nothing.
  EXPECT_EQ(blank->Summarize(nullptr, kLong, "").error(), "task summarization returned empty output");
}

TEST(SummarizerFactory, Fallbacks) {
  http::HttpClient client;
  FactoryDeps d;
  // A plain pointer: the client has to outlive the summarizers built from these deps.
  d.http = &client;
  model::Config c;
  struct Case {
    const char* name;
    std::string backend, baseURL, format;
    bool startupOK;
    const char* want;  // the summariser's type
  } cases[] = {
      {"simple", "simple", "", "", true, "simple"},
      {"api without address", "api", "", "", false, "simple"},
      {"anthropic format", "api", "http://127.0.0.1:9/x", "anthropic", true, "anthropic"},
      {"format is case-sensitive", "api", "http://127.0.0.1:9/x", "Anthropic", true, "openai"},
      {"unknown agent", "no-such-agent", "", "", true, "simple"},
  };
  // Each case sets all three fields, so nothing carries over in c. The same configuration is built
  // for both occasions: a missing address is refused at startup, but on reload it yields the
  // simple summarizer.
  for (const auto& k : cases) {
    c.Summarize.Backend = k.backend;
    c.Summarize.API.BaseURL = k.baseURL;
    c.Summarize.API.Format = k.format;
    auto atStart = NewTTSSummarizer(c, d, FactoryWhen::Startup);
    EXPECT_EQ(atStart.ok(), k.startupOK) << k.name;
    auto s = NewTTSSummarizer(c, d, FactoryWhen::Reload);
    ASSERT_TRUE(s.ok()) << k.name;
    std::string got = dynamic_cast<const SimpleSummarizer*>(s->get())      ? "simple"
                      : dynamic_cast<const AnthropicSummarizer*>(s->get()) ? "anthropic"
                      : dynamic_cast<const OpenAISummarizer*>(s->get())    ? "openai"
                                                                           : "other";
    EXPECT_EQ(got, k.want) << k.name;
  }
  c.Summarize.Backend = "no-such-agent";
  // The same agent name gives NewTTSSummarizer a simple summarizer to fall back on; here it is an
  // error.
  EXPECT_FALSE(InitTaskSummarizer(c, d).ok()) << "an agent that has no backend builds no task summariser";
  c.Summarize.Backend = "api";
  c.Summarize.API.BaseURL = "";
  EXPECT_EQ(InitTaskSummarizer(c, d).error(), "summarize.backend is \"api\" but summarize.api.base_url is not configured");

  c.Summarize.Backend = "simple";
  auto simple = InitTaskSummarizer(c, d);
  ASSERT_TRUE(simple.ok());
  // Stripping leaves "Title", a newline and 1200 letters, 1206 characters. The last 1000 start at
  // offset 206, well past the title.
  std::string text = "# Title\n" + std::string(1200, 'z');
  EXPECT_EQ(*(*simple)->Summarize(nullptr, text, ""), std::string(1000, 'z'))
      << "the simple task summary is the stripped text's last 1000 characters";
}

TEST(ExtractText, Blocks) {
  auto text = [](std::string t) {
    model::ContentBlock b;
    b.Type = "text";
    b.Text = std::move(t);
    return b;
  };
  model::ContentBlock tool;
  tool.Type = "tool_use";
  // The tool block and the empty text are skipped before joining. If they were joined as empty
  // strings, more blank lines would stand between "a" and "b".
  EXPECT_EQ(ExtractTextFromBlocks({text("a"), tool, text(""), text("b")}), "a\n\nb");
}

}  // namespace
}  // namespace fl::speech
