/*
 * Judges files in two separate ways: by the suffix of a name, and by where a client's path really
 * leads on disk. The suffix tables serve both the Is...File functions, which test one table
 * against a lowercased copy of the name, and ClassifyFile, which tests all four tables in one pass
 * over the name's tail. ValidatePath asks the file system, so its answer depends on the links and
 * directories present at the time of the call.
 */
#include "model/files.h"

#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <string_view>

#include "platform/platform.h"

namespace fl::model {
namespace {

// Entries must be lowercase, since names are lowercased before the comparison. The array size must
// equal the number of entries: a larger one leaves empty views at the end, and endsWithAny would
// match those against every name.
constexpr std::array<std::string_view, 93> kText = {
    ".md", ".markdown", ".json", ".jsonc", ".json5", ".yaml", ".yml", ".toml", ".xml", ".plist", ".ini",
    ".properties", ".conf", ".cfg", ".go", ".mod", ".sum", ".py", ".pyi", ".rs", ".js", ".mjs", ".cjs",
    ".ts", ".tsx", ".mts", ".cts", ".java", ".cs", ".rb", ".php", ".swift", ".kt", ".kts", ".scala", ".c",
    ".h", ".cpp", ".hpp", ".cc", ".cxx", ".lua", ".r", ".pl", ".pm", ".sh", ".bash", ".zsh", ".fish",
    ".ksh", ".ash", ".ps1", ".psm1", ".sql", ".graphql", ".gql", ".html", ".htm", ".xhtml", ".css",
    ".scss", ".sass", ".less", ".styl", ".vue", ".svelte", ".dockerfile", ".dockerignore", ".makefile",
    ".mak", ".nginx", ".gitignore", ".gitattributes", ".gitconfig", ".editorconfig", ".env",
    ".env.example", ".env.local", ".ignore", ".txt", ".text", ".log", ".diff", ".patch", ".csv", ".tsv",
    ".tex", ".pem", ".crt", ".key", ".pub", ".regex", ".regexp"};
constexpr std::array<std::string_view, 12> kImage = {".png", ".jpg",  ".jpeg", ".gif", ".webp", ".svg",
                                                     ".bmp", ".ico",  ".tiff", ".tif", ".avif", ".pdf"};
constexpr std::array<std::string_view, 8> kAudio = {".mp3", ".wav", ".ogg", ".m4a", ".aac", ".flac", ".wma", ".opus"};
constexpr std::array<std::string_view, 10> kVideo = {".mp4", ".mkv", ".avi", ".mov", ".webm",
                                                     ".flv", ".wmv", ".m4v", ".3gp", ".m3u8"};

template <size_t N>
bool endsWithAny(const std::string& name, const std::array<std::string_view, N>& table) {
  std::string lower = name;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  for (auto suf : table)
    if (lower.size() >= suf.size() && lower.compare(lower.size() - suf.size(), suf.size(), suf) == 0) return true;
  return false;
}

template <size_t N>
bool inTable(std::string_view suffix, const std::array<std::string_view, N>& table) {
  for (auto s : table)
    if (s == suffix) return true;
  return false;
}

}  // namespace

// For "a.env.local" two tails are tried: ".env.local" is in kText and ".local" is in no table, so
// only text is set. An empty name, or one without a dot, gets no kind.
FileKinds ClassifyFile(std::string_view name) {
  // Every suffix of the tables begins with "." and is at most 15 bytes, so
  // only the tails that start at a dot within the last 15 bytes can match.
  constexpr size_t kTail = 15;
  char low[kTail];
  size_t n = std::min(name.size(), kTail);
  std::string_view tailIn = name.substr(name.size() - n);
  for (size_t i = 0; i < n; i++) low[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(tailIn[i])));
  std::string_view tail(low, n);
  FileKinds k;
  for (size_t i = 0; i < n; i++) {
    if (tail[i] != '.') continue;
    std::string_view suf = tail.substr(i);
    k.text = k.text || inTable(suf, kText);
    k.image = k.image || inTable(suf, kImage);
    k.audio = k.audio || inTable(suf, kAudio);
    k.video = k.video || inTable(suf, kVideo);
  }
  return k;
}

bool IsTextFile(const std::string& n) { return endsWithAny(n, kText); }
bool IsImageFile(const std::string& n) { return endsWithAny(n, kImage); }
bool IsAudioFile(const std::string& n) { return endsWithAny(n, kAudio); }
bool IsVideoFile(const std::string& n) { return endsWithAny(n, kVideo); }
bool IsSupportedFile(const std::string& n) {
  return IsTextFile(n) || IsImageFile(n) || IsAudioFile(n) || IsVideoFile(n);
}

// The returned abs is the joined path with its links unresolved; only ok is judged on resolved
// paths.
ValidatedPath ValidatePath(const std::string& projectRoot, const std::string& rel) {
  auto absolute = [](const std::string& p) -> std::string {
    if (!p.empty() && p[0] == '/') return platform::CleanPath(p);
    char cwd[PATH_MAX];
    if (!getcwd(cwd, sizeof cwd)) return "";
    return platform::CleanPath(std::string(cwd) + "/" + p);
  };
  std::string root = absolute(projectRoot);
  if (root.empty()) return {};
  // An absolute-looking relative path is still taken below the root.
  std::string joined = absolute(root + "/" + rel);
  if (joined.empty()) return {};
  char buf[PATH_MAX];
  if (!::realpath(root.c_str(), buf)) return {};
  std::string r = buf;
  std::string p;
  if (::realpath(joined.c_str(), buf)) {
    p = buf;
  } else if (errno == ENOENT || errno == ENOTDIR) {
    // realpath fails on a path that does not exist yet, such as a file about to be created, so
    // that case is judged through ResolveExistingPath. Other errors give no judgement.
    p = platform::ResolveExistingPath(joined);
    if (p.empty()) return {};
  } else {
    return {};
  }
  // The closing slash keeps siblings out: with root "/srv/app", the path "/srv/app2/x" does not
  // begin with "/srv/app/". A root of "/" already ends in a slash, and "//" would match nothing
  // below it.
  std::string prefix = r.back() == '/' ? r : r + "/";
  return {joined, p == r || p.rfind(prefix, 0) == 0};
}

}  // namespace fl::model
