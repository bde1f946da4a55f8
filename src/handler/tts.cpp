/*
 * Serves speech in two steps that meet at one key, computed from the text that will be spoken.
 * That key names the audio file in the project and is also the job id, so a repeated request finds
 * the finished file or the running job. Generating answers with either the file or the id, and
 * streaming looks the job up by that id and relays its events until the result.
 */
#include "handler/tts.h"

#include <sys/stat.h>

#include "core/strings.h"
#include "db/summaries.h"
#include "handler/helpers.h"
#include "handler/json.h"
#include "log/log.h"
#include "speech/jobs.h"

namespace fl::handler {

namespace {

constexpr std::string_view kStreamPrefix = "/api/tts/stream/";

void serveGenerate(speech::SpeechService& svc, http::ResponseWriter& w, http::Request& r) {
  auto project = requireProject(w, r);
  if (!project) return;
  if (!requireMethod(w, r, {"POST"})) return;
  std::string body;
  if (!r.ReadAll(body, kTTSBodyLimit)) return writeLocalizedErrorf(w, r, 400, "InvalidRequestBody");
  // With exceptions off, bad JSON yields a discarded value, which is no object, so broken syntax
  // and a wrong top-level type share this 400.
  auto j = Json::parse(body, nullptr, false);
  if (!j.is_object()) return writeLocalizedErrorf(w, r, 400, "InvalidRequestBody");
  speech::JobRequest req;
  // get throws on a wrong type, such as a number for text. Null is treated like an absent field.
  try {
    if (j.contains("text") && !j["text"].is_null()) req.text = j["text"].get<std::string>();
    if (j.contains("language") && !j["language"].is_null()) req.language = j["language"].get<std::string>();
    if (j.contains("messageId") && !j["messageId"].is_null()) req.messageID = j["messageId"].get<int64_t>();
  } catch (const std::exception&) {
    return writeLocalizedErrorf(w, r, 400, "InvalidRequestBody");
  }
  if (req.text.empty()) return writeLocalizedErrorf(w, r, 400, "TextRequired");
  if (req.language.empty()) req.language = "zh";
  // The replacement has to come before CacheKey, so that the key, file name and job all belong to
  // the words spoken. The client's own text is required even with a message id, as it is the
  // fallback when no conclusion is found.
  if (req.messageID > 0) {
    std::string conclusion = speech::ExtractConclusion(DatabaseOf(r), req.messageID);
    if (!conclusion.empty()) {
      log::Info("tts using conclusion from message blocks", {{"message_id", req.messageID},
                                                             {"original_len", RuneCount(req.text)},
                                                             {"conclusion_len", RuneCount(conclusion)}});
      req.text = std::move(conclusion);
    }
  }
  std::string key = speech::CacheKey(req.text);
  auto engine = svc.GetSpeechProvider();
  auto summarizer = svc.GetSummarizer();
  if (!engine || !summarizer) return WriteError(w, Internal("speech engine not configured"));
  req.relPath = speech::AudioRelPath(key, speech::AudioExtension(*engine));
  auto abs = validateAndResolvePath(w, r, *project, req.relPath);
  if (!abs) return;
  req.absPath = *abs;
  req.projectPath = *project;

  struct stat st{};
  // An empty file is no hit: zero bytes hold no audio, so the request goes on to start a job.
  if (::stat(req.absPath.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    log::Info("tts cache hit", {{"cache_key", key}, {"path", req.relPath}});
    std::string summary;
    if (req.messageID > 0) summary = db::GetTTSSummaryByMessageID(DatabaseOf(r), req.messageID).value_or("");
    return writeJSON(w, 200, Json{{"cached", true}, {"audioPath", req.relPath}, {"summary", summary}});
  }
  // Asked only after the cache lookup, so existing audio is still served while the engine lacks
  // its settings.
  if (!engine->Configured()) return writeLocalizedErrorf(w, r, 503, "TTSEngineNotConfigured");
  // Translated now because T needs the request; the job carries the finished texts along.
  req.summarizeFailedText = T(r, "SummarizeFailed");
  req.synthesizeFailedText = T(r, "SynthesizeFailed");
  // The answer uses key, not req, which has been moved from by then. Started and joined jobs look
  // the same to the client.
  switch (svc.Start(std::move(req), std::move(engine), std::move(summarizer))) {
    case speech::SpeechService::Outcome::Started:
    case speech::SpeechService::Outcome::Joined:
      return writeJSON(w, 200, Json{{"jobId", key}});
    case speech::SpeechService::Outcome::Busy:
      return writeLocalizedErrorf(w, r, 503, "TTSBusy");
    case speech::SpeechService::Outcome::Stopped:
      return writeLocalizedErrorf(w, r, 503, "TTSBusy");
  }
}

void serveStream(speech::SpeechService& svc, http::ResponseWriter& w, http::Request& r) {
  if (!requireMethod(w, r, {"GET"})) return;
  if (!requireProject(w, r)) return;
  std::string id = r.path.size() > kStreamPrefix.size() ? r.path.substr(kStreamPrefix.size()) : "";
  if (id.empty()) return writeLocalizedErrorf(w, r, 400, "JobIdRequired");
  auto job = speech::IsJobID(id) ? svc.GetJob(id) : nullptr;
  if (!job) return writeLocalizedErrorf(w, r, 404, "JobNotFound");
  svc.ReaderAttached(job);
  // Pairs the attach above with a detach on every return below, including a failed first flush.
  struct Detach {
    speech::SpeechService& svc;
    speech::SpeechJobPtr job;
    ~Detach() { svc.ReaderDetached(job); }
  } detach{svc, job};

  auto& h = w.Header();
  h.Set("Content-Type", "text/event-stream");
  h.Set("Cache-Control", "no-cache");
  h.Set("Connection", "keep-alive");
  w.WriteHeader(200);
  // Sends the headers at once, so the client sees the stream open before the job has its first
  // event.
  if (!w.Flush()) return;
  for (;;) {
    speech::TTSEvent ev;
    // There is no deadline: the wait ends with an event, a closed queue or the request's context.
    auto res = job->Events().PopUntil(ev, kNoDeadline, r.ctx);
    if (res == PopResult::Closed) return;
    if (res != PopResult::Ok) {
      log::Info("tts sse client disconnected, cancelling job", {{"job_id", id}});
      return;
    }
    // The blank line ends an event, so the JSON must stay on one line to fit a single data field.
    w.Write("event: " + ev.type + "\ndata: " + ev.JSON() + "\n\n");
    if (!w.Flush()) {
      log::Info("tts sse client disconnected, cancelling job", {{"job_id", id}});
      return;
    }
    if (ev.type == "result") return;
  }
}

}  // namespace

Routes TTSRoutes(TTSDeps deps) {
  auto* svc = deps.Speech;
  // The handlers capture the raw pointer, so the service must outlive the routes.
  auto guard = [svc](auto fn) {
    return [svc, fn](http::ResponseWriter& w, http::Request& r) {
      if (!svc) return WriteError(w, Internal("speech service not configured"));
      fn(*svc, w, r);
    };
  };
  return {
      {"/api/tts/generate", RouteKind::Gated, guard(serveGenerate)},
      {"/api/tts/stream/", RouteKind::Gated, guard(serveStream)},
  };
}

}  // namespace fl::handler
