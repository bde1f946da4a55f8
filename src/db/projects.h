// Recently opened project folders and the one default project.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace fl::db {

// The list length: the live recent_projects.max_count; below 1 counts as 10.
int RecentProjectsMaxCount();

// Newest first, only paths that are still folders (stale rows are removed);
// nullopt when none remains. Throws Error when the read fails.
std::optional<std::vector<std::string>> GetRecentProjects();
void AddRecentProject(const std::string& path);
void RemoveRecentProject(const std::string& path);
// The default project, else the newest recent folder, else the user's home
// folder, else the first allowed root; throws Error("no project path
// available") when nothing can be offered.
std::string GetDefaultProject();
void SetDefaultProject(const std::string& path);

}  // namespace fl::db
