// Recently opened project folders and the one default project.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/result.h"

namespace fl::db {

// The list length: the live recent_projects.max_count; below 1 counts as 10.
int RecentProjectsMaxCount();

// Newest first, only paths that are still folders (stale rows are removed);
// nullopt when none remains.
Result<std::optional<std::vector<std::string>>> GetRecentProjects();
Status AddRecentProject(const std::string& path);
Status RemoveRecentProject(const std::string& path);
// The default project, else the newest recent folder, else the user's home
// folder, else the first allowed root; the error "no project path
// available" when nothing can be offered.
Result<std::string> GetDefaultProject();
Status SetDefaultProject(const std::string& path);

}  // namespace fl::db
