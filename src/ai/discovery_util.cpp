/*
 * Helpers for finding which models an installed program offers: they run it for a listing, copy a
 * fixed list when it is on the PATH, or search the bytes of a file for model ids. withMappedFile
 * hands a file's contents to a callback as one view, and the two scan functions pull strings out
 * of such a view. cachedProgramScan wraps a scan and keeps its result in a JSON file, keyed by
 * kind and valid while path, size and modification time match. The cache path and the cache file's
 * reads and writes are guarded by one mutex, which is released while a scan runs.
 */
#include "ai/discovery_util.h"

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
#include <set>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ai/discovery.h"
#include "ai/discovery_util.h"
#include "core/strings.h"
#include "model/config.h"
#include "log/log.h"
#include "platform/platform.h"
#include "platform/process.h"

namespace fl::ai {

namespace fs = std::filesystem;
using model::AgentModel;
using namespace std::chrono_literals;

// Returns the first non-empty quoted string that follows the key with only blanks between. With
// key `name =`, the text `name = "x"` gives x. An occurrence followed by anything else, by "" or
// by an unclosed quote is passed over, and the search resumes one byte after its start.
std::optional<std::string> quotedAfter(std::string_view text, std::string_view key) {
  for (size_t p = text.find(key); p != std::string_view::npos; p = text.find(key, p + 1)) {
    size_t i = p + key.size();
    i += runOf(text, i, isBlank);
    if (i >= text.size() || text[i] != '"') continue;
    size_t close = text.find('"', i + 1);
    if (close == std::string_view::npos || close == i + 1) continue;
    return std::string(text.substr(i + 1, close - i - 1));
  }
  return std::nullopt;
}

// The result has at least one element, and a trailing newline yields a last empty one: "a\nb\n"
// becomes "a", "b", "". Carriage returns stay on the lines.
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

// On a failed open, err is set and out keeps its old contents; on success out is replaced, not
// appended to.
bool readWhole(const std::string& path, std::string& out, std::string& err) {
  std::ifstream f(path, std::ios::binary);
  if (!f) {
    err = std::string("open ") + path + ": " + std::strerror(errno);
    return false;
  }
  out.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  return true;
}

// The deadline is absolute, so several listings can share one time budget, each getting what is
// left. ok is set only when the program ends in time with a success status.
ListRun runListing(const std::string& program, const std::string& arg, std::chrono::steady_clock::time_point deadline,
                   bool withStderr) {
  ListRun r;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left <= 0ms) {
    r.error = "context deadline exceeded";
    return r;
  }
  // A program that is not installed costs a spawn that can only fail, at
  // every start and every refresh: the PATH answers that for a few stats.
  if (platform::LookPath(program).empty()) {
    r.error = fmt::format("exec: \"{}\": executable file not found in $PATH", program);
    return r;
  }
  platform::Command cmd;
  cmd.Program = program;
  cmd.Args = {arg};
  cmd.Env = platform::CurrentEnvironment();
  cmd.Stdout = platform::OutMode::Capture;
  cmd.Stderr = withStderr ? platform::OutMode::Capture : platform::OutMode::Null;
  cmd.CaptureLimit = 1024 * 1024;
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
  // Output is kept on a timeout or failing status too, so callers must check ok before trusting
  // it. Stderr is appended after all of stdout, not interleaved as it was printed.
  r.out = res.Stdout + (withStderr ? res.Stderr : "");
  return r;
}

std::vector<AgentModel> fixedCopy(const FixedModels& f, bool flagFirst) {
  auto out = f;
  if (flagFirst && !out.empty()) out[0].Default = true;
  return out;
}

// An empty result can mean that the program is absent or that the list itself is empty; only a
// program that was found is logged.
std::vector<AgentModel> fixedIfOnPath(const std::string& program, const FixedModels& list, const char* msg) {
  if (platform::LookPath(program).empty()) return {};
  auto out = fixedCopy(list, false);
  log::Info(msg, {{"models", out.size()}});
  return out;
}

// ---- scanning large program files ----------------------------------------------

namespace {

bool printable(unsigned char b) { return b >= 32 && b <= 126; }

}  // namespace

// The view passed to fn points into the mapping and dies when fn returns, so fn must copy whatever
// it keeps. err must not be null, as each failure writes through it.
bool withMappedFile(const std::string& path, const std::function<void(std::string_view)>& fn, std::string* err) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *err = std::strerror(errno);
    return false;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    *err = "not a regular file";
    ::close(fd);
    return false;
  }
  // mmap rejects a zero length, so an empty file skips the mapping and still counts as success,
  // with an empty view.
  if (st.st_size == 0) {
    ::close(fd);
    fn({});
    return true;
  }
  void* p = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
  ::close(fd);
  if (p == MAP_FAILED) {
    *err = std::strerror(errno);
    return false;
  }
  ::madvise(p, static_cast<size_t>(st.st_size), MADV_SEQUENTIAL);
  fn(std::string_view(static_cast<const char*>(p), static_cast<size_t>(st.st_size)));
  ::munmap(p, static_cast<size_t>(st.st_size));
  return true;
}

// Keeps order and duplicates. A run longer than maxLen is dropped whole, not cut short.
std::vector<std::string> scanPrintableRunsWithPrefix(std::string_view data, std::string_view prefix, size_t maxLen) {
  std::vector<std::string> out;
  if (prefix.empty()) return out;
  // A program's text mentions the prefix all over, inside longer runs; only
  // a run that begins with it counts (as a strings scan would see it). So
  // the cheap test comes first: memchr to each first character, then the
  // byte before it must end a run, and only then the prefix is compared.
  const char* base = data.data();
  size_t pos = 0;
  while (pos + prefix.size() <= data.size()) {
    // The length covers just the starts where the whole prefix still fits: with 10 bytes, pos 0
    // and a 3-byte prefix, it searches 8 bytes, offsets 0 to 7. This also keeps the memcmp below
    // in bounds.
    const void* hit = std::memchr(base + pos, prefix[0], data.size() - pos - prefix.size() + 1);
    if (!hit) break;
    size_t start = static_cast<size_t>(static_cast<const char*>(hit) - base);
    pos = start + 1;
    if (start > 0 && printable(static_cast<unsigned char>(base[start - 1]))) continue;
    if (std::memcmp(base + start, prefix.data(), prefix.size()) != 0) continue;
    pos = start + prefix.size();
    size_t end = pos;
    while (end < data.size() && end - start <= maxLen && printable(static_cast<unsigned char>(data[end]))) ++end;
    // The loop may go one byte past the limit, which tells a run of exactly maxLen from a longer
    // one. With maxLen 5, a run of 5 stops at 5 and is kept; one of 6 or more stops at 6 and is
    // dropped.
    if (end - start > maxLen) continue;
    out.emplace_back(data.substr(start, end - start));
    pos = end;
  }
  return out;
}

// Finds "key" : "value" pairs by byte search, without parsing, so the JSON may sit inside other
// data. Values come back once each, in order of first appearance.
std::vector<std::string> scanJSONStringValues(std::string_view data, std::string_view key, size_t maxLen) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  std::string needle = "\"" + std::string(key) + "\"";
  size_t pos = 0;
  auto isIDChar = [](unsigned char c) { return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == ':' || c == '/'; };
  while (pos < data.size()) {
    const void* hit = ::memmem(data.data() + pos, data.size() - pos, needle.data(), needle.size());
    if (!hit) break;
    size_t i = static_cast<size_t>(static_cast<const char*>(hit) - data.data()) + needle.size();
    // Set before the checks, so that every rejected match resumes just after the key and the loop
    // always advances.
    pos = i;
    auto skipSpace = [&] {
      while (i < data.size() && (data[i] == ' ' || data[i] == '\t' || data[i] == '\n' || data[i] == '\r')) ++i;
    };
    skipSpace();
    if (i >= data.size() || data[i] != ':') continue;
    ++i;
    skipSpace();
    if (i >= data.size() || data[i] != '"') continue;
    size_t start = ++i;
    while (i < data.size() && i - start <= maxLen && isIDChar(static_cast<unsigned char>(data[i]))) ++i;
    // The value must run unbroken to its closing quote, so one with a space, a backslash or
    // another character outside the id set is rejected, as is an empty or overlong one.
    if (i >= data.size() || data[i] != '"' || i == start || i - start > maxLen) continue;
    std::string v(data.substr(start, i - start));
    if (seen.insert(v).second) out.push_back(std::move(v));
    pos = i;
  }
  return out;
}

// ---- scan results remembered per program file -------------------------------------

namespace {

std::mutex gScanCacheMu;
std::string gScanCacheFile;  // guarded by gScanCacheMu

// Takes the mutex itself, so it must not be called with gScanCacheMu held: std::mutex is not
// recursive.
std::string scanCachePath() {
  std::lock_guard lk(gScanCacheMu);
  return gScanCacheFile;
}

// Identifies a file's state without reading its contents; a change in either field makes a
// remembered scan stale.
struct FileStamp {
  int64_t size = 0;
  int64_t mtimeNs = 0;
};

bool stampOf(const std::string& path, FileStamp* st) {
  struct stat s {};
  if (::stat(path.c_str(), &s) != 0) return false;
  st->size = s.st_size;
  // Seconds are widened to 64 bits before multiplying; 5 s and 7 ns give 5000000007.
  st->mtimeNs = int64_t(s.st_mtim.tv_sec) * 1000000000 + s.st_mtim.tv_nsec;
  return true;
}

// Callers hold gScanCacheMu. An unset path, an unreadable file or malformed JSON all give an empty
// object, so a damaged cache is simply a miss and is replaced by the next store.
nlohmann::json readScanCache(const std::string& file) {
  std::string text, err;
  if (file.empty() || !readWhole(file, text, err)) return nlohmann::json::object();
  auto j = nlohmann::json::parse(text, nullptr, false);
  return j.is_object() ? j : nlohmann::json::object();
}

}  // namespace

// An empty path turns caching off. A scan already under way still stores to the path it read at
// its start.
void SetProgramScanCacheFile(std::string file) {
  std::lock_guard lk(gScanCacheMu);
  gScanCacheFile = std::move(file);
}

// A scan that returns nullopt gives an empty list and is not remembered, so it is tried again next
// time; an empty list from a successful scan is remembered. Each kind has one entry, so scanning
// another path under the same kind replaces it.
std::vector<std::string> cachedProgramScan(const std::string& kind, const std::string& path,
                                           const std::function<std::optional<std::vector<std::string>>()>& scan) {
  FileStamp st;
  bool stamped = stampOf(path, &st);
  std::string file = scanCachePath();
  if (stamped) {
    std::lock_guard lk(gScanCacheMu);
    nlohmann::json all = readScanCache(file);
    const nlohmann::json& e = all.contains(kind) ? all[kind] : nlohmann::json();
    // A missing size reads as -1, which no real file has, so an incomplete entry does not match.
    if (e.is_object() && e.value("path", "") == path && e.value("size", int64_t(-1)) == st.size &&
        e.value("mtime_ns", int64_t(-1)) == st.mtimeNs && e.contains("values") && e["values"].is_array()) {
      std::vector<std::string> out;
      for (const auto& v : e["values"])
        if (v.is_string()) out.push_back(v.get<std::string>());
      log::Debug("model discovery: program scan taken from cache", {{"backend", kind}, {"path", path}});
      return out;
    }
  }
  auto scanned = scan();
  if (!scanned) return {};
  if (!stamped || file.empty()) return *scanned;
  // Only a file that did not change while it was read is remembered.
  FileStamp after;
  if (!stampOf(path, &after) || after.size != st.size || after.mtimeNs != st.mtimeNs) return *scanned;
  std::lock_guard lk(gScanCacheMu);
  // Read again because the mutex was free during the scan: another thread may have stored a
  // different kind meanwhile, and writing back the earlier copy would lose it.
  nlohmann::json all = readScanCache(file);
  all[kind] = {{"path", path}, {"size", st.size}, {"mtime_ns", st.mtimeNs}, {"values", *scanned}};
  std::error_code ec;
  fs::create_directories(fs::path(file).parent_path(), ec);
  std::string tmp = file + ".tmp";
  {
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    f << all.dump();
    if (!f) {
      fs::remove(tmp, ec);
      return *scanned;
    }
  }
  // The inner block has closed and flushed the stream by now. Renaming within one directory swaps
  // the file in a single step, so a reader sees the old cache or the new one, not a partial write.
  // If it fails, the scan result is still returned.
  fs::rename(tmp, file, ec);
  if (ec) fs::remove(tmp, ec);
  return *scanned;
}


}  // namespace fl::ai
