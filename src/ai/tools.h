// Shared by the agent kinds and drivers: the stream-JSON argument list, the
// system-prompt injection for programs without a system-prompt option, and
// the canonical tool names and input keys the whole server recognises tools by.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "ai/contract.h"

namespace fl::ai {

// An input-key rename table: the key as an agent writes it -> canonical key.
using RenameTable = std::map<std::string, std::string>;
using ArgsBuilder = std::function<std::vector<std::string>(const ChatRequest&)>;

// The arguments (after the program name) of programs that speak the common
// stream-JSON dialect. The prompt is not among them: it goes on stdin.
std::vector<std::string> BuildBaseStreamArgs(const ChatRequest& req, const ArgsBuilder& extra = nullptr);

// "[System Instructions: <system>]\n\n<prompt>" when the system prompt is due
// on this turn, else the prompt alone.
std::string InjectSystemPrompt(const ChatRequest& req);

// Maps an agent's variant tool name to the canonical name; any other name
// (canonical ones included) comes back unchanged. Exact, case-sensitive.
std::string normalizeToolName(std::string_view name);

struct NormalizedInput {
  std::string json;   // the normalised input, or the input unchanged on error
  std::string error;  // empty on success
};

// Renames the keys of a JSON-object input: the base renames ("filePath",
// "cmd", "exec") plus `renames` (which win on equal keys), applied once to the
// keys as written. Re-encodes compactly with sorted keys and <, >, & escaped.
// Empty input comes back unchanged without error; invalid JSON or a
// non-object comes back unchanged with the error.
NormalizedInput normalizeToolInput(std::string_view input, const RenameTable* renames = nullptr);

// The agent layer's own rename rows for the ACP driver; nullptr for an
// unknown row.
const RenameTable* getRemaps(std::string_view row);

// {"command": <command>} encoded like normalizeToolInput's output.
std::string execCommandJSON(std::string_view command);

// Compact JSON with sorted keys, invalid UTF-8 replaced and the characters
// <, > and & written as \u003c, \u003e, \u0026 (so tool inputs stored or sent
// to the browser never carry raw markup characters).
std::string encodeCompactJSON(const nlohmann::json& j);

}  // namespace fl::ai
