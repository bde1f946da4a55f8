// Session-level events ("session_update"): a session started running,
// completed, was cancelled, or waits for / got a permission answer. The
// runtime hands each one to a SessionEventSink given at construction; the
// event hub that fans them out to web clients plugs in there.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace fl::chat {

struct SessionUpdate {
  std::string SessionID;
  std::string Status;  // running, completed, cancelled, permission_pending, permission_resolved
  bool HasNewMessages = false;
  std::string ResponsePreview;
  std::string SessionTitle;
  std::string ProjectPath;
  std::string ToolName;
  bool operator==(const SessionUpdate&) const = default;
};

// {"session_id","status","has_new_messages", then the rest when not empty}.
void to_json(nlohmann::ordered_json& j, const SessionUpdate& u);

class SessionEventSink {
 public:
  virtual ~SessionEventSink() = default;
  virtual void OnSessionUpdate(const SessionUpdate& u) = 0;
};

class NoopSessionEventSink : public SessionEventSink {
 public:
  void OnSessionUpdate(const SessionUpdate&) override {}
};

// Keeps every event; for tests and for inspection until a hub exists.
class RecordingSessionEventSink : public SessionEventSink {
 public:
  void OnSessionUpdate(const SessionUpdate& u) override {
    std::lock_guard lk(mu_);
    events_.push_back(u);
  }
  std::vector<SessionUpdate> Events() const {
    std::lock_guard lk(mu_);
    return events_;
  }
  std::vector<std::string> Statuses(const std::string& sessionID) const {
    std::lock_guard lk(mu_);
    std::vector<std::string> out;
    for (const auto& e : events_)
      if (e.SessionID == sessionID) out.push_back(e.Status);
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<SessionUpdate> events_;
};

}  // namespace fl::chat
