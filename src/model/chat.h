// Chat records as stored and as sent to the web client: sessions, messages,
// answer content blocks, and the stored message-content format.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace fl::model {

using Json = nlohmann::ordered_json;
using TimePoint = std::chrono::system_clock::time_point;

// RFC 3339 in UTC with a "Z" suffix; the fraction of a second is written only
// when it is not zero (trailing zeros dropped).
std::string FormatRFC3339(TimePoint t);

struct ChatSession {
  std::string ID;
  std::string Title;
  std::string Backend;
  std::string AgentID;
  std::string AgentSource;
  std::string Model;
  std::string SessionType;
  std::string SourceSessionID;
  TimePoint CreatedAt{};
  TimePoint UpdatedAt{};
  bool Running = false;
  int64_t UnreadCount = 0;
  bool PendingApproval = false;
  std::optional<TimePoint> LastReadAt;  // never written to JSON
};

struct ChatMessage {
  int64_t ID = 0;
  std::string Role;
  std::string Content;
  std::vector<std::string> Files;
  std::string SessionID;
  std::string Backend;
  std::string ProjectPath;
  bool Streaming = false;
  bool Indexed = false;
  TimePoint CreatedAt{};
  std::optional<std::string> Summary;
};

struct ContentBlock {
  std::string Type;
  std::string Text;
  std::string Reason;
  std::string Name;
  std::string ID;
  std::optional<Json> Input;  // an object, or absent
  std::string Output;
  std::string Status;
  bool Done = false;
  std::string Summary;
  std::string DisplayName;
  std::string FilePath;
};

void to_json(Json& j, const ChatSession& s);
void to_json(Json& j, const ChatMessage& m);
// Picks the full, interactive or slim form from the block itself.
void to_json(Json& j, const ContentBlock& b);
// Reads any subset of the full form's keys; missing keys stay empty.
void from_json(const Json& j, ContentBlock& b);

// True for tool calls whose input and output stay inline in stored content
// (AskUserQuestion and PermissionApproval, any letter case).
bool IsInteractiveTool(const std::string& name);

// The text of every non-empty "text" block, joined by a blank line.
std::string ExtractTextFromBlocks(const std::vector<ContentBlock>& blocks);
// The readable text of stored content: the joined text blocks of a block
// object, else the content unchanged.
std::string ExtractPlainText(const std::string& content);

// The prefix every writer of the block form starts with; readers tell the
// two content forms apart by it alone.
inline constexpr std::string_view kBlocksPrefix = "{\"blocks\":";

}  // namespace fl::model
