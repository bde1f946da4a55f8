/*
 * Translates an agent's session updates into stream events for the turn's queue and stores the
 * latest state on the connection and in the capability store. mapACPSessionUpdate picks the path
 * by the update's kind; in a running turn, tool updates go through toolCallDebouncer, which holds
 * the newest one per call for a short window. In the debouncer mu_ guards pending_ and known_,
 * while sendMu_ keeps events in order. sendMu_ may be taken before mu_, never the other way round,
 * and anything still held at the end needs flushAll.
 */
#include "ai/acp/mapping.h"

#include "ai/capabilities.h"
#include "ai/acp/conn.h"
#include "ai/acp/selectors.h"
#include "ai/acp/toolnames.h"
#include "log/log.h"

namespace fl::ai::acp {

namespace {
// Gives "" for a non-object, a missing key or a value of another type, so callers can compare
// fields of malformed updates without checks of their own.
std::string str(const json& o, const char* key) {
  if (!o.is_object()) return "";
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : "";
}

// `_meta.claudeCode.kind == "informational"`, on the update or its content.
bool isInformationalChunk(const json& update) {
  for (const json* where : {&update, &jmember(update, "content")}) {
    const json& cc = jmember(jmember(*where, "_meta"), "claudeCode");
    if (jstr(cc, "kind") == "informational") return true;
  }
  return false;
}

// The debouncer holds the connection weakly and so does not keep it alive; once it is gone, the
// backend reads as "".
std::string backendOf(const std::weak_ptr<ACPConn>& w) {
  auto c = w.lock();
  return c ? c->BackendID() : "";
}
}  // namespace

// ---------------------------------------------------------------------------
// Debouncer

std::shared_ptr<toolCallDebouncer> toolCallDebouncer::New(EventQueuePtr q, ContextPtr turn,
                                                          std::weak_ptr<ACPConn> conn) {
  // The object must be owned by a shared_ptr from the start, because the timer callbacks get their
  // reference from weak_from_this.
  return std::shared_ptr<toolCallDebouncer>(new toolCallDebouncer(std::move(q), std::move(turn), std::move(conn)));
}

toolCallDebouncer::~toolCallDebouncer() {
  // Held updates are dropped here, not sent; a caller that wants them shown runs flushAll first.
  for (auto& [id, p] : pending_) stopTimer(p);
}

void toolCallDebouncer::stopTimer(pendingToolUpdate& p) {
  if (!p.timer) return;
  // Zero means the entry was taken before handleToolCallUpdate recorded the callback's number.
  // There is nothing to remove by number; a callback that still runs finds its entry gone and
  // returns.
  if (p.callbackID == 0) {
    p.timer->Cancel("flushed");
    p.timer.reset();
    return;
  }
  // Removing the callback waits for a callback that already runs; it is
  // never called with mu_ held, since the callback takes mu_.
  p.timer->RemoveCallback(p.callbackID);
  // With the callback removed first, this cancel ends the timer without sending the update a
  // second time.
  p.timer->Cancel("flushed");
  p.timer.reset();
}

// Needs mu_ held. Later updates of a call may leave out its name or input, so each event is
// completed from what earlier ones gave. After a call named "Read" with a path as input, an update
// with no name and "{}" goes out with both filled in; "{}" counts as no input and never overwrites
// a remembered one.
void toolCallDebouncer::fillKnownLocked(StreamEvent& e) {
  if (!e.Tool) return;
  knownTool& k = known_[e.Tool->ID];
  if (!e.Tool->Name.empty()) k.name = e.Tool->Name;
  else e.Tool->Name = k.name;
  const std::string& in = e.Tool->Input;
  if (!in.empty() && in != "{}") k.input = in;
  else if (!k.input.empty()) e.Tool->Input = k.input;
}

void toolCallDebouncer::send(std::vector<StreamEvent> evs) {
  // One lock over the whole batch keeps other senders from slipping between a held update and the
  // event that follows it. Forwarding may wait for room in the queue, so callers must have
  // released mu_.
  std::lock_guard s(sendMu_);
  for (auto& e : evs) forwardACPEvent(ch_, std::move(e), turn_);
}

// An update held for the same id goes out ahead of the call, so the stream keeps the order of
// arrival.
void toolCallDebouncer::handleToolCall(const std::string& id, StreamEvent call) {
  std::optional<pendingToolUpdate> held;
  {
    std::lock_guard lk(mu_);
    auto it = pending_.find(id);
    if (it != pending_.end()) {
      // Taking the entry out under mu_ makes this thread its only sender: a timer callback that
      // fires now no longer finds it. The timer itself is stopped after the lock is released.
      held = std::move(it->second);
      pending_.erase(it);
    }
    fillKnownLocked(call);
    // Marks the call as shown, so that its result does not open it a second time.
    known_[id].sent = true;
  }
  std::vector<StreamEvent> out;
  if (held) {
    stopTimer(*held);
    out.push_back(std::move(held->event));
  }
  out.push_back(std::move(call));
  send(std::move(out));
}

// A finished call is sent at once, after its held update. Any other update waits: the first one
// starts the window and later ones replace the event without extending it. Three updates within
// one window thus give one event, the third, and a steady flow still shows up once per window.
bool toolCallDebouncer::handleToolCallUpdate(const json& update) {
  StreamEvent e = mapACPToolCallUpdate(backendOf(conn_), update);
  std::string id = e.Tool ? e.Tool->ID : "";
  if (e.Tool && e.Tool->Done) {
    std::optional<pendingToolUpdate> held;
    std::optional<StreamEvent> opening;
    {
      std::lock_guard lk(mu_);
      // Completed before the opening event is copied from it below, so that one carries the
      // remembered name and input too.
      fillKnownLocked(e);
      auto it = pending_.find(id);
      if (it != pending_.end()) {
        held = std::move(it->second);
        pending_.erase(it);
      } else if (!known_[id].sent) {
        // A result of a call the stream never showed (the agent sent no
        // "tool_call"): the call is opened first, so the answer keeps it.
        StreamEvent use = StreamEvent::Of(ev::ToolUse);
        use.Tool = *e.Tool;
        // Without these resets the opening event would already look finished and carry the output
        // that belongs to the result after it.
        use.Tool->Done = false;
        use.Tool->Status.clear();
        use.Tool->Output.clear();
        opening = std::move(use);
      }
      // Set on every path, so a repeated result for the same id opens nothing more.
      known_[id].sent = true;
    }
    std::vector<StreamEvent> out;
    // held and opening exclude each other, so at most one event precedes the result.
    if (held) {
      stopTimer(*held);
      out.push_back(std::move(held->event));
    }
    if (opening) out.push_back(std::move(*opening));
    out.push_back(std::move(e));
    send(std::move(out));
    return true;
  }
  ContextPtr timer;
  std::optional<pendingToolUpdate> due;
  {
    std::lock_guard lk(mu_);
    fillKnownLocked(e);
    // The gaps were filled just before, so a blank name and input mean no earlier event gave them
    // either. sent stays as it was; a result that arrives later can still open the call.
    if (e.Tool && e.Tool->Name.empty() && (e.Tool->Input.empty() || e.Tool->Input == "{}")) {
      // Nothing to show yet: a nameless card tells the user nothing.
      log::Debug("acp: tool_call_update without a known tool, not shown yet", {{"tool_call_id", id}});
      return true;
    }
    auto it = pending_.find(id);
    if (it != pending_.end() && !it->second.due) {
      it->second.event = std::move(e);  // the running window keeps its timer
      return true;
    }
    if (it != pending_.end()) {
      // Its window ended while the stream was full: the newer update takes
      // its place and goes now, from this thread, which may wait for room.
      due = std::move(it->second);
      pending_.erase(it);
      // The newer update is sent in place of the held one, whose event is discarded.
      known_[id].sent = true;
    }
  }
  if (due) {
    stopTimer(*due);
    send({std::move(e)});
    return true;
  }
  {
    std::lock_guard lk(mu_);
    timer = Context::WithTimeout(Context::Background(), Timing().ToolUpdateDebounce);
    pendingToolUpdate p;
    // The entry goes in before the callback is registered; a callback that ran at once would
    // otherwise find nothing to send.
    p.event = std::move(e);
    p.timer = timer;
    pending_[id] = std::move(p);
  }
  // Registered outside mu_: a timer that is already due runs the callback
  // right here, and the callback takes mu_. It checks that the entry is
  // still the one this timer was started for.
  std::weak_ptr<toolCallDebouncer> self = weak_from_this();
  // The callback runs on the process's deadline thread, which must never
  // wait: when another send holds the order lock or the stream is full, the
  // update stays held, marked due, and the next event of the call (or the
  // end of the turn) sends it.
  uint64_t cb = timer->OnCancel([self, id, raw = timer.get()] {
    auto d = self.lock();
    if (!d) return;
    // Taken before mu_, in the order used everywhere, and only tried: on failure the callback
    // carries on without it and marks the update due.
    std::unique_lock s(d->sendMu_, std::try_to_lock);
    std::lock_guard g(d->mu_);
    auto it = d->pending_.find(id);
    // The id may have been flushed and held anew with another timer; that newer entry must wait
    // for its own window.
    if (it == d->pending_.end() || it->second.timer.get() != raw) return;
    // Sending needs both the order lock and room in the queue. On failure the entry stays in
    // pending_ with its event.
    if (!s.owns_lock() || !offerACPEvent(d->ch_, it->second.event)) {
      it->second.due = true;
      return;
    }
    d->pending_.erase(it);
    d->known_[id].sent = true;
  });
  {
    std::lock_guard lk(mu_);
    auto it = pending_.find(id);
    // By now the callback may have sent and erased the entry, or another may have replaced it; the
    // number belongs only to the entry that still has this timer.
    if (it != pending_.end() && it->second.timer == timer) it->second.callbackID = cb;
  }
  return true;
}

// Sends the held update of one call ahead of its window, and does nothing when none is held.
void toolCallDebouncer::flushToolID(const std::string& id) {
  std::optional<pendingToolUpdate> p;
  {
    std::lock_guard lk(mu_);
    auto it = pending_.find(id);
    if (it == pending_.end()) return;
    p = std::move(it->second);
    pending_.erase(it);
    known_[id].sent = true;
  }
  stopTimer(*p);
  send({std::move(p->event)});
}

void toolCallDebouncer::flushAll() {
  std::map<std::string, pendingToolUpdate> all;
  {
    std::lock_guard lk(mu_);
    // The swap empties pending_ in one step, so callbacks firing from now on find no entry. The
    // updates go out sorted by id, not by arrival.
    all.swap(pending_);
    for (auto& [id, p] : all) known_[id].sent = true;
  }
  std::vector<StreamEvent> out;
  for (auto& [id, p] : all) {
    stopTimer(p);
    out.push_back(std::move(p.event));
  }
  send(std::move(out));
}

// ---------------------------------------------------------------------------
// Mapping

namespace {

void mapCurrentMode(const EventQueuePtr& q, const ContextPtr& turn, const std::shared_ptr<ACPConn>& conn, const std::string& modeID) {
  // Without a connection there is no mode list to check against or complete from, so the bare id
  // is passed on.
  if (!conn) {
    StreamEvent e = StreamEvent::Of(ev::ModeUpdate);
    e.Mode = ModeState{modeID, {}};
    forwardACPEvent(q, std::move(e), turn);
    return;
  }
  // An unknown mode changes neither cache nor stream. An empty id skips this test.
  if (!modeID.empty() && !conn->IsModeAvailable(modeID)) {
    log::Debug("acp: ignoring CurrentModeUpdate with unrecognized mode",
               {{"mode_id", modeID}, {"fernlathe_sid", conn->FernlatheSID()}});
    return;
  }
  if (conn->HasCurrentModeChanged(modeID)) {
    conn->UpdateCachedCurrentMode(modeID);
    // The event needs the full mode state; when the store has none for this agent, only the cached
    // mode changes.
    if (auto ms = conn->caps().GetModeState(conn->AgentID(), modeID)) {
      StreamEvent e = StreamEvent::Of(ev::ModeUpdate);
      e.Mode = *ms;
      forwardACPEvent(q, std::move(e), turn);
    }
  } else {
    conn->UpdateCachedCurrentMode(modeID);
  }
}

// Handles select options of the categories model, thought_level and mode and skips the others.
// Without a connection each becomes an event at once; with one, the stored state decides whether
// there is news to send.
void mapConfigOptions(const EventQueuePtr& q, const ContextPtr& turn, const std::shared_ptr<ACPConn>& conn, const json& opts) {
  if (!opts.is_array()) return;
  std::string agentID = conn ? conn->AgentID() : "";
  for (const auto& opt : opts) {
    if (!isSelectOption(opt)) continue;
    std::string cat = str(opt, "category");
    if (cat.empty()) continue;
    if (cat == "model") {
      auto st = buildModelListStateFromSelect(opt);
      if (!st) continue;
      if (!conn) {
        StreamEvent e = StreamEvent::Of(ev::ModelListUpdate);
        e.ModelList = *st;
        forwardACPEvent(q, std::move(e), turn);
        continue;
      }
      // The question must come before the update, after which no model would count as new. The
      // connection's cached state is replaced in either case, so a changed selection under a known
      // list is kept there.
      if (conn->caps().HasNewAvailableModels(agentID, st->Models)) {
        conn->caps().UpdateModels(agentID, st->Models);
        StreamEvent e = StreamEvent::Of(ev::ModelListUpdate);
        e.ModelList = *st;
        forwardACPEvent(q, std::move(e), turn);
      }
      conn->SetCachedModelListState(st);
    } else if (cat == "thought_level") {
      auto st = buildThinkingEffortStateFromSelect(opt);
      if (!st) continue;
      if (!conn) {
        StreamEvent e = StreamEvent::Of(ev::ThinkingEffortUpdate);
        e.ThinkingEffort = *st;
        forwardACPEvent(q, std::move(e), turn);
        continue;
      }
      // Same order as for models: compare first, then store, then cache the current level.
      if (conn->caps().HasNewAvailableThinkingEfforts(agentID, st->AvailableLevels)) {
        conn->caps().UpdateThinkingEfforts(agentID, st->AvailableLevels);
        StreamEvent e = StreamEvent::Of(ev::ThinkingEffortUpdate);
        e.ThinkingEffort = *st;
        forwardACPEvent(q, std::move(e), turn);
      }
      conn->UpdateCachedCurrentThinkingEffort(st->CurrentID);
    } else if (cat == "mode") {
      ConfigOptionState cs = buildConfigOptionStateFromSelect(opt, "mode");
      // The option is filed under the fixed id "mode", whatever id the agent gave it.
      cs.ConfigID = "mode";
      auto ms = modeStateFromConfigState(cs);
      if (!conn) {
        StreamEvent e = StreamEvent::Of(ev::ConfigUpdate);
        e.Config = cs;
        forwardACPEvent(q, std::move(e), turn);
        continue;
      }
      // Both answers are taken before any cache changes, because the updates below would turn them
      // false.
      bool isNew = ms && conn->caps().HasNewAvailableModes(agentID, ms->AvailableModes);
      bool changed = ms && conn->HasCurrentModeChanged(ms->CurrentModeID);
      if (isNew || changed) {
        StreamEvent e = StreamEvent::Of(ev::ConfigUpdate);
        e.Config = cs;
        forwardACPEvent(q, std::move(e), turn);
      }
      conn->caps().UpdateConfigState(agentID, cs);
      if (ms) {
        if (isNew) {
          // The list is stored before the current mode, which comes from the same option and so
          // needs no check against it.
          conn->caps().UpdateModes(agentID, ms->AvailableModes);
          conn->UpdateCachedCurrentMode(ms->CurrentModeID);
        } else if (changed) {
          if (ms->CurrentModeID.empty() || conn->IsModeAvailable(ms->CurrentModeID))
            conn->UpdateCachedCurrentMode(ms->CurrentModeID);
          else
            log::Debug("acp: ignoring ConfigOptionUpdate with unrecognized mode",
                       {{"mode_id", ms->CurrentModeID}, {"fernlathe_sid", conn->FernlatheSID()}});
        }
      }
    }
  }
}

}  // namespace

// Every update first goes out raw, then once more as the event for its kind; an unknown kind
// yields the raw event only. conn and debouncer may be null, in which case nothing is cached and
// tool updates are forwarded without delay.
void mapACPSessionUpdate(const EventQueuePtr& q, const ContextPtr& turn, const std::shared_ptr<ACPConn>& conn,
                         const DebouncerPtr& debouncer, const json& update) {
  try {
    StreamEvent raw = StreamEvent::Of(ev::RawOutput);
    // A strict dump throws on text that is not valid UTF-8. Only the raw event is lost then; the
    // mapping below still runs.
    raw.RawOutput = update.dump(-1, ' ', false, json::error_handler_t::strict);
    forwardACPEvent(q, std::move(raw), turn);
  } catch (const std::exception&) {
  }
  std::string kind = str(update, "sessionUpdate");
  std::string backendKind = conn ? conn->BackendID() : "";
  // A running turn ends thinking only when there was some; a replay (no
  // debouncer) has no such memory and marks every end.
  auto closeThinking = [&] {
    if (!debouncer || debouncer->closeThinking()) forwardACPEvent(q, StreamEvent::Of(ev::ThinkingDone), turn);
  };
  // False for content that is absent or not text, which callers then skip. A text block without
  // its text field gives true and "".
  auto textOf = [&](std::string* out) {
    if (!update.contains("content")) return false;
    const json& c = update["content"];
    if (str(c, "type") != "text") return false;
    *out = str(c, "text");
    return true;
  };

  // Must be tested before the plain branch of the same kind. A notice leaves open thinking open,
  // since the answer has not begun.
  if (kind == "agent_message_chunk" && isInformationalChunk(update)) {
    // A notice of the agent program itself (claude's adapter marks such
    // chunks), not part of the answer: shown as a warning.
    std::string t;
    if (textOf(&t) && !t.empty()) forwardACPEvent(q, StreamEvent::Text(ev::Warning, t), turn);
  } else if (kind == "agent_message_chunk") {
    // Comes before the content, so the end of thinking precedes the answer's first text; a chunk
    // without text ends it too.
    closeThinking();
    std::string t;
    if (textOf(&t)) forwardACPEvent(q, StreamEvent::Text(ev::Content, t), turn);
  } else if (kind == "agent_thought_chunk") {
    std::string t;
    if (textOf(&t)) {
      // Noted so that the next closeThinking knows there is something to end.
      if (debouncer) debouncer->noteThinking();
      forwardACPEvent(q, StreamEvent::Text(ev::Thinking, t), turn);
    }
  } else if (kind == "tool_call") {
    closeThinking();
    if (debouncer) debouncer->handleToolCall(str(update, "toolCallId"), mapACPToolCall(backendKind, update));
    else forwardACPEvent(q, mapACPToolCall(backendKind, update), turn);
  } else if (kind == "tool_call_update") {
    if (debouncer) debouncer->handleToolCallUpdate(update);
    else forwardACPEvent(q, mapACPToolCallUpdate(backendKind, update), turn);
    std::string st = str(update, "status");
    // A thinking step reported as a tool ends here, after its result has been handed on, so the
    // result comes before the end mark.
    if (str(update, "kind") == "think" && (st == "completed" || st == "failed")) closeThinking();
  } else if (kind == "plan") {
    PlanState plan;
    if (update.contains("entries") && update["entries"].is_array())
      for (const auto& en : update["entries"])
        plan.Entries.push_back({str(en, "content"), str(en, "priority"), str(en, "status")});
    StreamEvent e = StreamEvent::Of(ev::PlanUpdate);
    // Copied rather than moved, because the connection caches the same plan afterwards. An update
    // without entries gives an empty plan.
    e.Plan = plan;
    forwardACPEvent(q, std::move(e), turn);
    if (conn) conn->SetCachedPlanState(plan);
  } else if (kind == "available_commands_update") {
    std::vector<AvailableCommandInfo> cmds;
    if (update.contains("availableCommands") && update["availableCommands"].is_array())
      for (const auto& c : update["availableCommands"]) {
        AvailableCommandInfo info{str(c, "name"), str(c, "description"), ""};
        if (c.contains("input") && c["input"].is_object()) info.InputHint = str(c["input"], "hint");
        cmds.push_back(std::move(info));
      }
    log::Info("acp: available commands update", {{"count", cmds.size()}});
    // Stored before the list is moved into the event below.
    if (conn && !conn->AgentID().empty()) conn->caps().UpdateCommands(conn->AgentID(), cmds);
    StreamEvent e = StreamEvent::Of(ev::CommandsUpdate);
    e.Commands = std::move(cmds);
    forwardACPEvent(q, std::move(e), turn);
  } else if (kind == "current_mode_update") {
    mapCurrentMode(q, turn, conn, str(update, "currentModeId"));
  } else if (kind == "config_option_update") {
    // A missing list becomes null, which mapConfigOptions ignores because it is not an array.
    mapConfigOptions(q, turn, conn, update.value("configOptions", json()));
  } else if (kind == "session_info_update") {
    log::Debug("acp: session info update");
  } else if (kind == "usage_update") {
    UsageState u;
    // Fractions are accepted and cut, so 12.7 is stored as 12; a missing or non-numeric field
    // keeps its default.
    if (update.contains("used") && update["used"].is_number()) u.Used = update["used"].get<int64_t>();
    if (update.contains("size") && update["size"].is_number()) u.Size = update["size"].get<int64_t>();
    if (update.contains("cost") && update["cost"].is_object()) {
      const json& c = update["cost"];
      if (c.contains("amount") && c["amount"].is_number()) u.Cost = c["amount"].get<double>();
      u.Currency = str(c, "currency");
    }
    StreamEvent e = StreamEvent::Of(ev::UsageUpdate);
    e.Usage = u;
    forwardACPEvent(q, std::move(e), turn);
    if (conn) {
      conn->SetCachedUsageState(u);
      if (!conn->AgentID().empty()) conn->caps().UpdateUsageState(conn->AgentID(), u);
    }
  }
}

// Takes the path without connection and debouncer: nothing is held back or cached, and each
// possible end of thinking is marked.
void MapACPSessionUpdateForTest(const EventQueuePtr& q, const json& update) {
  mapACPSessionUpdate(q, nullptr, nullptr, nullptr, update);
}

}  // namespace fl::ai::acp
