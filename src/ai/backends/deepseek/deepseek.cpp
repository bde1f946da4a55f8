/*
 * Defines the deepseek kind: how a chat request becomes a command line, and which rename tables
 * its two protocols use. DeepSeekKind ties these to the stream parser and model discovery in one
 * descriptor. The tables and the descriptor are function-local statics, built on first use and
 * read-only afterwards, so the returned references stay valid between calls.
 */
#include "ai/backends/deepseek/deepseek.h"

#include "ai/backends/args_util.h"
#include "ai/backends/deepseek/brindleap_parser.h"
#include "log/log.h"

namespace fl::ai {

using detail::addIf;

// The session id counts only when Resume is set. With an id the run gets "--resume <id>"; without
// one it falls back to "--continue" and logs a warning.
std::vector<std::string> buildDeepSeekStreamArgs(const ChatRequest& req) {
  std::vector<std::string> args = {"exec", "--auto", "--output-format", "stream-json"};
  if (req.Resume) {
    if (!req.SessionID.empty()) {
      args.push_back("--resume");
      args.push_back(req.SessionID);
      log::Info("cli: --resume (brindleap)", {{"session_id", req.SessionID}});
    } else {
      args.push_back("--continue");
      log::Warn("cli: --continue fallback (brindleap, session_id missing)", {{"backend", "deepseek"}});
    }
  }
  addIf(args, "--system-prompt", req.SystemPrompt);
  if (!req.Model.empty()) {
    // The program takes the bare model name, without a provider prefix.
    auto slash = req.Model.rfind('/');
    // Cutting after the last slash turns "deepseek/some-model" into "some-model", which undoes the
    // "provider/model" ids that parseDeepSeekModels builds. A name without a slash passes
    // unchanged.
    args.push_back("--model");
    args.push_back(slash == std::string::npos ? req.Model : req.Model.substr(slash + 1));
  }
  // The prompt is the user's text: after "--" a message such as "--version"
  // is never read as an option.
  args.push_back("--");
  args.push_back(req.Prompt);
  return args;
}

// Holds every entry of DeepSeekInputRemaps plus more camelCase and cell keys. The stream parser
// adds oldString and newString itself, so a new key may be needed in both places.
const RenameTable& DeepSeekACPRemaps() {
  static const RenameTable t = {
      {"path", "file_path"},   {"search", "old_string"},    {"replace", "new_string"},
      {"filePaths", "file_paths"}, {"dirPath", "path"},     {"dir_path", "path"},
      {"oldString", "old_string"}, {"newString", "new_string"}, {"filePath", "file_path"},
      {"cellIndex", "cell_index"}, {"cellType", "cell_type"},
  };
  return t;
}

const PrefixTable& DeepSeekToolCallIDPrefixes() {
  static const PrefixTable t = {
      {"read_file", "Read"}, {"write_file", "Write"}, {"edit_file", "Edit"},   {"replace", "Edit"},
      {"bash", "Bash"},      {"list_files", "LS"},    {"list_dir", "LS"},      {"grep_files", "Grep"},
      {"file_search", "Glob"}, {"glob", "Glob"},      {"ask", "AskUserQuestion"},
  };
  return t;
}

const RenameTable& DeepSeekInputRemaps() {
  static const RenameTable t = {
      {"path", "file_path"}, {"search", "old_string"}, {"replace", "new_string"},
      {"filePaths", "file_paths"}, {"dirPath", "path"},
  };
  return t;
}

// No FilterLine is set, so lines that are not JSON reach the parser, which logs and skips them.
const KindDescriptor& DeepSeekKind() {
  static const KindDescriptor k{
      .Spec = {.ID = "deepseek", .Backend = "deepseek", .DefaultCmd = "brindleap", .AltCmd = "deepseek",
               .NoCLI = false, .Name = "BrindLeap", .Icon = "🐋", .Specialty = "AI 推理与编码",
               .ThinkingEffortLevels = {},
               .AcpCommand = "brindleap serve --acp",
               .InstallCmd = "npm install -g brindleap", .SortOrder = 7},
      .BuildArgs = buildDeepSeekStreamArgs,
      .NewParser = NewDeepSeekStreamParser,
      .NeedsAutoResume = true,
      .DiscoverModels = DiscoverDeepSeekModels,
      .ACP = MakeACPTables(DeepSeekToolCallIDPrefixes(), DeepSeekACPRemaps(), ACPToolCallDialect::Generic),
  };
  return k;
}

}  // namespace fl::ai
