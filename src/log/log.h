// Structured logging: a record is a level, a fixed English message and
// ordered key=value attributes, written as one text line (see format.cpp).
//
//   log::Info("server starting");
//   log::Warn("failed to load .env file", {{"path", p}, {"err", e}});
//
// The process-wide handler is replaced once at start-up (stderr + day file);
// until then records go to standard error at info level.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <variant>
#include <vector>

namespace fl::log {

enum class Level : int { Debug = -4, Info = 0, Warn = 4, Error = 8 };

const char* LevelName(Level l);
// "debug", "warn", "error" give that level; anything else gives info.
Level ParseLevel(std::string_view s);

using Duration = std::chrono::nanoseconds;
using TimePoint = std::chrono::system_clock::time_point;

struct Value {
  std::variant<std::string, int64_t, uint64_t, double, bool, Duration, TimePoint> v;
};

struct Attr {
  std::string key;
  Value value;

  Attr(std::string k, const char* s) : key(std::move(k)), value{std::string(s ? s : "")} {}
  Attr(std::string k, std::string s) : key(std::move(k)), value{std::move(s)} {}
  Attr(std::string k, std::string_view s) : key(std::move(k)), value{std::string(s)} {}
  Attr(std::string k, bool b) : key(std::move(k)), value{b} {}
  Attr(std::string k, double d) : key(std::move(k)), value{d} {}
  Attr(std::string k, float d) : key(std::move(k)), value{double(d)} {}
  template <class I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool> && std::is_signed_v<I>, int> = 0>
  Attr(std::string k, I i) : key(std::move(k)), value{int64_t(i)} {}
  template <class I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool> && std::is_unsigned_v<I>, int> = 0>
  Attr(std::string k, I i) : key(std::move(k)), value{uint64_t(i)} {}
  template <class R, class P>
  Attr(std::string k, std::chrono::duration<R, P> d)
      : key(std::move(k)), value{std::chrono::duration_cast<Duration>(d)} {}
  Attr(std::string k, TimePoint t) : key(std::move(k)), value{t} {}
  Attr(std::string k, const std::exception& e) : key(std::move(k)), value{std::string(e.what())} {}
  Attr(std::string k, const std::error_code& e) : key(std::move(k)), value{e.message()} {}
  Attr(std::string k, Value v) : key(std::move(k)), value(std::move(v)) {}
};

struct Record {
  TimePoint time{};
  bool hasTime = true;
  Level level = Level::Info;
  std::string msg;
  std::vector<Attr> attrs;
};

// An output of records. Handle returns an error text, empty on success; the
// logger ignores it so logging never fails for its callers.
class Handler {
 public:
  virtual ~Handler() = default;
  virtual bool Enabled(Level l) const = 0;
  virtual std::string Handle(const Record& r) = 0;
  virtual std::shared_ptr<Handler> WithAttrs(std::vector<Attr> attrs) = 0;
  virtual std::shared_ptr<Handler> WithGroup(std::string name) = 0;
};
using HandlerPtr = std::shared_ptr<Handler>;

// Formats one record line (with the trailing newline). `group` is a derived
// output's group path ("a.b." or ""), `carried` its attributes (already
// prefixed with the group path that was open when they were added).
std::string FormatRecord(const Record& r, const std::string& group = {},
                         const std::vector<Attr>& carried = {});
// The text-format quoting rule applied to one key or text value.
std::string QuoteIfNeeded(std::string_view s);
// Always double-quoted, with the same escapes.
std::string Quote(std::string_view s);
// Compact duration form: 1.5s, 250ms, 3µs, 1h2m3s, 0s.
std::string FormatDuration(Duration d);
// RFC 3339 local time with milliseconds: 2025-03-01T14:05:09.123+08:00.
std::string FormatTime(TimePoint t);

// Writes records to a file descriptor (standard error) at a level threshold.
HandlerPtr NewTextHandler(int fd, Level level);
// Fans each record out to every output that accepts its level, in order.
HandlerPtr NewMultiHandler(std::vector<HandlerPtr> handlers);

void SetDefault(HandlerPtr h);
HandlerPtr Default();

void Log(Level l, std::string_view msg, std::initializer_list<Attr> attrs = {});
void LogAttrs(Level l, std::string_view msg, std::vector<Attr> attrs);
inline void Debug(std::string_view m, std::initializer_list<Attr> a = {}) { Log(Level::Debug, m, a); }
inline void Info(std::string_view m, std::initializer_list<Attr> a = {}) { Log(Level::Info, m, a); }
inline void Warn(std::string_view m, std::initializer_list<Attr> a = {}) { Log(Level::Warn, m, a); }
inline void Error(std::string_view m, std::initializer_list<Attr> a = {}) { Log(Level::Error, m, a); }
bool Enabled(Level l);

}  // namespace fl::log
