// Naming and parsing of the tool calls that agents report over the protocol:
// the canonical tool name from the tool-call id, the title or the kind, the
// input with the catalogue's key names, the status and a readable output.
#pragma once

#include "ai/acp/common.h"

namespace fl::ai::acp {

std::string extractToolName(const std::string& title, const std::string& kind, const std::string& backendKind,
                            const std::vector<std::string>& toolCallIDs);
std::string lookupByToolCallID(const std::vector<std::string>& ids, const std::string& backendKind);
std::string lookupByTitle(const std::string& title);

// tc / update: the protocol's tool-call object (the session update itself).
ToolCall parseACPToolCall(const std::string& backendKind, const json& tc);
ToolCall parseACPToolCallUpdate(const std::string& backendKind, const json& update);
StreamEvent mapACPToolCall(const std::string& backendKind, const json& tc);
StreamEvent mapACPToolCallUpdate(const std::string& backendKind, const json& update);

void resolveACPToolInput(ToolCall& call, const RenameTable* renames, const json& tc);
void mapToolCallInput(ToolCall& call, const std::string& backendKind, const json& update);
void mapToolCallInputFromExecute(ToolCall& call, const json& update);
void mapToolCallInputFromLocations(ToolCall& call, const json& update);
// nullopt when nothing can be derived (an empty object counts as nothing).
std::optional<json> extractInputFromLocationsAndTitle(const json& locations, const std::string& title,
                                                      const std::string& kind, const std::string& toolCallID);
void mapToolCallName(ToolCall& call, const std::string& backendKind, const json& update);
void mapToolCallOutput(ToolCall& call, const json& update);

std::string extractACPToolOutput(const json& raw);
std::string extractMapOutput(const json& obj);
std::string extractArrayOutput(const json& arr);
std::string extractACPToolOutputFromContent(const json& content);
// A JSON number or boolean in the plain text form (numbers as doubles in
// shortest form, exponent form from 1e6 up and below 1e-4).
std::string plainText(const json& v);

}  // namespace fl::ai::acp
