// Chat summaries: once a turn has completed, the session's newest answer may
// get a short summary, stored beside it and announced to the web clients.
// "simple" mode takes the answer's last conclusion as it stands; "ai" mode
// has a task summariser condense it on a background task (300 s limit).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "chat/event_hub.h"
#include "core/context.h"
#include "core/result.h"
#include "core/workers.h"
#include "db/database.h"
#include "model/chat.h"

namespace fl::chat {

// The first non-empty text block after the last tool_use block; else the
// longest non-empty text block (the earlier of equally long ones); else "".
std::string ExtractLastAnswerFromBlocks(const std::vector<model::ContentBlock>& blocks);

// Condenses a text (the speech area builds the kinds the settings name). A
// text of fewer than 300 characters gives "".
class TaskSummarizer {
 public:
  virtual ~TaskSummarizer() = default;
  virtual Result<std::string> Summarize(const ContextPtr& ctx, const std::string& text,
                                        const std::string& language) = 0;
};

class ChatSummaries {
 public:
  struct Options {
    db::Database* DB = nullptr;  // where answers are read and summaries kept; required
    std::string Mode;  // "simple", "ai" or "" (none)
    bool Enabled = true;
    std::shared_ptr<TaskSummarizer> Summarizer;
    // Announces a stored summary (the hub's summary_update); may be empty.
    std::function<void(const SummaryUpdate&)> Announce;
    std::chrono::milliseconds Limit{300000};
  };
  explicit ChatSummaries(Options o);
  ~ChatSummaries();

  // New settings: later completions use this mode, switch and summariser
  // (summaries already running finish with the one they started with).
  void Reconfigure(std::string mode, bool enabled, std::shared_ptr<TaskSummarizer> summarizer);

  // The completed event of a session: summarises its newest answer when
  // the settings say so and it has no summary yet.
  void OnCompleted(const std::string& sessionID);
  // Starts a model-made summary of a target in the background.
  void AsyncSummarize(const std::string& targetType, int64_t targetID, const std::vector<model::ContentBlock>& blocks,
                      const std::string& projectPath, const std::string& sessionID);
  // Cancels running summaries and joins them; safe to call twice.
  void Stop();

 private:
  void summarizeSimple(int64_t messageID, const std::vector<model::ContentBlock>& blocks, const std::string& project,
                       const std::string& sessionID);
  Options current();

  Options opts_;  // guarded by mu_ (Mode, Enabled, Summarizer change)
  ContextPtr stop_;
  WorkerGroup workers_;
  std::mutex mu_;
  bool stopped_ = false;
};

}  // namespace fl::chat
