/*
 * Keeps the live settings as snapshots that are replaced whole: a change copies the current
 * snapshot, edits the copy, stores it and then tells the listeners. Writers take turns on
 * writeMu_, while a reader keeps the snapshot it loaded. Requests carry a shared pointer to the
 * settings.
 */
#include "model/settings.h"

namespace fl::model {

namespace {
const char* const kSettingsKey = "fl.settings";
}  // namespace

void AttachSettings(http::Request& r, std::shared_ptr<const Settings> s) { r.values[kSettingsKey] = std::move(s); }

const Settings& SettingsOf(const http::Request& r) {
  if (auto p = r.Value<std::shared_ptr<const Settings>>(kSettingsKey); p && *p) return **p;
  static const Settings none;
  return none;
}

// Must run after s.config is assigned, or these copies keep the old values.
void DeriveLiveCopies(Settings::Snapshot& s) {
  const Config& c = s.config;
  s.upload = {c.Upload.MaxSizeMB, c.Upload.MaxFiles};
  s.chat = {c.Chat.InitialMessages, c.Chat.PageSize, c.Chat.SessionPageSize, c.Chat.SystemPromptInterval};
  s.session = {c.Session.MaxCount};
  s.recentProjects = {c.RecentProjects.MaxCount};
  s.localhostAuthExempt = c.LocalhostAuthExempt;
  s.ttsMaxCacheFiles = c.TTS.MaxCacheFiles;
  s.ttsInlineCodeMaxLen = c.TTS.InlineCodeMaxLen;
  s.ttsMaxSummarizeRunes = c.TTS.MaxSummarizeRunes;
}

Settings::Settings(ServerPlaces places, std::vector<std::string> allowedRoots) : places_(std::move(places)) {
  auto s = std::make_shared<Snapshot>();
  s->allowedRoots = std::move(allowedRoots);
  snap_.store(std::move(s));
}

Settings::Settings(ServerPlaces places, const Config& cfg, std::vector<std::string> allowedRoots)
    : places_(std::move(places)) {
  auto s = std::make_shared<Snapshot>();
  s->config = cfg;
  s->allowedRoots = std::move(allowedRoots);
  DeriveLiveCopies(*s);
  snap_.store(std::move(s));
}

std::shared_ptr<const Config> Settings::CurrentConfig() const {
  auto s = Current();
  // The pointer shares ownership of the whole snapshot, so the config outlives a later Replace.
  return std::shared_ptr<const Config>(s, &s->config);
}

void Settings::Replace(const Config& cfg) {
  Update([&](Snapshot& s) {
    s.config = cfg;
    s.defaultAgentID = cfg.DefaultAgent;
    DeriveLiveCopies(s);
  });
}

// The load happens under the lock so that two writers cannot start from the same snapshot and lose
// a change. If change throws, nothing is published.
void Settings::Update(const std::function<void(Snapshot&)>& change) {
  std::lock_guard lk(writeMu_);
  auto next = std::make_shared<Snapshot>(*snap_.load());
  change(*next);
  publish(std::move(next));
}

void Settings::publish(std::shared_ptr<Snapshot> next) {
  std::shared_ptr<const Snapshot> s = std::move(next);
  snap_.store(s);
  // writeMu_ is held: listeners see the changes in order. A listener must
  // not change the settings itself.
  for (auto& [id, fn] : listeners_) fn(*s);
}

// The listener hears later changes only; it is not called with the current snapshot.
int Settings::Subscribe(Listener fn) {
  std::lock_guard lk(writeMu_);
  int id = nextID_++;
  listeners_.emplace(id, std::move(fn));
  return id;
}

// Waits for a running publish to finish. A listener must not call this, since publish is walking
// listeners_ at that moment.
void Settings::Unsubscribe(int id) {
  std::lock_guard lk(writeMu_);
  listeners_.erase(id);
}

}  // namespace fl::model
