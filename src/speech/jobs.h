// Speech jobs: a text becomes an audio file in the project's
// ".fernlathe/generated/tts" folder, named by the first 16 hex digits of the
// text's SHA-256 (which is also the job's id). A job condenses the text with
// the summariser that was current when it was asked for, hands the result
// to the engine that was current then, and reports its phases as events that
// the stream route relays.
//
// Bounds: at most Options::maxJobs jobs run at once (a further request is
// refused as busy, so a flood cannot start unbounded engine processes); a
// request for a text whose job is still running joins that job; a job whose
// last stream reader went away is cancelled after Options::grace unless a
// reader comes back. The engine writes into a ".partial" folder beside the
// cache and the file is renamed into place only on success, so a failed or
// cancelled run never leaves a partial file where a cache hit would find it.
//
// Threads: one named worker per running job, owned by the service's
// WorkerGroup and joined by Stop(), which cancels every job first.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "core/context.h"
#include "core/queue.h"
#include "db/database.h"
#include "core/workers.h"
#include "model/chat.h"
#include "speech/engines.h"
#include "speech/text.h"

namespace fl::speech {

struct TTSEvent {
  std::string type;   // "phase" or "result"
  std::string phase;  // "summarizing" / "synthesizing"
  std::string audioPath;
  std::string summary;
  bool synthesizeFailed = false;
  std::string synthesizeError;
  std::string JSON() const;
};

// The cache key of a text: the first 16 of the 64 hex digits of its SHA-256.
std::string CacheKey(const std::string& text);
// A job id as the routes accept it: exactly 16 lower-case hex digits.
bool IsJobID(const std::string& id);
// ".fernlathe/generated/tts" below the project.
std::string AudioFolder(const std::string& projectPath);
// The project-relative path of a key's audio file.
std::string AudioRelPath(const std::string& key, const std::string& ext);

// The text to speak for a stored assistant message: its last answer and the
// questions it asked; "" when the message is missing or has no blocks.
std::string ExtractConclusion(db::Database& db, int64_t messageID);
// The same from a message's blocks.
std::string ConclusionFromBlocks(const std::vector<model::ContentBlock>& blocks);

// Keeps the newest max ".mp3"/".wav" files of the project's audio folder
// (with their ".summary.txt" companions); max <= 0 keeps everything.
void EvictTTSCache(const std::string& projectPath, int64_t max);

struct JobRequest {
  std::string text;
  std::string language;
  int64_t messageID = 0;
  std::string projectPath;
  std::string absPath;  // the audio file, resolved inside the project
  std::string relPath;  // as answered to the browser
  // The failure texts in the request's language.
  std::string summarizeFailedText;
  std::string synthesizeFailedText;
};

class SpeechJob {
 public:
  const std::string& ID() const { return id_; }
  // Relays the job's events; closed once the job ended and was removed.
  BoundedQueue<TTSEvent>& Events() { return events_; }

 private:
  friend class SpeechService;
  explicit SpeechJob(std::string id, ContextPtr ctx) : id_(std::move(id)), ctx_(std::move(ctx)) {}
  std::string id_;
  ContextPtr ctx_;  // cancelled to cancel the job
  BoundedQueue<TTSEvent> events_{16};
  std::mutex mu_;
  int readers_ = 0;
  ContextPtr grace_;
  std::unique_ptr<CancelCallback> graceCb_;
};
using SpeechJobPtr = std::shared_ptr<SpeechJob>;

class SpeechService {
 public:
  struct Options {
    size_t maxJobs = 4;
    std::chrono::milliseconds grace{10000};
    std::chrono::milliseconds summarizeLimit{60000};
    std::chrono::milliseconds synthesizeLimit{120000};
    // tts.max_cache_files as it stands when a job finishes.
    std::function<int64_t()> maxCacheFiles;
    // Where the spoken summaries of messages are kept (null: not kept).
    db::Database* db = nullptr;
  };
  explicit SpeechService(Options o);
  ~SpeechService();  // Stop
  SpeechService(const SpeechService&) = delete;
  SpeechService& operator=(const SpeechService&) = delete;

  // The current engine and summariser, replaced whole by new settings; a
  // job keeps the pair it started with.
  void SetSpeechProvider(SpeechProviderPtr p);
  SpeechProviderPtr GetSpeechProvider() const;
  void SetSummarizer(SummarizerPtr s);
  SummarizerPtr GetSummarizer() const;

  enum class Outcome { Started, Joined, Busy, Stopped };
  Outcome Start(JobRequest req, SpeechProviderPtr engine, SummarizerPtr summarizer);
  SpeechJobPtr GetJob(const std::string& id) const;
  // A stream reader came or went; the last one leaving starts the grace
  // period after which the job is cancelled.
  void ReaderAttached(const SpeechJobPtr& job);
  void ReaderDetached(const SpeechJobPtr& job);

  size_t Running() const;
  // Cancels every job and joins the workers; later starts answer Stopped.
  // Safe twice.
  void Stop();

 private:
  void run(const SpeechJobPtr& job, const JobRequest& req, const SpeechProviderPtr& engine,
           const SummarizerPtr& summarizer);
  void send(const SpeechJobPtr& job, TTSEvent ev);

  Options opts_;
  mutable std::shared_mutex engineMu_;
  SpeechProviderPtr engine_;
  mutable std::shared_mutex summarizerMu_;
  SummarizerPtr summarizer_;

  ContextPtr stop_ = Context::WithCancel(Context::Background());
  mutable std::mutex mu_;  // jobs_, stopped_
  std::map<std::string, SpeechJobPtr> jobs_;
  bool stopped_ = false;
  WorkerGroup workers_;
};

}  // namespace fl::speech
