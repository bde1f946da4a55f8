// Building the ChatRequest of each agent run of a turn: the first message's
// request, a queued follow-up's request, the earlier conversation for an
// agent with nothing to resume, and the at-command preambles.
#pragma once

#include <string>

#include "ai/contract.h"
#include "db/database.h"
#include "model/settings.h"

namespace fl::chat {

struct ChatChoices {
  std::string AgentID;
  std::string Model;
  std::string ThinkingEffort;
  std::string Mode;
  std::string Transport;
};

// What a turn's request takes from the live settings, read each time a
// request is built, so a changed setting reaches the next agent run.
struct RequestSettings {
  std::string defaultAgentID;
  std::string executablePath;  // the server's own program, for the at-command preambles
  int64_t systemPromptInterval = 10;
};
RequestSettings RequestSettingsOf(const model::Settings& s);

ai::ChatRequest buildChatRequest(db::Database& database, const std::string& prompt, const std::string& sessionID,
                                 const std::string& projectPath, const std::string& backend, bool hasAttachments,
                                 const ChatChoices& choices, const std::string& absProjectPath,
                                 const RequestSettings& settings);
ai::ChatRequest buildChatRequestFromQueue(db::Database& database, const std::string& sessionID, const std::string& projectPath,
                                          const std::string& backend, const std::string& agentID,
                                          const ai::QueuedMessage& msg, const std::string& absProjectPath,
                                          const RequestSettings& settings);
std::string buildForkContext(db::Database& database, const std::string& sessionID);
// The preamble of "@chatsearch " and "@task " messages, else the message;
// exePath is the server's program the preamble tells the agent to run.
std::string processAtCommand(const std::string& message, const std::string& projectPath,
                             const std::string& sessionID, const std::string& exePath);

// One word for /bin/sh: the text in single quotes, each single quote
// written as '\''. Values pasted into the command lines of a prompt go
// through it so that a path or id cannot change the command.
std::string ShellQuote(const std::string& s);

// The prompt decorations of attached paths.
std::string DecoratePrompt(std::string prompt, const std::vector<std::string>& files,
                           const std::vector<std::string>& dirs, const std::vector<std::string>& uploads);

}  // namespace fl::chat
