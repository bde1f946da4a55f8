// Terminal quick commands, chat quick-send items and terminal key layouts:
// small ordered preset lists.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "model/chat.h"

namespace fl::db {

struct QuickCommand {
  int64_t ID = 0;
  std::string Label;
  std::string Command;
  bool Hidden = false;
  bool AutoExecute = false;
  int64_t SortOrder = 0;
};

struct ChatQuickSendItem {
  int64_t ID = 0;
  std::string Label;
  std::string Command;
  int64_t SortOrder = 0;
};

struct KeyConfigItem {
  int64_t ID = 0;
  std::string Type;
  std::string KeyID;
  int64_t SortOrder = 0;
};

void to_json(model::Json& j, const QuickCommand& q);
void to_json(model::Json& j, const ChatQuickSendItem& q);
void to_json(model::Json& j, const KeyConfigItem& k);

// Errors are thrown as fl::sqlite::Error. Updates of an id that does not exist
// throw an Error with NoRows() and change nothing.
std::vector<QuickCommand> GetQuickCommands();
// A command added or updated with auto-execute takes the mark from whichever
// command had it; the clearing and the write are one transaction.
int64_t AddQuickCommand(const std::string& label, const std::string& command, bool hidden, bool autoExecute);
void UpdateQuickCommand(int64_t id, const std::string& label, const std::string& command, bool hidden,
                        bool autoExecute);
void ReorderQuickCommands(const std::vector<int64_t>& ids);
void DeleteQuickCommand(int64_t id);

std::vector<ChatQuickSendItem> GetChatQuickSend();
int64_t AddChatQuickSend(const std::string& label, const std::string& command);
void UpdateChatQuickSend(int64_t id, const std::string& label, const std::string& command);
void ReorderChatQuickSend(const std::vector<int64_t>& ids);
void DeleteChatQuickSend(int64_t id);

std::vector<KeyConfigItem> GetKeyConfig(const std::string& layoutType);
// Replaces the layout's keys in one transaction; on failure the old layout stays.
void ReplaceKeyConfig(const std::string& layoutType, const std::vector<std::string>& keyIDs);

}  // namespace fl::db
