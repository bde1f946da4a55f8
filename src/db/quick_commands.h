// Terminal quick commands, chat quick-send items and terminal key layouts:
// small ordered preset lists.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/result.h"
#include "model/chat.h"

namespace fl::db {

class Database;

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

// Failures come back as the database's error text. Updating an id that does
// not exist changes nothing and answers false.
Result<std::vector<QuickCommand>> GetQuickCommands(Database& db);
// A command added or updated with auto-execute takes the mark from whichever
// command had it; the clearing and the write are one transaction.
Result<int64_t> AddQuickCommand(Database& db, const std::string& label, const std::string& command, bool hidden, bool autoExecute);
Result<bool> UpdateQuickCommand(Database& db, int64_t id, const std::string& label, const std::string& command, bool hidden,
                                bool autoExecute);
Status ReorderQuickCommands(Database& db, const std::vector<int64_t>& ids);
Status DeleteQuickCommand(Database& db, int64_t id);

Result<std::vector<ChatQuickSendItem>> GetChatQuickSend(Database& db);
Result<int64_t> AddChatQuickSend(Database& db, const std::string& label, const std::string& command);
Result<bool> UpdateChatQuickSend(Database& db, int64_t id, const std::string& label, const std::string& command);
Status ReorderChatQuickSend(Database& db, const std::vector<int64_t>& ids);
Status DeleteChatQuickSend(Database& db, int64_t id);

Result<std::vector<KeyConfigItem>> GetKeyConfig(Database& db, const std::string& layoutType);
// Replaces the layout's keys in one transaction; on failure the old layout stays.
Status ReplaceKeyConfig(Database& db, const std::string& layoutType, const std::vector<std::string>& keyIDs);

}  // namespace fl::db
