// Session updates of an agent turned into stream events on the running
// turn's queue, with in-progress tool-call updates coalesced per tool call.
#pragma once

#include <map>
#include <memory>
#include <mutex>

#include "ai/acp/common.h"

namespace fl::ai::acp {

class ACPConn;

// Holds the newest in-progress update of each tool call for one debounce
// window and sends it when the window ends, when the call completes, when a
// new "tool_call" of the same id arrives, or when the turn ends.
class toolCallDebouncer : public std::enable_shared_from_this<toolCallDebouncer> {
 public:
  static std::shared_ptr<toolCallDebouncer> New(EventQueuePtr q, std::weak_ptr<ACPConn> conn);
  ~toolCallDebouncer();
  void handleToolCall(const std::string& toolCallID);
  bool handleToolCallUpdate(const json& update);
  void flushToolID(const std::string& toolCallID);
  void flushAll();

 private:
  toolCallDebouncer(EventQueuePtr q, std::weak_ptr<ACPConn> conn) : ch_(std::move(q)), conn_(std::move(conn)) {}
  struct pendingToolUpdate {
    StreamEvent event;
    ContextPtr timer;  // cancelled by its deadline; the callback flushes
    uint64_t callbackID = 0;
  };
  void stopTimer(pendingToolUpdate& p);
  std::mutex mu_;
  std::map<std::string, pendingToolUpdate> pending_;
  EventQueuePtr ch_;
  std::weak_ptr<ACPConn> conn_;
};
using DebouncerPtr = std::shared_ptr<toolCallDebouncer>;

// conn and debouncer may be null (session replay).
void mapACPSessionUpdate(const EventQueuePtr& q, const std::shared_ptr<ACPConn>& conn, const DebouncerPtr& debouncer,
                         const json& update);
void MapACPSessionUpdateForTest(const EventQueuePtr& q, const json& update);

}  // namespace fl::ai::acp
