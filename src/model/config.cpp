/*
 * Turns the YAML configuration into a Config, fills in what was left unset, and loads a .env file
 * into the process environment. ParseConfig only copies values that are written down;
 * ParsePresenceMap records which keys the same text contains, and ApplyDefaults uses both, since
 * some settings cannot show by their value whether they were set. The parsing functions throw
 * std::runtime_error, while ApplyDefaults, GenerateRandomToken and LoadDotEnv report failure in
 * their return value.
 */
#include "model/config.h"
#include "core/strings.h"

#include <sys/stat.h>
#include <yaml-cpp/yaml.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>

#include "log/log.h"
#include "platform/platform.h"
#include "platform/random.h"

namespace fl::model {

namespace fs = std::filesystem;

// ---- YAML reading -------------------------------------------------------
namespace {

std::string where(const YAML::Node& n, const std::string& key) {
  auto m = n.Mark();
  if (m.is_null()) return key;
  return "line " + std::to_string(m.line + 1) + ": " + key;
}

// out keeps its value when the key is absent or null, so the initial values in Config hold until
// ApplyDefaults. Conversion errors are rethrown as runtime_error with the line, the type the other
// checks throw.
template <class T>
void read(const YAML::Node& parent, const char* key, T& out) {
  YAML::Node n = parent[key];
  // The !n test must come first: asking a missing node for its type throws in yaml-cpp.
  if (!n || n.IsNull()) return;
  if (!n.IsScalar()) throw std::runtime_error(where(n, std::string("cannot read mapping or sequence into ") + key));
  try {
    out = n.as<T>();
  } catch (const YAML::Exception&) {
    throw std::runtime_error(where(n, "cannot read value " + n.Scalar() + " of " + key));
  }
}

// Chosen over the template for optional<bool>. An unset key stays nullopt and so differs from an
// explicit false, which IsChatSummaryEnabled relies on.
void read(const YAML::Node& parent, const char* key, std::optional<bool>& out) {
  YAML::Node n = parent[key];
  if (!n || n.IsNull()) return;
  bool b = false;
  read(parent, key, b);
  out = b;
}

// A section may be absent or null; anything but a mapping fails.
YAML::Node section(const YAML::Node& parent, const char* key) {
  YAML::Node n = parent[key];
  // An empty map lets the caller's reads run unchanged: they find no keys and leave the fields
  // alone. Nested sections such as tts.piper work the same way when tts is missing.
  if (!n || n.IsNull()) return YAML::Node(YAML::NodeType::Map);
  if (!n.IsMap()) throw std::runtime_error(where(n, std::string("cannot read ") + key + " as a mapping"));
  return n;
}

YAML::Node loadMapping(const std::string& content) {
  YAML::Node root;
  try {
    root = YAML::Load(content);
  } catch (const YAML::Exception& e) {
    throw std::runtime_error(e.what());
  }
  if (!root || root.IsNull()) return YAML::Node(YAML::NodeType::Map);
  if (!root.IsMap()) throw std::runtime_error(where(root, "the document is not a mapping"));
  return root;
}

// Records dotted paths: "tls: {enabled: true}" yields "tls" and "tls.enabled". A key with a null
// value counts as present; a sequence is recorded by its key but not entered.
void walkPresenceMap(const YAML::Node& node, const std::string& prefix, PresenceMap& out) {
  for (auto it = node.begin(); it != node.end(); ++it) {
    if (!it->first.IsScalar()) continue;
    std::string key = prefix.empty() ? it->first.Scalar() : prefix + "." + it->first.Scalar();
    out.insert(key);
    if (it->second.IsMap()) walkPresenceMap(it->second, key, out);
  }
}

}  // namespace

PresenceMap ParsePresenceMap(const std::string& content) {
  PresenceMap out;
  walkPresenceMap(loadMapping(content), "", out);
  return out;
}

// Keys not named here are ignored. Fields whose keys are missing keep their initial values, which
// ApplyDefaults then replaces where needed.
Config ParseConfig(const std::string& content) {
  YAML::Node r = loadMapping(content);
  Config c;
  read(r, "port", c.Port);
  read(r, "host", c.Host);
  read(r, "log_level", c.LogLevel);
  read(r, "password", c.Password);
  read(r, "default_agent", c.DefaultAgent);
  read(r, "log_dir", c.LogDir);
  read(r, "localhost_auth_exempt", c.LocalhostAuthExempt);
  read(r, "log_max_days", c.LogMaxDays);
  {
    auto s = section(r, "tls");
    read(s, "enabled", c.TLS.Enabled);
    read(s, "cert_file", c.TLS.CertFile);
    read(s, "key_file", c.TLS.KeyFile);
  }
  read(r, "dev_port", c.DevPort);
  // A port above the range is refused, not wrapped into another one. (Zero
  // and negative values keep their meaning: the default, or no listener.)
  auto portInRange = [&](const char* key, int64_t v) {
    if (v > 65535)
      throw std::runtime_error(std::string(key) + ": " + std::to_string(v) + " is not a port number (1-65535)");
  };
  portInRange("port", c.Port);
  portInRange("dev_port", c.DevPort);
  {
    auto s = section(r, "upload");
    read(s, "max_size_mb", c.Upload.MaxSizeMB);
    read(s, "max_files", c.Upload.MaxFiles);
  }
  {
    auto s = section(r, "chat");
    read(s, "initial_messages", c.Chat.InitialMessages);
    read(s, "page_size", c.Chat.PageSize);
    read(s, "session_page_size", c.Chat.SessionPageSize);
    read(s, "system_prompt_interval", c.Chat.SystemPromptInterval);
  }
  read(section(r, "session"), "max_count", c.Session.MaxCount);
  read(section(r, "recent_projects"), "max_count", c.RecentProjects.MaxCount);
  {
    auto s = section(r, "tts");
    read(s, "engine", c.TTS.Engine);
    read(s, "tts_model", c.TTS.TTSModel);
    read(s, "voice", c.TTS.Voice);
    read(s, "speed", c.TTS.Speed);
    read(s, "format", c.TTS.Format);
    read(s, "inline_code_max_len", c.TTS.InlineCodeMaxLen);
    read(s, "max_summarize_runes", c.TTS.MaxSummarizeRunes);
    read(s, "max_cache_files", c.TTS.MaxCacheFiles);
    auto p = section(s, "piper");
    read(p, "model_path", c.TTS.Piper.ModelPath);
    read(p, "noise_scale", c.TTS.Piper.NoiseScale);
    read(p, "length_scale", c.TTS.Piper.LengthScale);
    read(p, "sentence_silence", c.TTS.Piper.SentenceSilence);
    auto k = section(s, "kokoro");
    read(k, "model_path", c.TTS.Kokoro.ModelPath);
    read(k, "voices_path", c.TTS.Kokoro.VoicesPath);
    read(k, "lang", c.TTS.Kokoro.Lang);
    auto m = section(s, "moss_nano");
    read(m, "model_dir", c.TTS.MossNano.ModelDir);
    read(m, "backend", c.TTS.MossNano.Backend);
    auto e = section(s, "edge");
    read(e, "host", c.TTS.Edge.Host);
    read(e, "client_token", c.TTS.Edge.ClientToken);
    read(e, "origin", c.TTS.Edge.Origin);
    read(e, "ca_file", c.TTS.Edge.CAFile);
  }
  {
    auto s = section(r, "summarize");
    read(s, "backend", c.Summarize.Backend);
    read(s, "model", c.Summarize.Model);
    read(s, "chat_summary", c.Summarize.ChatSummary);
    auto a = section(s, "api");
    read(a, "base_url", c.Summarize.API.BaseURL);
    read(a, "key", c.Summarize.API.Key);
    read(a, "format", c.Summarize.API.Format);
    read(a, "agent_id", c.Summarize.API.AgentID);
  }
  read(section(r, "proxy"), "allowed_ports", c.Proxy.AllowedPorts);
  {
    auto s = section(r, "port_forward");
    read(s, "enabled", c.PortForward.Enabled);
    read(s, "port", c.PortForward.Port);
    read(s, "host_key", c.PortForward.HostKey);
    read(s, "allowed_ports", c.PortForward.AllowedPorts);
  }
  {
    auto s = section(r, "rag");
    read(s, "base_url", c.RAG.BaseURL);
    read(s, "model", c.RAG.Model);
    read(s, "api_key", c.RAG.APIKey);
    read(s, "ollama_base_url", c.RAG.OllamaBaseURL);
    read(s, "ollama_model", c.RAG.OllamaModel);
    read(s, "chunk_size", c.RAG.ChunkSize);
    read(s, "chunk_overlap", c.RAG.ChunkOverlap);
    read(s, "poll_interval", c.RAG.PollInterval);
    read(s, "batch_size", c.RAG.BatchSize);
    read(s, "search_limit", c.RAG.SearchLimit);
    read(s, "search_pool_size", c.RAG.SearchPoolSize);
    read(s, "retention_days", c.RAG.RetentionDays);
  }
  {
    auto s = section(r, "terminal");
    read(s, "enabled", c.Terminal.Enabled);
    read(s, "idle_timeout", c.Terminal.IdleTimeout);
    read(s, "buffer_lines", c.Terminal.BufferLines);
    read(s, "max_line_bytes", c.Terminal.MaxLineBytes);
    read(s, "max_buffer_mb", c.Terminal.MaxBufferMB);
    read(s, "max_sessions", c.Terminal.MaxSessions);
  }
  return c;
}

// ---- Defaults -----------------------------------------------------------
namespace {

// Zero and negative numbers both mean "not set", so a setting passed through here cannot be
// switched off with 0: chunk_overlap: 0 becomes 64.
template <class T>
void atLeastOne(T& v, T def) {
  if (v < 1) v = def;
}

// Reuses the stored password so that it survives a restart, and generates one when the file is
// missing, unreadable or empty. Only a failing random source makes this fail.
Result<std::string> loadOrCreatePassword(const std::string& dataDir) {
  fs::path p = fs::path(dataDir) / "auto-password";
  {
    std::ifstream f(p, std::ios::binary);
    if (f) {
      std::string content((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
      if (!content.empty()) return content;  // used as it stands, never trimmed
    }
  }
  auto token = GenerateRandomToken(16);
  if (!token) return token;
  std::string pw = std::move(*token);
  std::error_code ec;
  fs::create_directories(p.parent_path(), ec);
  if (!ec) chmod(p.parent_path().c_str(), 0700);
  // Write errors are ignored: the password then lasts for this run only.
  if (FILE* f = fopen(p.c_str(), "wbe")) {
    // The mode is narrowed before the first byte is written. This also covers a file that already
    // existed, because fopen keeps the old mode when it truncates.
    fchmod(fileno(f), 0600);
    fwrite(pw.data(), 1, pw.size(), f);
    fclose(f);
  }
  return pw;
}

}  // namespace

// Returns the password when the config had none, whether it was read from the file or made now,
// and otherwise an empty string. On an error c is left only partly filled.
Result<std::string> ApplyDefaults(Config& c, const PresenceMap* presence, const std::string& dataDir) {
  // Some booleans need the presence map, because false looks the same whether it was written or
  // left out. With a null presence pointer their keys count as absent.
  auto present = [&](const char* key) { return presence && presence->count(key) > 0; };
  atLeastOne<int64_t>(c.Port, 20000);
  // Needs c.Port to be settled first: with TLS on and neither port set, 20000 gives 20002. A
  // negative dev_port is kept.
  if (c.DevPort == 0 && c.TLS.Enabled) c.DevPort = c.Port + 2;
  if (c.LogLevel.empty()) c.LogLevel = "info";
  std::string generated;
  if (c.Password.empty()) {
    auto pw = loadOrCreatePassword(dataDir);
    if (!pw) return Err("generating a password: " + pw.error());
    c.Password = std::move(*pw);
    generated = c.Password;
  }
  if (c.LogDir.empty()) c.LogDir = (fs::path(dataDir) / "logs").string();
  c.LogDir = platform::ExpandTilde(c.LogDir);
  atLeastOne<int64_t>(c.LogMaxDays, 7);
  // Without an explicit setting, requests from the host itself still need the
  // password: any local process, any page open in a local browser and every
  // connection arriving through the SSH tunnel would otherwise pass unchecked.
  if (!present("localhost_auth_exempt")) c.LocalhostAuthExempt = false;
  atLeastOne<int64_t>(c.Upload.MaxSizeMB, 100);
  atLeastOne<int64_t>(c.Upload.MaxFiles, 20);
  atLeastOne<int64_t>(c.Chat.InitialMessages, 20);
  atLeastOne<int64_t>(c.Chat.PageSize, 20);
  atLeastOne<int64_t>(c.Chat.SessionPageSize, 10);
  atLeastOne<int64_t>(c.Chat.SystemPromptInterval, 10);
  atLeastOne<int64_t>(c.Session.MaxCount, 10);
  atLeastOne<int64_t>(c.RecentProjects.MaxCount, 10);
  if (!present("port_forward.enabled")) c.PortForward.Enabled = true;
  if (c.PortForward.HostKey.empty()) c.PortForward.HostKey = (fs::path(dataDir) / "ssh_host_key").string();
  if (c.TTS.Engine.empty()) c.TTS.Engine = "edge";
  if (c.Summarize.Backend.empty()) c.Summarize.Backend = "simple";
  if (c.TTS.Speed <= 0) c.TTS.Speed = 1;
  atLeastOne<int64_t>(c.TTS.InlineCodeMaxLen, 100);
  atLeastOne<int64_t>(c.TTS.MaxSummarizeRunes, 10000);
  // Only 0 is replaced here; a negative number is kept, unlike with atLeastOne.
  if (c.TTS.MaxCacheFiles == 0) c.TTS.MaxCacheFiles = 100;
  // The ollama_* keys are fallbacks for an empty base_url or model. They must be looked at before
  // the built-in values below, which would otherwise hide them.
  if (c.RAG.BaseURL.empty() && !c.RAG.OllamaBaseURL.empty()) c.RAG.BaseURL = c.RAG.OllamaBaseURL;
  if (c.RAG.Model.empty() && !c.RAG.OllamaModel.empty()) c.RAG.Model = c.RAG.OllamaModel;
  if (c.RAG.BaseURL.empty()) c.RAG.BaseURL = "http://127.0.0.1:11434";
  if (c.RAG.Model.empty()) c.RAG.Model = "bge-m3";
  atLeastOne<int64_t>(c.RAG.ChunkSize, 512);
  atLeastOne<int64_t>(c.RAG.ChunkOverlap, 64);
  if (c.RAG.PollInterval.empty()) c.RAG.PollInterval = "10s";
  atLeastOne<int64_t>(c.RAG.BatchSize, 10);
  atLeastOne<int64_t>(c.RAG.SearchLimit, 5);
  atLeastOne<int64_t>(c.RAG.SearchPoolSize, 20);
  atLeastOne<int64_t>(c.RAG.RetentionDays, 90);
  if (!present("terminal.enabled")) c.Terminal.Enabled = true;
  if (c.Terminal.IdleTimeout.empty()) c.Terminal.IdleTimeout = "0";
  atLeastOne<int64_t>(c.Terminal.BufferLines, 2000);
  atLeastOne<int64_t>(c.Terminal.MaxLineBytes, 65536);
  atLeastOne<int64_t>(c.Terminal.MaxBufferMB, 4);
  atLeastOne<int64_t>(c.Terminal.MaxSessions, 10);
  return generated;
}

bool IsChatSummaryEnabled(const SummarizeConfig& s) { return !s.ChatSummary.has_value() || *s.ChatSummary; }

// Browsers do not separate cookies by port, so instances on one host would overwrite each other's.
// Base "session" on port 20001 becomes "fl20001_session"; port 0 and the default 20000 keep the
// plain name.
std::string ScopedCookieName(const std::string& base, int port) {
  if (port == 0 || port == 20000) return base;
  return "fl" + std::to_string(port) + "_" + base;
}

Result<std::string> GenerateRandomToken(size_t n) {
  // n counts bytes, and hex takes two characters for each: 16 gives a 32-character token.
  std::string bytes(n, '\0');
  if (!platform::RandomBytes(bytes.data(), n)) return Err("reading the random source: OpenSSL RAND_bytes error");
  return platform::HexEncode(bytes.data(), n);
}

// ---- .env ---------------------------------------------------------------
namespace {

}  // namespace

EnvLine ParseEnvLine(const std::string& line) {
  EnvLine r;
  size_t eq = line.find('=');
  // Only the first "=" splits, so A=b=c gives key A and value b=c. A line that starts with "=" is
  // rejected.
  if (eq == std::string::npos || eq == 0) {
    r.error = "invalid format: " + log::Quote(line);
    return r;
  }
  r.key = TrimSpace(std::string_view(line).substr(0, eq));
  if (r.key.empty()) {
    r.error = "empty key: " + log::Quote(line);
    return r;
  }
  std::string raw = line.substr(eq + 1);
  // Quoted values are taken literally, with spaces and " #" kept and no escapes processed. The
  // size test keeps a lone quote character from counting as both ends.
  if (raw.size() >= 2 && ((raw.front() == '"' && raw.back() == '"') || (raw.front() == '\'' && raw.back() == '\''))) {
    r.value = raw.substr(1, raw.size() - 2);
    return r;
  }
  // A comment needs a space before the "#": a#b stays whole, while a #b gives a.
  if (size_t c = raw.find(" #"); c != std::string::npos) raw.resize(c);
  r.value = TrimSpace(raw);
  return r;
}

// Variables are set while reading, so those before a faulty line stay set when an error is
// returned. setenv must not run alongside getenv in other threads, so call this before they start.
Status LoadDotEnv(const std::string& path) {
  FILE* f = fopen(path.c_str(), "rbe");
  if (!f) return Err("dotenv: open " + path + ": " + std::strerror(errno));
  std::string err;
  std::string line;
  int lineNo = 0;
  // Lines, with their line break, may take up to 64 KiB.
  constexpr size_t kMaxLine = 65536;
  for (;;) {
    line.clear();
    int ch;
    bool any = false;
    while ((ch = fgetc(f)) != EOF) {
      any = true;
      if (ch == '\n') break;
      line.push_back(char(ch));
      if (line.size() >= kMaxLine) break;
    }
    // The limit includes the line break: 65535 bytes plus "\n" pass, 65536 bytes before a break do
    // not. lineNo has not been advanced yet, hence the + 1.
    if (line.size() >= kMaxLine) {
      err = "dotenv: line " + std::to_string(lineNo + 1) + ": line too long (64 KiB at most)";
      break;
    }
    // Tells the end of the file from an empty line: both leave line empty, but a bare "\n" sets
    // any.
    if (!any) break;
    lineNo++;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::string t = TrimSpace(line);
    if (t.empty() || t[0] == '#') {
      if (ch == EOF) break;
      continue;
    }
    EnvLine kv = ParseEnvLine(t);
    if (!kv.error.empty()) {
      err = "dotenv: line " + std::to_string(lineNo) + ": " + kv.error;
      break;
    }
    // The 1 means overwrite: the file wins over the inherited environment, and a later line over
    // an earlier one with the same key.
    setenv(kv.key.c_str(), kv.value.c_str(), 1);
    if (ch == EOF) break;
  }
  fclose(f);
  if (!err.empty()) return Err(err);
  return Ok();
}

}  // namespace fl::model
