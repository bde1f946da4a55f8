// The agent backend of the "acp-stdio" transport: one turn on the chat
// session's pooled agent connection.
#pragma once

#include "ai/acp/pool.h"
#include "ai/factory.h"

namespace fl::ai::acp {

class ACPBackend : public AIBackend {
 public:
  // pool: the pool the turns run on; it outlives every turn.
  ACPBackend(model::Agent agent, ACPConnManager& pool) : agent_(std::move(agent)), pool_(&pool) {}
  StreamStart ExecuteStream(const ContextPtr& ctx, const ChatRequest& req) override;
  std::string Name() const override { return agent_.Backend; }

  json buildPromptBlocks(const ChatRequest& req) const;
  void emitSessionAndCacheState(const ACPConnPtr& conn, bool isNew, const EventQueuePtr& q,
                                const ContextPtr& turn) const;

 private:
  void run(ContextPtr ctx, ChatRequest req, EventQueuePtr q);
  ACPConnManager& pool() const { return *pool_; }
  model::Agent agent_;
  ACPConnManager* pool_;
};

// An ACP backend for the agent on pool, or the reason there is none.
BackendResult NewACPBackend(const model::Agent& agent, ACPConnManager& pool);

// The backend factory's constructor for agents whose transport is
// "acp-stdio": an ACPBackend on pool (which outlives every backend made).
ACPBackendConstructor ACPBackendsOn(ACPConnManager& pool);

}  // namespace fl::ai::acp
