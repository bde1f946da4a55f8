#include "db/projects.h"

#include <algorithm>
#include <filesystem>

#include "log/log.h"
#include "model/config.h"
#include "platform/platform.h"
#include "db/database.h"

namespace fl::db {

namespace {
bool isFolder(const std::string& p) {
  std::error_code ec;
  return std::filesystem::is_directory(p, ec);
}
}  // namespace

int RecentProjectsMaxCount() {
  int64_t n = model::RecentProjectsSettings().MaxCount;
  return n < 1 ? 10 : int(std::min<int64_t>(n, 1 << 30));
}

std::optional<std::vector<std::string>> GetRecentProjects() {
  auto rows = ReadQuery("SELECT project_path FROM recent_projects ORDER BY accessed_at DESC, id DESC LIMIT ?",
                        {RecentProjectsMaxCount()});
  std::vector<std::string> out;
  for (const auto& r : rows) {
    auto p = r[0].Text();
    if (isFolder(p)) {
      out.push_back(p);
      continue;
    }
    try {
      RemoveRecentProject(p);
      log::Info("removed stale recent project", {{"path", p}});
    } catch (const Error& e) {
      log::Warn("failed to remove stale recent project", {{"path", p}, {"err", e}});
    }
  }
  if (out.empty()) return std::nullopt;
  return out;
}

void AddRecentProject(const std::string& path) {
  WriteExec(
      "INSERT INTO recent_projects (project_path, accessed_at) VALUES (?, CURRENT_TIMESTAMP) "
      "ON CONFLICT(project_path) DO UPDATE SET accessed_at = CURRENT_TIMESTAMP",
      {path});
  WriteExec(
      "DELETE FROM recent_projects WHERE id NOT IN (SELECT id FROM recent_projects ORDER BY accessed_at DESC, id DESC "
      "LIMIT ?)",
      {RecentProjectsMaxCount()});
}

void RemoveRecentProject(const std::string& path) {
  try {
    WriteExec("UPDATE recent_projects SET is_default = 0 WHERE project_path = ?", {path});
  } catch (const Error&) {
  }
  WriteExec("DELETE FROM recent_projects WHERE project_path = ?", {path});
}

std::string GetDefaultProject() {
  auto r = ReadRow("SELECT project_path FROM recent_projects WHERE is_default = 1 LIMIT 1");
  if (r.Found()) {
    auto p = r.Text(0);
    if (isFolder(p)) return p;
    try {
      WriteExec("UPDATE recent_projects SET is_default = 0");
    } catch (const Error&) {
    }
  }
  try {
    if (auto recent = GetRecentProjects(); recent && !recent->empty()) return recent->front();
  } catch (const Error&) {
  }
  if (auto h = platform::UserHomeDir(); !h.empty()) return h;
  if (auto rs = model::AllowedRoots(); !rs.empty()) return rs.front();
  throw Error("no project path available");
}

void SetDefaultProject(const std::string& path) {
  try {
    WriteExec("UPDATE recent_projects SET is_default = 0");
  } catch (const Error&) {
  }
  AddRecentProject(path);
  WriteExec("UPDATE recent_projects SET is_default = 1 WHERE project_path = ?", {path});
}

}  // namespace fl::db
