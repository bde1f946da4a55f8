#include "log/log.h"

#include <unistd.h>

#include <atomic>
#include <mutex>

namespace fl::log {
namespace {

bool writeAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::write(fd, s.data() + off, s.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    off += size_t(n);
  }
  return true;
}

class TextHandler : public Handler {
 public:
  struct Shared {
    int fd;
    std::mutex mu;
  };
  TextHandler(std::shared_ptr<Shared> sh, Level lvl, std::string group, std::vector<Attr> attrs)
      : sh_(std::move(sh)), level_(lvl), group_(std::move(group)), attrs_(std::move(attrs)) {}

  bool Enabled(Level l) const override { return int(l) >= int(level_); }
  std::string Handle(const Record& r) override {
    std::string line = FormatRecord(r, group_, attrs_);
    std::lock_guard lk(sh_->mu);
    return writeAll(sh_->fd, line) ? "" : "write failed";
  }
  HandlerPtr WithAttrs(std::vector<Attr> attrs) override {
    auto all = attrs_;
    for (auto& a : attrs) all.push_back(Attr{group_ + a.key, a.value});
    return std::make_shared<TextHandler>(sh_, level_, group_, std::move(all));
  }
  HandlerPtr WithGroup(std::string name) override {
    return std::make_shared<TextHandler>(sh_, level_, group_ + name + ".", attrs_);
  }

 private:
  std::shared_ptr<Shared> sh_;
  Level level_;
  std::string group_;
  std::vector<Attr> attrs_;
};

class MultiHandler : public Handler {
 public:
  explicit MultiHandler(std::vector<HandlerPtr> hs) : hs_(std::move(hs)) {}
  bool Enabled(Level l) const override {
    for (auto& h : hs_)
      if (h->Enabled(l)) return true;
    return false;
  }
  std::string Handle(const Record& r) override {
    std::string err;
    for (auto& h : hs_) {
      if (!h->Enabled(r.level)) continue;
      if (auto e = h->Handle(r); !e.empty()) err = e;
    }
    return err;
  }
  HandlerPtr WithAttrs(std::vector<Attr> attrs) override {
    std::vector<HandlerPtr> out;
    for (auto& h : hs_) out.push_back(h->WithAttrs(attrs));
    return std::make_shared<MultiHandler>(std::move(out));
  }
  HandlerPtr WithGroup(std::string name) override {
    std::vector<HandlerPtr> out;
    for (auto& h : hs_) out.push_back(h->WithGroup(name));
    return std::make_shared<MultiHandler>(std::move(out));
  }

 private:
  std::vector<HandlerPtr> hs_;
};

std::mutex gMu;
HandlerPtr& defaultSlot() {
  static HandlerPtr h = NewTextHandler(2, Level::Info);
  return h;
}

}  // namespace

HandlerPtr NewTextHandler(int fd, Level level) {
  auto sh = std::make_shared<TextHandler::Shared>();
  sh->fd = fd;
  return std::make_shared<TextHandler>(sh, level, "", std::vector<Attr>{});
}

HandlerPtr NewMultiHandler(std::vector<HandlerPtr> handlers) {
  return std::make_shared<MultiHandler>(std::move(handlers));
}

void SetDefault(HandlerPtr h) {
  std::lock_guard lk(gMu);
  defaultSlot() = std::move(h);
}

HandlerPtr Default() {
  std::lock_guard lk(gMu);
  return defaultSlot();
}

bool Enabled(Level l) { return Default()->Enabled(l); }

void LogAttrs(Level l, std::string_view msg, std::vector<Attr> attrs) {
  auto h = Default();
  if (!h->Enabled(l)) return;
  Record r;
  r.time = std::chrono::system_clock::now();
  r.level = l;
  r.msg = std::string(msg);
  r.attrs = std::move(attrs);
  h->Handle(r);
}

void Log(Level l, std::string_view msg, std::initializer_list<Attr> attrs) {
  auto h = Default();
  if (!h->Enabled(l)) return;
  Record r;
  r.time = std::chrono::system_clock::now();
  r.level = l;
  r.msg = std::string(msg);
  r.attrs.assign(attrs.begin(), attrs.end());
  h->Handle(r);
}

}  // namespace fl::log
