#include "handler/routes.h"

#include <map>
#include <mutex>

#include "frontend/serve.h"
#include "handler/auth.h"
#include "handler/helpers.h"
#include "middleware/middleware.h"

namespace fl::handler {

namespace {

std::mutex providedMu;
std::map<std::string, http::Handler>& provided() {
  static std::map<std::string, http::Handler> m;
  return m;
}

// The handlers that live in this area; the rest come from ProvideHandler.
http::Handler builtin(const std::string& name) {
  static const std::map<std::string, http::Handler> own = {
      {"ServeIndex", frontend::ServeIndex},
      {"ServeLogin", ServeLogin},
      {"ServeProjectDialog", frontend::ServeProjectDialog},
      {"ServeHealth", frontend::ServeHealth},
      {"ServeAuthCheck", ServeAuthCheck},
      {"ServeAPK", frontend::ServeAPK},
  };
  auto it = own.find(name);
  return it == own.end() ? nullptr : it->second;
}

http::Handler lookup(const std::string& name) {
  {
    std::lock_guard lk(providedMu);
    auto it = provided().find(name);
    if (it != provided().end() && it->second) return it->second;
  }
  if (auto h = builtin(name)) return h;
  return ServeNotImplemented;
}

}  // namespace

void ProvideHandler(const std::string& name, http::Handler h) {
  std::lock_guard lk(providedMu);
  provided()[name] = std::move(h);
}

bool HasHandler(const std::string& name) {
  std::lock_guard lk(providedMu);
  return provided().count(name) > 0 || builtin(name) != nullptr;
}

void ServeNotImplemented(http::ResponseWriter& w, http::Request& r) {
  writeLocalizedErrorf(w, r, 501, "NotImplemented");
}

std::vector<RouteInfo> RouteTable(bool diskPublicExists) {
  using K = RouteKind;
  std::vector<RouteInfo> t = {
      {"/", "ServeIndex", K::Open},
      {"/login", "ServeLogin", K::Open},
      {"/dialog/project", "ServeProjectDialog", K::Gated},
      {"/api/health", "ServeHealth", K::Open},
      {"/api/me", "ServeAuthCheck", K::Open},
      {"/api/roots", "ServeRoots", K::Gated},
      {"/api/config", "ServeConfig", K::Gated},
      {"/api/config/restart", "ServeConfigRestart", K::Gated},
      {"/api/config/password", "ServeConfigPassword", K::Gated},
      {"/api/projects", "ServeProjects", K::Gated},
      {"/api/project", "ServeProjectSet", K::Gated},
      {"/api/ai/chat", "AIChat", K::Gated},
      {"/api/ai/chat/stream", "AIChatStream", K::Gated},
      {"/api/ai/chat/cancel", "CancelChat", K::Gated},
      {"/api/ai/queue", "QueueHandler", K::Gated},
      {"/api/ai/history", "ServeChatHistory", K::Gated},
      {"/api/ai/session", "ServeAISession", K::Gated},
      {"/api/ai/session/update", "ServeAISessionUpdate", K::Gated},
      {"/api/ai/sessions", "ServeSessions", K::Gated},
      {"/api/ai/session/delete", "DeleteSession", K::Gated},
      {"/api/ai/session/resume", "ServeSessionResume", K::Gated},
      {"/api/ai/session/acp-load", "ServeACPLoadSession", K::Gated},
      {"/api/ai/session/fork", "ServeForkSession", K::Gated},
      {"/api/ai/commands", "ServeAICommands", K::Gated},
      {"/api/ai/chat/count", "ServeChatCount", K::Gated},
      {"/api/ai/chat/user-messages", "ServeUserMessageIndex", K::Gated},
      {"/api/ai/chat/message", "ServeChatMessageUpdate", K::Gated},
      {"/api/ai/chat/tool-call", "ServeToolCallDetail", K::Gated},
      {"/api/ai/permission/respond", "ServePermissionRespond", K::Gated},
      {"/api/upload/file", "UploadFile", K::Gated},
      {"/api/dir", "ListDir", K::Gated},
      {"/api/files", "ListFiles", K::Gated},
      {"/api/file/thumb", "FileThumb", K::Gated},
      {"/api/file/", "GetFile", K::Gated},
      {"/api/git/branch", "ServeGitBranch", K::Gated},
      {"/api/git/branches", "ServeGitBranches", K::Gated},
      {"/api/git/project-history", "ServeGitProjectHistory", K::Gated},
      {"/api/git/file-diff", "ServeGitFileDiff", K::Gated},
      {"/api/git/commit-files", "ServeGitCommitFiles", K::Gated},
      {"/api/git/history", "ServeGitHistory", K::Gated},
      {"/api/git/diff", "ServeGitDiff", K::Gated},
      {"/api/git/status", "ServeGitStatus", K::Gated},
      {"/api/git/working-tree", "ServeGitWorkingTreeFiles", K::Gated},
      {"/api/git/verify-commits", "ServeGitVerifyCommits", K::Gated},
      {"/api/git/verify-worktrees", "ServeGitVerifyWorktrees", K::Gated},
      {"/api/git/worktrees", "ServeGitWorktrees", K::Gated},
      {"/api/git/checkout", "ServeGitCheckout", K::Gated},
      {"/api/git/tags", "ServeGitTags", K::Gated},
      {"/api/file/rename", "ServeFileRename", K::Gated},
      {"/api/file/write", "ServeFileWrite", K::Gated},
      {"/api/file/delete", "ServeFileDelete", K::Gated},
      {"/api/file/batch-delete", "ServeFileBatchDelete", K::Gated},
      {"/api/file/batch-exists", "ServeFileBatchExists", K::Gated},
      {"/api/file/batch-base64", "ServeFileBatchBase64", K::Gated},
      {"/api/file/create", "ServeFileCreate", K::Gated},
      {"/api/file/copy", "ServeFileCopy", K::Gated},
      {"/api/dir/create", "ServeDirCreate", K::Gated},
      {"/api/file/move", "ServeFileMove", K::Gated},
      {"/api/file/archive", "ServeFileArchive", K::Gated},
      {"/api/file/symbols", "ServeFileSymbols", K::Gated},
      {"/api/recent-projects", "ServeRecentProjects", K::Gated},
      {"/api/local-file/", "ServeLocalFile", K::Gated},
      {"/api/agents", "ServeAgents", K::Gated},
      {"/api/agents/", "ServeAgentSubRoutes", K::Gated},
      {"/api/backends", "ServeBackends", K::Gated},
      {"/api/tts/generate", "TTSGenerate", K::Gated},
      {"/api/tts/stream/", "TTSStream", K::Gated},
      {"/api/tasks", "ServeTasks", K::Gated},
      {"/api/tasks/", "ServeTaskByID", K::Gated},
      {"/api/rag/search", "ServeRAGSearch", K::Gated},
      {"/api/rag/message", "ServeRAGMessage", K::Gated},
      {"/api/rag/session", "ServeRAGSession", K::Gated},
      {"/api/android-log", "ServeAndroidLog", K::Open},
      {"/api/apk", "ServeAPK", K::Open},
      {"/api/file/watch", "FileWatchSSE", K::Gated},
      {"/api/file/watch/update", "FileWatchUpdate", K::Gated},
      {"/api/proxy/ports", "ServeProxyPortAction", K::Gated},
      {"/api/proxy/detect", "ServeProxyDetect", K::Gated},
      {"/api/ssh/info", "ServeSSHInfo", K::Open},
      {"/api/terminal/ws", "TerminalWebSocket", K::Gated},
      {"/api/terminal/status", "TerminalStatus", K::Gated},
      {"/api/terminal/close", "TerminalClose", K::Gated},
      {"/api/terminal/config", "TerminalConfigHandler", K::Gated},
      {"/api/terminal/quick-commands", "ServeQuickCommands", K::Gated},
      {"/api/terminal/quick-commands/", "ServeQuickCommandByID", K::Gated},
      {"/api/terminal/key-config", "ServeKeyConfig", K::Gated},
      {"/api/ai/events/ws", "EventsHandler", K::Gated},
      {"/api/ai/events/pending", "ServePendingEvents", K::Gated},
      {"/api/chat/quick-send", "ServeChatQuickSend", K::Gated},
      {"/api/chat/quick-send/", "ServeChatQuickSendByID", K::Gated},
      {"/assets/", "", K::Static},
  };
  if (!diskPublicExists) {
    t.push_back({"/css/", "", K::Static});
    t.push_back({"/js/", "", K::Static});
  }
  return t;
}

void RegisterRoutes(http::Router& router, const Routes& areaRoutes) {
  auto assetTree = frontend::GetFS();
  bool publicExists = frontend::DiskPublicExists();
  std::map<std::string, const Route*> fromAreas;
  for (const auto& r : areaRoutes) fromAreas[r.pattern] = &r;
  for (const auto& route : RouteTable(publicExists)) {
    auto area = fromAreas.find(route.pattern);
    http::Handler h = area != fromAreas.end() ? area->second->handler : lookup(route.handler);
    switch (route.kind) {
      case RouteKind::Open:
        router.Handle(route.pattern, middleware::Chain(h, middleware::Standard()));
        break;
      case RouteKind::Gated:
        router.Handle(route.pattern, middleware::Chain(Auth(h), middleware::Standard()));
        break;
      case RouteKind::Static:
        if (route.pattern == "/assets/") {
          router.Handle(route.pattern, frontend::FileServer(assetTree, "/assets/", "assets"));
        } else {
          // "/css/" -> web/css, "/js/" -> web/js
          std::string folder = route.pattern.substr(1, route.pattern.size() - 2);
          router.Handle(route.pattern, frontend::FileServer(frontend::DiskFS("web/" + folder), route.pattern, ""));
        }
        break;
    }
  }
}

}  // namespace fl::handler
