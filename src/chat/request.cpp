/*
 * Turns a chat message into the ai::ChatRequest for one agent run, whether it comes directly or
 * from the follow-up queue. The queue path re-checks attached paths, decorates the text, puts an
 * at-command preamble in front when the text calls for one, and then joins the direct path in
 * buildChatRequest. There the agent, model, effort, mode and transport are settled by fallback,
 * and the stored session decides between a fresh start, a resume and a replay of earlier messages
 * as text. Nothing is kept here between calls: what carries over from turn to turn is read from
 * the database each time.
 */
#include "chat/request.h"

#include <filesystem>

#include "core/strings.h"
#include "log/log.h"
#include "model/agent.h"
#include "model/config.h"
#include "model/files.h"
#include "db/chat_store.h"

namespace fl::chat {

namespace {

// The separator goes before each element but the first, so an empty list gives an empty string and
// a single element comes back bare.
std::string join(const std::vector<std::string>& v, const std::string& sep) {
  std::string out;
  for (size_t i = 0; i < v.size(); i++) out += (i ? sep : "") + v[i];
  return out;
}

// An empty search text would match at every position and never finish, hence the early return. The
// search resumes behind the inserted text, so a replacement that itself contains the placeholder
// is not expanded again.
void replaceAll(std::string& s, const std::string& from, const std::string& to) {
  if (from.empty()) return;
  for (size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size())) s.replace(p, from.size(), to);
}

// The names in double braces are filled in by processAtCommand and must match its strings exactly;
// a misspelt one would reach the agent as literal text.
const char* kChatSearchPreamble =
    "[You have access to historical conversation search for this request. Use the Bash tool to execute commands.]\n"
    "\n"
    "Search historical conversations: {{FERNLATHE_BIN}} rag search -q \"search terms\" --project {{PROJECT_PATH}} "
    "--exclude-session-id {{SESSION_ID}}\n"
    "\n"
    "Command flags:\n"
    "- -q: Search query (required)\n"
    "- --limit: Number of results (default 5)\n"
    "- --project: Project path (required)\n"
    "- --exclude-session-id: Exclude current session (required)\n"
    "- --backend: Filter by backend\n"
    "- --role: Filter by role (user/assistant)\n"
    "- --from / --to: Time range\n"
    "\n"
    "The search results include session_title for each match. You MUST copy the session_title value exactly as "
    "provided \u2014 do NOT omit it or leave it empty.\n"
    "\n"
    "After searching, you MUST output results using this XML format:\n"
    "\n"
    "<rag-results>\n"
    "  <rag-item>\n"
    "    <session-id>session-id-here</session-id>\n"
    "    <session-title>Session Title</session-title>\n"
    "    <created-at>2026-01-01T12:00:00Z</created-at>\n"
    "    <summary>Concise summary based on search results</summary>\n"
    "  </rag-item>\n"
    "</rag-results>\n"
    "\n"
    "You may summarize or supplement the chunk content in <summary>.\n"
    "If no results found, answer based on your own knowledge \u2014 do NOT mention the search process.\n";

// Uses the program and project placeholders, each more than once, but no session placeholder, so
// processAtCommand fills only those two for it.
const char* kTaskPreamble =
    "[You have access to scheduled task management for this request. Use the Bash tool to execute commands.]\n"
    "\n"
    "Task management: {{FERNLATHE_BIN}} task --project {{PROJECT_PATH}}\n"
    "\n"
    "Available subcommands: create / list / get / list-exec / update / delete / pause / resume / trigger / "
    "list-agents\n"
    "\n"
    "When creating a task, use the --agent-id flag. Run \"{{FERNLATHE_BIN}} task list-agents --project "
    "{{PROJECT_PATH}}\" to discover available agent IDs. You may use the current session's agent if appropriate.\n"
    "\n"
    "After creating a task, you MUST include in your response: <scheduled-task id=\"task-id\" />\n"
    "\n"
    "Rules:\n"
    "- Always validate cron expression before creating a task\n"
    "- Never create extremely high frequency tasks (e.g. * * * * *) without user confirmation\n"
    "- Use the user's language for task names and prompts\n";

// Mirrors the backend factory: the protocol driver runs only for an agent
// that has a protocol command; every other choice runs the command line.
bool isACPChoice(const std::optional<model::Agent>& agent, const std::string& transport) {
  // Without a protocol command the answer is no, even when the transport asks for "acp-stdio".
  if (!agent || agent->AcpCommand.empty()) return false;
  // A transport passed in wins over the agent's own, which counts only when the argument is empty.
  return (transport.empty() ? agent->Transport : transport) == "acp-stdio";
}

}  // namespace

// For example, it's becomes 'it'\''s': the quote closes, an escaped quote follows, and a new
// quoted part opens. An empty string becomes '', which the shell still sees as one argument.
std::string ShellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

// The command must open the message and be followed by a space, so "@task" alone or in
// mid-sentence is ordinary text. The result is only the preamble; the caller adds the user's
// words. A message returned unchanged is the sign that no command applied, and
// buildChatRequestFromQueue relies on that comparison.
std::string processAtCommand(const std::string& message, const std::string& projectPath,
                             const std::string& sessionID, const std::string& exePath) {
  std::string out;
  if (message.rfind("@chatsearch ", 0) == 0) {
    // 12 is the length of "@chatsearch " with its space. With no search terms behind it, the
    // message passes as ordinary text.
    if (TrimSpace(message.substr(12)).empty()) return message;
    out = kChatSearchPreamble;
    replaceAll(out, "{{SESSION_ID}}", ShellQuote(sessionID));
  } else if (message.rfind("@task ", 0) == 0) {
    out = kTaskPreamble;
  } else {
    return message;
  }
  replaceAll(out, "{{FERNLATHE_BIN}}", ShellQuote(exePath));
  replaceAll(out, "{{PROJECT_PATH}}", ShellQuote(projectPath));
  return out;
}

// Each step puts its line in front of what is there, so the finished prompt reads uploads, then
// directories, then files, then the text. Empty lists add nothing.
std::string DecoratePrompt(std::string prompt, const std::vector<std::string>& files,
                           const std::vector<std::string>& dirs, const std::vector<std::string>& uploads) {
  if (!files.empty()) prompt = "[Current file: " + join(files, ", ") + "]\n" + prompt;
  if (!dirs.empty()) prompt = "[Current directory: " + join(dirs, ", ") + "]\n" + prompt;
  if (!uploads.empty())
    prompt = "[User uploaded " + std::to_string(uploads.size()) + " file(s): " + join(uploads, ", ") + "]\n" + prompt;
  return prompt;
}

// Returns an empty string when the lookup fails or the session has no messages; buildChatRequest
// reads that as having no history to hand over.
std::string buildForkContext(db::Database& database, const std::string& sessionID) {
  auto found = db::GetMessagesBySessionID(database, sessionID);
  if (!found || found->empty()) return "";
  const auto& msgs = *found;
  std::string out = "[Below is the conversation history from before this session. Continue based on this context.]\n\n";
  size_t total = 0;
  for (const auto& m : msgs) {
    std::string text = model::ExtractPlainText(m.Content);
    if (text.empty()) continue;
    // Sizes here are bytes, not characters.
    if (text.size() > 2000) text = text.substr(0, 2000) + "...(truncated)";
    std::string entry = std::string(m.Role == "assistant" ? "Assistant" : "User") + ": " + text + "\n\n";
    // The total counts labels and truncation marks but not the header. A user message cut to 2000
    // bytes makes an entry of 2022, so four come to 8088 and fit, while a fifth makes 10110 and
    // ends the list with the omission note.
    total += entry.size();
    if (total > 10000) {
      out += "...(history too long, remaining messages omitted)\n\n";
      break;
    }
    out += entry;
  }
  return out + "[End of conversation history. Now answer the user's new question.]\n\n";
}

// The agent id and the interval come from one snapshot, so they belong to the same state of the
// settings.
RequestSettings RequestSettingsOf(const model::Settings& s) {
  auto snap = s.Current();
  return RequestSettings{snap->defaultAgentID, s.ExecutablePath(), snap->chat.SystemPromptInterval};
}

// When the agent lookup finds nothing, the request is still built: model and command stay empty,
// and effort and mode are just what the caller chose.
ai::ChatRequest buildChatRequest(db::Database& database, const std::string& prompt, const std::string& sessionID,
                                 const std::string& projectPath, const std::string& backend, bool hasAttachments,
                                 const ChatChoices& ch, const std::string& absProjectPath,
                                 const RequestSettings& settings) {
  ai::ChatRequest req;
  std::string agentID = ch.AgentID.empty() ? model::GetDefaultAgentID(settings.defaultAgentID) : ch.AgentID;
  auto agent = model::LookupAgent(agentID);
  std::string systemPrompt, modelID, command, effort = ch.ThinkingEffort, mode = ch.Mode;
  if (agent) {
    systemPrompt = agent->SystemPrompt;
    // With an empty project path the placeholder stays in the system prompt as written.
    if (!projectPath.empty()) replaceAll(systemPrompt, "{{PROJECT_PATH}}", projectPath);
    // Only a model the user chose: for this message, for the session (kept
    // from turn to turn) or for the agent. Without one the program keeps its
    // own; the kind's built-in default would override the user's setup.
    modelID = ch.Model;
    if (modelID.empty()) modelID = db::GetSessionModel(database, sessionID);
    if (modelID.empty()) modelID = agent->PreferredModel;
    command = agent->Command;
    // The first non-empty value wins: the caller's choice, the agent's preferred effort, then the
    // agent's general one.
    if (effort.empty()) effort = !agent->PreferredThinkingEffort.empty() ? agent->PreferredThinkingEffort : agent->ThinkingEffort;
    if (mode.empty()) mode = agent->PreferredMode;
  }
  // Whether the session already has an assistant message decides everything below: without one
  // there is nothing to resume, and the run starts under the chat's own session id.
  bool answered = db::SessionHasAssistant(database, sessionID);
  // The transport the turn runs on: the body's choice, else the one stored
  // for the session (the web client sets it once, through the session
  // update), else the agent's. The backend factory decides the same way, so
  // a command-line run never gets the protocol driver's session id.
  std::string transport = ch.Transport.empty() ? db::GetSessionTransport(database, sessionID) : ch.Transport;
  bool acp = isACPChoice(agent, transport);
  std::string sid, fork;
  bool resume = false;
  if (!answered) {
    sid = sessionID;
    log::Info("session: new conversation (no resume)", {{"session", sessionID}, {"backend", backend}, {"agent", agentID}});
  } else {
    std::string ext = db::GetExternalSessionID(database, sessionID);
    // A protocol run keeps the chat's session id in every case. A stored external id only tells
    // that there is something to resume; without one the history goes along as text, and resume is
    // set only if that text came out empty.
    if (acp) {
      sid = sessionID;
      if (!ext.empty()) {
        resume = true;
      } else {
        fork = buildForkContext(database, sessionID);
        resume = fork.empty();
      }
    } else if (!ext.empty()) {
      // The command line knows the conversation by its own id, so that one replaces the chat's
      // session id in the request.
      sid = ext;
      resume = true;
      log::Info("session resume: resolved external_session_id",
                {{"session", sessionID}, {"external_session_id", ext}, {"backend", backend}, {"agent", agentID},
                 {"same_as_chat_id", ext == sessionID}});
    } else {
      // Here the session id in the request stays empty while resume is set, and the earlier
      // conversation travels in ForkContext.
      resume = true;
      log::Warn("session resume: external_session_id is empty, CLI will start a new session (context amnesia)",
                {{"session", sessionID}, {"backend", backend}, {"agent", agentID}});
      fork = buildForkContext(database, sessionID);
    }
    if (!fork.empty())
      log::Info("fork session: injecting context history",
                {{"session", sessionID}, {"backend", backend}, {"agent", agentID}, {"is_acp", acp}});
  }
  // The media instructions go after the agent's system prompt, separated by a blank line, or stand
  // alone when there is none.
  if (hasAttachments) {
    std::string media = TrimSpace(model::BuildMediaPrompt());
    if (!media.empty()) systemPrompt = systemPrompt.empty() ? media : systemPrompt + "\n\n" + media;
  }
  req.Prompt = prompt;
  req.SessionID = sid;
  req.WorkDir = absProjectPath;
  req.SystemPrompt = systemPrompt;
  req.Model = modelID;
  req.Command = command;
  req.AgentID = agentID;
  req.ThinkingEffort = effort;
  req.Mode = mode;
  req.Resume = resume;
  req.HasAttachments = hasAttachments;
  req.AssistantMessageCount = db::GetAssistantMessageCount(database, sessionID);
  req.ForkContext = fork;
  req.SystemPromptInterval = settings.systemPromptInterval;
  return req;
}

ai::ChatRequest buildChatRequestFromQueue(db::Database& database, const std::string& sessionID, const std::string& projectPath,
                                          const std::string& backend, const std::string& agentID,
                                          const ai::QueuedMessage& msg, const std::string& absProjectPath,
                                          const RequestSettings& settings) {
  // The paths were checked when the message was queued; they are checked
  // again here because the files may have changed since. A path that is
  // refused or gone is left out of the prompt rather than handed on.
  std::vector<std::string> files, dirs;
  for (const auto& p : msg.FilePaths) {
    auto v = model::ValidatePath(absProjectPath, p);
    std::error_code ec;
    // The error_code overloads keep a file system error from throwing; a path whose existence
    // can't be determined is dropped like a missing one.
    if (!v.ok || !std::filesystem::exists(v.abs, ec)) {
      log::Warn("queued message path dropped", {{"session", sessionID}, {"path", p}});
      continue;
    }
    (std::filesystem::is_directory(v.abs, ec) ? dirs : files).push_back(v.abs);
  }
  std::string prompt = DecoratePrompt(msg.Text, files, dirs, msg.Files);
  // Works on the raw text, since the decorations put lines in front and the command would no
  // longer open the message.
  std::string at = processAtCommand(msg.Text, projectPath, sessionID, settings.executablePath);
  // The preamble leads and the decorated message follows whole, so the agent still sees the user's
  // words, including the command itself.
  if (at != msg.Text) prompt = at + "\n\n" + prompt;
  // Effort and mode are left empty, so a queued message takes the agent's preferences for both.
  ChatChoices ch;
  ch.AgentID = agentID;
  ch.Model = db::GetSessionModel(database, sessionID);
  ch.Transport = db::GetSessionTransport(database, sessionID);
  return buildChatRequest(database, prompt, sessionID, projectPath, backend, !msg.FilePaths.empty() || !msg.Files.empty(), ch,
                          absProjectPath, settings);
}

}  // namespace fl::chat
