// Operating-system helpers: home folder, tilde expansion, root containment,
// login shell, program lookup, printable strings of program files, the
// outbound address, and the restart helpers.
#pragma once

#include <cstdio>
#include <functional>
#include <istream>
#include <string>
#include <vector>

#include "core/result.h"

namespace fl::platform {

// HOME, then the password database; empty when neither tells.
std::string UserHomeDir();
std::string ExpandTilde(const std::string& path);
std::string ClaudeConfigDir();
// Every slash becomes "-" (the layout the claude program uses for its
// per-project folders); "windows" additionally replaces a drive colon.
std::string ManglePathForOS(const std::string& path, const std::string& os);
std::string ManglePath(const std::string& path);

// Lexical clean: collapses "//", "." and ".." (like a path normaliser that
// never touches the file system). "" becomes ".".
std::string CleanPath(const std::string& path);
// Resolves symbolic links of the deepest existing ancestor and appends the
// missing remainder; "" when no ancestor can be resolved.
std::string ResolveExistingPath(const std::string& path);

// Whether path lies inside root, both judged after symbolic links resolve.
bool IsPathUnderRoot(const std::string& path, const std::string& root);
bool IsPathUnderAnyRoot(const std::string& path, const std::vector<std::string>& roots);
// The filesystem roots under which client paths may lie: "/" on Linux.
std::vector<std::string> ListRootPaths();

// The user's login shell: the password database entry, then SHELL, then
// /bin/sh.
std::string ResolveLoginShell();
// Sets SHELL to the login shell when they differ (run once at start-up,
// before any thread or child exists).
void SetLoginShell();

// Finds a program on PATH (executable regular files only); for a node
// launcher script installed by npm returns the script it starts. "" when
// not installed.
std::string ResolveCLIPath(const std::string& name);
// Path of name on PATH, or "".
std::string LookPath(const std::string& name);

std::vector<std::string> ExtractStringsFromReader(std::istream& in, int minLen);
// Fails when the file cannot be opened.
Result<std::vector<std::string>> ExtractStrings(const std::string& path, int minLen);

// Local IPv4 address of the interface that carries the default route, or "".
// Read from the kernel's routing table, so nothing is sent anywhere.
std::string GetOutboundIP();
// The interface name of the default route in a /proc/net/route text, or "".
std::string DefaultRouteInterface(const std::string& routeTable);

// ---- Restart helpers ----------------------------------------------------
// The configuration file beside the executable, <binDir>/config/config.yaml:
// the one the settings write, whatever the working folder.
std::string ConfigPathBeside(const std::string& binDir);
// The configuration file to read: the one beside the executable when it
// exists or cannot be examined, else config/config.yaml relative to the
// working folder.
std::string FindConfigPath(const std::string& binDir);
// True when a service manager or container runtime will start the server
// again after it exits (INVOCATION_ID, container, /.dockerenv), unless
// FERNLATHE_NO_SUPERVISOR is set.
bool IsRunningUnderSupervisor();
// Starts a detached sentinel that waits until this process has exited, then
// two more seconds, and starts the executable again with the same arguments
// and environment. Returns the sentinel's pid.
Result<int> LaunchSentinelProcess(const std::vector<std::string>& argv);

}  // namespace fl::platform
