// The vecli kind: a plain-text agent run through the shared command-line
// runner. Every output line is answer text; the usage figures come from a
// session-summary file that the agent writes at a path given on its command
// line ("vecli-summary/<id>.json" in the data folder), read once the run is
// over, turned into the run's metadata and deleted.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "ai/contract.h"
#include "ai/factory.h"
#include "ai/runner.h"

namespace fl::ai {

class VeCLIStreamParser : public LineParser {
 public:
  // vecli reports no session id of its own.
  std::string GetCapturedSessionID() override { return ""; }
  void ParseLine(const std::string& line, EventSink& out) override;
};

struct VeCLIModelMetrics {
  int64_t TotalLatencyMs = 0;
  int64_t PromptTokens = 0;
  int64_t CandidateTokens = 0;
};

struct VeCLISessionSummary {
  std::map<std::string, VeCLIModelMetrics> Models;  // by model name

  // The run's metadata: stop reason "stop" and the figures of the request's
  // model, or of the first model by name when the request's is not listed.
  Metadata extractMetadata(const std::string& requestModel) const;
};

// Decodes a summary file; on failure the error is
// "vecli: failed to parse session-summary: <reason>".
std::optional<VeCLISessionSummary> parseVeCLISessionSummary(const std::string& bytes, std::string* err);

// The folder of the summary files: "vecli-summary" in the data folder.
std::string vecliSummaryDir(const std::string& dataDir);

class VeCLIBackend : public AIBackend {
 public:
  // The run's summary files go into summaryDir.
  explicit VeCLIBackend(std::string summaryDir);
  StreamStart ExecuteStream(const ContextPtr& ctx, const ChatRequest& req) override;
  std::string Name() const override { return "vecli"; }

  // Agent session id -> summary file path, from the child's start until the
  // run's forwarder has taken it.
  class SummaryMap {
   public:
    void Put(const std::string& id, const std::string& path);
    std::optional<std::string> Take(const std::string& id);
    size_t Size();

   private:
    std::mutex mu_;
    std::map<std::string, std::string> m_;
  };
  const std::shared_ptr<SummaryMap>& Summaries() const { return summaryMap_; }

 private:
  std::shared_ptr<SummaryMap> summaryMap_;
  CLIBackend inner_;
};

AIBackendPtr newVeCLIBackend(const BackendDeps& deps);

}  // namespace fl::ai
