/*
 * Runs the agent through the shared runner and puts a forwarder between the runner's event queue
 * and the one the caller reads. Before the child starts, a hook adds a summary path to its
 * arguments and stores that path under the session id. The forwarder passes events on, holds back
 * the runner's Done, and takes the path once the inner queue has ended. It then decodes the file
 * into a metadata event, sends its own Done and closes the outer queue. The hook and the forwarder
 * share the path map, which has its own lock.
 */
#include "ai/backends/vecli/vecli_runner.h"
#include "platform/random.h"

#include <sys/stat.h>

#include <filesystem>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "ai/backends/vecli/vecli.h"
#include "ai/dialect_util.h"
#include "core/workers.h"
#include "log/log.h"
#include "model/config.h"

namespace fl::ai {

namespace fs = std::filesystem;
using dialect::Fields;
using dialect::json;

// Each line becomes a Content event of its own with a line break appended, so the joined events
// keep the line structure.
void VeCLIStreamParser::ParseLine(const std::string& line, EventSink& out) {
  out.Send(StreamEvent::Text(ev::Content, line + "\n"));
}

// The map is walked in name order. With models a and b and a request for b, a is taken first, then
// overwritten by b, and the loop stops. With a request for c, the figures of a stay. With no
// models at all, only the requested name is filled in.
Metadata VeCLISessionSummary::extractMetadata(const std::string& requestModel) const {
  Metadata m;
  m.StopReason = "stop";
  bool taken = false;
  for (const auto& [name, mm] : Models) {
    if (name == requestModel || !taken) {
      taken = true;
      m.Model = name;
      m.InputTokens = mm.PromptTokens;
      m.OutputTokens = mm.CandidateTokens;
      m.DurationMs = mm.TotalLatencyMs;
    }
    if (name == requestModel) break;
  }
  if (!taken && !requestModel.empty()) m.Model = requestModel;
  return m;
}

// Sections that are absent are no failure: without "sessionMetrics" the result is a summary with
// no models. The error text is written only on failure, and err may be null.
std::optional<VeCLISessionSummary> parseVeCLISessionSummary(const std::string& bytes, std::string* err) {
  auto fail = [&](const std::string& why) -> std::optional<VeCLISessionSummary> {
    if (err) *err = "vecli: failed to parse session-summary: " + why;
    return std::nullopt;
  };
  json j = json::parse(bytes, nullptr, false);
  if (j.is_discarded()) return fail("invalid JSON");
  if (!j.is_object()) return fail("not a JSON object");
  VeCLISessionSummary s;
  Fields top(j);
  if (const json* metrics = top.Object("sessionMetrics")) {
    Fields mf(*metrics);
    if (const json* models = mf.Object("models")) {
      for (auto it = models->begin(); it != models->end(); ++it) {
        VeCLIModelMetrics mm;
        // A model whose entry is null is still listed, with all figures at zero.
        if (!it->is_null()) {
          Fields one(*it);
          if (const json* api = one.Object("api")) {
            Fields af(*api);
            mm.TotalLatencyMs = af.Int("totalLatencyMs");
            // Each nested reader is absorbed by the one around it, up to top, so the single check
            // of top.ok() at the end covers every level. Leaving out one Absorb would lose the
            // errors of that level.
            one.Absorb(af);
          }
          if (const json* tokens = one.Object("tokens")) {
            Fields tf(*tokens);
            mm.PromptTokens = tf.Int("prompt");
            mm.CandidateTokens = tf.Int("candidates");
            one.Absorb(tf);
          }
          mf.Absorb(one);
        }
        s.Models[it.key()] = mm;
      }
    }
    top.Absorb(mf);
  }
  if (!top.ok()) return fail(top.error());
  return s;
}

std::string vecliSummaryDir(const std::string& dataDir) { return (fs::path(dataDir) / "vecli-summary").string(); }

// A second Put for the same id replaces the earlier path.
void VeCLIBackend::SummaryMap::Put(const std::string& id, const std::string& path) {
  std::lock_guard lk(mu_);
  m_[id] = path;
}

// Lookup and removal happen under one lock, so a stored path is handed to one caller only. An
// unknown id gives nullopt and changes nothing.
std::optional<std::string> VeCLIBackend::SummaryMap::Take(const std::string& id) {
  std::lock_guard lk(mu_);
  auto it = m_.find(id);
  if (it == m_.end()) return std::nullopt;
  std::string p = std::move(it->second);
  m_.erase(it);
  return p;
}

size_t VeCLIBackend::SummaryMap::Size() {
  std::lock_guard lk(mu_);
  return m_.size();
}

namespace {

// vecliPreStart: names the summary file on the command line and remembers it
// for the run's forwarder.
void vecliPreStart(const std::shared_ptr<VeCLIBackend::SummaryMap>& summaries, const std::string& dir,
                   platform::Command& cmd, const ChatRequest& req) {
  // A folder that cannot be created or restricted only causes a warning; the run goes on and may
  // end without usage figures. On success the folder is open to its owner alone.
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (!ec) fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
  if (ec) log::Warn("vecli: failed to create summary dir", {{"dir", dir}, {"error", ec.message()}});
  std::string path = (fs::path(dir) / (req.SessionID + ".json")).string();
  // Stored before the child starts, so the forwarder finds the path however short the run is.
  summaries->Put(req.SessionID, path);
  cmd.Args.push_back("--session-summary");
  cmd.Args.push_back(path);
}

// An empty file counts as read and gives empty text, which the summary parser then refuses as
// invalid JSON.
bool readFile(const std::string& path, std::string& out, std::string& err) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    err = std::strerror(errno);
    return false;
  }
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) {
    err = "read failed";
    return false;
  }
  out = ss.str();
  return true;
}

void removeSummary(const std::optional<std::string>& path) {
  if (!path) return;
  std::error_code ec;
  fs::remove(*path, ec);  // a file the agent never wrote is no error
}

// Runs on its own thread of work until the inner queue ends, and closes the outer queue on both
// ways out, so a reader waiting on it is released.
void forward(EventQueuePtr inner, EventQueuePtr outer, ContextPtr ctx, std::shared_ptr<VeCLIBackend::SummaryMap> summaries,
             std::string sessionID, std::string requestModel) {
  EventSink out(outer, ctx);
  // Every answer event waits for room (giving up only when the run is
  // cancelled): a slow consumer must not lose text or the run's end.
  for (;;) {
    auto e = inner->Pop();
    if (!e) break;
    // The inner Done is swallowed because the metadata has to come before the end of the run; the
    // forwarder sends its own Done later.
    if (e->Type == ev::Done) continue;
    // Raw output is sent without waiting and may be dropped when the queue is full, unlike the
    // other events.
    if (e->Type == ev::RawOutput)
      out.TrySend(std::move(*e));
    else
      out.Send(std::move(*e));
  }
  // Taken before the check for cancellation, so that a cancelled run also leaves the map and has
  // its file deleted.
  std::optional<std::string> path = summaries->Take(sessionID);
  if (ctx->Done()) {
    // Send gives up on a cancelled run, so the closing Done goes through TrySend here. The summary
    // is not read in this case.
    out.TrySend(StreamEvent::Of(ev::Done));
    removeSummary(path);
    outer->Close();
    return;
  }
  if (path) {
    std::string bytes, err;
    if (!readFile(*path, bytes, err)) {
      // A missing or unreadable summary costs only the metadata event; Done still follows.
      log::Debug("vecli: session-summary file not found", {{"path", *path}, {"error", err}});
    } else if (auto s = parseVeCLISessionSummary(bytes, &err); !s) {
      log::Debug("vecli: failed to parse session-summary", {{"error", err}});
    } else {
      StreamEvent m = StreamEvent::Of(ev::Metadata);
      m.Meta = s->extractMetadata(requestModel);
      out.Send(std::move(m));
    }
  }
  out.Send(StreamEvent::Of(ev::Done));
  removeSummary(path);
  outer->Close();
}

}  // namespace

VeCLIBackend::VeCLIBackend(std::string summaryDir) : summaryMap_(std::make_shared<SummaryMap>()) {
  inner_.BackendName = "vecli";
  inner_.Cmd = "vecli";
  inner_.BuildArgsFn = buildVeCLIArgs;
  inner_.NewParserFn = [] { return std::make_unique<VeCLIStreamParser>(); };
  // The hook holds its own share of the map and no pointer to the backend.
  auto summaries = summaryMap_;
  inner_.PreStartFn = [summaries, dir = std::move(summaryDir)](platform::Command& cmd, const ChatRequest& req) {
    vecliPreStart(summaries, dir, cmd, req);
  };
}

StreamStart VeCLIBackend::ExecuteStream(const ContextPtr& ctxIn, const ChatRequest& reqIn) {
  ContextPtr ctx = ctxIn ? ctxIn : Context::Background();
  ChatRequest req = reqIn;
  // Every vecli run is a fresh conversation, so the system prompt goes with
  // every turn.
  req.Resume = false;
  // The id becomes a file name, "<id>.json". The unsafe one is cleared so that the next step gives
  // it a generated id, just like a request that came without one.
  if (!req.SessionID.empty() && !dialect::IsSafeSessionID(req.SessionID)) {
    // The id names a file in the data folder: anything but a plain id is
    // replaced rather than used in the path.
    log::Warn("vecli: replacing unsafe session id", {{"session_id", req.SessionID}});
    req.SessionID.clear();
  }
  if (req.SessionID.empty()) req.SessionID = "vecli-" + platform::NewUUIDv4();

  StreamStart s = inner_.ExecuteStream(ctx, req);
  if (!s.ok()) {
    // No forwarder will run for this request, so its entry is removed here. Take does no harm if
    // the hook never stored one.
    summaryMap_->Take(req.SessionID);
    return s;
  }
  EventQueuePtr outer = NewEventQueue();
  // Everything is captured by value, including the map's shared pointer, so the forwarder does not
  // depend on the backend staying alive.
  SpawnDetached("vecli forwarder", [inner = s.Events, outer, ctx, summaries = summaryMap_, sid = req.SessionID,
                                    model = req.Model] { forward(inner, outer, ctx, summaries, sid, model); });
  return StreamStart{outer, {}};
}

AIBackendPtr newVeCLIBackend(const BackendDeps& deps) {
  return std::make_shared<VeCLIBackend>(vecliSummaryDir(deps.dataDir));
}

}  // namespace fl::ai
