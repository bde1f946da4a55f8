// Helpers shared by the agent-backend tests: reading a run's queue to its
// end, a log recorder, and a tiny parser for the fake agent's plain lines.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai/contract.h"
#include "log/log.h"
#include "support/support.h"

namespace fl::ai::testutil {

inline std::string FakeAgent() { return std::string(FL_FAKES_DIR) + "/fake_agent"; }

// Pops until the queue is closed; fails the test if it is not closed within
// a generous safety limit (a hang is a fault, not a slow run).
inline std::vector<StreamEvent> Drain(const EventQueuePtr& q, std::chrono::seconds limit = std::chrono::seconds(60)) {
  std::vector<StreamEvent> out;
  auto deadline = Clock::now() + limit;
  for (;;) {
    StreamEvent e;
    auto r = q->PopUntil(e, deadline);
    if (r == PopResult::Ok) {
      out.push_back(std::move(e));
      continue;
    }
    EXPECT_EQ(r, PopResult::Closed) << "queue not closed in time";
    return out;
  }
}

inline std::vector<std::string> Types(const std::vector<StreamEvent>& evs) {
  std::vector<std::string> t;
  for (const auto& e : evs) t.push_back(e.Type);
  return t;
}

inline size_t Count(const std::vector<StreamEvent>& evs, std::string_view type) {
  size_t n = 0;
  for (const auto& e : evs) n += e.Type == type;
  return n;
}

// Plain JSON lines of the fake agent: {"type":"line","text":T} gives a
// `content` T; a "session_id" member is captured; {"type":"result"} gives
// metadata and `done`. Every line received is remembered.
class PlainParser : public LineParser {
 public:
  explicit PlainParser(std::shared_ptr<std::vector<std::string>> seen = nullptr) : seen_(std::move(seen)) {}
  std::string GetCapturedSessionID() override { return session_; }
  void ParseLine(const std::string& line, EventSink& out) override {
    if (seen_) seen_->push_back(line);
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (!j.is_object()) return;
    if (j.contains("session_id") && j["session_id"].is_string()) session_ = j["session_id"].get<std::string>();
    std::string type = j.value("type", "");
    if (type == "line") {
      out.Send(StreamEvent::Text(ev::Content, j.value("text", "")));
    } else if (type == "result") {
      StreamEvent m = StreamEvent::Of(ev::Metadata);
      m.Meta = Metadata{};
      m.Meta->SessionID = session_;
      out.Send(m);
      out.Send(StreamEvent::Of(ev::Done));
    }
  }

 private:
  std::shared_ptr<std::vector<std::string>> seen_;
  std::string session_;
};

// Records log lines while alive (and passes nothing on).
class LogRecorder {
 public:
  LogRecorder() : prev_(log::Default()) {
    auto h = std::make_shared<Handler>(this);
    log::SetDefault(h);
  }
  ~LogRecorder() { log::SetDefault(prev_); }
  std::vector<std::string> Lines() {
    std::lock_guard lk(mu_);
    return lines_;
  }
  std::string All() {
    std::string s;
    for (auto& l : Lines()) s += l;
    return s;
  }
  size_t CountContaining(const std::string& needle) {
    size_t n = 0;
    for (auto& l : Lines()) n += l.find(needle) != std::string::npos;
    return n;
  }

 private:
  struct Handler : log::Handler {
    explicit Handler(LogRecorder* r) : r(r) {}
    bool Enabled(log::Level) const override { return true; }
    std::string Handle(const log::Record& rec) override {
      std::lock_guard lk(r->mu_);
      r->lines_.push_back(log::FormatRecord(rec));
      return {};
    }
    std::shared_ptr<log::Handler> WithAttrs(std::vector<log::Attr>) override { return nullptr; }
    std::shared_ptr<log::Handler> WithGroup(std::string) override { return nullptr; }
    LogRecorder* r;
  };
  log::HandlerPtr prev_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace fl::ai::testutil
