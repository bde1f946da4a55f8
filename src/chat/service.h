// The chat turn: accepting a message (or queueing it while a turn runs), the
// turn worker that runs the message and then each queued follow-up as agent
// runs, and cancelling. Plain logic, driven by the /api/ai/chat handlers.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ai/acp/conn.h"
#include "ai/factory.h"
#include "chat/answer_flusher.h"
#include "chat/executor.h"
#include "chat/request.h"
#include "chat/unsaved_answers.h"
#include "chat/runtime.h"
#include <mutex>

#include "core/workers.h"

namespace fl::chat {

// Texts of the request's language, for events the worker sends later.
using Localize = std::function<std::string(const std::string& key, const nlohmann::ordered_json* data)>;

struct ChatServiceDeps {
  SessionRuntime* Runtime = nullptr;
  // Where messages and answers are stored; required.
  db::Database* DB = nullptr;
  // The live settings, read each time a turn's request is built (the
  // defaults when none).
  std::shared_ptr<const model::Settings> Settings;
  std::function<ai::BackendResult(const std::string& backend, const std::string& agentID, const std::string& transport)>
      NewBackend;
  // The protocol connection pool's pieces the turn uses; each may be empty.
  std::function<ai::acp::CachedState(const std::string& sessionID)> CachedState;
  std::function<void(const std::string& sessionID)> MarkIdle;
  // Whether a backend is the protocol driver (a fallback to the command line
  // clears the session's transport).
  std::function<bool(const ai::AIBackendPtr&)> IsACPBackend;
  Clock::duration FlushInterval = std::chrono::seconds(1);
  Clock::duration FollowUpGrace = std::chrono::milliseconds(50);
};

struct SendInput {
  std::string SessionID;
  std::string ProjectPath;     // as the cookie names it
  std::string AbsProjectPath;  // absolute
  std::string Backend;
  std::string Message;
  std::vector<std::string> FilePaths;
  std::vector<std::string> Files;
  std::string Prompt;  // decorated
  ChatChoices Choices;
  Localize L;
};

struct SendOutcome {
  enum Kind { Started, Queued, StoreFailed, QueueFull } kind = Started;
  std::vector<ai::QueuedMessage> Queue;
};

class ChatService {
 public:
  explicit ChatService(ChatServiceDeps deps);
  ~ChatService();
  // The server begins to stop: every running turn is cancelled at once (its
  // worker still stores what the answer has) and no new turn starts.
  void BeginStop();
  // Cancels every running turn and joins their workers. Safe twice.
  void Stop();

  // Marks the session running and starts its worker, or queues the message
  // while a turn runs. The turn is registered before this returns.
  SendOutcome Send(SendInput in);

  SessionRuntime& Runtime() { return *deps_.Runtime; }
  // The final content of an answer whose write failed and waits to be
  // written again; readers show it in place of the stored copy.
  std::optional<std::string> UnsavedAnswer(int64_t messageID) {
    return unsaved_ ? unsaved_->Content(messageID) : std::nullopt;
  }

 private:
  struct RunOutcome {
    std::string CancelReason;
    std::string ErrorText;
    std::string ErrorReason;
    bool Fatal = false;  // the run could not begin
    bool Empty = false;
  };
  // Runs the turn: the sent message, or the queued one given, then each
  // follow-up.
  void worker(TurnPtr turn, SendInput in, std::optional<ai::QueuedMessage> first);
  RequestSettings requestSettings() const;
  RunOutcome executeStreamRun(const TurnPtr& turn, const SendInput& in, const ai::ChatRequest& req);
  ai::ChatRequest takeFollowUp(const TurnPtr& turn, const SendInput& in, const ai::QueuedMessage& next);
  void dropQueue(const TurnPtr& turn);
  void sendQueueUpdate(const std::string& sessionID, std::vector<ai::QueuedMessage> queue);
  // Starts a turn for messages left queued while no turn runs.
  void runLeftovers(const SendInput& in);
  bool stopping();

  // False once Stop has begun (the function is not run).
  bool spawn(std::function<void()> fn);

  ChatServiceDeps deps_;
  std::mutex mu_;
  bool stopping_ = false;
  bool stopped_ = false;
  // Writes the growing answers of every turn; stopped after the workers.
  std::unique_ptr<AnswerFlusher> flusher_;
  // Final answers that could not be written; stopped last, after one more
  // attempt.
  std::unique_ptr<UnsavedAnswers> unsaved_;
  // Turn workers, joined by Stop (and by the destructor, for a turn that
  // started while stopping); ended ones are joined as the next one starts.
  WorkerGroup workers_;
};

}  // namespace fl::chat
