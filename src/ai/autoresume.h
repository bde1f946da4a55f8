// Wraps the command-line backend of kinds that stop after planning: when the
// finished "ExitPlanMode" tool call arrives, the first run is stopped and the
// same agent session is resumed with the prompt "continue". The consumer sees
// one queue in which the second run follows the first after `resume_split`.
// Its sends wait for room (until the turn's context ends), so a slow consumer
// holds back the agent instead of losing events.
#pragma once

#include "ai/contract.h"

namespace fl::ai {

class AutoResumeBackend : public AIBackend {
 public:
  explicit AutoResumeBackend(AIBackendPtr inner) : inner_(std::move(inner)) {}
  StreamStart ExecuteStream(const ContextPtr& ctx, const ChatRequest& req) override;
  std::string Name() const override { return inner_->Name(); }

 private:
  AIBackendPtr inner_;
};

}  // namespace fl::ai
