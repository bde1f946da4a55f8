#include <stdexcept>

#include "ai/factory.h"
#include "model/agent.h"
#include "model/config.h"
#include "server/app.h"

namespace fl::server {

// The chat-summary settings from the summarize section: backend "simple"
// condenses nothing and keeps the answer's conclusion; a backend naming an
// agent has that agent write the summary in one command-line run; an empty
// backend (or "api", which has no client in this build) makes none.
chat::ChatSummaries::Options ChatSummaryOptions(const model::SummarizeConfig& sc,
                                                const std::shared_ptr<chat::EventHub>& hub,
                                                const ai::BackendDeps& backends) {
  chat::ChatSummaries::Options o;
  o.Enabled = model::IsChatSummaryEnabled(sc);
  o.Announce = [hub](const chat::SummaryUpdate& u) { hub->EmitSummary(u); };
  if (sc.Backend == "simple") {
    o.Mode = "simple";
  } else if (!sc.Backend.empty() && sc.Backend != "api") {
    o.Mode = "ai";
    std::string agentID = sc.Backend, modelID = sc.Model;
    o.Summarizer = std::make_shared<chat::AgentTaskSummarizer>([agentID, modelID, backends](
                                                                      const ContextPtr& ctx, const std::string& prompt) {
      auto agent = model::LookupAgent(agentID);
      if (!agent) throw std::runtime_error("task summarization backend failed to start: unknown agent " + agentID);
      auto b = ai::NewBackendForAgentWithTransport(agent->Backend, agentID, "cli", backends);
      if (!b.ok()) throw std::runtime_error("task summarization backend failed to start: " + b.error());
      ai::ChatRequest req;
      req.Prompt = prompt;
      req.WorkDir = backends.dataDir;
      req.Model = modelID;
      req.Command = agent->Command;
      req.AgentID = agentID;
      auto start = (*b)->ExecuteStream(ctx, req);
      if (!start.ok()) throw std::runtime_error("task summarization backend failed to start: " + start.Error);
      std::string out, err;
      while (auto ev = start.Events->Pop()) {
        if (ev->Type == ai::ev::Content) out += ev->Content;
        if (ev->Type == ai::ev::Error) err = ev->Error.empty() ? ev->Content : ev->Error;
      }
      if (out.empty() && !err.empty()) throw std::runtime_error("task summarization backend error: " + err);
      return out;
    });
  }
  return o;
}

}  // namespace fl::server
