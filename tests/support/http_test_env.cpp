#include "support/http_test_env.h"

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

LogCapture::LogCapture() : sink_(std::make_shared<Sink>()), previous_(log::Default()) { log::SetDefault(sink_); }
LogCapture::~LogCapture() { log::SetDefault(previous_); }

std::vector<log::Record> LogCapture::Records(const std::string& msg) const {
  std::lock_guard lk(sink_->mu);
  std::vector<log::Record> out;
  for (auto& r : sink_->records)
    if (msg.empty() || r.msg == msg) out.push_back(r);
  return out;
}

std::string LogCapture::Attr(const log::Record& r, const std::string& key) {
  for (auto& a : r.attrs) {
    if (a.key != key) continue;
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

void LoadCatalogues() {
  std::string dir = std::string(FL_SOURCE_DIR) + "/locales/";
  i18n::InitBundle(ReadFile(dir + "active.en.yaml"), ReadFile(dir + "active.zh.yaml"));
}

}  // namespace fl::test
