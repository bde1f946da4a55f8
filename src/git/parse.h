// Pure parsers of git's output. None of them fails: a line or block that
// does not have the expected shape is skipped, so git's own error text (read
// together with its output) simply yields no records.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "git/records.h"

namespace fl::git {

// The one log record format of every commit listing (with --date=iso-strict);
// the project history adds a NUL after each record and --shortstat.
inline constexpr const char* kLogFormat = "--format=%H|%P|%s|%ad|%an%d";
inline constexpr const char* kLogFormatNul = "--format=%H|%P|%s|%ad|%an%d%x00";

// Commit ids a client may name: "HEAD" or 6 to 40 lower-case hex digits.
bool isValidGitSHA(std::string_view text);
// A loose ref is a file under .git/refs: each "/"-separated part of its name
// is a file name (at most NAME_MAX bytes), and the whole is a path that must
// fit in PATH_MAX (4096) with the repository's own folder in front of it.
inline constexpr size_t kMaxRefComponentBytes = 255;
inline constexpr size_t kMaxRefNameBytes = 1024;
// Branch and tag names a client may name: a letter or digit first, then
// letters, digits, ".", "/", "_", "-", within the lengths above. Nothing that
// git could read as an option gets through.
bool isValidGitRefName(std::string_view text);

std::vector<commitInfo> parseGitLog(std::string_view text);
std::vector<commitInfo> parseGitLogWithStats(std::string_view text);
std::vector<std::string> parseDecorateRefs(std::string_view text);
int parseFileCountFromShortstat(std::string_view text);

// "status --porcelain" (v1) output.
std::vector<wtFileInfo> parseGitStatusPorcelain(std::string_view text);

// "worktree list --porcelain" output; base is the project folder. Reads the
// file system to resolve symbolic links.
std::vector<worktreeInfo> parseWorktreePorcelain(std::string_view text, const std::string& base);

// "for-each-ref --format=%(refname:short)|%(upstream:short)|%(upstream:track)".
std::vector<branchInfo> parseBranchForEachRef(std::string_view text);
struct TrackCounts {
  int Ahead = 0;
  int Behind = 0;
};
TrackCounts parseTrackInfo(std::string_view text);

// "for-each-ref --format=%(refname:short)|%(objectname)|%(creatordate:iso)|%(creator)";
// the messages are filled in later from parseTagMessage.
std::vector<tagInfo> parseTagForEachRef(std::string_view text);
// The message of one "tag -n1 <name>" line: what follows the first double
// blank, trimmed; "" when there is none.
std::string parseTagMessage(std::string_view text);

// The parent ids of "cat-file -p <commit>": the "parent " lines of the header.
std::vector<std::string> parseCommitParents(std::string_view text);

// "--name-status" lines ("M\tpath"). Every path is added once across all
// calls that share seen; lines without exactly two tab-separated fields are
// skipped.
std::vector<fileInfo> parseNameStatus(std::string_view text, std::set<std::string>* seen = nullptr);

// Labels for the parents of a merge commit taken from its subject
// ("Merge branch 'x' into y", "Merge pull request #1 from owner/x"); one
// entry per parent, "" where the subject says nothing.
std::vector<std::string> mergeLabelsFromSubject(std::string_view subject, size_t parents);

// Lines of the trimmed text, split at "\n".
std::vector<std::string_view> SplitLines(std::string_view text);

}  // namespace fl::git
