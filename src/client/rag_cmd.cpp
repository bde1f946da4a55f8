// `fernlathe rag ...`: search earlier conversations of the running server
// and read the message or the whole conversation a hit points to.
#include <map>

#include "client/commands.h"
#include "http/types.h"

namespace fl::client {

using nlohmann::json;

namespace {

// Keyed by the sub-command names that RAGHelp looks up. The pages only feed the help output:
// search and parseFetch register the accepted flags themselves, so a new flag has to be added in
// both places.
const std::map<std::string, CommandHelp>& ragPages() {
  static const std::map<std::string, CommandHelp> pages = {
      {"search",
       {"fernlathe rag search [flags]",
        "Search conversation history by semantic query.",
        {},
        {{"q", "q", "string", "", "Search query text", true},
         {"limit", "", "int", "config default (5)", "Number of results", false},
         {"project", "", "string", "", "Project path (omit for global search across all projects)", false},
         {"backend", "", "string", "", "Filter by backend name", false},
         {"role", "", "string", "", "Filter by role: user|assistant", false},
         {"session-id", "", "string", "", "Limit results to this session", false},
         {"exclude-session-id", "", "string", "", "Exclude this session from results", false},
         {"from", "", "string", "", "Time range start", false},
         {"to", "", "string", "", "Time range end", false}},
        "",
        {"fernlathe rag search -q \"authentication bug\" --limit 3 --project /path/to/project",
         "fernlathe rag search -q \"RAG design\"                           # global search"},
        "Response format:\n"
        "  {\"results\":[{\"chunk_text\":\"...\",\"score\":0.85,\"session_id\":\"...\",\"message_id\":42,...}],"
        "\"total\":3}\n"
        "\n"
        "Tips:\n"
        "  - chunk_text is a text excerpt; thinking blocks and tool calls are excluded from the index\n"
        "  - Use \"fernlathe rag message <message_id>\" for full message content including tool_use and thinking\n"
        "  - Use \"fernlathe rag session <session_id>\" for complete conversation flow"}},
      {"message",
       {"fernlathe rag message [MESSAGE_ID] [--id ID] [--project PATH]",
        "Get full message detail by ID, including all content blocks (text, thinking, tool_use, warning, error).",
        {},
        {{"id", "", "string", "", "Message database ID (or pass as positional arg)", false},
         {"project", "", "string", "", "Project path (omit for cross-project access)", false}},
        "MESSAGE_ID  (optional) Message database ID",
        {"fernlathe rag message --id 42 --project /path/to/project",
         "fernlathe rag message 42                     # cross-project access"},
        ""}},
      {"session",
       {"fernlathe rag session [SESSION_ID] [--id ID] [--project PATH]",
        "Get all messages in a session \u2014 the complete conversation including user messages, AI responses with "
        "thinking and tool_use blocks.",
        {},
        {{"id", "", "string", "", "Session ID (or pass as positional arg)", false},
         {"project", "", "string", "", "Project path (omit for cross-project access)", false}},
        "SESSION_ID  (optional) Session ID",
        {"fernlathe rag session --id abc-123-def --project /path/to/project",
         "fernlathe rag session abc-123-def                     # cross-project access"},
        "Response format:\n  {\"session_id\":\"...\",\"messages\":[...],\"total\":15}"}},
  };
  return pages;
}

// Turns the flags into one POST whose JSON body holds the query and its filters. The project is
// not part of that body; Do sends it as a cookie.
int search(Frame& f, const std::vector<std::string>& args) {
  FlagSet fs;
  // The default is the empty text, so below an omitted filter and one given as "" look the same.
  for (const char* n : {"q", "project", "backend", "role", "session-id", "exclude-session-id", "from", "to"}) fs.Text(n);
  // 0 stands for "not given" here; the default shown on the help page is text only.
  fs.Int("limit", 0);
  // A value means the command is over: 0 after a help request, 1 after a flag error. Only nullopt
  // lets it go on.
  if (auto rc = f.ParseOrHelp(fs, args, RAGHelp("search"))) return *rc;
  if (fs.Get("q").empty()) return f.Fail("missing required flag: -q (search query)");
  // Filters left empty are still sent, as empty strings, so these seven keys are present in every
  // search request.
  json body{{"q", fs.Get("q")},
            {"backend", fs.Get("backend")},
            {"role", fs.Get("role")},
            {"session_id", fs.Get("session-id")},
            {"exclude_session_id", fs.Get("exclude-session-id")},
            {"from", fs.Get("from")},
            {"to", fs.Get("to")}};
  // Only a positive limit is sent: "--limit 3" adds "limit":3, while 0 or -3 leaves the key out
  // without an error and the number of results to the server.
  if (fs.GetInt("limit") > 0) body["limit"] = fs.GetInt("limit");
  // Without a project the server, seeing a request from its own host,
  // searches every project.
  return f.Finish(f.Do("POST", "/api/rag/search", &body, fs.Get("project")), "search failed: ", "search");
}

// message and session: one id from the flag or the first positional.
std::optional<int> parseFetch(Frame& f, FlagSet& fs, const std::vector<std::string>& args, const std::string& sub,
                              std::string& id) {
  // The flags are registered here, so the caller passes a fresh FlagSet and can read "project"
  // from it afterwards.
  fs.Text("id");
  fs.Text("project");
  if (auto rc = f.ParseOrHelp(fs, args, RAGHelp(sub))) return rc;
  id = fs.Get("id");
  // The flag wins over the positional: with "--id 7 42" the id is 7 and 42 is ignored.
  if (id.empty() && !fs.Args().empty()) id = fs.Args()[0];
  // The sub-command's name completes the text, as in "--id (message ID)".
  if (id.empty()) return f.Fail("missing required flag: --id (" + sub + " ID)");
  return std::nullopt;
}

// Message ids are numeric, so the text is parsed before any request is made; a bad one ends with
// exit code 1 and the parser's reason.
int message(Frame& f, const std::vector<std::string>& args) {
  FlagSet fs;
  std::string id, err;
  if (auto rc = parseFetch(f, fs, args, "message", id)) return *rc;
  auto n = ParseDecimal(id, &err);
  if (!n) return f.Fail("invalid message ID: " + err);
  // The id is written back from the parsed number and so needs no query escaping. The first text
  // prefixes a failed exchange, the second names the action when the status is not 200, as in
  // "failed to get message: HTTP 404".
  return f.Finish(f.Do("GET", "/api/rag/message?id=" + std::to_string(*n), nullptr, fs.Get("project")),
                  "message not found: ", "get message");
}

// Unlike a message id, a session id stays free text, so it is escaped; otherwise an "&" inside it
// would start another query parameter.
int session(Frame& f, const std::vector<std::string>& args) {
  FlagSet fs;
  std::string id;
  if (auto rc = parseFetch(f, fs, args, "session", id)) return *rc;
  return f.Finish(f.Do("GET", "/api/rag/session?id=" + http::QueryEscape(id), nullptr, fs.Get("project")),
                  "session not found: ", "get session");
}

}  // namespace

// RunGroup shows only the usage, description and sub-command list of this page. The list does not
// drive dispatch, so keep it in step with the table in RunRAGCommand.
const CommandHelp& RAGGroupHelp() {
  static const CommandHelp h{"fernlathe rag <subcommand> [options]",
                             "Search and retrieve conversation history via RAG.",
                             {{"search", "Search conversation history by semantic query"},
                              {"message", "Get full message detail by ID"},
                              {"session", "Get all messages in a session"}},
                             {},
                             "",
                             {},
                             ""};
  return h;
}

// at() throws std::out_of_range for a name without a page, so each sub-command that calls this
// needs an entry in ragPages.
const CommandHelp& RAGHelp(const std::string& sub) { return ragPages().at(sub); }

int RunRAGCommand(Invocation& inv, const std::vector<std::string>& args) {
  // RunGroup compares args[0] with these names and passes the remaining arguments to the matching
  // function.
  static const std::vector<Frame::Sub> subs = {{"search", search}, {"message", message}, {"session", session}};
  return Frame::RunGroup(inv, RAGGroupHelp(), subs, args);
}

}  // namespace fl::client
