#include "client/frame.h"

#include <sys/stat.h>

#include <cerrno>
#include <fstream>

#include "client/address_file.h"
#include "core/strings.h"
#include "http/client.h"
#include "http/types.h"
#include "model/config.h"
#include "model/json.h"
#include "platform/platform.h"

namespace fl::client {

using nlohmann::json;

namespace {

// The whole exchange, answer included.
constexpr std::chrono::seconds kRequestLimit{30};

std::string readWhole(const std::string& path, bool& ok) {
  std::ifstream f(path, std::ios::binary);
  ok = bool(f);
  if (!ok) return "";
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

}  // namespace

void Frame::Load() {
  // A running server says where it listens; the configuration may not know
  // (--port, PORT, or a TLS set-up without its files).
  if (auto a = ReadAddressFile(inv_.dataDir)) {
    scheme_ = a->scheme;
    port_ = a->port;
    caFile_ = a->certFile;
    return;
  }
  bool readable = false;
  std::string path = platform::FindConfigPath(inv_.binaryDir);
  std::string text = readWhole(path, readable);
  if (!readable) return;
  model::Config cfg;
  try {
    (void)model::ParsePresenceMap(text);
    cfg = model::ParseConfig(text);
  } catch (const std::exception& e) {
    inv_.con->err += std::string("Failed to parse config: ") + e.what() + "\n";
    return;
  }
  if (cfg.Port > 0 && cfg.Port <= 65535) port_ = int(cfg.Port);
  if (cfg.TLS.Enabled) {
    scheme_ = "https";
    caFile_ = cfg.TLS.CertFile;
    if (caFile_.empty()) {
      const char* env = getenv("CERT_FILE");
      caFile_ = env ? env : "";
    }
  }
}

std::string Frame::BaseURL() const { return scheme_ + "://localhost:" + std::to_string(port_); }

Result<Answer> Frame::Do(const std::string& method, const std::string& path, const json* body,
                         const std::string& project) const {
  http::ClientRequest req;
  req.method = method;
  req.url = BaseURL() + path;
  req.timeout = kRequestLimit;
  if (body) req.body = body->dump(-1, ' ', false, json::error_handler_t::replace);
  req.headers.emplace_back("Content-Type", "application/json");
  std::string cookies;
  bool tokenRead = false;
  std::string token = TrimSpace(readWhole(inv_.dataDir + "/cookie-token", tokenRead));
  if (!token.empty()) cookies = model::ScopedCookieName("fernlathe_session", port_) + "=" + token;
  if (!project.empty()) {
    if (!cookies.empty()) cookies += "; ";
    cookies += model::ScopedCookieName("fernlathe_project", port_) + "=" + http::QueryEscape(project);
  }
  if (!cookies.empty()) req.headers.emplace_back("Cookie", cookies);
  // Over HTTPS only the server's own certificate is trusted. The client
  // always dials localhost, a name that the certificate (issued for the
  // machine's public name or an address) does not carry, so the name check
  // is off: the trust anchor being exactly the configured certificate is
  // what identifies the server. Without a known certificate the system
  // store decides, names checked.
  if (scheme_ == "https" && !caFile_.empty()) {
    req.caFile = caFile_;
    req.verifyHost = false;
  }
  auto res = inv_.http->Do(req);
  if (!res) return Err("server not reachable at " + BaseURL() + ": " + res.error());
  Answer a;
  a.status = res->status;
  a.body = json::parse(res->body, nullptr, false);
  if (!a.body.is_object()) {
    std::string cause = a.body.is_discarded() ? (res->body.empty() ? "unexpected end of JSON input" : "invalid JSON")
                                              : "the answer is not a JSON object";
    return Err("parse response: " + cause + " (body: " + res->body + ")");
  }
  return a;
}

std::string EncodeLine(const json& v) {
  // The server's own encoding; the members come in key order because the
  // value was read into (or built as) a sorted object.
  return model::EncodeJSON(model::Json(v));
}

std::string CheckResponse(const Answer& a, const std::string& action) {
  if (a.status == 200) return "";
  std::string detail = "HTTP " + std::to_string(a.status);
  if (auto it = a.body.find("error"); it != a.body.end() && it->is_string() && !it->get<std::string>().empty())
    detail = it->get<std::string>();
  return "failed to " + action + ": " + detail;
}

int Frame::Print(const json& v) const {
  inv_.con->out += EncodeLine(v) + "\n";
  return 0;
}

int Frame::Fail(const std::string& text) const {
  Print(json{{"ok", false}, {"error", text}});
  return 1;
}

int Frame::Finish(const Result<Answer>& a, const std::string& failFormat, const std::string& action) const {
  if (!a) return Fail(failFormat + a.error());
  if (auto e = CheckResponse(*a, action); !e.empty()) return Fail(e);
  return Print(a->body);
}

std::optional<int> Frame::ParseOrHelp(FlagSet& fs, const std::vector<std::string>& args,
                                      const CommandHelp& help) const {
  switch (fs.Parse(args)) {
    case FlagSet::Outcome::Ok:
      return std::nullopt;
    case FlagSet::Outcome::Help:
      inv_.con->out += RenderHelp(help);
      return 0;
    case FlagSet::Outcome::Error:
      break;
  }
  inv_.con->err += "Error: " + fs.Error() + "\n\n";
  inv_.con->out += RenderHelp(help);
  return 1;
}

int Frame::RunGroup(Invocation& inv, const CommandHelp& group, const std::vector<Sub>& subs,
                    const std::vector<std::string>& args) {
  CommandHelp page{group.Usage, group.Description, group.Subcommands, {}, "", {}, ""};
  if (args.empty() || args[0] == "--help" || args[0] == "-h") {
    inv.con->out += RenderHelp(page);
    return 0;
  }
  Frame f(inv);
  f.Load();
  for (const auto& s : subs)
    if (s.name == args[0]) return s.run(f, std::vector<std::string>(args.begin() + 1, args.end()));
  inv.con->err += "Unknown subcommand: " + args[0] + "\n\n";
  inv.con->out += RenderHelp(page);
  return 1;
}

}  // namespace fl::client
