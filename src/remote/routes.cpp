/*
 * Turns the state of the port registry and the SSH server into JSON answers, and the companion
 * app's uploads into lines of a bounded log file. RemoteRoutes puts the dependencies in one shared
 * object and binds each path to a serve function, which checks the method first and writes its own
 * refusals. The port and SSH handlers keep nothing between requests. The log route does: one
 * AndroidLogSink, behind a mutex, holds each address's share. An upload goes through admit,
 * parsing, formatting, take and append, in that order.
 */
#include "remote/routes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <mutex>

#include "handler/auth.h"
#include "handler/helpers.h"
#include "log/log.h"

namespace fl::remote {

using handler::Json;
namespace fs = std::filesystem;

namespace {

// Bodies of the port routes are small records; the log upload carries at
// most 200 entries of a few lines each.
constexpr size_t kPortBodyLimit = 64 * 1024;
constexpr size_t kAndroidLogBodyLimit = 1024 * 1024;
constexpr size_t kAndroidLogMaxEntries = 200;
// Counted per field on the cleaned text, not on what was sent.
constexpr size_t kAndroidLogFieldLimit = 8 * 1024;

std::string rfc3339Local(std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  // strftime's %z would give the offset without a colon, so it is built by hand. For example, an
  // offset of -12600 seconds gives '-', 12600 / 3600 = 3 and 1800 / 60 = 30, so "-03:30".
  long off = tm.tm_gmtoff;
  if (off == 0) return std::string(buf) + "Z";
  char z[8];
  snprintf(z, sizeof z, "%c%02ld:%02ld", off < 0 ? '-' : '+', std::labs(off) / 3600, (std::labs(off) % 3600) / 60);
  return std::string(buf) + z;
}

// Reads an integer or text field; false when present with the wrong type.
bool readInt(const Json& body, const char* key, int64_t& out) {
  const Json* v = handler::FieldFold(body, key);
  // A missing or null key counts as success and leaves out untouched, so the caller's initial
  // value is the default.
  if (!v || v->is_null()) return true;
  if (!v->is_number_integer()) return false;
  out = v->get<int64_t>();
  return true;
}
bool readText(const Json& body, const char* key, std::string& out) {
  const Json* v = handler::FieldFold(body, key);
  if (!v || v->is_null()) return true;
  if (!v->is_string()) return false;
  out = v->get<std::string>();
  return true;
}

// Reads the body as one JSON object. A failed read, text that does not parse and a non-object all
// get the same 400, written here, so on false the caller must return without answering again.
bool readBody(http::ResponseWriter& w, http::Request& r, size_t limit, Json& out) {
  std::string raw;
  if (!r.ReadAll(raw, limit) || !handler::ParseFirstJSON(raw, out) || !out.is_object()) {
    handler::writeLocalizedErrorf(w, r, 400, "InvalidRequestBody");
    return false;
  }
  return true;
}

// Keeps printable text: line feeds become the two characters \n, other
// control characters (terminal escapes included) are dropped, and the field
// is cut to a sane length.
std::string cleanField(const std::string& s, bool keepNewlines) {
  std::string out;
  out.reserve(std::min(s.size(), kAndroidLogFieldLimit));
  // The bytes are taken as unsigned so that those of UTF-8 text, 0x80 and up, do not compare as
  // negative and fall under the control-character test.
  for (unsigned char c : s) {
    if (out.size() >= kAndroidLogFieldLimit) break;
    if (c == '\n' && keepNewlines) {
      out += "\\n";
    } else if (c < 0x20 || c == 0x7f) {
      continue;
    } else {
      out += char(c);
    }
  }
  return out;
}

// Writes the 503 itself on false. Handlers call this before they dereference d.registry, which is
// null while forwarding is off.
bool portForwardingOn(const RemoteDeps& d, http::ResponseWriter& w, const http::Request& r) {
  if (d.registry) return true;
  handler::writeLocalizedErrorf(w, r, 503, "PortForwardingDisabled");
  return false;
}

void servePorts(const RemoteDeps& d, http::ResponseWriter& w, http::Request& r) {
  if (!handler::requireMethod(w, r, {"GET", "POST", "PUT", "DELETE"})) return;
  if (!portForwardingOn(d, w, r)) return;
  auto& reg = *d.registry;
  if (r.method == "GET") {
    Json list = Json::array();
    for (const auto& p : reg.ListPorts()) list.push_back(ToJSON(p));
    handler::writeJSON(w, 200, Json{{"ports", list}});
    return;
  }
  // DELETE names its port in the query, so it is finished before the body parsing that POST and
  // PUT share.
  if (r.method == "DELETE") {
    std::string q = r.Query("port");
    int port = 0;
    try {
      size_t used = 0;
      // stoi throws on empty, non-numeric or overflowing text but stops quietly at trailing
      // characters: "80abc" gives 80 with used = 2 of 5, so the length check turns it into 0. Each
      // bad form ends as 0, which the range check below refuses.
      port = std::stoi(q, &used);
      if (used != q.size()) port = 0;
    } catch (...) {
      port = 0;
    }
    if (port < 1 || port > 65535) return handler::writeLocalizedErrorf(w, r, 400, "InvalidPortInQuery");
    if (auto err = reg.UnregisterPort(port)) return handler::writeLocalizedErrorf(w, r, 404, "FileNotFoundShort");
    handler::writeJSON(w, 200, Json{{"status", "ok"}});
    return;
  }
  Json body;
  if (!readBody(w, r, kPortBodyLimit, body)) return;
  // Held in 64 bits until the range is checked. Narrowed first, 4294967376 would typically turn
  // into port 80 and pass.
  int64_t port = 0, localPort = 0;
  std::string host, name, protocol;
  if (!readInt(body, "port", port) || !readInt(body, "localPort", localPort) || !readText(body, "host", host) ||
      !readText(body, "name", name) || !readText(body, "protocol", protocol))
    return handler::writeLocalizedErrorf(w, r, 400, "InvalidRequestBody");
  if (r.method == "POST") {
    if (port < 1 || port > 65535)
      return handler::writeLocalizedErrorf(w, r, 400, "InvalidPortNumber", i18n::Data{{"Port", port}});
    int local = 0;
    if (auto err = reg.RegisterPort(int(port), host, name, protocol, &local)) {
      // The registry's reason goes only to the debug log; the client gets a plain 403.
      log::Debug("proxy port registration refused", {{"err", err.message}});
      return handler::writeLocalizedErrorf(w, r, 403, "AccessDenied");
    }
    handler::writeJSON(w, 200, Json{{"status", "ok"}, {"localPort", local}});
    return;
  }
  // PUT
  if (localPort < 1 || localPort > 65535)
    return handler::writeLocalizedErrorf(w, r, 400, "InvalidPortNumber", i18n::Data{{"Port", localPort}});
  // A body without "port" also arrives here as 0. The folding must come before the cast to int
  // below, which could turn a huge value into a valid port.
  if (port < 0 || port > 65535) port = 0;  // out of range: the registry refuses it as invalid
  if (auto err = reg.UpdatePort(int(localPort), int(port), host, name, protocol)) {
    log::Debug("proxy port update refused", {{"err", err.message}});
    return handler::writeLocalizedErrorf(w, r, 403, "AccessDenied");
  }
  handler::writeJSON(w, 200, Json{{"status", "ok"}});
}

void serveDetect(const RemoteDeps& d, http::ResponseWriter& w, http::Request& r) {
  if (!handler::requireMethod(w, r, {"GET"})) return;
  if (!portForwardingOn(d, w, r)) return;
  Json list = Json::array();
  // Detection needs the registry only for SelfPort(), yet the whole route is refused without it.
  for (const auto& p : DetectListeningPorts(d.registry->SelfPort())) list.push_back(ToJSON(p));
  handler::writeJSON(w, 200, Json{{"ports", list}});
}

void serveSSHInfo(const RemoteDeps& d, http::ResponseWriter& w, http::Request& r) {
  if (!handler::requireMethod(w, r, {"GET"})) return;
  // A server that is off is a normal answer, not an error: status 200 with the same keys, empty or
  // zero.
  if (!d.ssh) {
    handler::writeJSON(w, 200,
                       Json{{"enabled", false},
                            {"host", ""},
                            {"port", 0},
                            {"username", ""},
                            {"fingerprint", ""},
                            {"command", ""},
                            {"connectionStats", nullptr}});
    return;
  }
  std::string host = http::SplitHost(r.host);
  // Public: the companion app asks for the command before it signs in.
  std::string command;
  // The registry is checked apart from ssh; without it the command stays empty while the other
  // fields are still filled.
  if (d.registry) command = BuildSSHCommand(d.registry->ListPorts(), host, d.ssh->Port());
  handler::writeJSON(w, 200,
                     Json{{"enabled", true},
                          {"host", host},
                          {"port", d.ssh->Port()},
                          {"username", kSSHUser},
                          {"fingerprint", d.ssh->Fingerprint()},
                          {"command", command},
                          {"connectionStats", ToJSON(d.ssh->ConnectionStats())}});
}

// The companion app's log file and who wrote how much of it lately. The
// route is open (the app posts before anyone signs in), so both the file and
// each address's share of it are bounded.
class AndroidLogSink {
 public:
  // Keeps a reference, so the RemoteDeps must outlive the sink.
  explicit AndroidLogSink(const RemoteDeps& d) : d_(d) {}

  // False when the address has used up its share. Asked before the body is
  // read, so a flood costs no parsing; the bytes written are taken after
  // (a share may go below zero by one upload, which the next ones repay).
  bool admit(const std::string& addr) {
    std::lock_guard lk(mu_);
    return refill(addr).tokens > 0;
  }
  void take(const std::string& addr, uint64_t bytes) {
    std::lock_guard lk(mu_);
    refill(addr).tokens -= double(bytes);
  }

  // Appends the lines, first moving a full file aside. Returns "" or why not.
  std::string append(const std::string& lines) {
    // Held from the size check to the write, so two uploads cannot both find the file full and
    // move it aside twice, which would overwrite the older log with a nearly empty one.
    std::lock_guard lk(mu_);
    std::error_code ec;
    fs::create_directories(d_.logDir, ec);
    if (ec) return ec.message();
    std::string path = (fs::path(d_.logDir) / "android.log").string();
    struct stat st;
    // With a cap of 8388608 and a file of 8388000 bytes, 608 more still fit exactly, while 609
    // move the file aside first. When stat fails, as for a file not yet made, there is nothing to
    // move.
    if (::stat(path.c_str(), &st) == 0 && uint64_t(st.st_size) + lines.size() > d_.androidLogMaxBytes) {
      if (::rename(path.c_str(), (path + ".1").c_str()) != 0) return strerror(errno);
    }
    if (lines.size() > d_.androidLogMaxBytes) return "entries larger than the log file's cap";
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return strerror(errno);
    bool ok = ::write(fd, lines.data(), lines.size()) == ssize_t(lines.size());
    // Saved before close, which may change errno.
    int err = errno;
    ::close(fd);
    return ok ? "" : strerror(err);
  }

 private:
  // What an address may still write, in bytes, as of the moment in last. It is negative after an
  // upload larger than what was left.
  struct Bucket {
    double tokens;
    std::chrono::steady_clock::time_point last;
  };
  static constexpr size_t kMaxTrackedAddrs = 4096;

  // Brings the address's share up to date and returns it; a new address starts with a full one.
  // The caller must hold mu_ for as long as it uses the reference. With the default settings, a
  // share at -100000 is positive again after a little over 6 seconds (100000 / 16384), and an
  // empty one is full after 16.
  Bucket& refill(const std::string& addr) {
    auto now = std::chrono::steady_clock::now();
    // Runs before the lookup, since pruning later could erase the very entry about to be returned.
    if (buckets_.size() > kMaxTrackedAddrs) prune(now);
    auto [it, fresh] = buckets_.try_emplace(addr, Bucket{double(d_.androidLogBurstBytes), now});
    Bucket& b = it->second;
    double secs = std::chrono::duration<double>(now - b.last).count();
    b.tokens = std::min(double(d_.androidLogBurstBytes), b.tokens + secs * double(d_.androidLogBytesPerSecond));
    b.last = now;
    return b;
  }

  // Forgets addresses whose share is whole again (they lose nothing).
  void prune(std::chrono::steady_clock::time_point now) {
    for (auto it = buckets_.begin(); it != buckets_.end();) {
      double secs = std::chrono::duration<double>(now - it->second.last).count();
      // The refill is only worked out here, not stored: entries that stay keep their old last, so
      // the elapsed time is not counted twice.
      if (it->second.tokens + secs * double(d_.androidLogBytesPerSecond) >= double(d_.androidLogBurstBytes))
        it = buckets_.erase(it);
      else
        ++it;
    }
  }

  const RemoteDeps& d_;
  std::mutex mu_;
  std::map<std::string, Bucket> buckets_;
};

// Each entry taken is checked and formatted before anything is written, so one malformed entry
// refuses the whole upload and leaves the file and the address's share as they were.
void serveAndroidLog(const RemoteDeps& d, AndroidLogSink& sink, http::ResponseWriter& w, http::Request& r) {
  if (!handler::requireMethod(w, r, {"POST"})) return;
  // Open to anyone, but not to another site's page acting through the
  // user's browser.
  if (handler::CrossSiteRequest(r)) {
    log::Warn("android log: refusing cross-site request", {{"remote", r.remoteAddr}, {"origin", r.header.Get("Origin")}});
    return handler::writeLocalizedErrorf(w, r, 403, "CrossSiteRequestRefused");
  }
  std::string addr = http::SplitHost(r.remoteAddr);
  if (!sink.admit(addr)) {
    w.Header().Set("Retry-After", "10");
    return handler::writeLocalizedErrorf(w, r, 429, "TooManyRequests");
  }
  Json body;
  if (!readBody(w, r, kAndroidLogBodyLimit, body)) return;
  const Json* entries = handler::FieldFold(body, "entries");
  if (!entries || !entries->is_array() || entries->empty())
    return handler::writeLocalizedErrorf(w, r, 400, "InvalidRequestBody");
  std::string lines;
  size_t n = 0;
  for (const auto& e : *entries) {
    // Entries past the limit are dropped without being checked; the "written" count in the answer
    // tells the client how many were taken.
    if (n >= kAndroidLogMaxEntries) break;
    if (!e.is_object()) return handler::writeLocalizedErrorf(w, r, 400, "InvalidRequestBody");
    AndroidLogEntry le;
    if (!readText(e, "level", le.level) || !readText(e, "tag", le.tag) || !readText(e, "msg", le.msg) ||
        !readInt(e, "ts", le.ts))
      return handler::writeLocalizedErrorf(w, r, 400, "InvalidRequestBody");
    lines += FormatAndroidLogLine(le);
    n++;
  }
  // Charges the formatted lines rather than the request body, and does so before the write, so an
  // upload that then fails to be stored still costs its share.
  sink.take(addr, lines.size());
  if (auto err = sink.append(lines); !err.empty()) {
    log::Error("android log upload failed", {{"dir", d.logDir}, {"err", err}});
    handler::writeErrorf(w, 500, "internal server error");
    return;
  }
  handler::writeJSON(w, 200, Json{{"written", n}});
}

}  // namespace

Json ToJSON(const ForwardedPort& p) {
  return Json{{"port", p.Port},          {"localPort", p.LocalPort},   {"host", p.Host},
              {"name", p.Name},          {"protocol", p.Protocol},     {"autoDetect", p.AutoDetect},
              {"active", p.Active},      {"hasReverseProxy", p.HasReverseProxy}};
}

Json ToJSON(const DetectedPort& p) {
  return Json{{"port", p.Port}, {"protocol", p.Protocol}, {"processName", p.ProcessName}, {"processArgs", p.ProcessArgs}};
}

Json ToJSON(const SSHConnectionStats& s) {
  Json j{{"connected", s.Connected}, {"clientCount", s.ClientCount}, {"activeChannels", s.ActiveChannels}};
  // The key is left out until a first client has logged in. After that it stays, even when nobody
  // is connected.
  if (s.LastConnectedAt) j["lastConnectedAt"] = rfc3339Local(*s.LastConnectedAt);
  return j;
}

std::string BuildSSHCommand(const std::vector<ForwardedPort>& ports, const std::string& host, int sshPort) {
  std::string forwards;
  for (const auto& p : ports) {
    if (!forwards.empty()) forwards += ' ';
    if (p.HasReverseProxy)
      forwards += "-L " + std::to_string(p.LocalPort) + ":127.0.0.1:" + std::to_string(p.LocalPort);
    else
      forwards += "-L " + std::to_string(p.LocalPort) + ":" + hostDisplayName(p.Host) + ":" + std::to_string(p.Port);
  }
  if (forwards.empty()) return "";
  return "ssh " + forwards + " " + kSSHUser + "@" + host + " -p " + std::to_string(sshPort);
}

std::string FormatAndroidLogLine(const AndroidLogEntry& e) {
  std::time_t secs = std::time_t(e.ts / 1000);
  int ms = int(e.ts % 1000);
  // Division truncates toward zero, so a time before 1970 leaves a negative remainder: ts = -1
  // gives 0 seconds and -1 ms, corrected to second -1 and ".999".
  if (ms < 0) {
    ms += 1000;
    secs -= 1;
  }
  std::tm tm{};
  localtime_r(&secs, &tm);
  char when[40];
  std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%S", &tm);
  char msbuf[8];
  snprintf(msbuf, sizeof msbuf, ".%03d", ms);
  // Only the message keeps its line feeds, as visible \n; in level and tag they vanish. Either way
  // an entry stays on one line.
  return std::string(when) + msbuf + " " + cleanField(e.level, false) + "/" + cleanField(e.tag, false) + ": " +
         cleanField(e.msg, true) + "\n";
}

// The handlers outlive this call, so they share ownership of the dependencies. The log handler
// captures d along with sink because the sink only refers to *d, and its copies share one sink so
// that all uploads draw on the same shares and lock.
handler::Routes RemoteRoutes(RemoteDeps deps) {
  auto d = std::make_shared<RemoteDeps>(std::move(deps));
  auto sink = std::make_shared<AndroidLogSink>(*d);
  using K = handler::RouteKind;
  return {
      {"/api/proxy/ports", K::Gated, [d](http::ResponseWriter& w, http::Request& r) { servePorts(*d, w, r); },
       kPortBodyLimit},
      {"/api/proxy/detect", K::Gated, [d](http::ResponseWriter& w, http::Request& r) { serveDetect(*d, w, r); }},
      {"/api/ssh/info", K::Open, [d](http::ResponseWriter& w, http::Request& r) { serveSSHInfo(*d, w, r); },
       handler::kSmallBodyLimit},
      {"/api/android-log", K::Open,
       [d, sink](http::ResponseWriter& w, http::Request& r) { serveAndroidLog(*d, *sink, w, r); },
       kAndroidLogBodyLimit},
  };
}

}  // namespace fl::remote
