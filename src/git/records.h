// The records the git routes answer with, and their JSON form. Every key is
// always written; a list left empty is written as null unless the caller
// asks for [] (see JsonList).
#pragma once

#include <string>
#include <vector>

#include "handler/json.h"

namespace fl::git {

using Json = handler::Json;

// One commit of a log.
struct commitInfo {
  std::string SHA;
  std::vector<std::string> Parents;  // empty for a root commit
  std::string Msg;                   // subject line
  std::string Date;                  // author date, strict ISO 8601
  std::string Author;
  std::vector<std::string> Refs;  // decorations, "HEAD" and "tag: x" included
  int FileCount = 0;              // filled by the project history only
};

// One changed path of the working tree.
struct wtFileInfo {
  std::string Path;
  std::string Type;  // git's status letter, "?" for untracked
  bool Staged = false;
};

// One git worktree.
struct worktreeInfo {
  std::string Path;         // symbolic links resolved when possible
  std::string DisplayPath;  // ".", "./below/the/project" or the full path
  std::string Branch;       // without "refs/heads/"; "" when detached
  bool IsCurrent = false;   // the project folder itself
  bool Dirty = false;
  int ChangeCount = 0;
  int UntrackedCnt = 0;
  bool Locked = false;
  bool Missing = false;
};

// One local branch.
struct branchInfo {
  std::string Name;
  bool IsCurrent = false;
  bool IsDefault = false;
  int Ahead = 0;
  int Behind = 0;
  std::string RemoteTracking;  // short upstream name, "" when none
};

// One tag of the tag list.
struct tagInfo {
  std::string Name;
  std::string SHA;     // the object the tag ref points to
  std::string Date;    // creator date, "2024-01-02 10:00:00 +0100"
  std::string Author;  // creator's name (without e-mail and time)
  std::string Msg;     // first line of the message, "" when none
};

// One changed path of a commit (the flat list and the merge groups alike).
struct fileInfo {
  std::string Path;
  std::string Type;
};

struct mergeFileGroup {
  std::string Label;
  std::vector<fileInfo> Files;  // null in JSON when empty, unless the group says otherwise
  bool EmptyAsList = false;     // the "all changes" fallback writes [] for no files
};

Json ToJSON(const commitInfo& c);
Json ToJSON(const wtFileInfo& f);
Json ToJSON(const worktreeInfo& w);
Json ToJSON(const branchInfo& b);
Json ToJSON(const tagInfo& t);
Json ToJSON(const fileInfo& f);
Json ToJSON(const mergeFileGroup& g);

// A list of records: null when empty unless emptyAsList, then [].
template <class T>
Json JsonList(const std::vector<T>& items, bool emptyAsList = false) {
  if (items.empty()) return emptyAsList ? Json::array() : Json(nullptr);
  Json a = Json::array();
  for (const auto& it : items) a.push_back(ToJSON(it));
  return a;
}

Json JsonStrings(const std::vector<std::string>& items);  // null when empty

}  // namespace fl::git
