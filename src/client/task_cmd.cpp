// `fernlathe task ...`: the scheduled tasks of a project through the task
// API of the running server.
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>

#include "client/commands.h"

namespace fl::client {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// One shared row keeps the project flag worded alike on the pages that use it. The "required" mark
// is display only; the commands test for an empty project themselves.
FlagHelp projectFlag() { return {"project", "", "string", "", "Project path", true}; }

// One page per sub-command, found by name through TaskHelp. Defaults are repeated here as text, so
// a changed default in a command, such as the limit of 1 in listExec, must be changed here too.
const std::map<std::string, CommandHelp>& taskPages() {
  static const std::map<std::string, CommandHelp> pages = {
      {"create",
       {"fernlathe task create [flags]",
        "Create a new scheduled task.",
        {},
        {{"name", "", "string", "", "Brief task name", true},
         {"cron", "", "string", "", "5-field cron expression (min hour day month weekday)", true},
         {"agent", "", "string", "", "Agent ID (run 'fernlathe task list-agents' to see available)", true},
         {"prompt", "", "string", "", "Full prompt text, or @path to read from file", true},
         {"repeat", "", "string", "unlimited", "Repeat mode: once|limited|unlimited", false},
         {"max-runs", "", "int", "0", "Max runs (required when --repeat=limited)", false},
         projectFlag()},
        "",
        {"fernlathe task create --name \"Daily Review\" --cron \"0 9 * * *\" --agent codebuddy --prompt \"Review "
         "recent changes\" --repeat unlimited",
         "fernlathe task create --name \"One-off cleanup\" --cron \"30 8 1 6 *\" --agent claude --prompt "
         "@/path/to/prompt.txt --repeat once"},
        "Cron Expression Quick Reference:\n"
        "  0 9 * * *       Every day at 9:00\n"
        "  */30 * * * *    Every 30 minutes\n"
        "  0 9 * * 1-5     Weekdays at 9:00\n"
        "  0 0 1 * *       First day of each month\n"
        "  30 8 * * 1      Every Monday at 8:30\n"
        "\n"
        "Response format:\n"
        "  {\"ok\":true,\"task\":{\"id\":1,\"name\":\"...\",\"status\":\"active\",...}}\n"
        "  {\"ok\":false,\"error\":\"...\"}"}},
      {"list",
       {"fernlathe task list --project PATH",
        "List all scheduled tasks for the project.",
        {},
        {projectFlag()},
        "",
        {"fernlathe task list --project /path/to/project"},
        "Response format:\n"
        "  {\"ok\":true,\"tasks\":[{\"id\":1,\"name\":\"...\",\"status\":\"active\",\"cron_expr\":\"0 9 * * "
        "*\",\"agent_id\":\"codebuddy\",\"repeat_mode\":\"unlimited\",\"run_count\":5,\"max_runs\":0,...}]}\n"
        "  {\"ok\":false,\"error\":\"...\"}"}},
      {"get",
       {"fernlathe task get TASK_ID --project PATH",
        "Get detailed information about a specific task by ID, including running executions.",
        {},
        {projectFlag()},
        "TASK_ID  (required) ID of the task to retrieve",
        {"fernlathe task get 1 --project /path/to/project"},
        ""}},
      {"list-exec",
       {"fernlathe task list-exec TASK_ID [flags]",
        "List recent task executions with status and summary.",
        {},
        {{"limit", "", "int", "1", "Max number of executions to return", false}, projectFlag()},
        "TASK_ID  (required) ID of the task",
        {"fernlathe task list-exec 1 --project /path/to/project",
         "fernlathe task list-exec 1 --limit 10 --project /path/to/project"},
        ""}},
      {"update",
       {"fernlathe task update TASK_ID [flags]",
        "Update an existing task. Only provide fields you want to change. Updating a completed task reactivates it.",
        {},
        {{"name", "", "string", "", "Task name", false},
         {"cron", "", "string", "", "Cron expression", false},
         {"agent", "", "string", "", "Agent ID", false},
         {"prompt", "", "string", "", "Prompt text, or @path to read from file", false},
         {"repeat", "", "string", "", "Repeat mode: once|limited|unlimited", false},
         {"max-runs", "", "int", "-1", "Max runs", false},
         projectFlag()},
        "TASK_ID  (required) ID of the task to update",
        {"fernlathe task update 1 --cron \"0 10 * * 1-5\"",
         "fernlathe task update 1 --prompt \"Updated prompt\" --repeat limited --max-runs 5",
         "fernlathe task update 1 --prompt @/path/to/prompt.txt"},
        ""}},
      {"delete",
       {"fernlathe task delete TASK_ID --project PATH",
        "Delete a task permanently.",
        {},
        {projectFlag()},
        "TASK_ID  (required) ID of the task to delete",
        {"fernlathe task delete 1"},
        ""}},
      {"delete-exec",
       {"fernlathe task delete-exec TASK_ID EXEC_ID --project PATH",
        "Delete a single task execution record. Running executions cannot be deleted.",
        {},
        {projectFlag()},
        "TASK_ID  (required) ID of the task\nEXEC_ID  (required) ID of the execution to delete",
        {"fernlathe task delete-exec 1 5 --project /path/to/project"},
        ""}},
      {"pause",
       {"fernlathe task pause TASK_ID --project PATH",
        "Pause a task's cron schedule. The task will not execute until resumed.",
        {},
        {projectFlag()},
        "TASK_ID  (required) ID of the task to pause",
        {"fernlathe task pause 1"},
        ""}},
      {"resume",
       {"fernlathe task resume TASK_ID --project PATH",
        "Resume a paused task. The cron schedule is reactivated.",
        {},
        {projectFlag()},
        "TASK_ID  (required) ID of the task to resume",
        {"fernlathe task resume 1"},
        ""}},
      {"trigger",
       {"fernlathe task trigger TASK_ID --project PATH",
        "Run a task immediately, regardless of the cron schedule. Does not affect the schedule.",
        {},
        {projectFlag()},
        "TASK_ID  (required) ID of the task to trigger",
        {"fernlathe task trigger 1"},
        ""}},
      {"list-agents",
       {"fernlathe task list-agents",
        "List available agent IDs and their descriptions. Use an agent ID with 'fernlathe task create --agent'.",
        {},
        {},
        "",
        {"fernlathe task list-agents"},
        ""}},
  };
  return pages;
}

// The match is exact and case-sensitive: "Once" and the empty text both fail, which is why update
// tests for an empty value before calling it.
bool validRepeat(const std::string& r) { return r == "once" || r == "limited" || r == "unlimited"; }

// The task id of the path: a decimal number, re-written by us, so nothing
// the caller typed reaches the path.
struct TaskID {
  std::string path;  // "/api/tasks/<id>"
  // Empty when the path is usable; when it is set, the path is empty.
  std::string error;
};
// "42" gives "/api/tasks/42". Text such as "42/x" is not a whole integer, so it yields an error
// and no path.
TaskID taskPath(const std::string& text) {
  std::string err;
  auto id = ParseDecimal(text, &err);
  if (!id) return {"", "invalid task ID: " + err};
  return {"/api/tasks/" + std::to_string(*id), ""};
}

// Parses the flags of a command on one task (flags may follow the id) and
// checks the id and the project. Returns the exit code when it ended.
std::optional<int> parseTaskCommand(Frame& f, FlagSet& fs, const std::vector<std::string>& args,
                                    const std::string& sub, size_t positionals, TaskID& id) {
  // Parsing stops at the first argument that is not a flag, so "1 --project /p" is first turned
  // into "--project /p 1"; without that the project would be left among the positionals. The
  // caller must have registered "project" and its other flags before this call.
  if (auto rc = f.ParseOrHelp(fs, ReorderFlagsFirst(args), TaskHelp(sub))) return rc;
  // Callers pass 1 or 2, which guarantees that Args()[0] exists below, and Args()[1] for the
  // command that needs it. Surplus positionals are ignored.
  if (fs.Args().size() < positionals)
    return f.Fail(positionals == 1 ? "task ID required" : "task ID and execution ID required");
  id = taskPath(fs.Args()[0]);
  if (!id.error.empty()) return f.Fail(id.error);
  // Checked after the id, so when both are wrong the id is the one reported.
  if (fs.Get("project").empty()) return f.Fail("missing required flag: --project");
  return std::nullopt;
}

// Checks everything it can locally and sends one POST only when the flags are complete and the
// prompt text has been read.
int create(Frame& f, const std::vector<std::string>& args) {
  // Tested before the flags are parsed, so inside a scheduled run even "create --help" ends with
  // this refusal and exit code 1.
  if (f.Inv().scheduled) return f.Fail("scheduled execution cannot create new tasks");
  FlagSet fs;
  for (const char* n : {"name", "cron", "agent", "prompt", "project"}) fs.Text(n);
  // With this default the mode is normally "unlimited" and max_runs 0 when neither flag is given,
  // and both keys are part of every create request.
  fs.Text("repeat", "unlimited");
  fs.Int("max-runs", 0);
  if (auto rc = f.ParseOrHelp(fs, args, TaskHelp("create"))) return *rc;
  const std::string& project = fs.Get("project");
  // One message covers all five flags, whichever is missing; a flag given as "" counts as missing
  // too.
  for (const char* n : {"name", "cron", "agent", "prompt", "project"})
    if (fs.Get(n).empty()) return f.Fail("missing required fields: --name, --cron, --agent, --prompt, --project");
  if (!validRepeat(fs.Get("repeat"))) return f.Fail("invalid --repeat: must be once|limited|unlimited");
  // Only "limited" needs a count: "--repeat limited --max-runs 5" passes, and without the count
  // the default 0 is refused. For the other modes the number is sent unchecked.
  if (fs.Get("repeat") == "limited" && fs.GetInt("max-runs") <= 0)
    return f.Fail("--max-runs required when --repeat=limited");
  // Needs the project, because a prompt given as "@path" must lie inside it. This is why the check
  // for missing flags comes first.
  auto prompt = ReadFlagOrFile(fs.Get("prompt"), project);
  if (!prompt) return f.Fail(prompt.error());
  // The JSON keys differ from the flag names: cron becomes cron_expr, agent becomes agent_id and
  // repeat becomes repeat_mode.
  json body{{"name", fs.Get("name")},     {"cron_expr", fs.Get("cron")},     {"agent_id", fs.Get("agent")},
            {"prompt", *prompt},          {"repeat_mode", fs.Get("repeat")}, {"max_runs", fs.GetInt("max-runs")}};
  return f.Finish(f.Do("POST", "/api/tasks", &body, project), "failed to create task: ", "create task");
}

// Takes no task id, so it does not use parseTaskCommand and has to check the project itself.
int list(Frame& f, const std::vector<std::string>& args) {
  FlagSet fs;
  fs.Text("project");
  if (auto rc = f.ParseOrHelp(fs, args, TaskHelp("list"))) return *rc;
  if (fs.Get("project").empty()) return f.Fail("missing required flag: --project");
  return f.Finish(f.Do("GET", "/api/tasks", nullptr, fs.Get("project")), "failed to list tasks: ", "list tasks");
}

// Asks for the task's own path with no body; the id and project checks are done in
// parseTaskCommand.
int get(Frame& f, const std::vector<std::string>& args) {
  FlagSet fs;
  fs.Text("project");
  TaskID id;
  if (auto rc = parseTaskCommand(f, fs, args, "get", 1, id)) return *rc;
  return f.Finish(f.Do("GET", id.path, nullptr, fs.Get("project")), "failed to get task: ", "get task");
}

// Without --limit exactly one execution is asked for.
int listExec(Frame& f, const std::vector<std::string>& args) {
  FlagSet fs;
  fs.Text("project");
  fs.Int("limit", 1);
  TaskID id;
  if (auto rc = parseTaskCommand(f, fs, args, "list-exec", 1, id)) return *rc;
  // An explicit 0 or negative limit ends here, before a request. What passes is a number, so it
  // can join the query string without escaping.
  if (fs.GetInt("limit") <= 0) return f.Fail("--limit must be a positive integer");
  return f.Finish(f.Do("GET", id.path + "/executions?limit=" + std::to_string(fs.GetInt("limit")), nullptr,
                       fs.Get("project")),
                  "failed to list executions: ", "list executions");
}

// Builds a partial change: only fields that were given a value enter the body, so the defaults
// must be values that can be told apart from real input.
int update(Frame& f, const std::vector<std::string>& args) {
  if (f.Inv().scheduled) return f.Fail("scheduled execution cannot modify tasks");
  FlagSet fs;
  for (const char* n : {"name", "cron", "agent", "prompt", "repeat", "project"}) fs.Text(n);
  // -1 marks "not given", because 0 is a value the caller may want to send: "--max-runs 0" puts
  // "max_runs":0 into the body.
  fs.Int("max-runs", -1);
  TaskID id;
  if (auto rc = parseTaskCommand(f, fs, args, "update", 1, id)) return *rc;
  // The task's path takes PUT for several operations, and this member tells them apart; deleteExec
  // and action send other values.
  json body{{"action", "update"}};
  if (!fs.Get("prompt").empty()) {
    auto prompt = ReadFlagOrFile(fs.Get("prompt"), fs.Get("project"));
    if (!prompt) return f.Fail(prompt.error());
    // An empty prompt file leaves the key out, so the request does not mention the prompt at all.
    if (!prompt->empty()) body["prompt"] = *prompt;
  }
  if (!fs.Get("repeat").empty() && !validRepeat(fs.Get("repeat")))
    return f.Fail("invalid --repeat: must be once|limited|unlimited");
  // Pairs each flag with its JSON key. "--cron X" alone gives {"action":"update","cron_expr":"X"}.
  // As empty values are skipped, passing "" cannot clear a field. The first element spells out
  // std::pair so that the type of the braced ones can be deduced.
  for (auto [flag, key] : {std::pair{"name", "name"}, {"cron", "cron_expr"}, {"agent", "agent_id"}, {"repeat", "repeat_mode"}})
    if (!fs.Get(flag).empty()) body[key] = fs.Get(flag);
  if (fs.GetInt("max-runs") >= 0) body["max_runs"] = fs.GetInt("max-runs");
  return f.Finish(f.Do("PUT", id.path, &body, fs.Get("project")), "failed to update task: ", "update task");
}

// Named del because delete is a C++ keyword; the command table maps "delete" to it.
int del(Frame& f, const std::vector<std::string>& args) {
  FlagSet fs;
  fs.Text("project");
  TaskID id;
  if (auto rc = parseTaskCommand(f, fs, args, "delete", 1, id)) return *rc;
  return f.Finish(f.Do("DELETE", id.path, nullptr, fs.Get("project")), "failed to delete task: ", "delete task");
}

// Removes one execution with a PUT on the owning task, not a DELETE, which del uses for the task
// itself.
int deleteExec(Frame& f, const std::vector<std::string>& args) {
  FlagSet fs;
  fs.Text("project");
  TaskID id;
  // Asking for two positionals makes Args()[1] below valid.
  if (auto rc = parseTaskCommand(f, fs, args, "delete-exec", 2, id)) return *rc;
  // The execution id goes out as the text typed, "5" as a JSON string. It sits in the body and not
  // in the path, so it is not parsed as a number first.
  json body{{"action", "deleteExecution"}, {"executionId", fs.Args()[1]}};
  return f.Finish(f.Do("PUT", id.path, &body, fs.Get("project")), "failed to delete execution: ", "delete execution");
}

// pause, resume and trigger: one action on one task.
int action(Frame& f, const std::vector<std::string>& args, const std::string& name) {
  FlagSet fs;
  fs.Text("project");
  TaskID id;
  // The name serves three purposes: it selects the help page, is the "action" sent to the server,
  // and fills the error texts. "pause" sends {"action":"pause"} and fails with "failed to pause
  // task: ...".
  if (auto rc = parseTaskCommand(f, fs, args, name, 1, id)) return *rc;
  json body{{"action", name}};
  return f.Finish(f.Do("PUT", id.path, &body, fs.Get("project")), "failed to " + name + " task: ", name + " task");
}

// Agents are asked for without a project. The answer is rebuilt before printing, so the error
// steps of Finish are repeated here by hand.
int listAgents(Frame& f, const std::vector<std::string>& args) {
  FlagSet fs;
  if (auto rc = f.ParseOrHelp(fs, args, TaskHelp("list-agents"))) return *rc;
  auto a = f.Do("GET", "/api/agents", nullptr);
  if (!a) return f.Fail("failed to list agents: " + a.error());
  if (auto e = CheckResponse(*a, "list agents"); !e.empty()) return f.Fail(e);
  auto it = a->body.find("agents");
  // An answer without an "agents" array is printed as received, with exit code 0.
  if (it == a->body.end() || !it->is_array()) return f.Print(a->body);
  // The first push_back turns null into an array; if nothing is pushed, the output reads
  // "agents":null.
  json list;  // null when no agent was taken
  for (const auto& e : *it) {
    if (!e.is_object()) continue;
    json entry = json::object();
    for (const char* k : {"id", "name", "specialty", "backend"}) {
      auto v = e.find(k);
      // Each entry gets all four keys: a missing or non-string value becomes "", and other members
      // of the agent are dropped.
      entry[k] = v != e.end() && v->is_string() ? v->get<std::string>() : "";
    }
    list.push_back(entry);
  }
  return f.Print(json{{"agents", list}, {"ok", true}});
}

}  // namespace

// The sub-command list is for display; adding a command also takes an entry in RunTaskCommand and
// a page in taskPages.
const CommandHelp& TaskGroupHelp() {
  static const CommandHelp h{"fernlathe task <subcommand> [options]",
                             "Manage scheduled AI tasks with cron-based execution.",
                             {{"create", "Create a new scheduled task"},
                              {"list", "List all tasks"},
                              {"get", "Get task details by ID"},
                              {"list-exec", "List recent task executions"},
                              {"update", "Update an existing task"},
                              {"delete", "Delete a task"},
                              {"delete-exec", "Delete a task execution record"},
                              {"pause", "Pause a task's cron schedule"},
                              {"resume", "Resume a paused task"},
                              {"trigger", "Run a task immediately"},
                              {"list-agents", "List available agent IDs and descriptions"}},
                             {},
                             "",
                             {},
                             ""};
  return h;
}

// Throws std::out_of_range for a name without a page; the commands here pass names that have one.
const CommandHelp& TaskHelp(const std::string& sub) { return taskPages().at(sub); }

// pause, resume and trigger share one function, so small lambdas supply the name. They must not
// capture anything, since Sub::run is a plain function pointer.
int RunTaskCommand(Invocation& inv, const std::vector<std::string>& args) {
  static const std::vector<Frame::Sub> subs = {
      {"create", create},
      {"list", list},
      {"get", get},
      {"list-exec", listExec},
      {"update", update},
      {"delete", del},
      {"delete-exec", deleteExec},
      {"pause", [](Frame& f, const std::vector<std::string>& a) { return action(f, a, "pause"); }},
      {"resume", [](Frame& f, const std::vector<std::string>& a) { return action(f, a, "resume"); }},
      {"trigger", [](Frame& f, const std::vector<std::string>& a) { return action(f, a, "trigger"); }},
      {"list-agents", listAgents},
  };
  return Frame::RunGroup(inv, TaskGroupHelp(), subs, args);
}

// Splits the arguments into two lists and joins them, each keeping its order: "1 --limit 10
// --project /p" becomes "--limit 10 --project /p 1". Keeping the order matters for delete-exec,
// where the task id must stay ahead of the execution id.
std::vector<std::string> ReorderFlagsFirst(const std::vector<std::string>& args) {
  std::vector<std::string> flags, positional;
  for (size_t i = 0; i < args.size(); i++) {
    const std::string& a = args[i];
    if (a.empty() || a[0] != '-') {
      positional.push_back(a);
      continue;
    }
    flags.push_back(a);
    // A flag without "=" takes the next argument along as its value, an empty one included, so
    // --name "" stays paired. A next argument starting with "-" is left to the following round,
    // which appends it right behind, so "--max-runs -1" also stays together.
    if (a.find('=') == std::string::npos && i + 1 < args.size() && (args[i + 1].empty() || args[i + 1][0] != '-'))
      flags.push_back(args[++i]);
  }
  flags.insert(flags.end(), positional.begin(), positional.end());
  return flags;
}

// Returns plain text unchanged and reads a file for "@path". With a project, the file's resolved
// location must lie inside the project folder. The file system calls use error codes, so their
// failures come back as Err texts.
Result<std::string> ReadFlagOrFile(const std::string& value, const std::string& project) {
  if (value.empty() || value[0] != '@') return value;
  std::string file = value.substr(1);
  if (file.empty()) return Err("empty file path after @");
  std::error_code ec;
  // A relative path is taken from the current working directory, not from the project folder.
  fs::path abs = fs::absolute(file, ec);
  if (ec) return Err("invalid path " + file + ": " + ec.message());
  fs::path target = abs;
  if (!project.empty()) {
    fs::path proj = fs::absolute(project, ec);
    if (ec) return Err("invalid project path " + project + ": " + ec.message());
    // canonical() resolves symbolic links and "..", so both sides are compared by real location: a
    // link inside the project that points elsewhere counts as outside.
    fs::path projReal = fs::canonical(proj, ec);
    // A project folder that cannot be resolved is compared by its cleaned-up absolute path.
    if (ec) projReal = proj.lexically_normal();
    fs::path real = fs::canonical(abs, ec);
    // canonical() fails for a file that does not exist. Resolving its parent still allows the
    // location test, so a missing file outside the project is reported as outside; one inside
    // fails later, on opening.
    if (ec == std::errc::no_such_file_or_directory) {
      fs::path parent = fs::canonical(abs.parent_path(), ec);
      if (ec) return Err("cannot resolve parent directory for " + file + ": " + ec.message());
      real = parent / abs.filename();
    } else if (ec) {
      return Err("cannot resolve path " + file + ": " + ec.message());
    }
    std::string r = real.string(), p = projReal.string();
    // A bare prefix match is not enough: with project "/a/proj", the file "/a/project/x" matches
    // seven characters, but the next one is "e" and not "/", so it is refused. The p.back() case
    // covers a project path that itself ends in "/", such as the root.
    bool inside = r == p || (r.size() > p.size() && r.compare(0, p.size(), p) == 0 && (p.back() == '/' || r[p.size()] == '/'));
    if (!inside) return Err("access denied: file " + file + " is outside project directory " + project);
    // Opens the resolved path that was just compared, not the one the caller typed.
    target = real;
  }
  // Tested apart because on some platforms a directory can be opened as a stream. If the test
  // itself fails it yields false, and the open below reports the problem.
  if (fs::is_directory(target, ec)) return Err("read file " + file + ": is a directory");
  // Binary mode keeps the bytes as they are, line endings and a final line break included.
  std::ifstream in(target, std::ios::binary);
  if (!in) return Err("read file " + file + ": " + strerror(errno));
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return Err("read file " + file + ": " + strerror(errno));
  return content;
}

}  // namespace fl::client
