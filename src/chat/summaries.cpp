/*
 * Picks one text from a session's newest assistant message, stores it or a condensed form as the
 * message's summary, and announces it. OnCompleted reads the message, leaves if a summary exists,
 * then either saves on the caller's thread or hands the blocks to AsyncSummarize, which spawns a
 * worker. The mutex guards the settings and the stopped flag, and each worker's context hangs from
 * stop_, so Stop can cancel workers before joining them.
 */
#include "chat/summaries.h"

#include "core/strings.h"
#include "log/log.h"
#include "db/chat_store.h"
#include "db/summaries.h"

namespace fl::chat {

namespace {

// Counts UTF-8 characters by skipping continuation bytes (10xxxxxx): "é" is C3 A9 and only C3
// counts, giving 1.
size_t codePoints(const std::string& s) {
  size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) n++;
  return n;
}

// The newest finished assistant message of a session and its blocks.
bool lastAnswer(db::Database& database, const std::string& sessionID, int64_t& id, std::vector<model::ContentBlock>& blocks) {
  auto found = db::GetMessagesBySessionID(database, sessionID);
  if (!found) return false;
  const auto& msgs = *found;
  for (auto it = msgs.rbegin(); it != msgs.rend(); ++it) {
    if (it->Role != "assistant") continue;
    id = it->ID;
    // Content that does not parse gives a discarded value instead of an exception. The message
    // still counts as found, with no blocks, and older answers are not tried.
    auto j = model::Json::parse(it->Content, nullptr, false);
    if (j.is_object() && j.contains("blocks") && j["blocks"].is_array()) {
      try {
        for (const auto& b : j["blocks"]) blocks.push_back(b.get<model::ContentBlock>());
      } catch (const std::exception&) {
        // One block that does not convert empties the list, so a partly read answer is not
        // summarised.
        blocks.clear();
      }
    }
    return true;
  }
  return false;
}

}  // namespace

std::string ExtractLastAnswerFromBlocks(const std::vector<model::ContentBlock>& blocks) {
  int lastTool = -1;
  for (size_t i = 0; i < blocks.size(); i++)
    if (blocks[i].Type == "tool_use") lastTool = int(i);
  // Text A, tool_use, text B, text C gives B. When no text follows the last tool, the search below
  // also covers the blocks before it.
  if (lastTool >= 0)
    for (size_t i = lastTool + 1; i < blocks.size(); i++)
      if (blocks[i].Type == "text" && !blocks[i].Text.empty()) return blocks[i].Text;
  std::string best;
  size_t bestLen = 0;
  for (const auto& b : blocks)
    if (b.Type == "text" && !b.Text.empty() && codePoints(b.Text) > bestLen) {
      best = b.Text;
      bestLen = codePoints(b.Text);
    }
  return best;
}

ChatSummaries::ChatSummaries(Options o) : opts_(std::move(o)), stop_(Context::WithCancel(Context::Background())) {}
ChatSummaries::~ChatSummaries() { Stop(); }

void ChatSummaries::Stop() {
  {
    // AsyncSummarize checks this flag and spawns under the same lock, so once it is set no new
    // worker can slip in behind JoinAll.
    std::lock_guard lk(mu_);
    stopped_ = true;
  }
  stop_->Cancel();
  workers_.JoinAll();
}

void ChatSummaries::Reconfigure(std::string mode, bool enabled, std::shared_ptr<TaskSummarizer> summarizer) {
  std::lock_guard lk(mu_);
  opts_.Mode = std::move(mode);
  opts_.Enabled = enabled;
  opts_.Summarizer = std::move(summarizer);
}

ChatSummaries::Options ChatSummaries::current() {
  std::lock_guard lk(mu_);
  return opts_;
}

void ChatSummaries::OnCompleted(const std::string& sessionID) {
  // A copy, so the reads below run unlocked and on one consistent set of settings even if
  // Reconfigure comes in between.
  auto opts = current();
  if (opts.Mode.empty() || !opts.Enabled || !opts.DB) return;
  int64_t id = 0;
  std::vector<model::ContentBlock> blocks;
  if (!lastAnswer(*opts.DB, sessionID, id, blocks) || blocks.empty()) return;
  if (db::GetSummary(*opts.DB, "chat_message", id)) return;
  std::string project = db::GetSessionProjectPath(*opts.DB, sessionID);
  if (opts.Mode == "simple") return summarizeSimple(id, blocks, project, sessionID);
  AsyncSummarize("chat_message", id, blocks, project, sessionID);
}

void ChatSummaries::summarizeSimple(int64_t id, const std::vector<model::ContentBlock>& blocks,
                                    const std::string& project, const std::string& sessionID) {
  std::string summary = ExtractLastAnswerFromBlocks(blocks);
  if (summary.empty()) return;
  // DB and Announce are read without the lock, here and in the worker, because Reconfigure does
  // not replace them.
  if (auto st = db::SaveSummary(*opts_.DB, "chat_message", id, summary); !st) {
    log::Warn("failed to save simple summary",
              {{"target_type", "chat_message"}, {"target_id", id}, {"err", st.error()}});
    return;
  }
  if (opts_.Announce) opts_.Announce(SummaryUpdate{"chat_message", id, summary, project, sessionID});
}

void ChatSummaries::AsyncSummarize(const std::string& targetType, int64_t targetID,
                                   const std::vector<model::ContentBlock>& blocks, const std::string& project,
                                   const std::string& sessionID) {
  std::lock_guard lk(mu_);
  auto summarizer = opts_.Summarizer;
  if (!summarizer || !opts_.DB) return;
  if (stopped_) return;
  // The worker owns copies of its inputs, and its shared pointer keeps the summariser alive if
  // Reconfigure swaps it. The destructor joins, so this outlives the worker.
  workers_.Spawn("chat-summary", [this, summarizer, targetType, targetID, blocks, project, sessionID] {
    auto ctx = Context::WithTimeout(stop_, opts_.Limit);
    std::string text = ExtractLastAnswerFromBlocks(blocks);
    // Counted in characters: 200 two-byte letters take 400 bytes and are still short. Such a text
    // gets an empty summary and no announcement.
    if (codePoints(text) < 300) {
      if (auto st = db::SaveSummary(*opts_.DB, targetType, targetID, ""); !st)
        log::Warn("failed to save summary (short text)",
                  {{"target_type", targetType}, {"target_id", targetID}, {"err", st.error()}});
      return;
    }
    auto summarized = summarizer->Summarize(ctx, text, "");
    if (!summarized) {
      log::Warn("summarization failed",
                {{"target_type", targetType}, {"target_id", targetID}, {"err", summarized.error()}});
      return;
    }
    std::string summary = std::move(*summarized);
    if (auto st = db::SaveSummary(*opts_.DB, targetType, targetID, summary); !st)
      log::Warn("failed to save summary", {{"target_type", targetType}, {"target_id", targetID}, {"err", st.error()}});
    log::Info("summarization completed",
              {{"target_type", targetType}, {"target_id", targetID}, {"summary_len", int64_t(codePoints(summary))}});
    if (opts_.Announce) opts_.Announce(SummaryUpdate{targetType, targetID, summary, project, sessionID});
  });
}

}  // namespace fl::chat
