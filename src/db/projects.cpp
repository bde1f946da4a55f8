/*
 * Keeps a most-recently-used list of folders in recent_projects, where is_default marks the
 * default project. Reading also repairs the table: GetRecentProjects deletes rows whose folder is
 * gone, and GetDefaultProject clears a mark that points to such a folder before it tries its
 * fallbacks. SetDefaultProject goes through AddRecentProject first, so that there is a row to
 * mark.
 */
#include "db/projects.h"

#include <algorithm>
#include <filesystem>

#include "log/log.h"
#include "platform/platform.h"
#include "db/database.h"

namespace fl::db {

namespace {
bool isFolder(const std::string& p) {
  // The error_code overload makes a missing or unreadable path answer false instead of throwing.
  std::error_code ec;
  return std::filesystem::is_directory(p, ec);
}
}  // namespace

int RecentProjectsMaxCount(int64_t n) {
  // The ceiling of 2^30 keeps the cast to int in range: 0 gives 10, 5 stays 5.
  return n < 1 ? 10 : int(std::min<int64_t>(n, 1 << 30));
}

Result<std::optional<std::vector<std::string>>> GetRecentProjects(Database& db, int64_t maxCount) {
  return Guard([&]() -> std::optional<std::vector<std::string>> {
    // The limit applies before the folder check: of 10 rows with 2 stale ones, 8 come back, and
    // older rows do not fill the gap.
    auto rows = db.ReadQuery("SELECT project_path FROM recent_projects ORDER BY accessed_at DESC, id DESC LIMIT ?",
                          {RecentProjectsMaxCount(maxCount)});
    std::vector<std::string> out;
    for (const auto& r : rows) {
      auto p = r[0].Text();
      if (isFolder(p)) {
        out.push_back(p);
        continue;
      }
      // A failed removal is only logged; the path is left out of the list either way.
      if (auto st = RemoveRecentProject(db, p); st) {
        log::Info("removed stale recent project", {{"path", p}});
      } else {
        log::Warn("failed to remove stale recent project", {{"path", p}, {"err", st.error()}});
      }
    }
    if (out.empty()) return std::nullopt;
    return out;
  });
}

Status AddRecentProject(Database& db, const std::string& path, int64_t maxCount) {
  return Guard([&] {
    // The upsert keeps an existing row, and with it the is_default mark, and only renews its time.
    db.WriteExec(
        "INSERT INTO recent_projects (project_path, accessed_at) VALUES (?, CURRENT_TIMESTAMP) "
        "ON CONFLICT(project_path) DO UPDATE SET accessed_at = CURRENT_TIMESTAMP",
        {path});
    db.WriteExec(
        "DELETE FROM recent_projects WHERE id NOT IN (SELECT id FROM recent_projects ORDER BY accessed_at DESC, id DESC "
        "LIMIT ?)",
        {RecentProjectsMaxCount(maxCount)});
  });
}

Status RemoveRecentProject(Database& db, const std::string& path) {
  return Guard([&] {
    try {
      db.WriteExec("UPDATE recent_projects SET is_default = 0 WHERE project_path = ?", {path});
    } catch (const Error&) {
    }
    db.WriteExec("DELETE FROM recent_projects WHERE project_path = ?", {path});
  });
}

Result<std::string> GetDefaultProject(Database& db, int64_t maxCount, const std::vector<std::string>& roots) {
  return Guard([&]() -> std::string {
    auto r = db.ReadRow("SELECT project_path FROM recent_projects WHERE is_default = 1 LIMIT 1");
    if (r.Found()) {
      auto p = r.Text(0);
      if (isFolder(p)) return p;
      try {
        db.WriteExec("UPDATE recent_projects SET is_default = 0");
      } catch (const Error&) {
      }
    }
    // A failed read and an empty list are treated alike: both fall through to the home folder.
    if (auto recent = GetRecentProjects(db, maxCount); recent && *recent && !(*recent)->empty()) return (*recent)->front();
    if (auto h = platform::UserHomeDir(); !h.empty()) return h;
    if (!roots.empty()) return roots.front();
    throw Error("no project path available");
  });
}

Status SetDefaultProject(Database& db, const std::string& path, int64_t maxCount) {
  return Guard([&] {
    try {
      db.WriteExec("UPDATE recent_projects SET is_default = 0");
    } catch (const Error&) {
    }
    // Rethrown so that Guard returns the failure and the mark below is not attempted; that UPDATE
    // would match nothing without the row.
    if (auto st = AddRecentProject(db, path, maxCount); !st) throw Error(st.error());
    db.WriteExec("UPDATE recent_projects SET is_default = 1 WHERE project_path = ?", {path});
  });
}

}  // namespace fl::db
