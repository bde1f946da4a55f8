// Folding of repeated records. A flood of refused requests (wrong cookies,
// bad requests, blocked logins) writes one record per request; folded by
// the address that sends them, it writes one record per address and
// interval instead, so the day's log keeps room for everything else.
//
//   log::SetDefault(log::NewFoldingHandler(outputs, std::chrono::seconds(10)));
//   log::LogFolded(log::Level::Warn, "auth: rejecting request", ip, {{"path", p}});
//
// A record logged with LogFolded is written when its key (with its level and
// message) is the first of an interval; the repeats within the interval are
// counted, and their count is written as one more record of the same
// message with "repeated" (the count) and "interval" once the interval is
// over: with the next record of any kind, or at Flush. Without a folding
// handler as the default, LogFolded writes every record.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "log/log.h"

namespace fl::log {

class FoldingHandler;

// maxKeys bounds the keys tracked in one interval; beyond it, records of a
// message are folded together whatever their key.
std::shared_ptr<FoldingHandler> NewFoldingHandler(HandlerPtr inner, std::chrono::milliseconds interval,
                                                  size_t maxKeys = 4096);

void LogFolded(Level l, std::string_view msg, std::string key, std::vector<Attr> attrs);

class FoldingHandler : public Handler {
 public:
  struct State;
  FoldingHandler(HandlerPtr inner, std::shared_ptr<State> st);

  bool Enabled(Level l) const override;
  std::string Handle(const Record& r) override;
  HandlerPtr WithAttrs(std::vector<Attr> attrs) override;
  HandlerPtr WithGroup(std::string name) override;
  // Writes the record unless it repeats its key within the interval.
  std::string HandleFolded(const Record& r, const std::string& key);
  // Writes the counts of every interval that has repeats, over or not.
  void Flush();
  // Tests move the clock the intervals are measured with.
  void SetClockForTest(std::function<std::chrono::steady_clock::time_point()> now);

 private:
  HandlerPtr inner_;
  std::shared_ptr<State> st_;
};

}  // namespace fl::log
