/*
 * Swaps the process logger for one that stores records, builds requests from plain strings and
 * loads the message catalogues. The capture and the logger share one sink, whose mutex guards the
 * records because handlers may log from other threads.
 */
#include "support/http_test_env.h"

#include <algorithm>
#include <sstream>
#include <variant>

#include "i18n/i18n.h"
#include "support/support.h"

namespace fl::test {

struct LogCapture::Sink : log::Handler {
  mutable std::mutex mu;
  std::vector<log::Record> records;
  bool Enabled(log::Level) const override { return true; }
  std::string Handle(const log::Record& r) override {
    std::lock_guard lk(mu);
    records.push_back(r);
    return "";
  }
  log::HandlerPtr WithAttrs(std::vector<log::Attr>) override { return nullptr; }
  log::HandlerPtr WithGroup(std::string) override { return nullptr; }
};

// previous_ is initialised before the body runs, so it holds the logger that was active until then
// and the destructor can put it back.
LogCapture::LogCapture() : sink_(std::make_shared<Sink>()), previous_(log::Default()) { log::SetDefault(sink_); }
LogCapture::~LogCapture() { log::SetDefault(previous_); }

std::vector<log::Record> LogCapture::Records(const std::string& msg) const {
  // Matches are copied out under the lock, so the caller's list stays unchanged while logging goes
  // on.
  std::lock_guard lk(sink_->mu);
  std::vector<log::Record> out;
  for (auto& r : sink_->records)
    if (msg.empty() || r.msg == msg) out.push_back(r);
  return out;
}

std::string LogCapture::Attr(const log::Record& r, const std::string& key) {
  for (auto& a : r.attrs) {
    if (a.key != key) continue;
    // Each stored type gets its own text form: true gives "true", the double 1.5 gives "1.500000",
    // and a type not named here gives "time".
    return std::visit(
        [](auto&& v) -> std::string {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, std::string>) return v;
          else if constexpr (std::is_same_v<T, bool>) return v ? "true" : "false";
          else if constexpr (std::is_same_v<T, int64_t> || std::is_same_v<T, uint64_t> || std::is_same_v<T, double>)
            return std::to_string(v);
          else if constexpr (std::is_same_v<T, log::Duration>) return log::FormatDuration(v);
          else return "time";
        },
        a.value.v);
  }
  return "";
}

size_t TestRequest::Body::Read(char* buf, size_t n) {
  // At the end of the data k is 0, which tells the reader that the body is finished.
  size_t k = std::min(n, data.size() - off);
  std::copy(data.data() + off, data.data() + off + k, buf);
  off += k;
  return k;
}

TestRequest::TestRequest(std::string method, std::string target, std::vector<std::string> headerLines,
                         std::string body) {
  req.method = std::move(method);
  req.target = target;
  size_t q = target.find('?');
  // For "/a?b=1" q is 2, giving the path "/a" and the query "b=1". Without a "?" q is npos and the
  // whole target is the path.
  req.rawPath = target.substr(0, q);
  if (q != std::string::npos) req.rawQuery = target.substr(q + 1);
  req.path = http::PercentDecode(req.rawPath, false).value_or(req.rawPath);
  req.proto = "HTTP/1.1";
  req.remoteAddr = "203.0.113.5:51234";
  for (auto& l : headerLines) {
    size_t c = l.find(':');
    std::string v = l.substr(c + 1);
    while (!v.empty() && v.front() == ' ') v.erase(0, 1);
    req.header.Add(l.substr(0, c), v);
  }
  body_.data = std::move(body);
  // The request points into this same object, which is why TestRequest can't be copied.
  req.body = &body_;
}

void LoadCatalogues() {
  std::string dir = std::string(FL_SOURCE_DIR) + "/locales/";
  i18n::InitBundle(ReadFile(dir + "active.en.yaml"), ReadFile(dir + "active.zh.yaml"));
}

}  // namespace fl::test
