// The configuration file record and its defaults. The live settings of a
// running server are in model/settings.h.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/result.h"

namespace fl::model {

struct TLSConfig {
  bool Enabled = false;
  std::string CertFile;
  std::string KeyFile;
};

struct UploadConfig {
  int64_t MaxSizeMB = 0;
  int64_t MaxFiles = 0;
};

struct ChatConfig {
  int64_t InitialMessages = 0;
  int64_t PageSize = 0;
  int64_t SessionPageSize = 0;
  int64_t SystemPromptInterval = 0;
};

struct SessionConfig {
  int64_t MaxCount = 0;
};

struct RecentProjectsConfig {
  int64_t MaxCount = 0;
};

struct PiperConfig {
  std::string ModelPath;
  double NoiseScale = 0;
  double LengthScale = 0;
  double SentenceSilence = 0;
};

struct KokoroConfig {
  std::string ModelPath;
  std::string VoicesPath;
  std::string Lang;
};

struct MossNanoConfig {
  std::string ModelDir;
  std::string Backend;
};

// The online read-aloud service: where it is and how it is reached.
struct EdgeConfig {
  std::string Host;         // host[:port]
  std::string ClientToken;
  std::string Origin;
  std::string CAFile;  // trust these certificates instead of the system store
};

struct TTSConfig {
  std::string Engine;
  std::string TTSModel;
  std::string Voice;
  double Speed = 0;
  std::string Format;
  int64_t InlineCodeMaxLen = 0;
  int64_t MaxSummarizeRunes = 0;
  int64_t MaxCacheFiles = 0;
  PiperConfig Piper;
  KokoroConfig Kokoro;
  MossNanoConfig MossNano;
  EdgeConfig Edge;
};

struct APIConfig {
  std::string BaseURL;
  std::string Key;
  std::string Format;
  std::string AgentID;
};

struct SummarizeConfig {
  std::string Backend;
  std::string Model;
  std::optional<bool> ChatSummary;  // absent or null: enabled
  APIConfig API;
};

struct ProxyConfig {
  std::string AllowedPorts;
};

struct PortForwardConfig {
  bool Enabled = false;
  int64_t Port = 0;
  std::string HostKey;
  std::string AllowedPorts;
};

struct RAGConfig {
  std::string BaseURL;
  std::string Model;
  std::string APIKey;
  std::string OllamaBaseURL;
  std::string OllamaModel;
  int64_t ChunkSize = 0;
  int64_t ChunkOverlap = 0;
  std::string PollInterval;
  int64_t BatchSize = 0;
  int64_t SearchLimit = 0;
  int64_t SearchPoolSize = 0;
  int64_t RetentionDays = 0;
};

struct TerminalConfig {
  bool Enabled = false;
  std::string IdleTimeout;
  int64_t BufferLines = 0;
  int64_t MaxLineBytes = 0;
  int64_t MaxBufferMB = 0;
  int64_t MaxSessions = 0;
};

struct Config {
  int64_t Port = 0;
  std::string Host;
  std::string LogLevel;
  std::string Password;
  std::string DefaultAgent;
  std::string LogDir;
  bool LocalhostAuthExempt = false;
  int64_t LogMaxDays = 0;
  TLSConfig TLS;
  int64_t DevPort = 0;
  UploadConfig Upload;
  ChatConfig Chat;
  SessionConfig Session;
  RecentProjectsConfig RecentProjects;
  TTSConfig TTS;
  SummarizeConfig Summarize;
  ProxyConfig Proxy;
  PortForwardConfig PortForward;
  RAGConfig RAG;
  TerminalConfig Terminal;
};

// Dotted paths of every key present in the file ("tls", "tls.enabled").
using PresenceMap = std::set<std::string>;

// Reads the file content as a generic key tree and records every key.
// Throws std::runtime_error with the YAML reader's message when the content
// is not a mapping.
PresenceMap ParsePresenceMap(const std::string& content);

// Reads the file content into the record. Unknown keys are ignored; a value
// of the wrong type fails the whole parse (std::runtime_error).
Config ParseConfig(const std::string& content);

// Fills the defaults in place. Returns the generated (or previously
// generated, from the auto-password file) password when none is configured,
// else "". The generated password lives in dataDir. presence == nullptr
// means there was no file. Fails only when no password could be generated.
Result<std::string> ApplyDefaults(Config& c, const PresenceMap* presence, const std::string& dataDir);

bool IsChatSummaryEnabled(const SummarizeConfig& s);

// The cookie name on the wire: the base name on port 0 or 20000, else
// "fl<port>_<base>", so servers on different ports of one host do not share
// cookies.
std::string ScopedCookieName(const std::string& base, int port);

// n random bytes as 2n lowercase hex characters; an error when the random
// source fails (never a predictable token).
Result<std::string> GenerateRandomToken(size_t n);

// Loads KEY=VALUE lines into the process environment, up to the first bad
// line (the error "dotenv: ..."). Must run before any other thread exists:
// setenv is not safe against concurrent getenv.
Status LoadDotEnv(const std::string& path);

struct EnvLine {
  std::string key;
  std::string value;
  std::string error;  // empty on success
};
EnvLine ParseEnvLine(const std::string& trimmedLine);

}  // namespace fl::model
