// Recently opened project folders and the one default project.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace fl::db {

// The list length (recent_projects.max_count); below 1 counts as 10. Set at
// start-up and by the settings code.
void SetRecentProjectsMaxCount(int n);
int RecentProjectsMaxCount();
// Where GetDefaultProject falls back to when no recent folder exists: the
// user's home folder, then the first allowed root. Start-up installs the
// platform's functions; by default HOME and "/" are used.
void SetDefaultProjectFallbacks(std::function<std::string()> homeDir,
                                std::function<std::vector<std::string>()> allowedRoots);

// Newest first, only paths that are still folders (stale rows are removed);
// nullopt when none remains. Throws Error when the read fails.
std::optional<std::vector<std::string>> GetRecentProjects();
void AddRecentProject(const std::string& path);
void RemoveRecentProject(const std::string& path);
// Throws Error("no project path available") when nothing can be offered.
std::string GetDefaultProject();
void SetDefaultProject(const std::string& path);

}  // namespace fl::db
