// The settings of one running server: an immutable snapshot of the
// configuration and the values derived from it, swapped as a whole while
// requests read it, and the server's fixed places (data folder, executable,
// port). The App owns one and hands it (or the slice a component needs) to
// the components it builds; a change is announced to the subscribers.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "http/types.h"
#include "model/config.h"

namespace fl::model {

// Where this server lives; fixed for the life of the owner.
struct ServerPlaces {
  std::string dataDir;         // the data folder (database, tokens, logs)
  std::string binaryDir;       // the executable's folder ("" when unknown)
  std::string executablePath;  // the executable itself
  int port = 0;                // the effective HTTP listening port
};

struct UploadSettingsT { int64_t MaxSizeMB = 100; int64_t MaxFiles = 20; };
struct ChatSettingsT {
  int64_t InitialMessages = 20;
  int64_t PageSize = 20;
  int64_t SessionPageSize = 10;
  int64_t SystemPromptInterval = 10;
};
struct SessionSettingsT { int64_t MaxCount = 10; };
struct RecentProjectsSettingsT { int64_t MaxCount = 10; };

class Settings {
 public:
  // One consistent view: a reader that holds it sees no later change.
  struct Snapshot {
    Config config;
    std::vector<std::string> allowedRoots;  // every absolute client path lies in one
    std::string defaultAgentID;
    // The live copies, taken from config when the snapshot is made.
    UploadSettingsT upload;
    ChatSettingsT chat;
    SessionSettingsT session;
    RecentProjectsSettingsT recentProjects;
    bool localhostAuthExempt = false;
    int64_t ttsMaxCacheFiles = 100;
    int64_t ttsInlineCodeMaxLen = 100;
    int64_t ttsMaxSummarizeRunes = 10000;
  };
  using Listener = std::function<void(const Snapshot&)>;

  // The live copies start with their defaults when cfg is left empty.
  explicit Settings(ServerPlaces places = {}, std::vector<std::string> allowedRoots = {});
  Settings(ServerPlaces places, const Config& cfg, std::vector<std::string> allowedRoots);
  Settings(const Settings&) = delete;
  Settings& operator=(const Settings&) = delete;

  std::shared_ptr<const Snapshot> Current() const { return snap_.load(); }

  // A new configuration: the live copies follow it as they stand (an empty
  // default_agent makes DefaultAgentID empty). Subscribers are told after
  // the swap, on the caller's thread.
  void Replace(const Config& cfg);
  // Any other change of the snapshot (the start-up's chosen default agent,
  // tests narrowing the allowed roots).
  void Update(const std::function<void(Snapshot&)>& change);

  // Called with every new snapshot until the returned id is unsubscribed.
  int Subscribe(Listener fn);
  void Unsubscribe(int id);

  // ---- accessors, each read from the current snapshot ----
  std::shared_ptr<const Config> CurrentConfig() const;
  std::vector<std::string> AllowedRoots() const { return Current()->allowedRoots; }
  std::string DefaultAgentID() const { return Current()->defaultAgentID; }
  UploadSettingsT UploadSettings() const { return Current()->upload; }
  ChatSettingsT ChatSettings() const { return Current()->chat; }
  SessionSettingsT SessionSettings() const { return Current()->session; }
  RecentProjectsSettingsT RecentProjectsSettings() const { return Current()->recentProjects; }
  bool LocalhostAuthExempt() const { return Current()->localhostAuthExempt; }
  int64_t TTSMaxCacheFiles() const { return Current()->ttsMaxCacheFiles; }
  int64_t TTSInlineCodeMaxLen() const { return Current()->ttsInlineCodeMaxLen; }
  int64_t TTSMaxSummarizeRunes() const { return Current()->ttsMaxSummarizeRunes; }

  const ServerPlaces& Places() const { return places_; }
  const std::string& DataDir() const { return places_.dataDir; }
  const std::string& BinaryDir() const { return places_.binaryDir; }
  const std::string& ExecutablePath() const { return places_.executablePath; }
  // The cookie name on the wire for this server's port.
  std::string ScopedCookieName(const std::string& base) const { return model::ScopedCookieName(base, places_.port); }

 private:
  void publish(std::shared_ptr<Snapshot> next);

  const ServerPlaces places_;
  std::atomic<std::shared_ptr<const Snapshot>> snap_;
  std::mutex writeMu_;  // one change at a time, told in order
  std::map<int, Listener> listeners_;
  int nextID_ = 1;
};

using SettingsPtr = std::shared_ptr<Settings>;

// The route table attaches its server's settings to every request, so a
// handler reads the settings of the App that serves it. A request without
// them (a handler called outside a server) reads empty settings: no allowed
// root, no localhost exemption, port 0.
void AttachSettings(http::Request& r, std::shared_ptr<const Settings> s);
const Settings& SettingsOf(const http::Request& r);

// The live copies of a configuration.
void DeriveLiveCopies(Settings::Snapshot& s);

}  // namespace fl::model
