// The codex kind: runs its program with a runner of its own (codex_runner.h)
// since a new run prints JSON events (codex_parser.h) and a resumed run a
// plain transcript.
#pragma once

#include <string>
#include <vector>

#include "ai/backends/kinds.h"

namespace fl::ai {

const KindDescriptor& CodexKind();

// The mode's arguments after "exec" and the command's extra words.
std::vector<std::string> buildCodexStreamArgs(const ChatRequest& req);
std::vector<std::string> buildCodexResumeArgs(const std::string& sessionID, const ChatRequest& req);

// Model discovery: the embedded catalogue of the native program, else its
// printable strings, else a fixed list.
std::vector<model::AgentModel> DiscoverCodexModels();
std::vector<model::AgentModel> codexModelsFromStrings(const std::vector<std::string>& strings);
// Linux target triple of the bundled native codex program for this machine.
std::string codexTargetTriple();
// Where the native codex program may lie, given the npm wrapper's script:
// the platform package (@openai/codex-linux-<arch>/vendor/<triple>/bin/codex,
// beside the wrapper's package or nested in it), then the older layout
// inside the wrapper's package (vendor/<triple>/codex/codex).
std::vector<std::string> codexNativeCandidates(const std::string& wrapperScript);
// The models of codex's embedded catalogue (its "slug" entries, file order).
std::vector<model::AgentModel> codexModelsFromCatalogue(const std::vector<std::string>& slugs);

}  // namespace fl::ai
