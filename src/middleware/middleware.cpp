#include "middleware/middleware.h"
#include "platform/random.h"

#include <execinfo.h>

#include <chrono>
#include <random>
#include <cxxabi.h>
#include <typeinfo>

#include "log/fold.h"
#include "log/log.h"

namespace fl::middleware {

namespace {

// Private keys of the per-request value bag.
const std::string requestIDKey = "fl.middleware.requestID";
const std::string localizerKey = "fl.middleware.localizer";

std::string currentStack() {
  void* frames[64];
  int n = backtrace(frames, 64);
  char** syms = backtrace_symbols(frames, n);
  std::string out;
  for (int i = 0; i < n; i++) {
    out += syms ? syms[i] : "?";
    out += "\n";
  }
  free(syms);
  return out;
}

std::string exceptionTypeName() {
  auto* t = abi::__cxa_current_exception_type();
  if (!t) return "unknown";
  int st = 0;
  char* dem = abi::__cxa_demangle(t->name(), nullptr, nullptr, &st);
  std::string name = st == 0 && dem ? dem : t->name();
  free(dem);
  return name;
}

}  // namespace

http::Handler Chain(http::Handler h, const std::vector<Middleware>& list) {
  for (auto it = list.rbegin(); it != list.rend(); ++it) h = (*it)(std::move(h));
  return h;
}

const std::vector<Middleware>& Standard() {
  static const std::vector<Middleware> chain = {RecoverPanic, WithRequestID, RequestLogger, WithLocalizer};
  return chain;
}

http::Handler RecoverPanic(http::Handler next) {
  return [next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    std::string what;
    try {
      next(w, r);
      return;
    } catch (const std::exception& e) {
      what = exceptionTypeName() + ": " + e.what();
    } catch (...) {
      what = exceptionTypeName();
    }
    // The stack is the one of the thread that caught the exception; the
    // throwing frames are already unwound by then.
    log::Error("panic recovered", {{"panic", what}, {"stack", currentStack()}});
    w.Header().Set("Content-Type", "application/json");
    w.WriteHeader(500);
    w.Write(std::string("{\"error\":\"") + kInternalErrorText + "\"}\n");
  };
}

std::string generateRequestID() {
  // The id is not a secret, only unlikely to repeat: a generator per thread,
  // seeded from the system's source, spares every request the locks of the
  // cryptographic one.
  thread_local std::mt19937_64 gen = [] {
    uint64_t seed[4] = {0, 0, 0, 0};
    (void)platform::RandomBytes(seed, sizeof seed);  // a failing source leaves zeros
    std::seed_seq seq{seed[0], seed[1], seed[2], seed[3],
                      uint64_t(std::chrono::steady_clock::now().time_since_epoch().count())};
    return std::mt19937_64(seq);
  }();
  uint64_t v = gen();
  return platform::HexEncode(&v, sizeof v);
}

std::string GetRequestID(const http::Request& r) {
  if (auto* v = r.Value<std::string>(requestIDKey)) return *v;
  return "";
}

namespace {
thread_local std::string tCurrentRequestID;

// Sets the thread's current request id for the handler's call and restores
// the previous one after it (also when the handler throws).
class CurrentRequestScope {
 public:
  explicit CurrentRequestScope(const std::string& id) : prev_(std::move(tCurrentRequestID)) { tCurrentRequestID = id; }
  ~CurrentRequestScope() { tCurrentRequestID = std::move(prev_); }

 private:
  std::string prev_;
};
}  // namespace

std::string CurrentRequestID() { return tCurrentRequestID; }

http::Handler WithRequestID(http::Handler next) {
  return [next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    std::string id = generateRequestID();
    r.values[requestIDKey] = id;
    w.Header().Set("X-Request-ID", id);
    CurrentRequestScope scope(id);
    next(w, r);
  };
}

http::Handler RequestLogger(http::Handler next) {
  return [next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    auto start = std::chrono::steady_clock::now();
    ResponseWriter rec(w);
    std::string id = GetRequestID(r);
    next(rec, r);
    if (!log::Enabled(log::Level::Info)) return;
    // Built in place: every request logs this record, and a braced list
    // would be copied once more into the record.
    std::vector<log::Attr> attrs;
    attrs.reserve(6);
    attrs.emplace_back("method", r.method);
    attrs.emplace_back("path", r.path);
    attrs.emplace_back("status", rec.status());
    attrs.emplace_back("duration", std::chrono::steady_clock::now() - start);
    attrs.emplace_back("ip", r.remoteAddr);
    attrs.emplace_back("trace_id", std::move(id));
    int status = rec.status();
    if (status == 400 || status == 401 || status == 403 || status == 413 || status == 421 || status == 429) {
      // Refusals are what a flood from one address is made of: folded per
      // address and status (see log/fold.h).
      log::LogFolded(log::Level::Info, "http request", http::SplitHost(r.remoteAddr) + " " + std::to_string(status),
                     std::move(attrs));
      return;
    }
    log::LogAttrs(log::Level::Info, "http request", std::move(attrs));
  };
}

http::Handler WithLocalizer(http::Handler next) {
  return [next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    r.values[localizerKey] = i18n::LocalizerFor(r);
    next(w, r);
  };
}

std::shared_ptr<i18n::Localizer> GetLocalizer(const http::Request& r) {
  if (auto* v = r.Value<std::shared_ptr<i18n::Localizer>>(localizerKey); v && *v) return *v;
  return i18n::LocalizerFor(r);
}

}  // namespace fl::middleware
