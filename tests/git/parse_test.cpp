// Table tests of the git output parsers. Rows either name a file recorded
// from real git by testdata/record.sh or give a short text inline; each
// parsed record is compared as its JSON answer form, one line per record.
#include <gtest/gtest.h>

#include <functional>

#include "git/commit_files.h"
#include "git/parse.h"
#include "support/support.h"

namespace fl::git {
namespace {

// Reads a recorded git output from the testdata folder as one string. Rows reach it through
// input(), which runTable calls before handing the text to the parser and turning the records into
// comparable strings with canon(); tests whose result is not a list of records call it directly.
std::string testdata(const std::string& name) {
  return test::ReadFile(std::string(FL_SOURCE_DIR) + "/tests/git/testdata/" + name);
}

// Turns records into their JSON strings, so the record types need no equality operator and a
// mismatch prints readable text. Comparing strings makes the check strict: member order counts,
// and so does the difference between null and an empty list. ToJSON is chosen by overload for T.
template <class T>
std::vector<std::string> canon(const std::vector<T>& recs) {
  std::vector<std::string> out;
  for (const auto& r : recs) out.push_back(handler::EncodeJSON(ToJSON(r)));
  return out;
}

struct Case {
  std::string name;
  std::string input;  // "@file" reads testdata/file
  std::vector<std::string> want;
};

// rfind with start position 0 can match nowhere but at the front, so this is a prefix test.
// "@tags.txt" reads the file "tags.txt"; an empty input is passed on as inline text. An inline
// text therefore cannot begin with "@", because it would be taken for a file name.
std::string input(const Case& c) { return c.input.rfind("@", 0) == 0 ? testdata(c.input.substr(1)) : c.input; }

// T has to be named by the caller, as in runTable<commitInfo>, because it cannot be deduced from a
// function pointer or a lambda converted to std::function. EXPECT_EQ keeps the loop going after a
// failed row, and the trace tells which row it was.
template <class T>
void runTable(const std::function<std::vector<T>(const std::string&)>& parse, const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(canon(parse(input(c))), c.want);
  }
}

// Id of the newest commit in log_project.txt, spliced into the first expected record of
// LogWithStats. It must agree with the recorded file, so a new recording that yields another id
// has to be followed here.
const char* kEmpty = "d0cb92e10b80cd954e324cd4049ee647fccd1c3b";

// The two checks are independent, so rows give an answer for both. An id is HEAD or lower-case
// hex, with the bounds pinned from both sides: 6 digits pass and 5 fail, 40 pass and 41 fail.
// "abcde" is thus no id but still a good ref name. A leading dash must fail in both, since git
// would read such an argument as an option.
TEST(GitValidation, CommitIdsAndRefNames) {
  struct Row {
    std::string text;
    bool sha, ref;
  } rows[] = {
      {"HEAD", true, true},
      {"abcdef", true, true},
      {"abcde", false, true},  // five hex digits
      {"ABCDEF", false, true},  // upper case
      {std::string(40, 'a'), true, true},
      {std::string(41, 'a'), false, true},
      {"feature/login-2.x_y", false, true},
      {"-branch", false, false},
      {"/branch", false, false},
      {".branch", false, false},
      {"with blank", false, false},
      {"", false, false},
      {"--upload-pack=touch /tmp/x", false, false},
      {"-cuser.name=x", false, false},
      {"main;rm", false, false},
      {"a\nb", false, false},
      {"head", false, true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    EXPECT_EQ(isValidGitSHA(r.text), r.sha);
    EXPECT_EQ(isValidGitRefName(r.text), r.ref);
  }
}

// A line reads id|parents|subject|date|author, with the decorations in parentheses after the
// author. A bar inside the subject survives when the date is in strict form, as the recorded row
// shows. With "yesterday" as the date the first four bars split the line, so the rest, "Bo|x",
// becomes the author. A commit without parents or refs gives null for that member, not an empty
// list.
TEST(GitParse, Log) {
  runTable<commitInfo>(parseGitLog, {
      {"recorded file history: decorations, tags, a pipe in the subject, a root commit",
       "@log_file.txt",
       {R"({"sha":"7903c8f0f807c747ea08cce685d175225c0f31a7","parents":["ac491778bd20689bded4cc90e78e3151c4fa09b2"],"msg":"Login page","date":"2024-03-04T10:00:03+02:00","author":"Ada Lovelace","refs":["feature/login"],"fileCount":0})",
        R"({"sha":"ac491778bd20689bded4cc90e78e3151c4fa09b2","parents":["2e729c60da53d3e514ee97b3b25e8cdf1882f6d3"],"msg":"Add main | with a pipe in the subject","date":"2024-03-03T10:00:02+02:00","author":"Ada Lovelace","refs":["tag: v1.0","tag: light"],"fileCount":0})",
        R"({"sha":"2e729c60da53d3e514ee97b3b25e8cdf1882f6d3","parents":null,"msg":"Initial commit","date":"2024-03-02T10:00:01+02:00","author":"Ada Lovelace","refs":null,"fileCount":0})"}},
      {"head on a branch, a tag, a second branch, in that order",
       "aaaaaaa|bbbbbbb cccccc|Merge|2024-01-01T00:00:00Z|Bo (HEAD -> main, tag: v2, other)\n",
       {R"({"sha":"aaaaaaa","parents":["bbbbbbb","cccccc"],"msg":"Merge","date":"2024-01-01T00:00:00Z","author":"Bo","refs":["HEAD","main","tag: v2","other"],"fileCount":0})"}},
      {"detached head comes first",
       "aaaaaaa||s|2024-01-01T00:00:00Z|Bo (HEAD, tag: v1, main)",
       {R"({"sha":"aaaaaaa","parents":null,"msg":"s","date":"2024-01-01T00:00:00Z","author":"Bo","refs":["HEAD","tag: v1","main"],"fileCount":0})"}},
      {"short lines and git's error text are skipped",
       "fatal: bad revision\n\nonly|three|fields\n",
       {}},
      {"a date not in the strict form still splits at the first four bars",
       "aaaaaaa||subject|yesterday|Bo|x",
       {R"({"sha":"aaaaaaa","parents":null,"msg":"subject","date":"yesterday","author":"Bo|x","refs":null,"fileCount":0})"}},
  });
}

// Records end in a NUL byte and the statistics of a commit come after it, ahead of the next
// record, so a count belongs to the record before it. That is why a count with no record ahead of
// it is dropped. The inline row passes explicit lengths, 18 and 1, because a string built from a
// plain literal would stop at its first NUL and lose the separators.
TEST(GitParse, LogWithStats) {
  runTable<commitInfo>(parseGitLogWithStats, {
      {"recorded project page: merge and empty commits keep 0, the last record takes the trailing statistics",
       "@log_project.txt",
       {std::string(R"({"sha":")") + kEmpty +
            R"(","parents":["3d066cbfa67b11354a0ed492e36e84eb50c9e34f"],"msg":"Empty commit","date":"2024-03-09T13:00:00+02:00","author":"Ada Lovelace","refs":["HEAD","main"],"fileCount":0})",
        R"({"sha":"3d066cbfa67b11354a0ed492e36e84eb50c9e34f","parents":["4c992e559de9e011422f8ec882443d15ae42ddc1","7903c8f0f807c747ea08cce685d175225c0f31a7"],"msg":"Merge branch 'feature/login' into main","date":"2024-03-09T12:00:00+02:00","author":"Ada Lovelace","refs":null,"fileCount":0})",
        R"({"sha":"7903c8f0f807c747ea08cce685d175225c0f31a7","parents":["ac491778bd20689bded4cc90e78e3151c4fa09b2"],"msg":"Login page","date":"2024-03-04T10:00:03+02:00","author":"Ada Lovelace","refs":["feature/login"],"fileCount":2})",
        R"({"sha":"4c992e559de9e011422f8ec882443d15ae42ddc1","parents":["ac491778bd20689bded4cc90e78e3151c4fa09b2"],"msg":"Side change on main","date":"2024-03-05T10:00:04+02:00","author":"Ada Lovelace","refs":null,"fileCount":1})",
        R"({"sha":"ac491778bd20689bded4cc90e78e3151c4fa09b2","parents":["2e729c60da53d3e514ee97b3b25e8cdf1882f6d3"],"msg":"Add main | with a pipe in the subject","date":"2024-03-03T10:00:02+02:00","author":"Ada Lovelace","refs":["tag: v1.0","tag: light"],"fileCount":2})",
        R"({"sha":"2e729c60da53d3e514ee97b3b25e8cdf1882f6d3","parents":null,"msg":"Initial commit","date":"2024-03-02T10:00:01+02:00","author":"Ada Lovelace","refs":null,"fileCount":1})"}},
      {"statistics before any record are dropped",
       std::string(" 3 files changed\n\0", 18) + "aaaaaaa||s|2024-01-01T00:00:00Z|Bo" + std::string("\0", 1),
       {R"({"sha":"aaaaaaa","parents":null,"msg":"s","date":"2024-01-01T00:00:00Z","author":"Bo","refs":null,"fileCount":0})"}},
      {"empty output", "", {}},
  });
  // Both the plural "files" and the singular "file" have to be recognised. Text without a count
  // gives 0, the same value as a commit that changed nothing.
  EXPECT_EQ(parseFileCountFromShortstat(" 12 files changed, 3 insertions(+)"), 12);
  EXPECT_EQ(parseFileCountFromShortstat(" 1 file changed, 1 deletion(-)"), 1);
  EXPECT_EQ(parseFileCountFromShortstat("nothing"), 0);
}

// "HEAD -> main" becomes two entries, HEAD first, while "tag: " stays part of the name. Blanks
// around the list are tolerated and empty items between commas are dropped. Both parentheses are
// required: "(" and the bare "main" yield no refs.
TEST(GitParse, DecorateRefs) {
  struct Row {
    std::string in;
    std::vector<std::string> want;
  } rows[] = {
      {" (HEAD -> main, tag: v1, origin/main) ", {"HEAD", "main", "tag: v1", "origin/main"}},
      {"(HEAD)", {"HEAD"}},
      {"(a, , b)", {"a", "b"}},
      {"()", {}},
      {"(", {}},
      {"main", {}},
      {"", {}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.in);
    EXPECT_EQ(parseDecorateRefs(r.in), r.want);
  }
}

// The first two characters of a line are the index and working tree columns, so one line can give
// two records: src/main.c is changed in both and appears first as staged, then as unstaged. A
// blank first column carries meaning, so trimming the whole output before splitting would turn "
// M" into a staged change and cut the path.
TEST(GitParse, StatusPorcelain) {
  runTable<wtFileInfo>(parseGitStatusPorcelain, {
      {"recorded: every kind of change",
       "@status_porcelain.txt",
       {R"({"path":"a.txt","type":"M","staged":false})",
        R"({"path":"login.txt","type":"D","staged":true})",
        R"({"path":"new.txt","type":"A","staged":true})",
        R"({"path":"renamed side.txt","type":"R","staged":true})",
        R"({"path":"src/main.c","type":"M","staged":true})",
        R"({"path":"src/main.c","type":"M","staged":false})",
        R"({"path":"untracked file.txt","type":"?","staged":false})"}},
      {"first line keeps its blank index column",
       " M dir/deep/file.txt\n",
       {R"({"path":"dir/deep/file.txt","type":"M","staged":false})"}},
      {"second letter other than M adds no unstaged entry",
       "AD gone-now.txt\n",
       {R"({"path":"gone-now.txt","type":"A","staged":true})"}},
      {"short lines and an empty text", "\nM\n", {}},
  });
}

// This needs real directories rather than a table, because the result depends on the base folder
// and on resolving it in the file system.
TEST(GitParse, WorktreePorcelain) {
  test::TempDir dir;
  std::string root = dir.str();
  std::string base = root + "/proj";
  std::filesystem::create_directories(base);
  std::string text = testdata("worktrees_porcelain.txt");
  // Puts this run's temporary folder where the recording holds its placeholder, which is 6
  // characters long. The search restarts from the beginning after each replacement and ends when
  // no placeholder is left, which relies on the folder name not containing it.
  for (size_t i; (i = text.find("@ROOT@")) != std::string::npos;) text.replace(i, 6, root);
  auto recs = parseWorktreePorcelain(text, base);
  // Has to stop the test on failure, since the checks below index into the list up to element 5.
  ASSERT_EQ(recs.size(), 6u);
  auto rec = [&](size_t i) { return handler::EncodeJSON(ToJSON(recs[i])); };
  // Builds the expected record by position, so reordering the members of worktreeInfo changes what
  // these values mean. The constants stand for state the parser leaves at false or 0; even the
  // prunable worktree is expected with them.
  auto want = [&](const std::string& path, const std::string& display, const std::string& branch, bool current,
                  bool locked) {
    return handler::EncodeJSON(ToJSON(worktreeInfo{path, display, branch, current, false, 0, 0, locked, false}));
  };
  // The display path depends on where the worktree lies relative to the base: the base itself is
  // ".", a folder below it is shortened, so base + "/inner" becomes "./inner", and one outside
  // keeps its full path.
  EXPECT_EQ(rec(0), want(base, ".", "main", true, false)) << "the project itself";
  EXPECT_EQ(rec(1), want(root + "/detached", root + "/detached", "", false, false)) << "detached, outside";
  EXPECT_EQ(rec(2), want(root + "/gone-tree", root + "/gone-tree", "gone-tree-branch", false, false)) << "prunable";
  EXPECT_EQ(rec(3), want(root + "/locked", root + "/locked", "locked-branch", false, true)) << "locked with a reason";
  EXPECT_EQ(rec(5), want(base + "/inner", "./inner", "inner-branch", false, false)) << "inside the project";

  // A base reached through a symbolic link is compared resolved.
  std::filesystem::create_symlink(base, root + "/link");
  // The text names the real folder while the base argument names the link. Compared as plain
  // strings the two differ, and the project would be neither current nor shown as ".".
  auto viaLink = parseWorktreePorcelain("worktree " + base + "\nbranch refs/heads/main\n", root + "/link");
  ASSERT_EQ(viaLink.size(), 1u);
  EXPECT_TRUE(viaLink[0].IsCurrent);
  EXPECT_EQ(viaLink[0].DisplayPath, ".");
  // A block without a worktree line is dropped; a bare locked line counts.
  auto odd = parseWorktreePorcelain("HEAD abc\n\nworktree /nowhere/x\nlocked\n", base);
  // The blank line ends the first block, so its HEAD line does not leak into the second. The path
  // of the remaining record does not exist on disk and is still kept as given.
  ASSERT_EQ(odd.size(), 1u);
  EXPECT_TRUE(odd[0].Locked);
  EXPECT_EQ(odd[0].DisplayPath, "/nowhere/x");
}

// A vanished upstream keeps its name in remoteTracking with both counts at 0, so the counts alone
// cannot tell it from a branch that is level with its upstream. The current and default flags are
// expected false throughout, even for main.
TEST(GitParse, BranchForEachRefAndTrack) {
  runTable<branchInfo>(parseBranchForEachRef, {
      {"recorded: no upstream, vanished upstream, ahead, ahead and behind",
       "@branches.txt",
       {R"({"name":"feature/login","isCurrent":false,"isDefault":false,"ahead":0,"behind":0,"remoteTracking":""})",
        R"({"name":"gone","isCurrent":false,"isDefault":false,"ahead":0,"behind":0,"remoteTracking":"origin/gone"})",
        R"({"name":"main","isCurrent":false,"isDefault":false,"ahead":4,"behind":0,"remoteTracking":"origin/main"})",
        R"({"name":"tracked","isCurrent":false,"isDefault":false,"ahead":1,"behind":1,"remoteTracking":"origin/tracked"})"}},
      {"a name alone", "solo\n", {R"({"name":"solo","isCurrent":false,"isDefault":false,"ahead":0,"behind":0,"remoteTracking":""})"}},
  });
  struct Row {
    std::string in;
    int ahead, behind;
  } rows[] = {
      {"[ahead 3]", 3, 0}, {"[behind 2]", 0, 2}, {"[ahead 1, behind 7]", 1, 7}, {"[gone]", 0, 0},
      {"", 0, 0},          {"ahead 3", 0, 0},    {" [behind 4] ", 0, 4},
  };
  // The brackets are required, blanks around them are not a problem: " [behind 4] " counts 4,
  // while "ahead 3" without brackets counts nothing. A side that is not mentioned stays 0.
  for (const auto& r : rows) {
    SCOPED_TRACE(r.in);
    auto t = parseTrackInfo(r.in);
    EXPECT_EQ(t.Ahead, r.ahead);
    EXPECT_EQ(t.Behind, r.behind);
  }
}

// The id is that of the ref's own object: "light" carries the commit's id, while the annotated
// "v1.0" has an id different from the commit it decorates in the recorded log. The message is left
// empty by the list parser and is covered by parseTagMessage below.
TEST(GitParse, TagsAndMessages) {
  runTable<tagInfo>(parseTagForEachRef, {
      {"recorded: light and annotated tags; the author is the creator's name",
       "@tags.txt",
       {R"({"name":"light","sha":"ac491778bd20689bded4cc90e78e3151c4fa09b2","date":"2024-03-03 10:00:02 +0200","author":"Ada Lovelace","msg":""})",
        R"({"name":"v1.0","sha":"db5c2ef6323de3f0ddb9ea452f3b49967978d004","date":"2024-03-03 11:00:00 +0200","author":"Ada Lovelace","msg":""})"}},
      {"a line of one field is skipped; two fields are enough",
       "lonely\nv2|abc\n",
       {R"({"name":"v2","sha":"abc","date":"","author":"","msg":""})"}},
  });
  // An annotated tag gives its own message, a light one the subject of the commit it points to,
  // where the bar must survive. A name with nothing after it gives an empty message.
  EXPECT_EQ(parseTagMessage(testdata("tag_annotated.txt")), "First release");
  EXPECT_EQ(parseTagMessage(testdata("tag_light.txt")), "Add main | with a pipe in the subject");
  EXPECT_EQ(parseTagMessage("v3\n"), "");
  EXPECT_EQ(parseTagMessage(""), "");
}

// The order of the parents matters: the first is the side that was merged into, here the change
// made on main, and the second is the merged branch.
TEST(GitParse, CommitParentsAndNameStatus) {
  EXPECT_EQ(parseCommitParents(testdata("cat_file_merge.txt")),
            (std::vector<std::string>{"4c992e559de9e011422f8ec882443d15ae42ddc1",
                                      "7903c8f0f807c747ea08cce685d175225c0f31a7"}));
  // Lines after the header (the message) are not read.
  EXPECT_TRUE(parseCommitParents("tree x\n\nparent not-a-header\n").empty());

  // The lambda hides the optional second parameter. Default arguments are not part of a function's
  // type, so the bare function would not fit a std::function that takes one argument.
  runTable<fileInfo>([](const std::string& s) { return parseNameStatus(s); },
                     {
                         {"recorded diff-tree of a merge", "@diff_tree_merge.txt",
                          {R"({"path":"a.txt","type":"M"})", R"({"path":"login.txt","type":"A"})",
                           R"({"path":"side.txt","type":"A"})"}},
                         {"lines without a tab are skipped", "M\tx\nnonsense\n\n", {R"({"path":"x","type":"M"})"}},
                     });
  // The set is shared by both calls and collects the paths already reported. The first call adds a
  // and b, so the second skips b, keeps c as "D" and drops the later "M" for c: the first mention
  // of a path wins, within a call as well as across calls.
  std::set<std::string> seen;
  auto first = parseNameStatus("M\ta\nA\tb\n", &seen);
  auto second = parseNameStatus("M\tb\nD\tc\nM\tc\n", &seen);
  EXPECT_EQ(canon(first), (std::vector<std::string>{R"({"path":"a","type":"M"})", R"({"path":"b","type":"A"})"}));
  EXPECT_EQ(canon(second), (std::vector<std::string>{R"({"path":"c","type":"D"})"})) << "each path once per answer";
}

// The second argument is the number of labels wanted. Slot 0 is the branch named after " into "
// and slot 1 the merged branch; what the subject does not reveal stays "", so the result keeps its
// length. A pull request loses the part before the slash, "octo/fix-bug" giving "fix-bug", whereas
// a quoted branch such as 'feature/x' is kept whole.
TEST(GitParse, MergeLabels) {
  struct Row {
    std::string subject;
    std::vector<std::string> want;
  } rows[] = {
      {"Merge branch 'feature/x' into main", {"main", "feature/x"}},
      {"Merge branch 'feature/x'", {"", "feature/x"}},
      {"Merge branch 'unterminated", {"", ""}},
      {"Merge pull request #12 from octo/fix-bug", {"", "fix-bug"}},
      {"Merge pull request #12 from fix-bug", {"", "fix-bug"}},
      {"Merge pull request #12", {"", ""}},
      {"Merge remote-tracking branch 'origin/main'", {"", ""}},
      {"Plain subject", {"", ""}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.subject);
    EXPECT_EQ(mergeLabelsFromSubject(r.subject, 2), r.want);
  }
  // With three labels wanted, the subject still names two sides, so the last slot is filled with
  // "".
  EXPECT_EQ(mergeLabelsFromSubject("Merge branch 'a' into b", 3), (std::vector<std::string>{"b", "a", ""}));
}

}  // namespace
}  // namespace fl::git
