/*
 * Runs each speech job on its own worker: take a stored summary or make one, let the engine write
 * a partial file, rename it into the cache, evict old files, report the result. Start registers
 * the job under mu_ and spawns the worker, and the worker's last steps undo that registration and
 * close the event queue. Stream readers reach the job through GetJob, and their count decides
 * whether a grace timer runs. mu_ guards the job table and the stop flag, each job's own mutex
 * guards its readers and timer, and the code does not hold both at once.
 */
#include "speech/jobs.h"

#include <openssl/evp.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "core/strings.h"
#include "db/chat_store.h"
#include "db/summaries.h"
#include "log/log.h"
#include "platform/random.h"
#include "speech/summarizers.h"

namespace fl::speech {

namespace fs = std::filesystem;

std::string TTSEvent::JSON() const {
  nlohmann::ordered_json j;
  // Type is written in every event; the other fields appear only when set, so a reader must treat
  // a missing one as empty or false.
  j["type"] = type;
  if (!phase.empty()) j["phase"] = phase;
  if (!audioPath.empty()) j["audioPath"] = audioPath;
  if (!summary.empty()) j["summary"] = summary;
  if (synthesizeFailed) j["synthesizeFailed"] = true;
  if (!synthesizeError.empty()) j["synthesizeError"] = synthesizeError;
  // The replace handler turns invalid UTF-8, which a summary or error text might contain, into
  // replacement characters. The default handler would throw.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Only the text is hashed. SHA-256 gives 32 bytes, hence 64 hex digits, and the 16 kept here are
// 64 bits of it.
std::string CacheKey(const std::string& text) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), md, &len, EVP_sha256(), nullptr);
  return platform::HexEncode(md, len).substr(0, 16);
}

// An accepted id can hold no slash or dot, so it cannot act as a path when a file name is built
// from it.
bool IsJobID(const std::string& id) {
  return id.size() == 16 &&
         std::all_of(id.begin(), id.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string AudioFolder(const std::string& projectPath) {
  return (fs::path(projectPath) / ".fernlathe" / "generated" / "tts").string();
}

// Must name the same folder as AudioFolder, only without the project in front. ext brings its own
// dot: key "0123456789abcdef" with ".mp3" ends in "0123456789abcdef.mp3".
std::string AudioRelPath(const std::string& key, const std::string& ext) {
  return (fs::path(".fernlathe") / "generated" / "tts" / (key + ext)).string();
}

// ---- conclusion of a stored message ----

namespace {

// Builds one line per question, in the form question (header): options. "Which store?" with header
// "Data" and the options {label "SQLite", description "one file"} and "Postgres" becomes "Which
// store? (Data): SQLite — one file, Postgres".
std::string questionLines(const std::vector<model::ContentBlock>& blocks) {
  std::vector<std::string> lines;
  // A missing key or a value that is not a string reads as "", so oddly shaped tool input shortens
  // the line and does not throw.
  auto str = [](const nlohmann::json& o, const char* k) {
    auto it = o.find(k);
    return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  for (const auto& b : blocks) {
    if (b.Type != "tool_use" || b.Name != "AskUserQuestion" || !b.Input || !b.Input->is_object()) continue;
    auto qs = b.Input->find("questions");
    if (qs == b.Input->end() || !qs->is_array()) continue;
    for (const auto& q : *qs) {
      if (!q.is_object()) continue;
      std::string line = str(q, "question");
      if (auto h = str(q, "header"); !h.empty()) line += " (" + h + ")";
      auto opts = q.find("options");
      if (opts != q.end() && opts->is_array() && !opts->empty()) {
        std::vector<std::string> parts;
        for (const auto& o : *opts) {
          if (o.is_string()) {
            parts.push_back(o.get<std::string>());
          } else if (o.is_object()) {
            std::string label = str(o, "label"), desc = str(o, "description");
            // A description that is empty or merely repeats the label is left out, so it is not
            // spoken twice.
            parts.push_back(!desc.empty() && desc != label ? label + " — " + desc : label);
          }
        }
        std::string joined;
        for (size_t i = 0; i < parts.size(); i++) joined += (i ? ", " : "") + parts[i];
        line += ": " + joined;
      }
      if (!line.empty()) lines.push_back(line);
    }
  }
  std::string out;
  for (size_t i = 0; i < lines.size(); i++) out += (i ? "\n" : "") + lines[i];
  return out;
}

}  // namespace

std::string ConclusionFromBlocks(const std::vector<model::ContentBlock>& blocks) {
  std::string answer = ExtractLastAnswerFromBlocks(blocks);
  std::string questions = questionLines(blocks);
  if (questions.empty()) return answer;
  return answer.empty() ? questions : answer + "\n" + questions;
}

std::string ExtractConclusion(db::Database& db, int64_t messageID) {
  auto m = db::GetMessageByID(db, messageID);
  // A failed query and a message that does not exist give the same empty answer.
  if (!m || !*m) return "";
  // With exceptions turned off, broken JSON yields a discarded value, which fails the is_object
  // test below.
  auto j = nlohmann::json::parse((*m)->Content, nullptr, false);
  if (!j.is_object() || !j.contains("blocks") || !j["blocks"].is_array() || j["blocks"].empty()) return "";
  std::vector<model::ContentBlock> blocks;
  // Converting a block can throw on a field of the wrong type. One such block gives up the whole
  // conclusion, not just its own part.
  try {
    for (const auto& b : j["blocks"]) blocks.push_back(b.get<model::ContentBlock>());
  } catch (const std::exception&) {
    return "";
  }
  return ConclusionFromBlocks(blocks);
}

// ---- cache eviction ----

void EvictTTSCache(const std::string& projectPath, int64_t max) {
  if (max <= 0) return;
  struct Candidate {
    std::string name;
    int64_t mtime;
  };
  std::vector<Candidate> files;
  fs::path dir = AudioFolder(projectPath);
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  // A project that has no audio folder yet has nothing to evict.
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    std::string name = it->path().filename().string();
    std::string ext = it->path().extension().string();
    // Only audio files count towards max; their summary companions and the ".partial" folder are
    // passed over.
    if (ext != ".mp3" && ext != ".wav") continue;
    struct stat st{};
    // lstat looks at a link itself and not at its target, so a link is aged by its own time. A
    // folder that happens to be named like an audio file is skipped.
    if (::lstat(it->path().c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    // Nanoseconds in one integer, so files written within the same second still sort correctly: 2
    // s and 5 ns become 2000000005.
    files.push_back({name, int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec});
  }
  if (int64_t(files.size()) <= max) return;
  std::sort(files.begin(), files.end(), [](const Candidate& a, const Candidate& b) { return a.mtime < b.mtime; });
  // Cannot wrap around, because the return above leaves only sizes greater than max. With 103
  // files and max 100 it is 3, the three oldest after the sort.
  size_t drop = files.size() - size_t(max);
  for (size_t i = 0; i < drop; i++) {
    // The companion goes only after its audio file was really removed. Its name keeps the audio
    // extension, as in "key.mp3.summary.txt".
    if (fs::remove(dir / files[i].name, ec)) fs::remove(dir / (files[i].name + ".summary.txt"), ec);
  }
  log::Info("tts cache eviction completed", {{"deleted", drop}, {"remaining", max}, {"max", max}});
}

// ---- the service ----

SpeechService::SpeechService(Options o) : opts_(std::move(o)) {}
// The workers use this object's members, so they have to be joined before those are destroyed.
SpeechService::~SpeechService() { Stop(); }

void SpeechService::SetSpeechProvider(SpeechProviderPtr p) {
  std::unique_lock lk(engineMu_);
  engine_ = std::move(p);
}
SpeechProviderPtr SpeechService::GetSpeechProvider() const {
  std::shared_lock lk(engineMu_);
  // The returned copy shares ownership, so an engine replaced by SetSpeechProvider lives on until
  // the jobs using it are done.
  return engine_;
}
void SpeechService::SetSummarizer(SummarizerPtr s) {
  std::unique_lock lk(summarizerMu_);
  summarizer_ = std::move(s);
}
SummarizerPtr SpeechService::GetSummarizer() const {
  std::shared_lock lk(summarizerMu_);
  return summarizer_;
}

size_t SpeechService::Running() const {
  std::lock_guard lk(mu_);
  return jobs_.size();
}

SpeechJobPtr SpeechService::GetJob(const std::string& id) const {
  std::lock_guard lk(mu_);
  auto it = jobs_.find(id);
  // Null once the job has ended; a caller who already holds the pointer can still read its events.
  return it == jobs_.end() ? nullptr : it->second;
}

// The checks and the insertion happen under one lock, so two requests for one text cannot both
// start. Joining is tested before the limit: with four of four jobs running, a request for one of
// their texts is Joined and a new text is Busy. A joining request's engine, summariser and other
// fields are not used.
SpeechService::Outcome SpeechService::Start(JobRequest req, SpeechProviderPtr engine, SummarizerPtr summarizer) {
  std::string id = CacheKey(req.text);
  std::lock_guard lk(mu_);
  if (stopped_) return Outcome::Stopped;
  if (jobs_.count(id)) return Outcome::Joined;
  if (jobs_.size() >= opts_.maxJobs) return Outcome::Busy;
  // Plain new, since make_shared cannot reach the private constructor. The context is a child of
  // stop_, which is how Stop cancels every job at once.
  auto job = std::shared_ptr<SpeechJob>(new SpeechJob(id, Context::WithCancel(stop_)));
  jobs_[id] = job;
  // Spawned while mu_ is held: Stop must take mu_ to set its flag, so no worker can be added after
  // it has begun joining. A very fast job waits for the same lock before it erases its entry.
  workers_.Spawn("tts-job", [this, job, req = std::move(req), engine = std::move(engine),
                             summarizer = std::move(summarizer)] {
    run(job, req, engine, summarizer);
    // The order matters. Once the context is done, ReaderDetached arms no new timer, so the reset
    // below clears the last one. The entry is erased before the queue closes, so whoever sees the
    // stream end can start the same text again without joining a finished job.
    job->ctx_->Cancel();
    {
      std::lock_guard g(job->mu_);
      job->graceCb_.reset();
    }
    {
      std::lock_guard g(mu_);
      jobs_.erase(job->id_);
    }
    job->events_.Close();
  });
  return Outcome::Started;
}

void SpeechService::ReaderAttached(const SpeechJobPtr& job) {
  std::lock_guard g(job->mu_);
  job->readers_++;
  // Drops a pending grace timer. If it has already fired, the job stays cancelled.
  job->graceCb_.reset();
}

void SpeechService::ReaderDetached(const SpeechJobPtr& job) {
  std::lock_guard g(job->mu_);
  // Goes on only when the last reader left a job that is still active. The timer is armed nowhere
  // else, so a job that no reader ever attached to runs to its end.
  if (--job->readers_ > 0 || job->ctx_->Done()) return;
  job->grace_ = Context::WithTimeout(job->ctx_, opts_.grace);
  // The job owns the callback; a strong pointer inside it would form a cycle and keep the job
  // alive.
  std::weak_ptr<SpeechJob> weak = job;
  job->graceCb_ = std::make_unique<CancelCallback>(job->grace_, [weak] {
    auto j = weak.lock();
    if (!j) return;
    // The callback cannot take the job's lock: clearing graceCb_ under that
    // lock waits for a running callback.
    j->ctx_->Cancel("stream client went away");
  });
}

void SpeechService::Stop() {
  {
    std::lock_guard lk(mu_);
    stopped_ = true;
  }
  stop_->Cancel("server stopping");
  // Joined without holding mu_, because each worker needs that lock to remove its job; holding it
  // here would deadlock.
  workers_.JoinAll();
}

// A job sends at most three events, two phases and a result, into a queue of 16, so they fit even
// when nobody is reading.
void SpeechService::send(const SpeechJobPtr& job, TTSEvent ev) { job->events_.TryPush(std::move(ev)); }

void SpeechService::run(const SpeechJobPtr& job, const JobRequest& req, const SpeechProviderPtr& engine,
                        const SummarizerPtr& summarizer) {
  const std::string& key = job->id_;
  std::string summary;
  bool stored = false;
  // A messageID of 0 means the text belongs to no stored message, so the summary is neither looked
  // up nor saved.
  if (req.messageID > 0 && opts_.db) {
    if (auto s = db::GetTTSSummaryByMessageID(*opts_.db, req.messageID); s && !s->empty()) {
      summary = *s;
      stored = true;
      log::Info("tts summary cache hit, skipping summarization", {{"cache_key", key}});
    }
  }
  if (!stored) {
    send(job, {"phase", "summarizing"});
    // A child of the job's context: the time limit or a cancelled job, whichever comes first, ends
    // the summary.
    auto ctx = Context::WithTimeout(job->ctx_, opts_.summarizeLimit);
    auto s = summarizer ? summarizer->Summarize(ctx, req.text, req.language) : Result<std::string>(Err("no summarizer"));
    if (!s) {
      log::Warn("tts summarize failed", {{"error", s.error()}});
      TTSEvent ev{"result"};
      ev.synthesizeFailed = true;
      // The reader gets the prepared text in its own language; the technical error goes to the log
      // alone.
      ev.synthesizeError = req.summarizeFailedText;
      send(job, ev);
      return;
    }
    summary = std::move(*s);
    log::Info("tts summarize completed", {{"cache_key", key},
                                          {"original_len", RuneCount(req.text)},
                                          {"summary_len", RuneCount(summary)}});
    // Saved before synthesis, so a retry after an engine failure can skip the summary. A failed
    // save costs only that shortcut and does not fail the job.
    if (req.messageID > 0 && opts_.db) {
      if (auto st = db::SaveTTSSummaryByMessageID(*opts_.db, req.messageID, summary); !st)
        log::Warn("tts failed to cache summary to DB", {{"error", st.error()}});
    }
  }

  send(job, {"phase", "synthesizing"});
  // The engine writes beside the cache; the file becomes a cache entry by
  // one rename once it is complete.
  fs::path partialDir = fs::path(req.absPath).parent_path() / ".partial";
  // Six random bytes add 12 hex digits to the name, which keeps a new run away from a leftover
  // file of an earlier run for the same key.
  unsigned char rnd[6];
  std::string tag = platform::RandomBytes(rnd, sizeof rnd) ? platform::HexEncode(rnd, sizeof rnd) : "0";
  fs::path partial = partialDir / (key + "-" + tag + fs::path(req.absPath).extension().string());
  auto ctx = Context::WithTimeout(job->ctx_, opts_.synthesizeLimit);
  Status st = engine ? engine->Synthesize(ctx, summary, partial.string(), req.language) : Status(Err("no engine"));
  std::error_code ec;
  if (st) {
    struct stat info{};
    // An engine that reports success but leaves no file or an empty one counts as failed;
    // otherwise the empty file would be served as a cache hit.
    if (::stat(partial.c_str(), &info) != 0 || info.st_size == 0) {
      st = Err("engine wrote no audio");
    } else {
      fs::rename(partial, req.absPath, ec);
      if (ec) st = Err("moving the audio into the cache: " + ec.message());
    }
  }
  // After a successful rename there is nothing left at this path and the call does nothing; after
  // a failure it clears what the engine wrote.
  fs::remove(partial, ec);
  if (!st) {
    log::Error("tts synthesize failed", {{"error", st.error()}, {"cache_key", key}});
    TTSEvent ev{"result"};
    // The summary did succeed, so it is sent along and the reader can at least show the text.
    ev.summary = summary;
    ev.synthesizeFailed = true;
    ev.synthesizeError = req.synthesizeFailedText;
    send(job, ev);
    return;
  }
  log::Info("tts generate completed", {{"cache_key", key}, {"path", req.relPath}});
  // Runs after the rename so that the new file is counted. The limit is read afresh for each job,
  // with 100 when no function was given.
  EvictTTSCache(req.projectPath, opts_.maxCacheFiles ? opts_.maxCacheFiles() : 100);
  TTSEvent ev{"result"};
  ev.audioPath = req.relPath;
  ev.summary = summary;
  send(job, ev);
}

}  // namespace fl::speech
