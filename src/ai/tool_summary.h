// The one-line display of a tool call: a summary, a display name and the file
// behind it, derived the same way for every agent kind from name and input.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "ai/contract.h"

namespace fl::ai {

// Inputs are decoded JSON objects; nullptr (or a non-object) means no input.
// Both JSON flavours are accepted (stored blocks keep their key order). Where
// a rule falls back to "the first text-valued key", the key lowest in byte
// order is taken, so the result never depends on how the input was ordered.
ToolCallMeta ExtractToolCallMeta(const StreamEvent& ev);
ToolCallMeta ExtractToolCallMetaFromInput(const std::string& name, const std::string& id, const nlohmann::json* input);
ToolCallMeta ExtractToolCallMetaFromInput(const std::string& name, const std::string& id,
                                          const nlohmann::ordered_json* input);
std::string ExtractSummary(std::string_view name, const nlohmann::json* input);
std::string ExtractSummary(std::string_view name, const nlohmann::ordered_json* input);
std::string ExtractDisplayName(std::string_view name, const nlohmann::json* input);
std::string ExtractDisplayName(std::string_view name, const nlohmann::ordered_json* input);
std::string ExtractFilePath(const nlohmann::json* input);
std::string ExtractFilePath(const nlohmann::ordered_json* input);

// Last path element; backslashes count as separators, trailing ones ignored.
std::string baseName(std::string_view path);
// At most 200 characters (code points; an invalid byte counts as one and
// becomes U+FFFD when a cut is made).
std::string truncateStr(std::string_view text);

}  // namespace fl::ai
