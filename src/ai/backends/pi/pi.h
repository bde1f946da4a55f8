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
// that follow the options (the message itself goes on standard input). The
// key itself is only ever put in the environment, never in the argument list.
struct PiKeyInjection {
  std::vector<std::string> Env;
  std::vector<std::string> Args;
};
// nullopt when nothing is to be added (no loader, agent, key or variable).
std::optional<PiKeyInjection> planPiAPIKey(const ChatRequest& req, const AgentAPIKeyLoader& loader);
// The pi kind's pre-run step: applies planPiAPIKey with the loader the
// backend was built with.
void injectPiAPIKey(platform::Command& cmd, const ChatRequest& req, const AgentAPIKeyLoader& loader);

// Model discovery: the program's model listing.
std::vector<model::AgentModel> DiscoverPiModels();
std::vector<model::AgentModel> ParsePiModels(const std::string& out);

}  // namespace fl::ai
