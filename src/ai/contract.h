// The one in-process protocol between agent drivers and everything that
// consumes their output.
//
// A driver is an AIBackend. ExecuteStream starts one agent turn and returns at
// once with a bounded queue of StreamEvent (room for kEventQueueCapacity
// events) that the driver fills while the agent works and closes when the run
// is over; closing is the end-of-run signal in every case. A turn that cannot
// be started is an error result and then there is no queue.
//
// Command-line agents are read line by line through a LineParser that the
// kind supplies (see runner.h for the runner that drives it).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/context.h"
#include "core/queue.h"
#include "model/agent_model.h"

namespace fl::ai {

// ---------------------------------------------------------------------------
// Event kinds and reason codes

namespace ev {
inline constexpr std::string_view Content = "content";
inline constexpr std::string_view Thinking = "thinking";
inline constexpr std::string_view ThinkingDone = "thinking_done";
inline constexpr std::string_view ToolUse = "tool_use";
inline constexpr std::string_view ToolResult = "tool_result";
inline constexpr std::string_view Metadata = "metadata";
inline constexpr std::string_view Warning = "warning";
inline constexpr std::string_view Error = "error";
inline constexpr std::string_view RawOutput = "raw_output";
inline constexpr std::string_view SessionCapture = "session_capture";
inline constexpr std::string_view ResumeSplit = "resume_split";
inline constexpr std::string_view Done = "done";
inline constexpr std::string_view ModeUpdate = "mode_update";
inline constexpr std::string_view ConfigUpdate = "config_update";
inline constexpr std::string_view CommandsUpdate = "commands_update";
inline constexpr std::string_view ThinkingEffortUpdate = "thinking_effort_update";
inline constexpr std::string_view ModelListUpdate = "model_list_update";
inline constexpr std::string_view PlanUpdate = "plan_update";
inline constexpr std::string_view UsageUpdate = "usage_update";
inline constexpr std::string_view QueueUpdate = "queue_update";
inline constexpr std::string_view QueueDrain = "queue_drain";
inline constexpr std::string_view Cancelled = "cancelled";
}  // namespace ev

namespace reason {
inline constexpr std::string_view ParseError = "parse_error";
inline constexpr std::string_view BackendExit = "backend_exit";
inline constexpr std::string_view RequestFailed = "request_failed";
inline constexpr std::string_view Empty = "empty";
}  // namespace reason

// ---------------------------------------------------------------------------
// Payload records

struct Metadata {
  std::string Mode;
  std::string ThinkingEffort;
  std::string Transport;
  std::string Model;
  int64_t InputTokens = 0;
  int64_t OutputTokens = 0;
  int64_t DurationMs = 0;
  int64_t WallMs = 0;
  double CostUSD = 0;
  std::string SessionID;
  std::string StopReason;
  bool IsError = false;
  std::string ErrorMessage;

  bool operator==(const Metadata&) const = default;
};

struct ToolCall {
  std::string Name;    // canonical tool name
  std::string ID;      // joins tool_use and tool_result
  std::string Input;   // JSON object text
  std::string Output;  // cut by truncateToolOutput
  std::string Status;  // "success", "error", or empty while running
  bool Done = false;

  bool operator==(const ToolCall&) const = default;
};

struct ToolCallMeta {
  std::string ToolID;
  std::string Summary;
  std::string DisplayName;
  std::string FilePath;

  bool operator==(const ToolCallMeta&) const = default;
};

struct ModeDef {
  std::string ID;
  std::string Name;
  bool operator==(const ModeDef&) const = default;
};
struct ModeState {
  std::string CurrentModeID;
  std::vector<ModeDef> AvailableModes;
  bool operator==(const ModeState&) const = default;
};

struct ThinkingEffortDef {
  std::string ID;
  std::string Name;
  bool operator==(const ThinkingEffortDef&) const = default;
};
struct ThinkingEffortState {
  std::string CurrentID;
  std::vector<ThinkingEffortDef> AvailableLevels;
  bool operator==(const ThinkingEffortState&) const = default;
};

struct ModelListState {
  std::string CurrentModelID;
  std::vector<model::AgentModel> Models;
  bool operator==(const ModelListState&) const = default;
};

struct ConfigOptionValue {
  std::string ID;
  std::string Name;
  bool operator==(const ConfigOptionValue&) const = default;
};
struct ConfigOptionDef {
  std::string ID;
  std::string Name;
  std::string Category;  // for example "mode"
  std::vector<ConfigOptionValue> Values;
  bool operator==(const ConfigOptionDef&) const = default;
};
struct ConfigOptionState {
  std::string ConfigID;  // the option whose value is reported
  std::string CurrentID;
  std::vector<ConfigOptionDef> Options;
  bool operator==(const ConfigOptionState&) const = default;
};

struct UsageState {
  int64_t Used = 0;
  int64_t Size = 0;
  double Cost = 0;
  std::string Currency;
  bool operator==(const UsageState&) const = default;
};

struct AvailableCommandInfo {
  std::string Name;
  std::string Description;
  std::string InputHint;
  bool operator==(const AvailableCommandInfo&) const = default;
};

struct PlanEntry {
  std::string Content;
  std::string Priority;
  std::string Status;
  bool operator==(const PlanEntry&) const = default;
};
struct PlanState {
  std::vector<PlanEntry> Entries;
  bool operator==(const PlanState&) const = default;
};

// A follow-up message waiting for a running turn of the chat runtime.
struct QueuedMessage {
  std::string Text;
  std::vector<std::string> FilePaths;
  std::vector<std::string> Files;
  std::string CreatedAt;  // RFC 3339
  bool operator==(const QueuedMessage&) const = default;
};

struct QueueEventData {
  std::string Text;
  int64_t MessageID = 0;
  std::vector<std::string> FilePaths;
  std::vector<std::string> Files;
  std::vector<QueuedMessage> Queue;
  bool operator==(const QueueEventData&) const = default;
};

// JSON forms (keys and omission rules are part of the browser/database
// contract). Lists that are empty are written as [] where the key is always
// written.
void to_json(nlohmann::json& j, const Metadata& m);
void from_json(const nlohmann::json& j, Metadata& m);
void to_json(nlohmann::json& j, const ToolCallMeta& m);
void from_json(const nlohmann::json& j, ToolCallMeta& m);
void to_json(nlohmann::json& j, const ModeDef& v);
void from_json(const nlohmann::json& j, ModeDef& v);
void to_json(nlohmann::json& j, const ModeState& v);
void from_json(const nlohmann::json& j, ModeState& v);
void to_json(nlohmann::json& j, const ThinkingEffortDef& v);
void from_json(const nlohmann::json& j, ThinkingEffortDef& v);
void to_json(nlohmann::json& j, const ThinkingEffortState& v);
void from_json(const nlohmann::json& j, ThinkingEffortState& v);
void to_json(nlohmann::json& j, const ModelListState& v);
void from_json(const nlohmann::json& j, ModelListState& v);
void to_json(nlohmann::json& j, const ConfigOptionValue& v);
void from_json(const nlohmann::json& j, ConfigOptionValue& v);
void to_json(nlohmann::json& j, const ConfigOptionDef& v);
void from_json(const nlohmann::json& j, ConfigOptionDef& v);
void to_json(nlohmann::json& j, const ConfigOptionState& v);
void from_json(const nlohmann::json& j, ConfigOptionState& v);
void to_json(nlohmann::json& j, const UsageState& v);
void from_json(const nlohmann::json& j, UsageState& v);
void to_json(nlohmann::json& j, const AvailableCommandInfo& v);
void from_json(const nlohmann::json& j, AvailableCommandInfo& v);
void to_json(nlohmann::json& j, const PlanEntry& v);
void from_json(const nlohmann::json& j, PlanEntry& v);
void to_json(nlohmann::json& j, const PlanState& v);
void from_json(const nlohmann::json& j, PlanState& v);
void to_json(nlohmann::json& j, const QueuedMessage& v);
void from_json(const nlohmann::json& j, QueuedMessage& v);
void to_json(nlohmann::json& j, const QueueEventData& v);
void from_json(const nlohmann::json& j, QueueEventData& v);

// ---------------------------------------------------------------------------
// The event record. Every field is empty unless the kind uses it.

struct StreamEvent {
  std::string Type;
  std::string Content;
  std::string Reason;
  std::optional<Metadata> Meta;
  std::string Error;
  std::optional<ToolCall> Tool;
  std::string RawOutput;
  std::optional<QueueEventData> QueueEvent;
  std::optional<ModeState> Mode;
  std::optional<ConfigOptionState> Config;
  std::vector<AvailableCommandInfo> Commands;
  std::optional<ThinkingEffortState> ThinkingEffort;
  std::optional<PlanState> Plan;
  std::optional<ModelListState> ModelList;
  std::optional<UsageState> Usage;
  std::optional<ToolCallMeta> ToolMeta;
  // The place of an event that builds the answer within its chat turn's live
  // stream (1, 2, ...); 0 for every other event.
  uint64_t Seq = 0;

  bool operator==(const StreamEvent&) const = default;

  // Small constructors for the common kinds.
  static StreamEvent Of(std::string_view type) { StreamEvent e; e.Type = std::string(type); return e; }
  static StreamEvent Text(std::string_view type, std::string content) {
    StreamEvent e = Of(type);
    e.Content = std::move(content);
    return e;
  }
};

inline constexpr size_t kEventQueueCapacity = 512;
using EventQueue = BoundedQueue<StreamEvent>;
using EventQueuePtr = QueuePtr<StreamEvent>;
inline EventQueuePtr NewEventQueue() { return MakeQueue<StreamEvent>(kEventQueueCapacity); }

// The sending end of a run's queue as a producer sees it: Send waits for room
// and gives up when the run's context ends; TrySend never waits and reports a
// drop. Neither closes the queue.
class EventSink {
 public:
  EventSink(EventQueuePtr q, ContextPtr ctx) : q_(std::move(q)), ctx_(std::move(ctx)) {}
  bool Send(StreamEvent e) {
    bool end = isTerminal(e);
    bool ok = q_->Push(std::move(e), ctx_) == PushResult::Ok;
    if (ok && end) terminalSent_ = true;
    return ok;
  }
  bool TrySend(StreamEvent e) {
    bool end = isTerminal(e);
    bool ok = q_->TryPush(std::move(e)) == PushResult::Ok;
    if (ok && end) terminalSent_ = true;
    return ok;
  }
  const EventQueuePtr& Queue() const { return q_; }
  const ContextPtr& Ctx() const { return ctx_; }
  // Whether a `done` or an `error` went out through this sink: the run's
  // end already reached the consumer, so an exit status only adds a note.
  bool TerminalSent() const { return terminalSent_; }

 private:
  static bool isTerminal(const StreamEvent& e) { return e.Type == ev::Done || e.Type == ev::Error; }
  EventQueuePtr q_;
  ContextPtr ctx_;
  bool terminalSent_ = false;
};

// ---------------------------------------------------------------------------
// One agent turn.

struct ChatRequest {
  std::string Prompt;
  std::string SessionID;
  std::string WorkDir;
  std::string SystemPrompt;
  std::string Model;
  std::string Command;
  std::string AgentID;
  std::string ThinkingEffort;
  std::string Mode;
  bool Resume = false;
  bool ScheduledExecution = false;
  bool HasAttachments = false;
  int64_t AssistantMessageCount = 0;
  std::string ForkContext;
  // chat.system_prompt_interval as it stood when the turn's request was built.
  int64_t SystemPromptInterval = 10;

  // Whether the system prompt is to be given to the agent on this turn: a
  // new conversation always gets it; a resumed one every N assistant
  // messages, N being SystemPromptInterval.
  bool ShouldInjectSystemPrompt() const;
  bool ShouldInjectSystemPrompt(int interval) const;

  bool operator==(const ChatRequest&) const = default;
};


// ---------------------------------------------------------------------------
// Interfaces

// Result of ExecuteStream: a queue, or (turn not started) an error text.
struct StreamStart {
  EventQueuePtr Events;
  std::string Error;
  bool ok() const { return Events != nullptr; }
  static StreamStart Fail(std::string err) { return StreamStart{nullptr, std::move(err)}; }
};

class AIBackend {
 public:
  virtual ~AIBackend() = default;
  virtual StreamStart ExecuteStream(const ContextPtr& ctx, const ChatRequest& req) = 0;
  virtual std::string Name() const = 0;
};
using AIBackendPtr = std::shared_ptr<AIBackend>;

// Turns the standard output of one command-line run into events. A new
// parser is made for every run. ParseLine gets one line without its line end
// and sends that line's events in order through out.Send (which waits for
// room); it sends `done` on the program's final result line and never closes
// the queue.
class LineParser {
 public:
  virtual ~LineParser() = default;
  virtual std::string GetCapturedSessionID() = 0;
  virtual void ParseLine(const std::string& line, EventSink& out) = 0;
};
using LineParserPtr = std::unique_ptr<LineParser>;

// ---------------------------------------------------------------------------
// Shared rules

inline constexpr size_t kMaxToolOutputBytes = 51200;

// Cuts an over-long tool output to at most kMaxToolOutputBytes (backing off to
// a UTF-8 character boundary so the stored text stays valid UTF-8) and appends
// "\n[truncated: original N bytes]".
std::string truncateToolOutput(std::string_view output);

}  // namespace fl::ai
