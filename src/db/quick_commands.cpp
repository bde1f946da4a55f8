/*
 * Stores ordered preset lists in three tables. Quick commands and chat items share crudHelpers,
 * which holds a table's SQL and its column mapping; the public functions build an item, pass it to
 * the matching instance and let Guard turn thrown errors into a failed result. Key layouts have no
 * per-item edits and are replaced whole. Changes that take several statements run in one
 * transaction, which rolls back when it is left without Commit. List order lives in sort_order:
 * inserting appends, reordering renumbers from 0.
 */
#include "db/quick_commands.h"

#include <functional>

#include "db/database.h"

namespace fl::db {

namespace {

// One generic ordered preset table. `extra` are the columns between command
// and sort order; `autoExecute` marks the quick-command instance, whose
// auto_execute column may be 1 on at most one row.
template <class Item>
struct crudHelpers {
  // Joined into the SQL as text, because SQL cannot bind table or column names; keep it a
  // constant, never a caller's value.
  std::string table;
  // scanFn reads the row by position, so a change to this column order must be made there too.
  std::string scanCols;
  std::function<Item(const std::vector<Value>&)> scanFn;
  std::function<Args(const Item&)> extraFn;  // the extra column values, in order
  // Parameters are bound as label, command, the extraFn values, then sort order. updateSQL takes
  // the same start but ends with the id.
  std::string insertSQL;
  std::string updateSQL;
  std::function<bool(const Item&)> autoExecute;  // null for tables without the flag

  std::vector<Item> list(Database& db) const {
    std::vector<Item> out;
    for (const auto& r : db.ReadQuery("SELECT " + scanCols + " FROM " + table + " ORDER BY sort_order")) out.push_back(scanFn(r));
    return out;
  }

  int64_t insert(Database& db, const Item& item) const {
    // One transaction: the mark clearing, the next sort order and the insert
    // cannot interleave with another writer, and a failed insert keeps the
    // old mark.
    auto tx = db.WriteBegin();
    // An empty std::function tests false, so a table without the auto_execute column never gets
    // this statement.
    if (autoExecute && autoExecute(item)) tx.Exec("UPDATE " + table + " SET auto_execute = 0 WHERE auto_execute = 1");
    auto mx = tx.QueryRow("SELECT MAX(sort_order) FROM " + table);
    // MAX over an empty table yields one row holding NULL, so the first item takes its own
    // SortOrder. Otherwise the new item goes last: orders 0, 1 and 4 give 5, and gaps left by
    // deletions are not filled.
    int64_t order = mx.IsNull(0) ? item.SortOrder : mx.Int(0) + 1;
    Args args{item.Label, item.Command};
    for (auto& v : extraFn(item)) args.push_back(v);
    args.emplace_back(order);
    auto res = tx.Exec(insertSQL, args);
    tx.Commit();
    return res.lastInsertId;
  }

  // False, with nothing changed, when no row has that id.
  bool update(Database& db, int64_t id, const Item& item) const {
    auto tx = db.WriteBegin();
    // The row being updated is spared here, since updateSQL writes its flag anyway.
    if (autoExecute && autoExecute(item))
      tx.Exec("UPDATE " + table + " SET auto_execute = 0 WHERE auto_execute = 1 AND id != ?", {id});
    Args args{item.Label, item.Command};
    for (auto& v : extraFn(item)) args.push_back(v);
    args.emplace_back(id);
    // Returning without Commit also undoes the clearing above, so an unknown id does not cost the
    // current holder its mark.
    if (tx.Exec(updateSQL, args).rowsAffected == 0) return false;  // the transaction rolls back
    tx.Commit();
    return true;
  }

  // Each id's position becomes its sort order: {7, 3, 9} sets row 7 to 0, row 3 to 1 and row 9 to
  // 2. Ids that match no row are passed over without an error, and rows not listed keep their old
  // number.
  void reorder(Database& db, const std::vector<int64_t>& ids) const {
    auto tx = db.WriteBegin();
    for (size_t i = 0; i < ids.size(); ++i)
      tx.Exec("UPDATE " + table + " SET sort_order = ? WHERE id = ?", {int64_t(i), ids[i]});
    tx.Commit();
  }

  // Deleting an id that does not exist is not an error. The remaining rows are not renumbered;
  // reading needs only their relative order.
  void remove(Database& db, int64_t id) const { db.WriteExec("DELETE FROM " + table + " WHERE id = ?", {id}); }
};

const crudHelpers<QuickCommand>& quickCommands() {
  // Built once, on the first call, and shared from then on. The initialisers are positional and
  // must follow the field order of crudHelpers.
  static const crudHelpers<QuickCommand> h{
      "terminal_quick_commands",
      "id, label, command, hidden, auto_execute, sort_order",
      [](const std::vector<Value>& r) {
        // The flags are stored as integers; a value other than 1 reads as false.
        return QuickCommand{r[0].Int(), r[1].Text(), r[2].Text(), r[3].Int() == 1, r[4].Int() == 1, r[5].Int()};
      },
      [](const QuickCommand& q) { return Args{q.Hidden ? 1 : 0, q.AutoExecute ? 1 : 0}; },
      "INSERT INTO terminal_quick_commands (label, command, hidden, auto_execute, sort_order) VALUES (?, ?, ?, ?, ?)",
      "UPDATE terminal_quick_commands SET label = ?, command = ?, hidden = ?, auto_execute = ?, updated_at = "
      "CURRENT_TIMESTAMP WHERE id = ?",
      [](const QuickCommand& q) { return q.AutoExecute; },
  };
  return h;
}

const crudHelpers<ChatQuickSendItem>& chatQuickSend() {
  // With no extra columns and no auto-execute test, an insert binds just label, command and sort
  // order.
  static const crudHelpers<ChatQuickSendItem> h{
      "chat_quick_send",
      "id, label, command, sort_order",
      [](const std::vector<Value>& r) { return ChatQuickSendItem{r[0].Int(), r[1].Text(), r[2].Text(), r[3].Int()}; },
      [](const ChatQuickSendItem&) { return Args{}; },
      "INSERT INTO chat_quick_send (label, command, sort_order) VALUES (?, ?, ?)",
      "UPDATE chat_quick_send SET label = ?, command = ?, updated_at = CURRENT_TIMESTAMP WHERE id = ?",
      nullptr,
  };
  return h;
}

}  // namespace

void to_json(model::Json& j, const QuickCommand& q) {
  j = model::Json{{"id", q.ID},         {"label", q.Label},          {"command", q.Command},
                  {"hidden", q.Hidden}, {"auto_execute", q.AutoExecute}, {"sort_order", q.SortOrder}};
}
void to_json(model::Json& j, const ChatQuickSendItem& q) {
  j = model::Json{{"id", q.ID}, {"label", q.Label}, {"command", q.Command}, {"sort_order", q.SortOrder}};
}
void to_json(model::Json& j, const KeyConfigItem& k) {
  j = model::Json{{"id", k.ID}, {"type", k.Type}, {"key_id", k.KeyID}, {"sort_order", k.SortOrder}};
}

Result<std::vector<QuickCommand>> GetQuickCommands(Database& db) {
  return Guard([&]() -> std::vector<QuickCommand> {
    return quickCommands().list(db);
  });
}
Result<int64_t> AddQuickCommand(Database& db, const std::string& label, const std::string& command, bool hidden, bool autoExecute) {
  return Guard([&]() -> int64_t {
    // Both zeros are fillers: the database assigns the id, and the sort order counts only when the
    // table is empty.
    return quickCommands().insert(db, QuickCommand{0, label, command, hidden, autoExecute, 0});
  });
}
Result<bool> UpdateQuickCommand(Database& db, int64_t id, const std::string& label, const std::string& command, bool hidden,
                                bool autoExecute) {
  return Guard([&]() -> bool {
    // The last 0 is never written, because updateSQL leaves sort_order out; an edited command
    // keeps its place in the list.
    return quickCommands().update(db, id, QuickCommand{id, label, command, hidden, autoExecute, 0});
  });
}
Status ReorderQuickCommands(Database& db, const std::vector<int64_t>& ids) {
  return Guard([&] {
    quickCommands().reorder(db, ids);
  });
}
Status DeleteQuickCommand(Database& db, int64_t id) {
  return Guard([&] {
    quickCommands().remove(db, id);
  });
}

Result<std::vector<ChatQuickSendItem>> GetChatQuickSend(Database& db) {
  return Guard([&]() -> std::vector<ChatQuickSendItem> {
    return chatQuickSend().list(db);
  });
}
Result<int64_t> AddChatQuickSend(Database& db, const std::string& label, const std::string& command) {
  return Guard([&]() -> int64_t {
    return chatQuickSend().insert(db, ChatQuickSendItem{0, label, command, 0});
  });
}
Result<bool> UpdateChatQuickSend(Database& db, int64_t id, const std::string& label, const std::string& command) {
  return Guard([&]() -> bool {
    return chatQuickSend().update(db, id, ChatQuickSendItem{id, label, command, 0});
  });
}
Status ReorderChatQuickSend(Database& db, const std::vector<int64_t>& ids) {
  return Guard([&] {
    chatQuickSend().reorder(db, ids);
  });
}
Status DeleteChatQuickSend(Database& db, int64_t id) {
  return Guard([&] {
    chatQuickSend().remove(db, id);
  });
}

Result<std::vector<KeyConfigItem>> GetKeyConfig(Database& db, const std::string& type) {
  return Guard([&]() -> std::vector<KeyConfigItem> {
    std::vector<KeyConfigItem> out;
    // A type without rows gives an empty list, not an error.
    for (const auto& r : db.ReadQuery("SELECT id, type, key_id, sort_order FROM terminal_key_config WHERE type = ? ORDER BY sort_order",
                                   {type}))
      out.push_back(KeyConfigItem{r[0].Int(), r[1].Text(), r[2].Text(), r[3].Int()});
    return out;
  });
}

Status ReplaceKeyConfig(Database& db, const std::string& type, const std::vector<std::string>& keyIDs) {
  return Guard([&] {
    auto tx = db.WriteBegin();
    // Only this type's rows go; other layouts are untouched. The list index becomes the sort
    // order, and an empty keyIDs leaves the layout without keys.
    tx.Exec("DELETE FROM terminal_key_config WHERE type = ?", {type});
    for (size_t i = 0; i < keyIDs.size(); ++i)
      tx.Exec("INSERT INTO terminal_key_config (type, key_id, sort_order) VALUES (?, ?, ?)", {type, keyIDs[i], int64_t(i)});
    tx.Commit();
  });
}

}  // namespace fl::db
