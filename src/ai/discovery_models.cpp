// Model discovery of each agent kind: printable strings of program files,
// files beside the program or in the home folder, listing commands under a
// time limit, and fixed lists when nothing else tells.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "ai/discovery.h"
#include "core/strings.h"
#include "model/config.h"
#include "log/log.h"
#include "platform/platform.h"
#include "platform/process.h"

namespace fl::ai {

namespace fs = std::filesystem;
using model::AgentModel;
using namespace std::chrono_literals;

// The function-local tables below are allocated once and never destroyed: a
// background refresh may still be using them while the process exits.
namespace {

// Time budget for one listing attempt as a whole, not per command: DiscoverDeepSeekModels shares
// one deadline between the two programs it may run.
constexpr auto kListLimit = 10s;

using Fixed = std::vector<AgentModel>;

// No entry is flagged here. DiscoverClaudeModels copies the list with flagFirst set, so whichever
// entry stands first becomes the default; reordering the list changes the default model.
const Fixed kClaudeDefaults = {{"claude-sonnet-4-20250514", "Claude Sonnet 4", false},
                               {"claude-opus-4-20250514", "Claude Opus 4", false},
                               {"claude-haiku-3-5-20241022", "Claude 3.5 Haiku", false}};
const Fixed kClineDefaults = {{"anthropic/claude-sonnet-4-20250514", "Claude Sonnet 4", false},
                              {"anthropic/claude-opus-4-20250514", "Claude Opus 4", false},
                              {"openai/gpt-4.1", "GPT-4.1", false},
                              {"openai/gpt-4o", "GPT-4o", false},
                              {"openai/o3", "o3", false},
                              {"openai/o4-mini", "o4-mini", false},
                              {"minimax/MiniMax-M1", "MiniMax-M1", false},
                              {"minimax/MiniMax-M2.7", "MiniMax-M2.7", false}};
// Carries its own default flag on gpt-5.5, which is why DiscoverCodexModels copies it with
// flagFirst false.
const Fixed kCodexDefaults = {{"gpt-5.5", "GPT-5.5", true}, {"gpt-5.4", "GPT-5.4", false}, {"gpt-5.4-mini", "GPT-5.4 Mini", false}};
// Returned through fixedIfOnPath, which flags nothing, so this list reaches the caller without a
// default entry.
const Fixed kCopilotDefaults = {{"gpt-4.1", "GPT-4.1", false},
                                {"gpt-4o", "GPT-4o", false},
                                {"o3", "o3", false},
                                {"o4-mini", "o4-mini", false},
                                {"claude-sonnet-4-20250514", "Claude Sonnet 4", false},
                                {"claude-opus-4-20250514", "Claude Opus 4", false}};
const Fixed kKimiDefaults = {{"kimi-k2-0711-chat", "Kimi K2", false},
                             {"moonshot-v1-128k", "Moonshot v1 128K", false},
                             {"moonshot-v1-32k", "Moonshot v1 32K", false},
                             {"moonshot-v1-8k", "Moonshot v1 8K", false},
                             {"kimi-latest", "Kimi Latest", false}};
const Fixed kMimoDefaults = {{"mimo/mimo-auto", "MiMo Auto", true},
                             {"xiaomi/mimo-v2.5-pro-ultraspeed", "MiMo V2.5 Pro Ultraspeed", false},
                             {"xiaomi/mimo-v2.5-pro", "MiMo V2.5 Pro", false},
                             {"xiaomi/mimo-v2.5", "MiMo V2.5", false},
                             {"xiaomi/mimo-v2-pro", "MiMo V2 Pro", false},
                             {"xiaomi/mimo-v2-omni", "MiMo V2 Omni", false},
                             {"xiaomi/mimo-v2-flash", "MiMo V2 Flash", false}};

// Sort rank of a family; -1 marks an unknown one and makes the comparator in
// claudeModelsFromStrings fall back to comparing ids. A new family needs an entry here, in
// claudeFamilyName and in the pattern of claudeModelsFromStrings.
int claudeFamilyOrder(const std::string& f) {
  if (f == "sonnet") return 0;
  if (f == "opus") return 1;
  if (f == "haiku") return 2;
  return -1;
}
std::string claudeFamilyName(const std::string& f) {
  if (f == "sonnet") return "Sonnet";
  if (f == "opus") return "Opus";
  if (f == "haiku") return "Haiku";
  return "";
}
// Takes the text between the first and second dash: "claude-opus-4-1" gives "opus", and so does
// "claude-opus". An id without a dash gives an empty string, which claudeFamilyOrder ranks as -1.
std::string claudeFamily(const std::string& id) {
  auto a = id.find('-');
  if (a == std::string::npos) return "";
  auto b = id.find('-', a + 1);
  return id.substr(a + 1, b == std::string::npos ? std::string::npos : b - a - 1);
}

// Preferred position of a known id, -1 for the rest; codexModelsFromStrings places the unranked
// ids after the ranked ones.
int codexOrder(const std::string& id) {
  static const std::map<std::string, int>& order = *new std::map<std::string, int>{{"gpt-5.5", 0}, {"gpt-5.4", 1}, {"gpt-5.4-mini", 2}, {"o3", 3}, {"o4-mini", 4}};
  auto it = order.find(id);
  return it == order.end() ? -1 : it->second;
}

// Returns at least one element, even for empty input, and a trailing newline yields a final empty
// line: "a\n" gives "a" and "". A carriage return stays on its line, so the callers' patterns have
// to cope with both.
std::vector<std::string> splitLines(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t nl = s.find('\n', start);
    out.push_back(s.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return out;
}

// Reads in binary mode, so the bytes arrive unchanged. `err` is set only when the open fails;
// `out` is left untouched in that case.
bool readWhole(const std::string& path, std::string& out, std::string& err) {
  std::ifstream f(path, std::ios::binary);
  if (!f) {
    err = std::string("open ") + path + ": " + std::strerror(errno);
    return false;
  }
  out.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  return true;
}

// Outcome of runListing. `error` is filled whenever `ok` is false; `out` may still hold text then,
// because a command that failed or ran out of time keeps what it printed.
struct ListRun {
  bool ok = false;
  std::string out;
  std::string error;
};

// Runs a model-listing command until `deadline`; `withStderr` appends
// standard error to the text (the listing of some programs goes there).
ListRun runListing(const std::string& program, const std::string& arg, std::chrono::steady_clock::time_point deadline,
                   bool withStderr) {
  ListRun r;
  // The cast truncates, so less than a millisecond left counts as expired and no process is
  // started. This is the path a second command takes when the first used up the shared deadline.
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left <= 0ms) {
    r.error = "context deadline exceeded";
    return r;
  }
  platform::Command cmd;
  cmd.Program = program;
  cmd.Args = {arg};
  cmd.Env = platform::CurrentEnvironment();
  cmd.Stdout = platform::OutMode::Capture;
  cmd.Stderr = withStderr ? platform::OutMode::Capture : platform::OutMode::Null;
  cmd.CaptureLimit = 1024 * 1024;
  // Two things can end the child early: the remaining time and the cancellation of
  // DiscoveryContext by StopDiscovery. Without the context a shutdown would have to wait for the
  // full limit.
  auto ran = platform::RunCapture(cmd, left, DiscoveryContext());
  if (!ran) {
    r.error = ran.error();
    return r;
  }
  const auto& res = *ran;
  if (res.TimedOut) {
    r.error = "signal: killed (time limit passed)";
  } else if (!res.Status.Success()) {
    r.error = res.Status.String();
  } else {
    r.ok = true;
  }
  // Standard error follows the whole of standard output rather than being interleaved by time. The
  // parsers work line by line, so they don't depend on the order between the two streams.
  r.out = res.Stdout + (withStderr ? res.Stderr : "");
  return r;
}

// Works on a copy, so flagging the first entry never alters the shared constant list.
std::vector<AgentModel> fixedCopy(const Fixed& f, bool flagFirst) {
  auto out = f;
  if (flagFirst && !out.empty()) out[0].Default = true;
  return out;
}

// Looks the program up on PATH without running it. An absent program gives an empty list, so
// models are not offered for an agent that isn't installed.
std::vector<AgentModel> fixedIfOnPath(const std::string& program, const Fixed& list, const char* msg) {
  if (platform::LookPath(program).empty()) return {};
  auto out = fixedCopy(list, false);
  log::Info(msg, {{"models", out.size()}});
  return out;
}

}  // namespace

// ---- scanning large program files ----------------------------------------------

namespace {

// ASCII from space to tilde. Tabs, newlines, NUL and bytes from 127 up all end a run in
// scanPrintableRunsWithPrefix.
bool printable(unsigned char b) { return b >= 32 && b <= 126; }

// The whole file, mapped read-only for the duration of fn.
bool withMappedFile(const std::string& path, const std::function<void(std::string_view)>& fn, std::string* err) {
  // O_CLOEXEC keeps the descriptor out of child processes that another thread may start in the
  // meantime.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *err = std::strerror(errno);
    return false;
  }
  struct stat st {};
  // Checks the descriptor already open, not the path again, so the type and size belong to the
  // very file that is mapped below.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    *err = "not a regular file";
    ::close(fd);
    return false;
  }
  // mmap refuses a length of zero, so an empty file is handed on as an empty view and counts as
  // success: fn runs and finds nothing.
  if (st.st_size == 0) {
    ::close(fd);
    fn({});
    return true;
  }
  // The mapping stays valid after its descriptor is closed, so the descriptor can be released at
  // once on both the success and the failure path.
  void* p = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
  ::close(fd);
  if (p == MAP_FAILED) {
    *err = std::strerror(errno);
    return false;
  }
  ::madvise(p, static_cast<size_t>(st.st_size), MADV_SEQUENTIAL);
  // The view dies with the munmap that follows. fn must copy out what it wants to keep, as both
  // scan functions do by returning std::string values.
  fn(std::string_view(static_cast<const char*>(p), static_cast<size_t>(st.st_size)));
  ::munmap(p, static_cast<size_t>(st.st_size));
  return true;
}

}  // namespace

// With prefix "claude-", the bytes NUL, "claude-opus-4-1", NUL give "claude-opus-4-1", while
// "xclaude-opus-4-1" gives nothing because the run begins earlier. Runs longer than maxLen are
// dropped whole, not cut. Results come in file order and may repeat; the caller removes
// duplicates.
std::vector<std::string> scanPrintableRunsWithPrefix(std::string_view data, std::string_view prefix, size_t maxLen) {
  std::vector<std::string> out;
  if (prefix.empty()) return out;
  // A program's text mentions the prefix all over, inside longer runs; only
  // a run that begins with it counts (as a strings scan would see it). So
  // the cheap test comes first: memchr to each first character, then the
  // byte before it must end a run, and only then the prefix is compared.
  const char* base = data.data();
  size_t pos = 0;
  // Also guards the unsigned subtraction in the memchr length below, which would wrap around if
  // fewer bytes than the prefix were left.
  while (pos + prefix.size() <= data.size()) {
    // Searches only the positions where the whole prefix still fits, so the later memcmp can't
    // read past the end. With 10 bytes, a 7-byte prefix and pos 0, that is 4 positions, 0 to 3.
    const void* hit = std::memchr(base + pos, prefix[0], data.size() - pos - prefix.size() + 1);
    if (!hit) break;
    size_t start = static_cast<size_t>(static_cast<const char*>(hit) - base);
    // Advances before the tests, so each `continue` below makes progress.
    pos = start + 1;
    if (start > 0 && printable(static_cast<unsigned char>(base[start - 1]))) continue;
    if (std::memcmp(base + start, prefix.data(), prefix.size()) != 0) continue;
    pos = start + prefix.size();
    size_t end = pos;
    while (end < data.size() && end - start <= maxLen && printable(static_cast<unsigned char>(data[end]))) ++end;
    // The loop above stops one byte past the limit, which is enough to know the run is too long.
    // The rest of that run needs no skipping: a later hit inside it has a printable byte before it
    // and is rejected.
    if (end - start > maxLen) continue;
    out.emplace_back(data.substr(start, end - start));
    pos = end;
  }
  return out;
}

// Finds string values of one key in raw bytes without parsing JSON, so it works on JSON embedded
// in a binary. For key "slug", the text "slug": "gpt-5.5" yields gpt-5.5. Values are returned once
// each, in order of first appearance, which codexModelsFromCatalogue relies on to choose the
// default.
std::vector<std::string> scanJSONStringValues(std::string_view data, std::string_view key, size_t maxLen) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  std::string needle = "\"" + std::string(key) + "\"";
  size_t pos = 0;
  // A value must consist wholly of these characters. One with a space or a backslash escape stops
  // the scan before its closing quote and is skipped, so escapes never need decoding.
  auto isIDChar = [](unsigned char c) { return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == ':' || c == '/'; };
  while (pos < data.size()) {
    // Length-based search: the data is a binary and holds NUL bytes, at which a C string search
    // would stop.
    const void* hit = ::memmem(data.data() + pos, data.size() - pos, needle.data(), needle.size());
    if (!hit) break;
    size_t i = static_cast<size_t>(static_cast<const char*>(hit) - data.data()) + needle.size();
    // Resume point for the rejections below: just behind the key, so the next occurrence is found
    // even when this one isn't followed by a usable value.
    pos = i;
    auto skipSpace = [&] {
      while (i < data.size() && (data[i] == ' ' || data[i] == '\t' || data[i] == '\n' || data[i] == '\r')) ++i;
    };
    skipSpace();
    if (i >= data.size() || data[i] != ':') continue;
    ++i;
    skipSpace();
    if (i >= data.size() || data[i] != '"') continue;
    // Steps over the opening quote, so `start` is the first byte of the value.
    size_t start = ++i;
    while (i < data.size() && i - start <= maxLen && isIDChar(static_cast<unsigned char>(data[i]))) ++i;
    // Accepts only a non-empty value that ends in a quote within the limit. With maxLen 64, a
    // 64-character value passes; for a longer one the loop stops at 65 and it is rejected.
    if (i >= data.size() || data[i] != '"' || i == start || i - start > maxLen) continue;
    std::string v(data.substr(start, i - start));
    if (seen.insert(v).second) out.push_back(std::move(v));
    pos = i;
  }
  return out;
}

// ---- scan results remembered per program file -------------------------------------

namespace {

// Guards the reading and rewriting of the cache file between threads of this process. It is held
// only around file access, never during a scan.
std::mutex gScanCacheMu;

// An empty result, when no data directory is set, turns the cache off: readScanCache then returns
// an empty object and cachedProgramScan returns its scan without storing it.
std::string scanCachePath() {
  if (model::DataDir.empty()) return "";
  return (fs::path(model::DataDir) / "cache" / "model-scan.json").string();
}

// Stands for the content of a program file: if size and modification time are both unchanged, the
// remembered scan is taken as still valid.
struct FileStamp {
  int64_t size = 0;
  int64_t mtimeNs = 0;
};

// stat follows symbolic links, so the stamp is that of the target, and an update that repoints a
// link is noticed through the target's size or time.
bool stampOf(const std::string& path, FileStamp* st) {
  struct stat s {};
  if (::stat(path.c_str(), &s) != 0) return false;
  st->size = s.st_size;
  // Seconds and nanoseconds in one number: 5 s and 20 ns become 5000000020. The cast comes first
  // so that the product is computed in 64 bits.
  st->mtimeNs = int64_t(s.st_mtim.tv_sec) * 1000000000 + s.st_mtim.tv_nsec;
  return true;
}

// A missing, unreadable or malformed cache counts as empty and costs only a new scan. Parsing runs
// with exceptions off; bad text gives a discarded value, which is not an object.
nlohmann::json readScanCache(const std::string& file) {
  std::string text, err;
  if (file.empty() || !readWhole(file, text, err)) return nlohmann::json::object();
  auto j = nlohmann::json::parse(text, nullptr, false);
  return j.is_object() ? j : nlohmann::json::object();
}

}  // namespace

std::vector<std::string> cachedProgramScan(const std::string& kind, const std::string& path,
                                           const std::function<std::optional<std::vector<std::string>>()>& scan) {
  // Returns the remembered values if `path` still has the stored stamp, otherwise runs `scan` and
  // stores its result. There is one entry per kind, so a different path replaces the earlier one.
  // A scan that returns nullopt gives an empty list and stores nothing, whereas an empty vector is
  // stored: "nothing found" is remembered too.
  FileStamp st;
  bool stamped = stampOf(path, &st);
  std::string file = scanCachePath();
  if (stamped) {
    std::lock_guard lk(gScanCacheMu);
    nlohmann::json all = readScanCache(file);
    // Tests with contains first because operator[] on a non-const object would insert a null
    // entry. The conditional yields a temporary whose life the const reference extends.
    const nlohmann::json& e = all.contains(kind) ? all[kind] : nlohmann::json();
    // Path, size and time must all agree. The -1 default makes an entry without a size fail the
    // comparison, as a file size is not negative.
    if (e.is_object() && e.value("path", "") == path && e.value("size", int64_t(-1)) == st.size &&
        e.value("mtime_ns", int64_t(-1)) == st.mtimeNs && e.contains("values") && e["values"].is_array()) {
      std::vector<std::string> out;
      for (const auto& v : e["values"])
        if (v.is_string()) out.push_back(v.get<std::string>());
      log::Debug("model discovery: program scan taken from cache", {{"backend", kind}, {"path", path}});
      return out;
    }
  }
  // Runs without the lock, so a long read of one program doesn't keep another kind from its cached
  // entry.
  auto scanned = scan();
  if (!scanned) return {};
  if (!stamped || file.empty()) return *scanned;
  // Only a file that did not change while it was read is remembered.
  FileStamp after;
  if (!stampOf(path, &after) || after.size != st.size || after.mtimeNs != st.mtimeNs) return *scanned;
  std::lock_guard lk(gScanCacheMu);
  // Reads the file again instead of reusing the earlier copy: another kind may have stored its
  // entry while this scan ran, and writing the old copy back would lose it.
  nlohmann::json all = readScanCache(file);
  all[kind] = {{"path", path}, {"size", st.size}, {"mtime_ns", st.mtimeNs}, {"values", *scanned}};
  std::error_code ec;
  fs::create_directories(fs::path(file).parent_path(), ec);
  // Written beside the target and then renamed over it, so a reader sees either the old file or
  // the new one, not a half-written one. The fixed name is sufficient between threads because the
  // lock is held.
  std::string tmp = file + ".tmp";
  {
    // The enclosing block closes the stream before the rename, so buffered bytes have been handed
    // over by then.
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    f << all.dump();
    if (!f) {
      fs::remove(tmp, ec);
      return *scanned;
    }
  }
  // Failure to store is not reported to the caller: the scan result is returned either way, and
  // the next call simply scans again.
  fs::rename(tmp, file, ec);
  if (ec) fs::remove(tmp, ec);
  return *scanned;
}

// ---- claude ------------------------------------------------------------------

bool claudeIsDateStamped(const std::string& id) {
  // True if one dash-separated part is eight characters long: "claude-sonnet-4-20250514" has parts
  // of 6, 6, 1 and 8. Only the length is tested, not that they are digits; claudeModelsFromStrings
  // calls this after its pattern, which has already ensured that the parts behind the family are
  // numeric.
  size_t start = 0;
  while (true) {
    size_t d = id.find('-', start);
    size_t len = (d == std::string::npos ? id.size() : d) - start;
    if (len == 8) return true;
    if (d == std::string::npos) return false;
    start = d + 1;
  }
}

// Maps model id to display name, taken from the "modelOverrides" object. A missing file, a missing
// key or invalid JSON gives an empty map, which means no overrides; entries whose value is not a
// string are skipped one by one.
std::map<std::string, std::string> LoadClaudeModelOverrides() {
  std::map<std::string, std::string> out;
  std::string path = (fs::path(platform::ClaudeConfigDir()) / "settings.json").string();
  std::string text, err;
  if (!readWhole(path, text, err)) {
    log::Debug("claude model overrides: settings.json not found", {{"path", path}, {"error", err}});
    return out;
  }
  try {
    auto j = nlohmann::json::parse(text);
    auto it = j.find("modelOverrides");
    if (it == j.end() || !it->is_object()) return out;
    for (auto& [k, v] : it->items())
      if (v.is_string()) out[k] = v.get<std::string>();
  } catch (const std::exception& e) {
    log::Debug("claude model overrides: invalid JSON", {{"path", path}, {"error", e.what()}});
    // Drops what was gathered before the exception, so the caller gets all usable overrides or
    // none.
    out.clear();
  }
  return out;
}

std::vector<AgentModel> claudeModelsFromStrings(const std::vector<std::string>& strings,
                                                const std::map<std::string, std::string>& overrides) {
  // Needs a known family followed by exactly two numeric parts: "claude-opus-4-1" passes,
  // "claude-opus-4" and "claude-opus-4-1-x" do not.
  static const std::regex& pat = *new std::regex(R"(^claude-(sonnet|opus|haiku)-\d+-\d+$)");
  std::vector<AgentModel> out;
  std::set<std::string> seen;
  for (const auto& s : strings) {
    // Cheap tests before the regular expression, which would be costly on many candidates.
    if (s.compare(0, 7, "claude-") != 0 || s.size() > 64) continue;
    // The pattern accepts "claude-opus-4-20250514" as well, since a date is also a number; the
    // last test removes such ids and leaves the undated ones.
    if (!std::regex_match(s, pat) || seen.count(s) || claudeIsDateStamped(s)) continue;
    seen.insert(s);
    AgentModel m;
    m.ID = s;
    auto fam = claudeFamily(s);
    auto disp = claudeFamilyName(fam);
    if (!disp.empty()) {
      // Skips "claude-", the family and its dash. For "claude-sonnet-4-5" that is 7 + 6 + 1 = 14
      // characters, leaving "4-5", which becomes "Claude Sonnet 4.5".
      std::string rest = s.substr(7 + fam.size() + 1);
      std::replace(rest.begin(), rest.end(), '-', '.');
      m.Name = "Claude " + disp + " " + rest;
    } else {
      m.Name = s;
    }
    out.push_back(std::move(m));
  }
  // Sonnet before opus before haiku, then ids in descending text order within a family, so
  // "claude-opus-4-5" precedes "claude-opus-4-1". The order decides the default and which entry
  // survives the name check below.
  std::sort(out.begin(), out.end(), [](const AgentModel& a, const AgentModel& b) {
    int oa = claudeFamilyOrder(claudeFamily(a.ID)), ob = claudeFamilyOrder(claudeFamily(b.ID));
    if (oa >= 0 && ob >= 0 && oa != ob) return oa < ob;
    return a.ID > b.ID;
  });
  // Duplicate names can arise only through overrides, because the generated names differ whenever
  // the ids do. If two ids are given the same name, the first in sorted order stays.
  if (!overrides.empty()) {
    for (auto& m : out) {
      if (auto it = overrides.find(m.ID); it != overrides.end()) {
        m.Name = it->second;
        log::Debug("claude model override applied", {{"id", m.ID}, {"name", m.Name}});
      }
    }
    std::vector<AgentModel> kept;
    std::set<std::string> names;
    for (auto& m : out) {
      if (names.count(m.Name)) {
        log::Debug("claude model override dedup: dropping duplicate name", {{"id", m.ID}, {"name", m.Name}});
        continue;
      }
      names.insert(m.Name);
      kept.push_back(std::move(m));
    }
    out = std::move(kept);
  }
  // Comes after sorting and removal, so the flag lands on an entry that is really returned.
  if (!out.empty()) out[0].Default = true;
  return out;
}

std::vector<AgentModel> DiscoverClaudeModels() {
  // Three cases differ on purpose of the result: no program found and a scan without matches both
  // give the fixed list, while a program that can't be read gives an empty list.
  std::string path = platform::ResolveCLIPath("claude");
  if (path.empty()) {
    auto out = fixedCopy(kClaudeDefaults, true);
    log::Info("claude model discovery: binary not found, using defaults", {{"models", out.size()}});
    return out;
  }
  // The program file is hundreds of megabytes: only the printable runs that
  // begin with "claude-" are looked at (a memmem search over the mapped
  // file), and the result is remembered per path, size and modification
  // time so a later start does not read the file again.
  bool readable = true;
  // cachedProgramScan returns an empty list both for a failed read and for a scan without matches;
  // `readable` tells them apart. On a cache hit the lambda doesn't run and the flag stays true.
  std::vector<std::string> strings = cachedProgramScan("claude", path, [&]() -> std::optional<std::vector<std::string>> {
    std::vector<std::string> runs;
    std::string err;
    auto t0 = std::chrono::steady_clock::now();
    size_t bytes = 0;
    if (!withMappedFile(path, [&](std::string_view d) {
          bytes = d.size();
          runs = scanPrintableRunsWithPrefix(d, "claude-", 64);
        }, &err)) {
      log::Debug("claude model discovery: extract strings failed", {{"error", "open " + path + ": " + err}});
      readable = false;
      return std::nullopt;
    }
    log::Info("claude model discovery: program file scanned",
              {{"path", path}, {"bytes", bytes}, {"candidates", runs.size()},
               {"elapsed", std::chrono::steady_clock::now() - t0}});
    return runs;
  });
  if (!readable) return {};
  // The overrides are read on each call and are not part of the cached scan, so an edit to the
  // settings shows without scanning the program again.
  auto out = claudeModelsFromStrings(strings, LoadClaudeModelOverrides());
  if (out.empty()) {
    out = fixedCopy(kClaudeDefaults, true);
    log::Info("claude model discovery: binary scan found nothing, using defaults", {{"models", out.size()}});
  }
  return out;
}

// ---- codex -------------------------------------------------------------------

std::string codexTargetTriple() {
  // A failing uname, like any machine name other than the two ARM spellings, ends in the x86_64
  // triple.
  struct utsname u;
  std::string machine = uname(&u) == 0 ? u.machine : "x86_64";
  if (machine == "aarch64" || machine == "arm64") return "aarch64-unknown-linux-musl";
  return "x86_64-unknown-linux-musl";
}

std::vector<AgentModel> codexModelsFromStrings(const std::vector<std::string>& strings) {
  // Accepts "gpt-5.4", "gpt-5.4-mini", "o3" and "o4-mini"; rejects "gpt-5" for lack of a minor
  // number and "gpt-4o" for its letter.
  static const std::regex& pat = *new std::regex(R"(^(gpt-\d+\.\d+(-mini)?|o[34](-mini)?)$)");
  std::vector<AgentModel> out;
  std::set<std::string> seen;
  for (const auto& s : strings) {
    if (s.empty() || (s[0] != 'g' && s[0] != 'o') || s.size() > 32) continue;
    if (!std::regex_match(s, pat) || seen.count(s)) continue;
    seen.insert(s);
    out.push_back({s, s, false});
  }
  // Ranked ids come first in their fixed order, the others follow by id. From "gpt-4.1", "o3" and
  // "gpt-5.4" the result is "gpt-5.4" (rank 1), "o3" (rank 3), "gpt-4.1" (unranked), and "gpt-5.4"
  // becomes the default.
  std::stable_sort(out.begin(), out.end(), [](const AgentModel& a, const AgentModel& b) {
    int oa = codexOrder(a.ID), ob = codexOrder(b.ID);
    if (oa >= 0 && ob >= 0) return oa < ob;
    if (oa >= 0 || ob >= 0) return oa >= 0;
    return a.ID < b.ID;
  });
  if (!out.empty()) out[0].Default = true;
  return out;
}

// Only builds paths and doesn't touch the disk; the caller takes the first that is a regular file,
// so the order is the order of preference. `wrapperScript` must lie two levels below the package
// root, as in codex/bin/codex.js.
std::vector<std::string> codexNativeCandidates(const std::string& wrapperScript) {
  std::string triple = codexTargetTriple();
  std::string platformPkg = triple.rfind("aarch64", 0) == 0 ? "codex-linux-arm64" : "codex-linux-x64";
  fs::path pkg = fs::path(wrapperScript).parent_path().parent_path();  // <npm root>/@openai/codex
  return {
      // The platform package beside the wrapper's (or nested under it when
      // npm could not hoist it): vendor/<target>/bin/codex.
      (pkg.parent_path() / platformPkg / "vendor" / triple / "bin" / "codex").string(),
      (pkg / "node_modules" / "@openai" / platformPkg / "vendor" / triple / "bin" / "codex").string(),
      // Older releases carried the program in the wrapper's own package.
      (pkg / "vendor" / triple / "codex" / "codex").string(),
  };
}

// Keeps the catalogue's order and flags its first entry. The slug serves as both id and name.
std::vector<AgentModel> codexModelsFromCatalogue(const std::vector<std::string>& slugs) {
  std::vector<AgentModel> out;
  for (const auto& s : slugs) out.push_back({s, s, false});
  if (!out.empty()) out[0].Default = true;
  return out;
}

std::vector<AgentModel> DiscoverCodexModels() {
  std::string path = platform::ResolveCLIPath("codex");
  // No program means no models. Once the wrapper is found, each later failure ends in the fixed
  // list instead: no native program, an unreadable one, or no ids in it.
  if (path.empty()) return {};
  std::string native;
  std::error_code ec;
  // The error_code overload treats a missing or inaccessible candidate as "not a regular file"
  // instead of throwing.
  for (const auto& c : codexNativeCandidates(path))
    if (fs::is_regular_file(c, ec)) {
      native = c;
      break;
    }
  if (!native.empty()) {
    // The program keeps its models in an embedded JSON catalogue whose
    // entries carry a "slug"; the printable-string match is the fallback
    // for programs without one. Prefixed so the two never share a cache.
    bool readable = true;
    // The cache is keyed to the native program rather than the wrapper script, because that is the
    // file whose content is scanned and whose stamp must change on an update.
    auto found = cachedProgramScan("codex", native, [&]() -> std::optional<std::vector<std::string>> {
      std::vector<std::string> result;
      std::string err;
      bool ok = withMappedFile(native, [&](std::string_view d) {
        auto slugs = scanJSONStringValues(d, "slug", 64);
        if (!slugs.empty()) {
          // The cache holds one flat list of strings, so the tag records which method found them:
          // "slug:gpt-5.5" is turned back into "gpt-5.5" below by dropping five characters.
          for (auto& sl : slugs) result.push_back("slug:" + sl);
          return;
        }
        std::istringstream in{std::string(d)};
        result = platform::ExtractStringsFromReader(in, 4);
      }, &err);
      if (!ok) {
        log::Debug("codex model discovery: extract strings failed", {{"path", native}, {"error", err}});
        readable = false;
        return std::nullopt;
      }
      // Only what could be a model id is remembered.
      std::vector<std::string> kept;
      // Uses the same length limit and first letters as codexModelsFromStrings, so nothing that
      // function would accept is lost here. The two must be changed together. An empty string is
      // harmless: its r[0] is the terminating NUL.
      for (auto& r : result)
        if (r.rfind("slug:", 0) == 0 || (r.size() <= 32 && (r[0] == 'g' || r[0] == 'o'))) kept.push_back(std::move(r));
      return kept;
    });
    if (readable) {
      std::vector<std::string> slugs, strings;
      for (auto& f : found) {
        if (f.rfind("slug:", 0) == 0) slugs.push_back(f.substr(5));
        else strings.push_back(f);
      }
      if (!slugs.empty()) {
        auto out = codexModelsFromCatalogue(slugs);
        log::Info("codex model discovery (catalogue) succeeded", {{"models", out.size()}});
        return out;
      }
      // Reached only without slugs. If no string looks like a model id, control falls through to
      // the fixed list.
      if (auto out = codexModelsFromStrings(strings); !out.empty()) {
        log::Info("codex model discovery (strings) succeeded", {{"models", out.size()}});
        return out;
      }
    }
  }
  auto out = fixedCopy(kCodexDefaults, false);
  log::Info("codex model discovery: using hardcoded defaults", {{"models", out.size()}});
  return out;
}

// ---- codebuddy ---------------------------------------------------------------

std::vector<AgentModel> codebuddyModelsFromProduct(const std::string& text) {
  static const std::set<std::string>& excluded = *new std::set<std::string>{"default", "auto", "hunyuan-image-v3.0"};
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(text);
  } catch (const std::exception& e) {
    log::Debug("codebuddy model discovery: failed to parse product JSON", {{"error", e.what()}});
    return {};
  }
  // For a value that is not an object, end() stands in for "not found", so one test below covers a
  // wrong top-level type, a missing key, a wrong type and an empty list.
  auto it = j.is_object() ? j.find("models") : j.end();
  if (it == j.end() || !it->is_array() || it->empty()) {
    log::Debug("codebuddy model discovery: no models in product JSON");
    return {};
  }
  std::vector<AgentModel> out;
  for (const auto& m : *it) {
    if (!m.is_object()) continue;
    std::string id = m.contains("id") && m["id"].is_string() ? m["id"].get<std::string>() : "";
    if (excluded.count(id)) continue;
    std::string name = m.contains("name") && m["name"].is_string() ? m["name"].get<std::string>() : "";
    bool isDefault = m.contains("isDefault") && m["isDefault"].is_boolean() && m["isDefault"].get<bool>();
    // The first entry kept is flagged even when its isDefault is false or absent, so a non-empty
    // result has a default. out.empty() is evaluated before the entry is added.
    out.push_back({id, name.empty() ? id : name, isDefault || out.empty()});
  }
  if (!out.empty()) log::Info("codebuddy model discovery succeeded", {{"models", out.size()}});
  return out;
}

std::vector<AgentModel> DiscoverCodebuddyModels() {
  std::string path = platform::ResolveCLIPath("codebuddy");
  if (path.empty()) return {};
  // The product file is looked for one level above the program's directory: for
  // /x/app/bin/codebuddy it is /x/app/product.cloudhosted.json.
  std::string product = (fs::path(path).parent_path().parent_path() / "product.cloudhosted.json").string();
  std::string text, err;
  if (!readWhole(product, text, err)) {
    log::Debug("codebuddy model discovery: product JSON not found", {{"path", product}, {"error", err}});
    return {};
  }
  return codebuddyModelsFromProduct(text);
}

// ---- qoder -------------------------------------------------------------------

std::vector<AgentModel> qoderModelsFromTexts(const std::string& text) {
  // The captured part after "modelSelector.item." is the model id; the value under that key is its
  // display text.
  static const std::regex& key = *new std::regex(R"(^modelSelector\.item\.(.+)$)");
  static const std::set<std::string>& excluded = *new std::set<std::string>{"auto", "ultimate", "performance", "efficient", "lite"};
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(text);
  } catch (const std::exception& e) {
    log::Debug("qoder model discovery: failed to parse JSON", {{"error", e.what()}});
    return {};
  }
  auto it = j.is_object() ? j.find("texts") : j.end();
  if (it == j.end() || !it->is_object() || it->empty()) {
    log::Debug("qoder model discovery: empty texts in JSON");
    return {};
  }
  // The size test must come first, since the subtraction would wrap around for a string shorter
  // than the suffix.
  auto endsWith = [](const std::string& s, const std::string& suf) {
    return s.size() >= suf.size() && s.compare(s.size() - suf.size(), suf.size(), suf) == 0;
  };
  std::vector<AgentModel> out;
  // nlohmann::json keeps object keys sorted by default, so the entries arrive in key order, not
  // file order, and the default set below is the first kept id in that order.
  for (auto& [k, v] : it->items()) {
    std::smatch m;
    if (!std::regex_match(k, m, key)) continue;
    std::string name = m[1];
    // Removes companion texts and entries that are not to be listed. The final test for a dot
    // covers the two description suffixes too: "abc.description" would be dropped by either.
    if (endsWith(name, ".description") || endsWith(name, ".markdownDescription") || excluded.count(name) ||
        name.rfind("experts-", 0) == 0 || name.rfind("quest-", 0) == 0 || endsWith(name, "_preview") ||
        name.find('.') != std::string::npos)
      continue;
    // An empty or non-string text falls back to the id, so an entry is not shown without a name.
    std::string display = v.is_string() && !v.get<std::string>().empty() ? v.get<std::string>() : name;
    out.push_back({name, display, false});
  }
  if (!out.empty()) {
    out[0].Default = true;
    log::Info("qoder model discovery succeeded", {{"models", out.size()}});
  }
  return out;
}

std::vector<AgentModel> DiscoverQoderModels() {
  // Depends only on a file in the home folder and doesn't check that the program is installed. A
  // missing home or file gives an empty list.
  std::string home = platform::UserHomeDir();
  if (home.empty()) {
    log::Debug("qoder model discovery: cannot determine home directory", {{"error", "$HOME is not defined"}});
    return {};
  }
  std::string path = (fs::path(home) / ".qoder" / ".auth" / "dynamic-texts.json").string();
  std::string text, err;
  if (!readWhole(path, text, err)) {
    log::Debug("qoder model discovery: dynamic-texts.json not found", {{"path", path}, {"error", err}});
    return {};
  }
  return qoderModelsFromTexts(text);
}

// ---- vecli -------------------------------------------------------------------

std::vector<AgentModel> vecliModelsFromBundle(const std::string& text) {
  static const std::regex& idPat = *new std::regex(R"re(id:\s*"([^"]+)")re");
  static const std::regex& namePat = *new std::regex(R"re(name:\s*"([^"]+)")re");
  // Matched literally, spaces included; a bundle that writes the assignment differently yields no
  // models.
  const std::string start = "MODEL_REGISTRY = [";
  size_t a = text.find(start);
  if (a == std::string::npos) {
    log::Debug("vecli model discovery: MODEL_REGISTRY not found in bundle");
    return {};
  }
  // The region ends at the first "];" after the start, and b + 2 - a keeps those two characters in
  // it. The limit stops the object search from running on into the rest of the bundle.
  size_t b = text.find("];", a);
  if (b == std::string::npos) {
    log::Debug("vecli model discovery: MODEL_REGISTRY closing bracket not found");
    return {};
  }
  std::string region = text.substr(a, b + 2 - a);
  std::vector<AgentModel> out;
  // Cuts the array into its top-level objects by counting braces. In { id: "a", caps: { x: 1 } }
  // the depth goes 1, 2, back to 1 at the inner brace, and the next closing brace, met at depth 1,
  // ends the object.
  size_t pos = region.find('{');
  while (pos != std::string::npos) {
    int depth = 0;
    size_t end = std::string::npos;
    for (size_t i = pos; i < region.size(); i++) {
      if (region[i] == '{') {
        depth++;
      } else if (region[i] == '}') {
        if (depth == 1) {
          end = i;
          break;
        }
        depth--;
      }
    }
    // An object without its closing brace ends the walk; the models gathered so far are still
    // returned.
    if (end == std::string::npos) break;
    std::string obj = region.substr(pos, end - pos + 1);
    std::smatch mi, mn;
    // An object without an id is skipped, and one without a name is shown under its id.
    if (std::regex_search(obj, mi, idPat)) {
      std::string id = mi[1];
      std::string name = std::regex_search(obj, mn, namePat) ? std::string(mn[1]) : id;
      out.push_back({id, name, false});
    }
    // Continues behind the closing brace, so a nested object is not taken for a model of its own.
    pos = region.find('{', end + 1);
  }
  if (!out.empty()) {
    out[0].Default = true;
    log::Info("vecli model discovery succeeded", {{"models", out.size()}});
  }
  return out;
}

std::vector<AgentModel> DiscoverVeCLIModels() {
  std::string path = platform::ResolveCLIPath("vecli");
  if (path.empty()) return {};
  std::string text, err;
  // The resolved program is itself the script text that holds the registry, so it is read
  // directly.
  if (!readWhole(path, text, err)) {
    log::Debug("vecli model discovery: cannot read bundle file", {{"path", path}, {"error", err}});
    return {};
  }
  return vecliModelsFromBundle(text);
}

// ---- deepseek ------------------------------------------------------------------

std::vector<AgentModel> parseDeepSeekModels(const std::string& out) {
  // Matches an optional star, a model and a provider in parentheses: "* deepseek-chat (deepseek)"
  // gives "*", "deepseek-chat" and "deepseek". The heading "Available models (default: x)" doesn't
  // match, as its second word is not parenthesised; the other pattern reads that one.
  static const std::regex& line = *new std::regex(R"(^(\*?)\s*(\S+)\s+\((\S+)\))");
  static const std::regex& def = *new std::regex(R"(Available models \(default:\s*(\S+)\))");
  std::string current;
  std::smatch dm;
  if (std::regex_search(out, dm, def)) current = dm[1];
  std::vector<AgentModel> models;
  for (const auto& l : splitLines(out)) {
    std::smatch m;
    // match_continuous ties the match to the start of the line, so text in the middle of a message
    // is not picked up.
    if (!std::regex_search(l, m, line, std::regex_constants::match_continuous)) continue;
    std::string marker = m[1], model = m[2], provider = m[3];
    // The provider is compared without regard to case, but the id keeps the printed spelling:
    // "DeepSeek" gives "DeepSeek/deepseek-chat".
    std::string lower = provider;
    std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
    if (lower != "deepseek") continue;
    // A line is the default if starred or named in the heading. The first line kept takes that
    // role only when the heading names no model.
    bool isDefault = marker == "*" || (!current.empty() && current == model) || (current.empty() && models.empty());
    std::string id = provider + "/" + model;
    models.push_back({id, id, isDefault});
  }
  return models;
}

std::vector<AgentModel> DiscoverDeepSeekModels() {
  // One deadline for both attempts: if the first command fails after 4 s, the second has 6 s left.
  // The second is tried on any failure of the first, and the error logged is then the second's.
  auto deadline = std::chrono::steady_clock::now() + kListLimit;
  auto r = runListing("brindleap", "models", deadline, true);
  if (!r.ok) r = runListing("deepseek", "models", deadline, true);
  if (!r.ok) {
    log::Debug("deepseek model discovery: command failed", {{"error", r.error}});
    return {};
  }
  auto out = parseDeepSeekModels(r.out);
  if (out.empty()) {
    log::Debug("deepseek model discovery: no models parsed");
    return {};
  }
  log::Info("deepseek model discovery succeeded", {{"models", out.size()}});
  return out;
}

// ---- opencode ------------------------------------------------------------------

std::vector<AgentModel> parseOpenCodeModels(const std::string& out) {
  // Keeps lines that are one word with a slash inside, which drops headings and messages. Further
  // slashes are allowed, so "a/b/c" is taken whole as an id.
  static const std::regex& line = *new std::regex(R"(^(\S+)/(\S+)$)");
  std::vector<AgentModel> models;
  for (const auto& raw : splitLines(out)) {
    std::string l = TrimSpace(raw);
    if (l.empty() || !std::regex_match(l, line)) continue;
    models.push_back({l, l, models.empty()});
  }
  return models;
}

std::vector<AgentModel> DiscoverOpenCodeModels() {
  // Standard error is discarded here, so warnings can't end up among the parsed lines.
  auto r = runListing("opencode", "models", std::chrono::steady_clock::now() + kListLimit, false);
  if (!r.ok) {
    log::Debug("opencode model discovery: command failed", {{"error", r.error}});
    return {};
  }
  auto out = parseOpenCodeModels(r.out);
  if (out.empty()) {
    log::Debug("opencode model discovery: no models parsed");
    return {};
  }
  log::Info("opencode model discovery succeeded", {{"models", out.size()}});
  return out;
}

// ---- pi ------------------------------------------------------------------------

std::vector<AgentModel> ParsePiModels(const std::string& out) {
  // Reads the first two columns and ignores the others: "anthropic claude-opus-4 200K" gives
  // "anthropic/claude-opus-4".
  static const std::regex& line = *new std::regex(R"(^(\S+)\s+(\S+))");
  std::vector<AgentModel> models;
  for (const auto& l : splitLines(out)) {
    std::smatch m;
    if (!std::regex_search(l, m, line, std::regex_constants::match_continuous)) continue;
    // Skips the heading row, which has the same shape as a model row and would otherwise become
    // the first entry and thus the default.
    if (m[1] == "provider" || m[2] == "model") continue;
    std::string id = std::string(m[1]) + "/" + std::string(m[2]);
    models.push_back({id, id, models.empty()});
  }
  return models;
}

std::vector<AgentModel> DiscoverPiModels() {
  // Takes standard error as well, so the listing is found on whichever stream it is printed.
  auto r = runListing("pi", "--list-models", std::chrono::steady_clock::now() + kListLimit, true);
  if (!r.ok) {
    log::Debug("pi model discovery: command failed", {{"error", r.error}});
    return {};
  }
  auto out = ParsePiModels(r.out);
  if (out.empty()) {
    log::Debug("pi model discovery: no models parsed");
    return {};
  }
  log::Info("pi model discovery succeeded", {{"models", out.size()}});
  return out;
}

// ---- fixed lists ---------------------------------------------------------------

std::vector<AgentModel> DiscoverClineModels() {
  return fixedIfOnPath("cline", kClineDefaults, "cline model discovery: using hardcoded defaults");
}
std::vector<AgentModel> DiscoverCopilotModels() {
  return fixedIfOnPath("copilot", kCopilotDefaults, "copilot model discovery: using hardcoded defaults");
}
std::vector<AgentModel> DiscoverKimiModels() {
  return fixedIfOnPath("kimi", kKimiDefaults, "kimi model discovery: using hardcoded defaults");
}
// Unlike the three lists above, this one has a flagged entry, so the result carries a default
// although fixedIfOnPath sets none.
std::vector<AgentModel> DiscoverMimoModels() {
  return fixedIfOnPath("mimo", kMimoDefaults, "mimo model discovery: using hardcoded defaults");
}

// Fills the registry once; repeated or concurrent calls are harmless, and each returns only after
// the registration is complete. The names are lookup keys and must equal the backend text used
// with lookupDiscoverFunc.
void RegisterBuiltinModelDiscovery() {
  static std::once_flag once;
  std::call_once(once, [] {
    RegisterDiscoverModelsFunc("claude", DiscoverClaudeModels);
    RegisterDiscoverModelsFunc("codex", DiscoverCodexModels);
    RegisterDiscoverModelsFunc("codebuddy", DiscoverCodebuddyModels);
    RegisterDiscoverModelsFunc("qoder", DiscoverQoderModels);
    RegisterDiscoverModelsFunc("vecli", DiscoverVeCLIModels);
    RegisterDiscoverModelsFunc("deepseek", DiscoverDeepSeekModels);
    RegisterDiscoverModelsFunc("opencode", DiscoverOpenCodeModels);
    RegisterDiscoverModelsFunc("pi", DiscoverPiModels);
    RegisterDiscoverModelsFunc("cline", DiscoverClineModels);
    RegisterDiscoverModelsFunc("copilot", DiscoverCopilotModels);
    RegisterDiscoverModelsFunc("kimi", DiscoverKimiModels);
    RegisterDiscoverModelsFunc("mimo", DiscoverMimoModels);
  });
}

}  // namespace fl::ai
