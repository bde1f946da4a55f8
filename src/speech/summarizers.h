// The summarisers: the simple one (no model), the OpenAI-style and
// Anthropic-style chat-model services over the shared HTTP client, an
// installed coding agent, and the task summariser that condenses finished
// chat answers and task results. Every value is immutable once built and
// shared by all jobs; each call makes its own request.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ai/factory.h"
#include "chat/summaries.h"
#include "http/client.h"
#include "model/chat.h"
#include "speech/text.h"

namespace fl::speech {

// The task-summary prompt of the HTTP task summariser.
extern const char* const kTaskSummaryPrompt;

// The text of every non-empty text block, joined by a blank line.
std::string ExtractTextFromBlocks(const std::vector<model::ContentBlock>& blocks);
using chat::ExtractLastAnswerFromBlocks;

// StripMarkdown, then the last 1000 characters. Never fails, never calls out.
class SimpleSummarizer : public Summarizer {
 public:
  explicit SimpleSummarizer(TextLimits limits = {}) : limits_(limits) {}
  Result<std::string> Summarize(const ContextPtr& ctx, const std::string& text,
                                const std::string& language) const override;

 private:
  TextLimits limits_;
};

// Where a chat-model service is and how it is reached.
struct ChatServiceOptions {
  std::string baseURL;  // the full endpoint; trailing "/" removed
  std::string key;      // "" sends no key header at all
  std::string model;    // "" takes the style's default
  std::string caFile;   // trust these certificates instead of the system store
  std::chrono::milliseconds timeout{120000};
  TextLimits limits;
};

// The two HTTP summarisers share everything but the request and answer
// shapes.
class ChatModelSummarizer : public Summarizer {
 public:
  Result<std::string> Summarize(const ContextPtr& ctx, const std::string& text,
                                const std::string& language) const override {
    return pipeline_.Summarize(ctx, text, language);
  }
  // One model request; also the pass function of the HTTP task summariser.
  Result<std::string> DoSummarizePass(const ContextPtr& ctx, const std::string& text, const std::string& system,
                                      int pass) const;
  const std::string& BaseURL() const { return opts_.baseURL; }
  const std::string& Model() const { return opts_.model; }
  virtual const char* Style() const = 0;  // "openai" / "anthropic"

 protected:
  ChatModelSummarizer(const http::HttpClient& client, ChatServiceOptions opts, const char* defaultModel);
  virtual std::string requestBody(const std::string& text, const std::string& system) const = 0;
  virtual std::vector<std::pair<std::string, std::string>> headers() const = 0;
  // The answer's text (untrimmed), or the error for this pass.
  virtual Result<std::string> answerText(const std::string& body, int pass) const = 0;

  const http::HttpClient& client_;
  ChatServiceOptions opts_;
  TTSPipeline pipeline_;
};

class OpenAISummarizer : public ChatModelSummarizer {
 public:
  OpenAISummarizer(const http::HttpClient& client, ChatServiceOptions opts)
      : ChatModelSummarizer(client, std::move(opts), "gpt-4o-mini") {}
  const char* Style() const override { return "openai"; }

 private:
  std::string requestBody(const std::string& text, const std::string& system) const override;
  std::vector<std::pair<std::string, std::string>> headers() const override;
  Result<std::string> answerText(const std::string& body, int pass) const override;
};

class AnthropicSummarizer : public ChatModelSummarizer {
 public:
  AnthropicSummarizer(const http::HttpClient& client, ChatServiceOptions opts)
      : ChatModelSummarizer(client, std::move(opts), "claude-3-5-haiku-latest") {}
  const char* Style() const override { return "anthropic"; }

 private:
  std::string requestBody(const std::string& text, const std::string& system) const override;
  std::vector<std::pair<std::string, std::string>> headers() const override;
  Result<std::string> answerText(const std::string& body, int pass) const override;
};

// How the agent summarisers reach an agent: a fresh backend for each turn
// and the request fields that backend needs to start (its command, a
// working folder).
struct AgentTurn {
  std::string name;  // the backend's name, for messages
  std::function<ai::BackendResult()> newBackend;
  std::string command;
  std::string agentID;
  std::string workDir;
};

// Runs one turn of (prompt, system prompt, model) and collects the content
// events; the first error event ends it.
struct AgentTurnOutcome {
  std::string text;
  bool failedToStart = false;
  std::string error;  // start failure or the error event's text
};
AgentTurnOutcome RunAgentTurn(const ContextPtr& ctx, const AgentTurn& turn, const std::string& prompt,
                              const std::string& system, const std::string& model);

class AIBackendSummarizer : public Summarizer {
 public:
  AIBackendSummarizer(AgentTurn turn, std::string model, TextLimits limits);
  Result<std::string> Summarize(const ContextPtr& ctx, const std::string& text,
                                const std::string& language) const override {
    return pipeline_.Summarize(ctx, text, language);
  }
  Result<std::string> DoSummarizePass(const ContextPtr& ctx, const std::string& text, const std::string& system,
                                      int pass) const;
  const std::string& Model() const { return model_; }

 private:
  AgentTurn turn_;
  std::string model_;
  TTSPipeline pipeline_;
};

// Condenses finished chat answers and task results: either a pipeline or one
// bare agent turn over the text. Texts under 300 characters get "".
class TaskSummarizer : public chat::TaskSummarizer {
 public:
  static std::shared_ptr<TaskSummarizer> FromPipeline(TTSPipeline pipeline, TextLimits limits);
  static std::shared_ptr<TaskSummarizer> FromAgent(AgentTurn turn, std::string model, TextLimits limits);
  Result<std::string> Summarize(const ContextPtr& ctx, const std::string& text, const std::string& language) override;

 private:
  TaskSummarizer(std::optional<TTSPipeline> pipeline, std::optional<AgentTurn> turn, std::string model,
                 TextLimits limits)
      : pipeline_(std::move(pipeline)), turn_(std::move(turn)), model_(std::move(model)), limits_(limits) {}
  std::optional<TTSPipeline> pipeline_;
  std::optional<AgentTurn> turn_;
  std::string model_;
  TextLimits limits_;
};

}  // namespace fl::speech
