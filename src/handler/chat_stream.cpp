// /api/ai/chat/stream: the running turn's live events as server-sent events.
#include <charconv>
#include <chrono>
#include <optional>

#include "ai/blocks.h"
#include "handler/chat.h"
#include "handler/helpers.h"
#include "log/log.h"
#include "model/chat.h"
#include "db/chat_store.h"

namespace fl::handler {

namespace ev = ai::ev;
using ai::StreamEvent;

namespace {

template <class T>
Json ordered(const T& v) {
  nlohmann::json j = v;
  return Json::parse(j.dump());
}

void addMeta(Json& o, const StreamEvent& e) {
  if (!e.ToolMeta) return;
  if (!e.ToolMeta->Summary.empty()) o["summary"] = e.ToolMeta->Summary;
  if (!e.ToolMeta->DisplayName.empty()) o["display_name"] = e.ToolMeta->DisplayName;
  if (!e.ToolMeta->FilePath.empty()) o["file_path"] = e.ToolMeta->FilePath;
}

Json strList(const std::vector<std::string>& v) {
  if (v.empty()) return nullptr;
  return Json(v);
}

Json queueList(const std::vector<ai::QueuedMessage>& q) {
  if (q.empty()) return nullptr;
  Json a = Json::array();
  for (const auto& m : q) a.push_back(ordered(m));
  return a;
}

std::string errorFrame(const std::string& text, bool busy) {
  std::string q = nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  if (busy) return "event: error\ndata: {\"error\":" + q + ",\"reason\":\"sse_busy\"}\n\n";
  return "event: error\ndata: {\"error\":" + q + "}\n\n";
}

int64_t nowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A numbered event carries its place, which the client names when it
// resumes (after_seq).
Json numbered(Json o, const StreamEvent& e) {
  if (e.Seq > 0) o["seq"] = e.Seq;
  return o;
}

}  // namespace

std::string SSEFrame(const std::string& name, const Json& data) {
  std::string body;
  try {
    body = EncodeJSON(data);
  } catch (const std::exception&) {
  }
  return "event: " + name + "\ndata: " + body + "\n\n";
}

std::string RelayFrame(const StreamEvent& e, const std::function<int64_t()>& streamingMessageID, bool* ends) {
  *ends = false;
  const std::string& t = e.Type;
  if (t == ev::Content) return SSEFrame("content", numbered(Json{{"content", e.Content}}, e));
  if (t == ev::Thinking) return SSEFrame("thinking", numbered(Json{{"text", e.Content}}, e));
  if (t == ev::ThinkingDone) return SSEFrame("thinking_done", numbered(Json::object(), e));
  if (t == ev::ToolUse) {
    if (!e.Tool) return "";
    Json o{{"name", e.Tool->Name}, {"id", e.Tool->ID}, {"done", e.Tool->Done}};
    if (!e.Tool->Status.empty()) o["status"] = e.Tool->Status;
    addMeta(o, e);
    if (model::IsInteractiveTool(e.Tool->Name)) {
      Json in = Json::object();
      try {
        if (!e.Tool->Input.empty()) {
          Json p = Json::parse(e.Tool->Input);
          if (p.is_object()) in = std::move(p);
        }
      } catch (const std::exception&) {
      }
      o["input"] = std::move(in);
    }
    return SSEFrame("tool_use", numbered(std::move(o), e));
  }
  if (t == ev::ToolResult) {
    if (!e.Tool) return "";
    Json o{{"id", e.Tool->ID}};
    if (!e.Tool->Name.empty()) o["name"] = e.Tool->Name;
    if (!e.Tool->Status.empty()) o["status"] = e.Tool->Status;
    addMeta(o, e);
    return SSEFrame("tool_result", numbered(std::move(o), e));
  }
  if (t == ev::Metadata) return SSEFrame("metadata", e.Meta ? ordered(*e.Meta) : Json(nullptr));
  if (t == ev::Warning) {
    Json o{{"text", e.Content}};
    if (!e.Reason.empty()) o["reason"] = e.Reason;
    return SSEFrame("warning", numbered(std::move(o), e));
  }
  if (t == ev::Error) {
    *ends = true;
    Json o{{"error", e.Error}};
    if (!e.Reason.empty()) o["reason"] = e.Reason;
    return SSEFrame("error", o);
  }
  if (t == ev::Cancelled) {
    *ends = true;
    return SSEFrame("cancelled", Json{{"reason", "cancelled"}});
  }
  if (t == ev::Done) {
    *ends = true;
    return SSEFrame("done", Json::object());
  }
  if (t == ev::QueueUpdate) {
    if (!e.QueueEvent) return "";
    return SSEFrame("queue_update", Json{{"queue", queueList(e.QueueEvent->Queue)}});
  }
  if (t == ev::QueueDrain) {
    if (!e.QueueEvent) return "";
    return SSEFrame("queue_drain", Json{{"text", e.QueueEvent->Text},
                                        {"filePaths", strList(e.QueueEvent->FilePaths)},
                                        {"files", strList(e.QueueEvent->Files)},
                                        {"queue", queueList(e.QueueEvent->Queue)}});
  }
  if (t == ev::ModeUpdate) return e.Mode ? SSEFrame("mode_update", ordered(*e.Mode)) : "";
  if (t == ev::ConfigUpdate) return e.Config ? SSEFrame("config_update", ordered(*e.Config)) : "";
  if (t == ev::ThinkingEffortUpdate)
    return e.ThinkingEffort ? SSEFrame("thinking_effort_update", ordered(*e.ThinkingEffort)) : "";
  if (t == ev::ModelListUpdate) return e.ModelList ? SSEFrame("model_list_update", ordered(*e.ModelList)) : "";
  if (t == ev::CommandsUpdate) {
    Json a = Json::array();
    for (const auto& c : e.Commands) a.push_back(ordered(c));
    return SSEFrame("commands_update", Json{{"commands", a}});
  }
  if (t == ev::PlanUpdate) return e.Plan ? SSEFrame("plan_update", ordered(*e.Plan)) : "";
  if (t == ev::UsageUpdate) return e.Usage ? SSEFrame("usage_update", ordered(*e.Usage)) : "";
  if (t == ev::ResumeSplit) {
    int64_t id = streamingMessageID ? streamingMessageID() : 0;
    return SSEFrame("resume_split", id > 0 ? Json{{"message_id", id}} : Json::object());
  }
  return "";
}

void serveChatStream(const ChatDeps& deps, http::ResponseWriter& w, http::Request& r) {
  if (!requireMethod(w, r, {"GET"})) return;
  auto project = requireProject(w, r);
  if (!project) return;
  std::string sid = r.Query("session_id");
  if (sid.empty()) sid = getSessionID(r);
  if (sid.empty()) return writeLocalizedErrorf(w, r, 400, "SessionIdRequired");
  std::string pp = db::GetSessionProjectPath(DatabaseOf(r), sid);
  if (!pp.empty() && pp != *project) return writeLocalizedErrorf(w, r, 403, "AccessDenied");
  // A client that shows the answer up to a numbered event resumes after it.
  std::optional<uint64_t> afterSeq;
  if (r.HasQuery("after_seq")) {
    const std::string v = r.Query("after_seq");
    uint64_t n = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (ec == std::errc() && end == v.data() + v.size()) afterSeq = n;
  }

  w.Header().Set("Content-Type", "text/event-stream");
  w.Header().Set("Cache-Control", "no-cache");
  w.Header().Set("Connection", "keep-alive");
  chat::SessionRuntime& rt = deps.Service->Runtime();
  if (!rt.IsSessionRunning(sid)) {
    w.Write(errorFrame(T(r, "SessionNotRunning"), false));
    w.Flush();
    return;
  }
  chat::TurnPtr turn = rt.GetTurn(sid);
  if (!turn) {
    w.Write(errorFrame(T(r, "SessionStreamNotFound"), false));
    w.Flush();
    return;
  }
  // One reader takes the turn's live queue; a request while it is held (a
  // second tab or device) follows what that reader takes, so every watcher
  // of the session sees the answer live.
  const bool follower = !turn->TryClaim();
  // The reader's end tells its followers that nothing more comes.
  struct Release {
    chat::TurnPtr t;
    ~Release() {
      if (!t) return;
      t->ReleaseClaim();
      t->CloseKept();
    }
  } release{follower ? chat::TurnPtr() : turn};

  if (deps.CachedState) {
    ai::acp::CachedState st = deps.CachedState(sid);
    std::string out;
    if (st.Mode) out += SSEFrame("mode_update", ordered(*st.Mode));
    if (st.Config) out += SSEFrame("config_update", ordered(*st.Config));
    if (st.ThinkingEffort) out += SSEFrame("thinking_effort_update", ordered(*st.ThinkingEffort));
    if (!st.Commands.empty()) {
      Json a = Json::array();
      for (const auto& c : st.Commands) a.push_back(ordered(c));
      out += SSEFrame("commands_update", Json{{"commands", a}});
    }
    if (st.ModelList) out += SSEFrame("model_list_update", ordered(*st.ModelList));
    if (st.Plan) out += SSEFrame("plan_update", ordered(*st.Plan));
    if (st.Usage) out += SSEFrame("usage_update", ordered(*st.Usage));
    if (!out.empty()) {
      // One write per event: the frames are split back at their blank lines.
      for (size_t p = 0; p < out.size();) {
        size_t e = out.find("\n\n", p);
        w.Write(std::string_view(out).substr(p, e + 2 - p));
        p = e + 2;
      }
      w.Flush();
      log::Debug("sse: re-emitted cached ACP state on connect", {{"session_id", sid}});
    }
  }
  // stream_start names the answer this turn writes. Before the turn's first
  // run has stored its placeholder there is none yet (the newest stored
  // answer is the previous turn's): it is sent once the turn has one, which
  // is before the run's first event is queued.
  bool startSent = false;
  auto sendStart = [&] {
    if (startSent) return;
    int64_t id = turn->AnswerID();
    if (id <= 0) return;
    startSent = true;
    w.Write(SSEFrame("stream_start", Json{{"message_id", id}}));
    w.Flush();
  };
  sendStart();

  auto streamingID = [&sid, &r] { return db::GetStreamingMessageID(DatabaseOf(r), sid); };
  uint64_t sentSeq = afterSeq.value_or(0);
  auto relay = [&](const StreamEvent& e) {
    sendStart();
    if (e.Seq > 0) {
      // Already in what the client shows (its view, or a resent event).
      if (e.Seq <= sentSeq) return false;
      sentSeq = e.Seq;
    }
    bool ends = false;
    std::string f = RelayFrame(e, streamingID, &ends);
    if (!f.empty()) w.Write(f);
    w.Flush();
    return ends;
  };
  // What a departed reader took from the queue after the client's view (a
  // follower: what the reader took so far).
  uint64_t keptPos = 0;
  std::vector<StreamEvent> earlier = turn->KeptAfter(afterSeq.value_or(0), &keptPos);
  if (afterSeq || follower)
    for (const auto& e : earlier)
      if (relay(e)) return;
  const auto& clock = *deps.Clock;
  auto now = clock.Now();
  auto nextBeat = now + deps.Heartbeat;
  auto nextCheck = now + deps.RunningCheck;
  auto beat = [&] {
    now = clock.Now();
    if (now < nextBeat) return;
    nextBeat = now + deps.Heartbeat;
    w.Write(": heartbeat " + std::to_string(nowMillis()) + "\n\n");
    w.Flush();
  };
  if (follower) {
    // Ends with the turn's closing event, or once the reader has stopped
    // and everything it took was sent.
    for (;;) {
      bool closed = false;
      auto until = Clock::now() + std::min<Clock::duration>(std::chrono::milliseconds(200),
                                                            clock.BlockingSlice(nextBeat - clock.Now()));
      auto got = turn->KeptSince(keptPos, until, &closed);
      for (const auto& k : got) {
        keptPos = k.pos;
        if (relay(k.event)) return;
      }
      if (r.ctx->Done()) return;
      if (closed && got.empty()) {
        w.Write(SSEFrame("done", Json::object()));
        w.Flush();
        return;
      }
      beat();
    }
  }
  for (;;) {
    StreamEvent e;
    auto res = turn->Live->PopUntil(e, Clock::now() + clock.BlockingSlice(std::min(nextBeat, nextCheck) - clock.Now()),
                                    r.ctx);
    if (res == PopResult::Ok) {
      turn->Keep(e);
      if (relay(e)) return;
      continue;
    }
    if (res == PopResult::Closed) {
      w.Write(SSEFrame("done", Json::object()));
      w.Flush();
      return;
    }
    if (res == PopResult::Cancelled || r.ctx->Done()) {
      // A server that shuts down closes every stream; the turns are
      // cancelled by the chat component's own stop.
      if (r.ctx->Reason() == "server shutting down") return;
      turn->SetCancelReason("disconnect");
      log::Info("sse client disconnected, ai session continues", {{"session_id", sid}});
      // The claim goes back at once (a reloaded tab is the same reader
      // again); what nobody reads meanwhile is kept for followers and a
      // resuming client, not relayed.
      release.t = nullptr;
      auto end = turn->ReleaseAndDrain();
      if (end.kind != chat::Turn::DrainEnd::Claimed) turn->CloseKept();
      if (end.kind == chat::Turn::DrainEnd::Closed)
        log::Debug("sse drain: channel closed", {{"session_id", sid}});
      else if (end.kind == chat::Turn::DrainEnd::Terminal)
        log::Debug("sse drain: terminal event", {{"type", end.type}, {"session_id", sid}});
      else
        log::Debug("sse drain: another reader took the stream", {{"session_id", sid}});
      return;
    }
    now = clock.Now();
    if (now >= nextCheck) {
      nextCheck = now + deps.RunningCheck;
      if (!rt.IsSessionRunning(sid)) {
        // The turn's closing event is queued before the session leaves the
        // running set: relay what is there so a failure or cancel is not
        // reported as done.
        while (auto q = turn->Live->TryPop()) {
          turn->Keep(*q);
          if (relay(*q)) return;
        }
        w.Write(SSEFrame("done", Json::object()));
        w.Flush();
        return;
      }
    }
    if (now >= nextBeat) {
      nextBeat = now + deps.Heartbeat;
      w.Write(": heartbeat " + std::to_string(nowMillis()) + "\n\n");
      w.Flush();
    }
  }
}

}  // namespace fl::handler
