// Shared pieces of the Agent Client Protocol driver: the timing constants
// (one place, so tests can shorten them), the driver's error value, the
// non-blocking event send, and the agent catalogue's tool tables.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai/contract.h"
#include "ai/tools.h"

namespace fl::ai::acp {

using json = nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Every time limit of the driver. Tests replace values through Timing()
// before they start connections; production code only reads them.
struct Timings {
  fl::Clock::duration IdleLimit = seconds(300);          // idle records are closed after this
  fl::Clock::duration SweepPeriod = seconds(60);         // how often the idle sweep runs
  fl::Clock::duration CancelTimeout = seconds(3);        // session/cancel sent by the pool
  fl::Clock::duration InitializeTimeout = seconds(60);
  fl::Clock::duration NewSessionTimeout = seconds(15);
  fl::Clock::duration LoadSessionTimeout = seconds(60);
  fl::Clock::duration ResumeSessionTimeout = seconds(60);
  fl::Clock::duration SetConfigTimeout = seconds(30);
  fl::Clock::duration ToolUpdateDebounce = milliseconds(50);
  fl::Clock::duration TerminalTimeLimit = seconds(120);
  // How long crash diagnostics wait for an exit status of a child that may
  // still be running (a connection marked dead by a time-out).
  fl::Clock::duration DiagnosticsExitWait = seconds(2);
  // How long one message to the agent may take to write. An agent that
  // stops reading its input fills the pipe; past this limit it is taken as
  // stuck and killed instead of holding every writer (a cancel included).
  fl::Clock::duration WriteTimeout = seconds(10);
  // How long a cancelled prompt waits for the agent to answer it after
  // session/cancel; an agent that answers in time keeps its connection.
  fl::Clock::duration CancelGrace = seconds(3);
  // How long a new turn waits for the previous prompt of its session to be
  // answered (a cancelled one gets CancelGrace after its cancel). The agent
  // never runs two prompts of one session: past this wait it is restarted.
  fl::Clock::duration PreviousPromptWait = seconds(4);
  // The clock the polled limits (the write time-out) are read on; a test
  // may give a ManualClock. Limits given to contexts run on real time.
  const fl::Clock* Clock = &fl::Clock::Steady();
};
Timings& Timing();

// ---------------------------------------------------------------------------
// Reading the agent's answers. Every member is read with a type check: a
// missing, null or mistyped member reads as absent, never as an exception.

// The member, or null when o is not an object or has no such member.
const json& jmember(const json& o, const char* key);
// The member when it is a string, else "".
std::string jstr(const json& o, const char* key);
// The member when it is a boolean, else def.
bool jbool(const json& o, const char* key, bool def = false);

// ---------------------------------------------------------------------------
// Errors

// A JSON-RPC error object as received from, or sent to, the agent.
struct RpcError {
  int Code = 0;
  std::string Message;
  json Data;  // null when absent
  // "jsonrpc error <code>: <message>" plus the data when present.
  std::string Text() const;
};

namespace rpccode {
inline constexpr int ParseError = -32700;
inline constexpr int InvalidRequest = -32600;
inline constexpr int MethodNotFound = -32601;
inline constexpr int InvalidParams = -32602;
inline constexpr int InternalError = -32603;
inline constexpr int RequestCancelled = -32800;
inline constexpr int ResourceNotFound = -32002;
}  // namespace rpccode

// The driver's error value: a text with the facts the failure tests look at
// kept beside it (the wrapped JSON-RPC error, whether a deadline ran out,
// whether the caller cancelled, and which config change killed the agent).
// An empty text means success.
struct Err {
  std::string Msg;
  std::optional<RpcError> Rpc;
  bool DeadlineExceeded = false;
  bool Cancelled = false;
  bool ConfigKilled = false;
  bool AuthRequired = false;  // the agent wants a login the server cannot give (Msg says which)
  std::string ConfigID;
  std::string ConfigValue;

  bool ok() const { return Msg.empty(); }
  explicit operator bool() const { return !Msg.empty(); }
  static Err Of(std::string msg) { Err e; e.Msg = std::move(msg); return e; }
  // The same facts with "<prefix><Msg><suffix>" as text (the %w wrapping).
  Err Wrap(const std::string& prefix, const std::string& suffix = "") const {
    Err e = *this;
    e.Msg = prefix + Msg + suffix;
    return e;
  }
};

// What the agent itself said about a failure: a JSON-RPC error's message
// with the detail its data carries ("details", "message" or "error"), else
// (a lost agent, a local failure) the error's text without the driver's
// "acp: prompt: " prefixes.
std::string agentErrorText(const Err& e);

// Failure classification used by the turn, the lifecycle and the import.
bool isPeerDisconnectMsg(const std::string& text);
bool isACPPeerDisconnected(const Err& e);
bool isUnknownConfigOption(const Err& e);
bool IsACPResourceNotFound(const Err& e);
// The agent refused a session until it is authenticated.
bool isAuthRequired(const Err& e);

// ---------------------------------------------------------------------------
// Events

// Hands an event to a running turn. Like the output parsers of command-line
// agents it waits for room: a consumer that falls behind holds back the
// agent (the connection's reader stops reading its pipe) instead of losing
// its output. The wait ends only with the turn's context (nobody reads the
// queue any more) or a closed queue. Without a turn context (a replay that
// fills a queue before reading it) the event is offered without waiting.
void forwardACPEvent(const EventQueuePtr& q, StreamEvent ev, const ContextPtr& turn);
// Offers an event without waiting; false (and ev left as it was) when the
// queue is full. For callers that must never block, such as deadline
// callbacks.
bool offerACPEvent(const EventQueuePtr& q, StreamEvent& ev);

// ---------------------------------------------------------------------------
// Per-kind tool-input renames and tool-call-id prefix tables, as the kinds
// registered them (absent prefixes: the driver's built-in ones).
std::optional<RenameTable> lookupInputRemaps(const std::string& backendKind);
std::optional<std::map<std::string, std::string>> lookupToolCallIDPrefixes(const std::string& backendKind);

}  // namespace fl::ai::acp
