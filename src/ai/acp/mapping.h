// Session updates of an agent turned into stream events on the running
// turn's queue, with in-progress tool-call updates coalesced per tool call.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "ai/acp/common.h"

namespace fl::ai::acp {

class ACPConn;

// The tool-call side of one turn's stream. Holds the newest in-progress
// update of each tool call for one debounce window and sends it when the
// window ends, when the call completes, when a new "tool_call" of the same
// id arrives, or when the turn ends. It also remembers what each tool call
// was already known by (its name and input), because agents send later
// updates that carry only a status or only an output: those keep the name
// and input of the call instead of blanking them. And it tracks whether the
// agent's thinking is open, so a "thinking done" is sent only after
// thinking.
class toolCallDebouncer : public std::enable_shared_from_this<toolCallDebouncer> {
 public:
  // turn: the running turn's context, which bounds every wait for room.
  static std::shared_ptr<toolCallDebouncer> New(EventQueuePtr q, ContextPtr turn, std::weak_ptr<ACPConn> conn);
  ~toolCallDebouncer();
  // A fresh "tool_call": what is held for its id goes first, then the call.
  void handleToolCall(const std::string& toolCallID, StreamEvent call);
  bool handleToolCallUpdate(const json& update);
  void flushToolID(const std::string& toolCallID);
  void flushAll();

  // Thinking text was sent on this stream.
  void noteThinking() { thinkingOpen_.store(true); }
  // Whether thinking was open (and closes it).
  bool closeThinking() { return thinkingOpen_.exchange(false); }

 private:
  toolCallDebouncer(EventQueuePtr q, ContextPtr turn, std::weak_ptr<ACPConn> conn)
      : ch_(std::move(q)), turn_(std::move(turn)), conn_(std::move(conn)) {}
  struct pendingToolUpdate {
    StreamEvent event;
    ContextPtr timer;  // cancelled by its deadline; the callback flushes
    uint64_t callbackID = 0;
    bool due = false;  // the window ended but the stream had no room
  };
  struct knownTool {
    std::string name;
    std::string input;
    bool sent = false;  // a tool_use of this id reached the stream
  };
  void stopTimer(pendingToolUpdate& p);
  // Completes the event's name and input from what is known of its call,
  // and remembers what the event adds. Caller holds mu_.
  void fillKnownLocked(StreamEvent& e);
  // Sends tool events in order (held updates before what follows them).
  void send(std::vector<StreamEvent> evs);
  std::mutex mu_;
  std::map<std::string, pendingToolUpdate> pending_;
  std::map<std::string, knownTool> known_;
  // Held by every send of a tool event from its taking to its sending, so
  // a held update taken by its timer is never overtaken by the result.
  std::mutex sendMu_;
  std::atomic<bool> thinkingOpen_{false};
  EventQueuePtr ch_;
  ContextPtr turn_;
  std::weak_ptr<ACPConn> conn_;
};
using DebouncerPtr = std::shared_ptr<toolCallDebouncer>;

// turn, conn and debouncer may be null (session replay: events are offered
// without waiting).
void mapACPSessionUpdate(const EventQueuePtr& q, const ContextPtr& turn, const std::shared_ptr<ACPConn>& conn,
                         const DebouncerPtr& debouncer, const json& update);
void MapACPSessionUpdateForTest(const EventQueuePtr& q, const json& update);

}  // namespace fl::ai::acp
