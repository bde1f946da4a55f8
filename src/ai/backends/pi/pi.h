// The pi kind: JSON event mode (pi_parser.h); a stored API key of the agent
// is handed to the child through its environment.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "ai/backends/kinds.h"

namespace fl::ai {

const KindDescriptor& PiKind();

std::vector<std::string> buildPiStreamArgs(const ChatRequest& req);
const RenameTable& PiInputRemaps();

// What the pre-run step adds to a pi run: environment entries, and arguments
// that go just before the prompt (the last argument). The key itself is only
// ever put in the environment, never in the argument list.
struct PiKeyInjection {
  std::vector<std::string> Env;
  std::vector<std::string> ArgsBeforePrompt;
};
// nullopt when nothing is to be added (no loader, agent, key or variable).
std::optional<PiKeyInjection> planPiAPIKey(const ChatRequest& req, const AgentAPIKeyLoader& loader);
// The pi kind's pre-run step: applies planPiAPIKey with the loader the
// backend was built with.
void injectPiAPIKey(platform::Command& cmd, const ChatRequest& req, const AgentAPIKeyLoader& loader);
// Inserts `extra` before the last element of args (at the end when empty),
// and before the "--" that ends the options when one stands there.
void insertBeforeLast(std::vector<std::string>& args, const std::vector<std::string>& extra);

// Model discovery: the program's model listing.
std::vector<model::AgentModel> DiscoverPiModels();
std::vector<model::AgentModel> ParsePiModels(const std::string& out);

}  // namespace fl::ai
