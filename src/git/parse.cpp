/*
 * Turns git's text output into records and the records into JSON, and checks commit ids and ref
 * names by their characters. For the paged log, parseGitLogWithStats cuts the text at NUL bytes,
 * separates record lines from statistics and hands the record lines to parseGitLog, which splits
 * the fields. The splitting helpers return views into the caller's text, so that text must outlive
 * them; the records hold copies. Lines that lack required fields are skipped rather than reported.
 * No state is kept between calls except the set of seen paths that a caller may pass in.
 */
#include "git/parse.h"

#include <limits>

#include <limits.h>
#include <stdlib.h>

#include <cstdio>

#include "core/strings.h"

namespace fl::git {

namespace {

// substr clamps to the length of s, so a text shorter than the prefix compares unequal instead of
// reading past its end.
bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Splits at sep into at most n fields; the last keeps any further separators.
std::vector<std::string_view> splitN(std::string_view s, char sep, size_t n) {
  std::vector<std::string_view> out;
  // Fewer separators give fewer fields, so callers test size() before indexing. There is at least
  // one field, even for an empty text. With n = 3, "a|b|c|d" gives "a", "b" and "c|d".
  while (out.size() + 1 < n) {
    size_t i = s.find(sep);
    if (i == std::string_view::npos) break;
    out.push_back(s.substr(0, i));
    s.remove_prefix(i + 1);
  }
  out.push_back(s);
  return out;
}

// Keeps empty fields: "a,,b" gives three and "" gives one, so callers skip the blanks themselves.
// sep must not be empty, because find would then match at 0 without consuming anything and the
// loop would never end.
std::vector<std::string_view> splitAll(std::string_view s, std::string_view sep) {
  std::vector<std::string_view> out;
  for (;;) {
    size_t i = s.find(sep);
    if (i == std::string_view::npos) {
      out.push_back(s);
      return out;
    }
    out.push_back(s.substr(0, i));
    s.remove_prefix(i + sep.size());
  }
}

// Splits at runs of whitespace and, unlike splitAll, yields no empty fields: " a  b " gives "a"
// and "b", and blank text gives an empty list.
std::vector<std::string> fields(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && std::string_view(" \t\r\n\v\f").find(s[i]) != std::string_view::npos) i++;
    size_t b = i;
    while (i < s.size() && std::string_view(" \t\r\n\v\f").find(s[i]) == std::string_view::npos) i++;
    // Trailing whitespace leaves i equal to b at the end of the text; without this test it would
    // add an empty field.
    if (i > b) out.emplace_back(s.substr(b, i - b));
  }
  return out;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Length of a strict ISO 8601 date as git's --date=iso-strict prints it
// ("2024-05-01T10:20:30+02:00" or "...Z") at the start of s; 0 when there
// is none.
size_t isoStrictDateLen(std::string_view s) {
  static constexpr std::string_view shape = "dddd-dd-ddTdd:dd:dd";
  // The extra byte guarantees that zone[0] exists below. A match is 20 bytes long with "Z" and 25
  // with a numeric offset.
  if (s.size() < shape.size() + 1) return 0;
  for (size_t i = 0; i < shape.size(); i++) {
    if (shape[i] == 'd' ? !isDigit(s[i]) : s[i] != shape[i]) return 0;
  }
  std::string_view zone = s.substr(shape.size());
  if (zone[0] == 'Z') return shape.size() + 1;
  if ((zone[0] == '+' || zone[0] == '-') && zone.size() >= 6 && isDigit(zone[1]) && isDigit(zone[2]) &&
      zone[3] == ':' && isDigit(zone[4]) && isDigit(zone[5]))
    return shape.size() + 6;
  return 0;
}

// Splits one log record line into its five fields. A subject may itself
// hold "|", so after the id and parent fields the date field is found by
// its shape; only when no date of that shape is there does the plain
// five-way split apply.
std::vector<std::string_view> splitLogLine(std::string_view line) {
  auto f = splitN(line, '|', 3);
  if (f.size() == 3) {
    std::string_view rest = f[2];
    // Tries each bar until a date follows it. In "fix a|b|2024-05-01T10:20:30Z|Ann" the bar at 5
    // is followed by "b", so it belongs to the subject. The one at 7 is followed by a 20-byte date
    // and a bar at 28, which gives the subject "fix a|b" and leaves "Ann" from 29 on.
    for (size_t i = rest.find('|'); i != std::string_view::npos; i = rest.find('|', i + 1)) {
      size_t n = isoStrictDateLen(rest.substr(i + 1));
      // The date must be closed by another bar. The length test comes before the index, so a date
      // that ends the line is not read past.
      if (n == 0 || i + 1 + n >= rest.size() || rest[i + 1 + n] != '|') continue;
      return {f[0], f[1], rest.substr(0, i), rest.substr(i + 1, n), rest.substr(i + 2 + n)};
    }
  }
  return splitN(line, '|', 5);
}

bool isShortstatLine(std::string_view line) {
  return line.find("files changed") != std::string_view::npos || line.find("file changed") != std::string_view::npos;
}

struct HeaderAndStats {
  std::string_view header;
  std::vector<std::string_view> stats;
};

// Sorts the lines of one piece: statistics are collected in order and the first other line becomes
// the header. Further lines are dropped. Both results are views into piece.
HeaderAndStats splitHeaderAndShortstat(std::string_view piece) {
  HeaderAndStats out;
  bool haveHeader = false;
  for (auto raw : splitAll(piece, "\n")) {
    auto line = TrimSpaceView(raw);
    if (line.empty()) continue;
    if (isShortstatLine(line)) {
      out.stats.push_back(line);
    } else if (!haveHeader) {
      out.header = line;
      haveHeader = true;
    }
  }
  return out;
}

int extractFileCountFromShortstatLines(const std::vector<std::string_view>& lines) {
  for (auto l : lines) {
    int n = parseFileCountFromShortstat(l);
    if (n >= 1) return n;
  }
  return 0;
}

// Each end is stripped on its own, so a name left with a quote on one side only, as after cutting
// a rename at its arrow, also comes out bare.
std::string unquote(std::string_view s) {
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  return std::string(s);
}

std::string resolveSymlinks(const std::string& p) {
  char buf[PATH_MAX];
  // realpath fails for a path that does not exist; the path is then kept as given, so a worktree
  // whose folder is gone still gets an entry.
  if (::realpath(p.c_str(), buf)) return buf;
  return p;
}

}  // namespace

std::vector<std::string_view> SplitLines(std::string_view text) {
  text = TrimSpaceView(text);
  // Without this, blank text would give one empty line instead of none. Blank lines inside the
  // text are kept, and callers skip them.
  if (text.empty()) return {};
  return splitAll(text, "\n");
}

// Plain loops, not regular expressions: the standard library's matcher
// recurses once per character, so a long name sent by a client overflowed the
// handler's stack. Lengths are checked before any character is looked at.
bool isValidGitSHA(std::string_view text) {
  // Has to come before the length test, since "HEAD" has only four characters. Upper-case hex
  // digits are refused below.
  if (text == "HEAD") return true;
  if (text.size() < 6 || text.size() > 40) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

bool isValidGitRefName(std::string_view text) {
  if (text.empty() || text.size() > kMaxRefNameBytes) return false;
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
  // The first character must be a letter or digit, so an accepted name cannot begin with "-" and
  // be read by git as an option.
  if (!alnum(text.front())) return false;
  size_t component = 0;
  for (char c : text) {
    if (c == '/') {
      component = 0;
      continue;
    }
    // Counts the bytes since the last slash, the slash itself not included, so a component of
    // exactly kMaxRefComponentBytes still passes.
    if (++component > kMaxRefComponentBytes) return false;
    if (!alnum(c) && c != '.' && c != '_' && c != '-') return false;
  }
  return true;
}

// "(HEAD -> main, tag: v1)" gives "HEAD", "main" and "tag: v1"; the tag prefix stays. Text not
// enclosed in parentheses gives no refs.
std::vector<std::string> parseDecorateRefs(std::string_view text) {
  text = TrimSpaceView(text);
  std::vector<std::string> refs;
  if (text.size() < 2 || text.front() != '(' || text.back() != ')') return refs;
  for (auto part : splitAll(text.substr(1, text.size() - 2), ",")) {
    part = TrimSpaceView(part);
    if (part.empty()) continue;
    if (startsWith(part, "HEAD -> ")) {
      refs.emplace_back("HEAD");
      refs.emplace_back(part.substr(8));
    } else {
      refs.emplace_back(part);
    }
  }
  return refs;
}

std::vector<commitInfo> parseGitLog(std::string_view text) {
  std::vector<commitInfo> out;
  for (auto line : SplitLines(text)) {
    if (line.empty()) continue;
    auto f = splitLogLine(line);
    // Drops lines that are no record, such as a message from git when its error output was read
    // along with the log.
    if (f.size() < 5) continue;
    commitInfo c;
    c.SHA = std::string(f[0]);
    c.Parents = fields(f[1]);
    c.Msg = std::string(f[2]);
    c.Date = std::string(f[3]);
    std::string_view last = f[4];
    // The author and the decoration share the last field: "Ann (HEAD -> main)" is cut at the last
    // " (" into the author "Ann" and the refs "HEAD" and "main".
    size_t open = last.rfind(" (");
    if (open == std::string_view::npos) {
      c.Author = TrimSpace(last);
    } else {
      c.Author = TrimSpace(last.substr(0, open));
      c.Refs = parseDecorateRefs(last.substr(open));
    }
    out.push_back(std::move(c));
  }
  return out;
}

// The number in front of the first " file changed" or " files changed".
int parseFileCountFromShortstat(std::string_view text) {
  for (size_t p = text.find(" file"); p != std::string_view::npos; p = text.find(" file", p + 1)) {
    std::string_view rest = text.substr(p + 5);
    if (!rest.empty() && rest.front() == 's') rest.remove_prefix(1);
    if (rest.substr(0, 8) != " changed") continue;
    size_t b = p;
    while (b > 0 && text[b - 1] >= '0' && text[b - 1] <= '9') --b;
    // A match without digits right in front of it is passed over and the search goes on to the
    // next " file".
    if (b == p) continue;
    int n = 0;
    for (size_t i = b; i < p; ++i) {
      // Tested before multiplying, because signed overflow is undefined. With a 32-bit int the
      // limit is 214748363, so 2147483639 is still read and 2147483640 gives 0.
      if (n > (std::numeric_limits<int>::max() - 9) / 10) return 0;
      n = n * 10 + (text[i] - '0');
    }
    return n;
  }
  return 0;
}

std::vector<commitInfo> parseGitLogWithStats(std::string_view text) {
  std::vector<commitInfo> out;
  // The explicit length is needed: built from "\0" alone the view would be empty, and splitAll
  // would never end on an empty separator.
  auto pieces = splitAll(text, std::string_view("\0", 1));
  // The last non-empty piece: its own statistics belong to its own record.
  size_t lastIdx = pieces.size();
  for (size_t i = pieces.size(); i-- > 0;) {
    if (!TrimSpaceView(pieces[i]).empty()) {
      lastIdx = i;
      break;
    }
  }
  for (size_t i = 0; i < pieces.size(); i++) {
    auto piece = TrimSpaceView(pieces[i]);
    if (piece.empty()) continue;
    auto hs = splitHeaderAndShortstat(piece);
    // Statistics that open a piece belong to the record before it: "H1", NUL, "2 files changed",
    // "H2" gives H1 the count 2. This must run before the piece's own header is pushed, while
    // out.back() is still the earlier record.
    if (!hs.stats.empty() && !out.empty()) {
      std::string joined;
      for (auto s : hs.stats) {
        if (!joined.empty()) joined += ' ';
        joined.append(s);
      }
      int n = parseFileCountFromShortstat(joined);
      if (n > 0) out.back().FileCount = n;
    }
    if (!hs.header.empty()) {
      auto recs = parseGitLog(hs.header);
      if (!recs.empty()) {
        out.push_back(std::move(recs.front()));
        if (i == lastIdx) out.back().FileCount = extractFileCountFromShortstatLines(hs.stats);
      }
    }
  }
  return out;
}

std::vector<wtFileInfo> parseGitStatusPorcelain(std::string_view text) {
  std::vector<wtFileInfo> out;
  // Not SplitLines, which trims the text first: in " M a.txt" the leading space is the empty index
  // column, and losing it would shift the first line's columns.
  for (auto line : splitAll(text, "\n")) {
    if (line.size() < 3) continue;
    // The first column is the state in the index, the second the state in the work tree.
    char x = line[0], y = line[1];
    std::string_view rest = line.substr(2);
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    std::string path = unquote(rest);
    if (x == '?' && y == '?') {
      out.push_back({path, "?", false});
      continue;
    }
    if (x != ' ' && x != '?') {
      std::string p = path;
      if (x == 'R') {
        // For a rename the new name is reported. The outer quotes are already gone, so a line with
        // two quoted names holds a" -> "b here, and the part after the arrow still has its opening
        // quote.
        if (size_t arrow = p.find("->"); arrow != std::string::npos) {
          std::string_view to = std::string_view(p).substr(arrow + 2);
          while (!to.empty() && to.front() == ' ') to.remove_prefix(1);
          // Quoted names keep their quotes around the arrow; drop them here
          // too so the new name comes out bare.
          p = unquote(to);
        }
      }
      out.push_back({p, std::string(1, x), true});
      // A staged file edited again gets two entries: "MM a.txt" gives a staged "M" and an unstaged
      // "M".
      if (y == 'M') out.push_back({p, "M", false});
      continue;
    }
    if (y != ' ') out.push_back({path, std::string(1, y), false});
  }
  return out;
}

std::vector<worktreeInfo> parseWorktreePorcelain(std::string_view text, const std::string& base) {
  // The base and each worktree path are both resolved; otherwise a project opened through a
  // symlink would not match the path git prints.
  std::string root = resolveSymlinks(base);
  std::vector<worktreeInfo> out;
  for (auto block : splitAll(TrimSpaceView(text), "\n\n")) {
    block = TrimSpaceView(block);
    if (block.empty()) continue;
    worktreeInfo w;
    bool havePath = false;
    for (auto raw : splitAll(block, "\n")) {
      auto line = TrimSpaceView(raw);
      if (line.empty()) continue;
      if (startsWith(line, "worktree ")) {
        w.Path = resolveSymlinks(std::string(line.substr(9)));
        havePath = !w.Path.empty();
      } else if (startsWith(line, "branch refs/heads/")) {
        w.Branch = std::string(line.substr(18));
      } else if (line == "locked" || startsWith(line, "locked ")) {
        // git prints the word alone or followed by a reason; the reason is not kept.
        w.Locked = true;
      }
    }
    if (!havePath) continue;
    // The added slash keeps siblings out: with root "/srv/app", "/srv/app2" is not inside, while
    // "/srv/app/wt" becomes "./wt".
    if (startsWith(w.Path, root + "/")) {
      w.DisplayPath = "." + w.Path.substr(root.size());
    } else if (w.Path == root) {
      w.DisplayPath = ".";
    } else {
      w.DisplayPath = w.Path;
    }
    w.IsCurrent = w.Path == root;
    out.push_back(std::move(w));
  }
  return out;
}

// "[ahead 2, behind 1]" sets both counts. Text without brackets, or with another word such as
// "[gone]", leaves the counts at their initial values.
TrackCounts parseTrackInfo(std::string_view text) {
  TrackCounts t;
  text = TrimSpaceView(text);
  if (text.size() < 2 || text.front() != '[' || text.back() != ']') return t;
  for (auto part : splitAll(text.substr(1, text.size() - 2), ", ")) {
    std::string p = TrimSpace(part);
    int n = 0;
    if (startsWith(p, "ahead ")) {
      if (std::sscanf(p.c_str(), "ahead %d", &n) == 1) t.Ahead = n;
    } else if (startsWith(p, "behind ")) {
      if (std::sscanf(p.c_str(), "behind %d", &n) == 1) t.Behind = n;
    }
  }
  return t;
}

std::vector<branchInfo> parseBranchForEachRef(std::string_view text) {
  std::vector<branchInfo> out;
  for (auto raw : SplitLines(text)) {
    auto line = TrimSpaceView(raw);
    if (line.empty()) continue;
    // Missing fields are tolerated: a line with the name alone still gives a branch. IsCurrent and
    // IsDefault are not set here.
    auto f = splitN(line, '|', 3);
    branchInfo b;
    b.Name = std::string(f[0]);
    if (f.size() > 1) b.RemoteTracking = std::string(f[1]);
    if (f.size() > 2) {
      auto t = parseTrackInfo(f[2]);
      b.Ahead = t.Ahead;
      b.Behind = t.Behind;
    }
    out.push_back(std::move(b));
  }
  return out;
}

std::vector<tagInfo> parseTagForEachRef(std::string_view text) {
  std::vector<tagInfo> out;
  for (auto raw : SplitLines(text)) {
    auto line = TrimSpaceView(raw);
    if (line.empty()) continue;
    // The creator comes last so that a bar inside a person's name stays in that field. Only the
    // name and the id are required.
    auto f = splitN(line, '|', 4);
    if (f.size() < 2) continue;
    tagInfo t;
    t.Name = std::string(f[0]);
    t.SHA = std::string(f[1]);
    if (f.size() > 2) t.Date = std::string(f[2]);
    if (f.size() > 3) {
      // The creator is "Name <mail> seconds zone": the answer carries the name.
      std::string_view c = f[3];
      size_t lt = c.find(" <");
      t.Author = TrimSpace(lt == std::string_view::npos ? c : c.substr(0, lt));
    }
    out.push_back(std::move(t));
  }
  return out;
}

std::string parseTagMessage(std::string_view text) {
  text = TrimSpaceView(text);
  if (text.empty()) return "";
  // The name is divided from the message by padding: "v1.0    First release" is cut at the first
  // two spaces and the trim removes the rest. Without two adjacent spaces the message is "".
  size_t i = text.find("  ");
  if (i == std::string_view::npos) return "";
  return TrimSpace(text.substr(i + 2));
}

std::vector<std::string> parseCommitParents(std::string_view text) {
  std::vector<std::string> out;
  for (auto line : splitAll(text, "\n")) {
    // Stopping here keeps a message line that begins with "parent " from counting as a parent. The
    // parents keep git's order, which buildMergeFileGroups relies on for its labels.
    if (line.empty()) break;  // end of the commit header
    if (startsWith(line, "parent ")) out.emplace_back(line.substr(7));
  }
  return out;
}

std::vector<fileInfo> parseNameStatus(std::string_view text, std::set<std::string>* seen) {
  std::vector<fileInfo> out;
  for (auto line : SplitLines(text)) {
    if (line.empty()) continue;
    auto f = splitN(line, '\t', 2);
    if (f.size() != 2) continue;
    std::string path(f[1]);
    // Without a set duplicates stay. With one, a path found in it is dropped and a new one is
    // added, so passing the same set to several calls lists each path once across them.
    if (seen && !seen->insert(path).second) continue;
    out.push_back({path, std::string(f[0])});
  }
  return out;
}

// Entry 0 names the branch merged into, entry 1 the branch merged. The result has one entry per
// parent, so callers can index it by parent; what the subject does not tell stays "".
std::vector<std::string> mergeLabelsFromSubject(std::string_view subject, size_t parents) {
  std::vector<std::string> labels(parents);
  subject = TrimSpaceView(subject);
  std::string first, second;
  static constexpr std::string_view kMergeBranch = "Merge branch '";
  if (size_t i = subject.find(kMergeBranch); i != std::string_view::npos) {
    std::string_view after = subject.substr(i + kMergeBranch.size());
    if (size_t q = after.find('\''); q != std::string_view::npos) {
      second = std::string(after.substr(0, q));
      std::string_view tail = after.substr(q + 1);
      // "Merge branch 'fix' into dev" gives "dev" and "fix"; without " into " the first label
      // stays empty.
      if (startsWith(tail, " into ")) first = std::string(tail.substr(6));
    }
  }
  if (second.empty() && startsWith(subject, "Merge pull request")) {
    // "Merge pull request #12 from team/fix" gives "fix" as the second label: the last "from " is
    // taken, then the text after the last slash.
    if (size_t f = subject.rfind("from "); f != std::string_view::npos) {
      std::string_view from = subject.substr(f + 5);
      if (size_t slash = from.rfind('/'); slash != std::string_view::npos) from = from.substr(slash + 1);
      second = std::string(from);
    }
  }
  if (parents > 0) labels[0] = first;
  if (parents > 1) labels[1] = second;
  return labels;
}

// ---- JSON -----------------------------------------------------------------

Json JsonStrings(const std::vector<std::string>& items) {
  // An empty list becomes null, not [], so a reader of parents and refs must accept null.
  if (items.empty()) return nullptr;
  return Json(items);
}

Json ToJSON(const commitInfo& c) {
  Json j;
  j["sha"] = c.SHA;
  j["parents"] = JsonStrings(c.Parents);
  j["msg"] = c.Msg;
  j["date"] = c.Date;
  j["author"] = c.Author;
  j["refs"] = JsonStrings(c.Refs);
  // parseGitLog does not set this count; parseGitLogWithStats fills it from the statistics.
  j["fileCount"] = c.FileCount;
  return j;
}

Json ToJSON(const wtFileInfo& f) {
  Json j;
  j["path"] = f.Path;
  j["type"] = f.Type;
  j["staged"] = f.Staged;
  return j;
}

// dirty, changeCount, untrackedCount and missing are not set by parseWorktreePorcelain; they show
// whatever the record holds when it is converted.
Json ToJSON(const worktreeInfo& w) {
  Json j;
  j["path"] = w.Path;
  j["displayPath"] = w.DisplayPath;
  j["branch"] = w.Branch;
  j["isCurrent"] = w.IsCurrent;
  j["dirty"] = w.Dirty;
  j["changeCount"] = w.ChangeCount;
  j["untrackedCount"] = w.UntrackedCnt;
  j["locked"] = w.Locked;
  j["missing"] = w.Missing;
  return j;
}

Json ToJSON(const branchInfo& b) {
  Json j;
  j["name"] = b.Name;
  j["isCurrent"] = b.IsCurrent;
  j["isDefault"] = b.IsDefault;
  j["ahead"] = b.Ahead;
  j["behind"] = b.Behind;
  j["remoteTracking"] = b.RemoteTracking;
  return j;
}

Json ToJSON(const tagInfo& t) {
  Json j;
  j["name"] = t.Name;
  j["sha"] = t.SHA;
  j["date"] = t.Date;
  j["author"] = t.Author;
  // parseTagForEachRef leaves the message unset; parseTagMessage extracts one from separate text.
  j["msg"] = t.Msg;
  return j;
}

Json ToJSON(const fileInfo& f) {
  Json j;
  j["path"] = f.Path;
  j["type"] = f.Type;
  return j;
}

Json ToJSON(const mergeFileGroup& g) {
  Json j;
  j["label"] = g.Label;
  // The group itself decides how an empty file list is written; fallbackMergeFiles sets the flag
  // for its single group.
  j["files"] = JsonList(g.Files, g.EmptyAsList);
  return j;
}

}  // namespace fl::git
