/*
 * Condenses text by stripping Markdown, by asking an HTTP chat service, or by running one agent
 * turn. The chat-service and agent summarisers each hand their DoSummarizePass to a TTSPipeline,
 * which calls it back with a text, a system prompt and a pass number. For HTTP, the base class
 * sends the request and checks the reply, while the OpenAI and Anthropic classes supply the body,
 * the headers and the parsing. The task summariser wraps either a ready pipeline or an agent turn.
 * Failures travel as Result errors, and a blank model answer is one of them.
 */
#include "speech/summarizers.h"

#include <nlohmann/json.hpp>

#include "core/strings.h"
#include "log/log.h"

namespace fl::speech {

// Asks, in Chinese, for a version of at most 30% of the original length that keeps the Markdown,
// key code, conclusions and errors, written in the language of the original.
const char* const kTaskSummaryPrompt =
    "你是一个精简总结助手。请对以下 AI 助手的输出进行精简总结，要求：\n"
    "1. 保留 Markdown 格式（标题、列表、代码块、加粗等）\n"
    "2. 保留关键代码片段（但删减冗余的重复代码）\n"
    "3. 保留核心结论和操作结果\n"
    "4. 删减详细的推理过程、中间步骤、冗长的解释\n"
    "5. 保留重要的错误信息和警告\n"
    "6. 目标长度不超过原文的 30%\n"
    "7. 使用与原文相同的语言输出";

std::string ExtractTextFromBlocks(const std::vector<model::ContentBlock>& blocks) {
  std::string out;
  for (const auto& b : blocks) {
    if (b.Type != "text" || b.Text.empty()) continue;
    // The blank line is added only between texts: testing out, not the index, means skipped blocks
    // leave no gap at the start.
    if (!out.empty()) out += "\n\n";
    out += b.Text;
  }
  return out;
}

Result<std::string> SimpleSummarizer::Summarize(const ContextPtr&, const std::string& text, const std::string&) const {
  std::string s = StripMarkdown(text, limits_.inlineCodeMaxLen);
  // Keeps the end of the text, where an answer usually concludes: of 1200 characters the first 200
  // go. Counting runes and not bytes keeps multi-byte characters whole. There is no failing path,
  // which is why the factories can fall back to this class.
  if (RuneCount(s) > 1000) s = LastRunes(s, 1000);
  return s;
}

// ---- chat-model services ----

namespace {

std::string withoutTrailingSlashes(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

std::string pn(int pass) { return "(pass " + std::to_string(pass) + ")"; }

}  // namespace

// The pipeline's lambda holds this, so the object must stay at one address; the factories create
// it with make_shared and pass only pointers around. The initialiser reads opts_.limits, so opts_
// has to be declared before pipeline_ in the class, as members are initialised in declaration
// order.
ChatModelSummarizer::ChatModelSummarizer(const http::HttpClient& client, ChatServiceOptions opts,
                                         const char* defaultModel)
    : client_(client),
      opts_(std::move(opts)),
      pipeline_([this](const ContextPtr& c, const std::string& t, const std::string& s,
                       int p) { return DoSummarizePass(c, t, s, p); },
                kSpokenSummaryPrompt, false, opts_.limits) {
  opts_.baseURL = withoutTrailingSlashes(opts_.baseURL);
  // The subclass supplies its own default model, used only when the configuration names none.
  if (opts_.model.empty()) opts_.model = defaultModel;
}

// One request and one answer, with the style-specific parts taken from the virtual methods. The
// system text is a parameter, which lets the task summariser use the same pass with a different
// prompt.
Result<std::string> ChatModelSummarizer::DoSummarizePass(const ContextPtr& ctx, const std::string& text,
                                                         const std::string& system, int pass) const {
  const std::string style = Style();
  http::ClientRequest req;
  req.method = "POST";
  // No path is appended, so the configured URL has to be the full endpoint.
  req.url = opts_.baseURL;
  req.body = requestBody(text, system);
  req.headers = headers();
  req.timeout = opts_.timeout;
  req.caFile = opts_.caFile;
  req.ctx = ctx;
  auto res = client_.Do(req);
  if (!res) return Err(style + " request " + pn(pass) + ": " + res.error());
  // Only 200 is accepted, so even another 2xx status is an error. The quoted body is cut to 512
  // bytes to keep a long error page out of messages and logs.
  if (res->status != 200) {
    return Err(style + " API returned status " + std::to_string(res->status) + " " + pn(pass) + ": " +
               res->body.substr(0, 512));
  }
  auto out = answerText(res->body, pass);
  if (!out) return out;
  std::string result = TrimSpace(*out);
  // Also catches replies in an unexpected shape, for which answerText returns an empty string.
  if (result.empty()) return Err(style + " " + pn(pass) + " returned empty output");
  log::Info("tts summarize pass completed", {{"pass", pass},
                                             {"backend", style},
                                             {"model", opts_.model},
                                             {"result_len", int64_t(RuneCount(result))}});
  return result;
}

std::string OpenAISummarizer::requestBody(const std::string& text, const std::string& system) const {
  nlohmann::ordered_json body;
  body["model"] = opts_.model;
  // The explicit array() makes the outer braces a JSON array; the inner lists of key and value
  // pairs become objects.
  body["messages"] = nlohmann::ordered_json::array(
      {{{"role", "system"}, {"content", system}}, {{"role", "user"}, {"content", text}}});
  body["temperature"] = 0.3;
  body["max_tokens"] = 1024;
  // The text may hold invalid UTF-8, for example from a cut tool output. Replacing those bytes
  // keeps dump from throwing and losing the whole pass.
  return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::vector<std::pair<std::string, std::string>> OpenAISummarizer::headers() const {
  std::vector<std::pair<std::string, std::string>> h{{"Content-Type", "application/json"}};
  // Without a key the header is left out entirely, which suits a service that asks for none.
  if (!opts_.key.empty()) h.push_back({"Authorization", "Bearer " + opts_.key});
  return h;
}

// A reply that is not a JSON object, or has no choices, is an error with its own wording. A first
// choice without string content, such as a null, gives "" and is reported by DoSummarizePass.
// Further choices are ignored.
Result<std::string> OpenAISummarizer::answerText(const std::string& body, int pass) const {
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return Err("openai response decode " + pn(pass) + ": not a JSON object");
  auto ch = j.find("choices");
  if (ch == j.end() || !ch->is_array() || ch->empty()) return Err("openai " + pn(pass) + " returned no choices");
  const auto& first = (*ch)[0];
  if (first.is_object() && first.contains("message") && first["message"].is_object()) {
    const auto& m = first["message"];
    if (m.contains("content") && m["content"].is_string()) return m["content"].get<std::string>();
  }
  return std::string();
}

std::string AnthropicSummarizer::requestBody(const std::string& text, const std::string& system) const {
  nlohmann::ordered_json body;
  body["model"] = opts_.model;
  // This API takes the system prompt as a field of its own, so the messages hold just the user's
  // text.
  body["system"] = system;
  body["messages"] = nlohmann::ordered_json::array({{{"role", "user"}, {"content", text}}});
  body["max_tokens"] = 1024;
  body["temperature"] = 0.3;
  return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::vector<std::pair<std::string, std::string>> AnthropicSummarizer::headers() const {
  std::vector<std::pair<std::string, std::string>> h{{"Content-Type", "application/json"},
                                                     {"anthropic-version", "2023-06-01"}};
  if (!opts_.key.empty()) h.push_back({"x-api-key", opts_.key});
  return h;
}

Result<std::string> AnthropicSummarizer::answerText(const std::string& body, int pass) const {
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return Err("anthropic response decode " + pn(pass) + ": not a JSON object");
  std::string out;
  // The answer is a list of blocks. Text blocks are joined without a separator and other kinds are
  // skipped; a missing list gives "", which DoSummarizePass turns into an error.
  if (auto c = j.find("content"); c != j.end() && c->is_array()) {
    for (const auto& b : *c)
      if (b.is_object() && b.value("type", "") == "text" && b.contains("text") && b["text"].is_string())
        out += b["text"].get<std::string>();
  }
  return out;
}

// ---- agents ----

AgentTurnOutcome RunAgentTurn(const ContextPtr& ctx, const AgentTurn& turn, const std::string& prompt,
                              const std::string& system, const std::string& model) {
  AgentTurnOutcome out;
  // An unset factory function becomes an ordinary error here; calling an empty std::function would
  // throw.
  auto backend = turn.newBackend ? turn.newBackend() : ai::BackendResult(Err("no backend"));
  if (!backend) {
    // Tells callers that no stream ever ran, so they can word their message differently from an
    // error in the middle of an answer.
    out.failedToStart = true;
    out.error = backend.error();
    return out;
  }
  ai::ChatRequest req;
  req.Prompt = prompt;
  req.SystemPrompt = system;
  req.Model = model;
  req.Command = turn.command;
  req.AgentID = turn.agentID;
  req.WorkDir = turn.workDir;
  auto start = (*backend)->ExecuteStream(ctx, req);
  if (!start.ok()) {
    out.failedToStart = true;
    out.error = start.Error;
    return out;
  }
  // The queue is drained to its close whatever happens, so the backend's
  // producer never waits on a consumer that left.
  bool failed = false;
  while (auto e = start.Events->Pop()) {
    // The first error stands: later events are still popped but neither add text nor replace the
    // message.
    if (failed) continue;
    if (e->Type == ai::ev::Content) {
      out.text += e->Content;
    } else if (e->Type == ai::ev::Error) {
      failed = true;
      // Takes the first non-empty source. The message must not end up empty, because callers
      // recognise a failed turn by a non-empty error.
      out.error = e->Error.empty() ? e->Content : e->Error;
      if (out.error.empty()) out.error = "unknown error";
    }
  }
  return out;
}

// Captures this in the same way as ChatModelSummarizer, so the object must not move either.
AIBackendSummarizer::AIBackendSummarizer(AgentTurn turn, std::string model, TextLimits limits)
    : turn_(std::move(turn)),
      model_(std::move(model)),
      pipeline_([this](const ContextPtr& c, const std::string& t, const std::string& s,
                       int p) { return DoSummarizePass(c, t, s, p); },
                kSpokenSummaryPrompt, false, limits) {}

Result<std::string> AIBackendSummarizer::DoSummarizePass(const ContextPtr& ctx, const std::string& text,
                                                         const std::string& system, int pass) const {
  // Dumping the name as JSON puts it in quotes and escapes it, giving for example: AI backend
  // "helper" (pass 1).
  std::string who = "AI backend " + nlohmann::json(turn_.name).dump() + " " + pn(pass);
  auto out = RunAgentTurn(ctx, turn_, text, system, model_);
  if (out.failedToStart) return Err(who + " failed to start: " + out.error);
  // Text that arrived before the error is discarded, so half an answer does not pass for a
  // summary.
  if (!out.error.empty()) return Err(who + " error: " + out.error);
  std::string result = TrimSpace(out.text);
  if (result.empty()) return Err(who + " returned empty output");
  log::Info("tts summarize pass completed",
            {{"pass", pass}, {"backend", turn_.name}, {"result_len", int64_t(RuneCount(result))}});
  return result;
}

// The two factories set exactly one of pipeline and turn. Summarize relies on this: without a
// pipeline it dereferences the turn unchecked.
std::shared_ptr<TaskSummarizer> TaskSummarizer::FromPipeline(TTSPipeline pipeline, TextLimits limits) {
  return std::shared_ptr<TaskSummarizer>(new TaskSummarizer(std::move(pipeline), std::nullopt, "", limits));
}

std::shared_ptr<TaskSummarizer> TaskSummarizer::FromAgent(AgentTurn turn, std::string model, TextLimits limits) {
  return std::shared_ptr<TaskSummarizer>(new TaskSummarizer(std::nullopt, std::move(turn), std::move(model), limits));
}

Result<std::string> TaskSummarizer::Summarize(const ContextPtr& ctx, const std::string& text,
                                              const std::string& language) {
  // Short texts need no summary: 299 characters give a successful empty string, 300 are
  // summarised. Callers must read "" as no summary and not as a failure.
  if (RuneCount(text) < 300) return std::string();
  if (pipeline_) return pipeline_->Summarize(ctx, text, language);
  // The agent path has no pipeline to apply the limit, so it is done here, keeping the end of the
  // text. A limit of 0 or less sends everything.
  std::string prompt = limits_.maxSummarizeRunes > 0 ? LastRunes(text, size_t(limits_.maxSummarizeRunes)) : text;
  // The system prompt is empty, so the text alone is the agent's input, and it is a single turn
  // without passes.
  auto out = RunAgentTurn(ctx, *turn_, prompt, "", model_);
  if (out.failedToStart) return Err("task summarization backend failed to start: " + out.error);
  if (!out.error.empty()) return Err("task summarization backend error: " + out.error);
  std::string result = TrimSpace(out.text);
  if (result.empty()) return Err("task summarization returned empty output");
  log::Info("task summarization completed", {{"result_len", int64_t(RuneCount(result))}});
  return result;
}

}  // namespace fl::speech
