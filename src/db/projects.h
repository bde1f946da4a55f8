// Recently opened project folders and the one default project.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"

namespace fl::db {

class Database;

// The list length for the recent_projects.max_count setting; below 1
// counts as 10.
int RecentProjectsMaxCount(int64_t configured);

// Newest first, only paths that are still folders (stale rows are removed);
// nullopt when none remains. maxCount is the setting (RecentProjectsMaxCount).
Result<std::optional<std::vector<std::string>>> GetRecentProjects(Database& db, int64_t maxCount);
Status AddRecentProject(Database& db, const std::string& path, int64_t maxCount);
Status RemoveRecentProject(Database& db, const std::string& path);
// The default project, else the newest recent folder, else the user's home
// folder, else the first of roots; the error "no project path available"
// when nothing can be offered.
Result<std::string> GetDefaultProject(Database& db, int64_t maxCount, const std::vector<std::string>& roots);
Status SetDefaultProject(Database& db, const std::string& path, int64_t maxCount);

}  // namespace fl::db
