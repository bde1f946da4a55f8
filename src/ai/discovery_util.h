// What the kinds' model discovery shares: reading whole files, fast scans of
// large program files (remembered per file), model-listing commands under a
// time limit that stop with the discovery context, and fixed lists.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/agent.h"

namespace fl::ai {

// How long a model-listing command may run.
inline constexpr std::chrono::seconds kListLimit{10};

using FixedModels = std::vector<model::AgentModel>;

// The text split at line feeds (a last empty piece kept).
std::vector<std::string> splitLines(const std::string& s);

// What the listings below are read with, by plain loops: the standard
// regular expressions recurse once per character, and these texts come from
// other programs, of any length.
// White space as a regular expression's \s knows it (the "C" locale).
inline bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
inline bool isDigit(char c) { return c >= '0' && c <= '9'; }
// The length of the run at `from` of characters that fn accepts.
template <class F>
size_t runOf(std::string_view s, size_t from, F fn) {
  size_t i = from;
  while (i < s.size() && fn(s[i])) ++i;
  return i - from;
}
// The first "<key>" followed by optional white space and a quoted text of at
// least one character, searched from the start: that text; nullopt when no
// occurrence has that shape.
std::optional<std::string> quotedAfter(std::string_view text, std::string_view key);
// The whole file into out; false with the reason in err.
bool readWhole(const std::string& path, std::string& out, std::string& err);
// The whole file, mapped read-only for the duration of fn; false with the
// reason in err when it cannot be read.
bool withMappedFile(const std::string& path, const std::function<void(std::string_view)>& fn, std::string* err);

struct ListRun {
  bool ok = false;
  std::string out;
  std::string error;
};
// Runs "<program> <arg>" until `deadline` under the discovery context;
// `withStderr` appends standard error to the text (the listing of some
// programs goes there).
ListRun runListing(const std::string& program, const std::string& arg, std::chrono::steady_clock::time_point deadline,
                   bool withStderr);

// A copy of the list, the first entry made the default when flagFirst.
std::vector<model::AgentModel> fixedCopy(const FixedModels& f, bool flagFirst);
// The list when the program is on PATH (logging msg), else nothing.
std::vector<model::AgentModel> fixedIfOnPath(const std::string& program, const FixedModels& list, const char* msg);

// The printable runs (bytes 32..126) that begin with prefix and are at most
// maxLen long, in file order: what a strings scan keeps of them.
std::vector<std::string> scanPrintableRunsWithPrefix(std::string_view data, std::string_view prefix, size_t maxLen);
// The distinct string values of "key": "value" pairs (id-like values of at
// most maxLen characters), in file order.
std::vector<std::string> scanJSONStringValues(std::string_view data, std::string_view key, size_t maxLen);
// Where program scans are remembered: a cache beside the discovery registry,
// chosen by the server that loads the agents ("" remembers nothing).
void SetProgramScanCacheFile(std::string file);
// The result of scan for a program file, remembered (in the program scan
// cache file) per kind, path, size and modification time; scan returns
// nullopt when the file cannot be read, which is never remembered.
std::vector<std::string> cachedProgramScan(const std::string& kind, const std::string& path,
                                           const std::function<std::optional<std::vector<std::string>>()>& scan);

}  // namespace fl::ai
