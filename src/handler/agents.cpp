// HTTP adapters of the agents administration; the work lives in
// service::AgentAdmin and service::AgentInstaller.
#include "handler/agents.h"

#include <map>

#include "ai/discovery.h"
#include "handler/agents_internal.h"
#include "handler/helpers.h"
#include "model/agent.h"
#include "service/agents_admin.h"

namespace fl::handler {

namespace {

// The size test comes first because the subtraction would wrap around for a text shorter than the
// suffix.
bool endsWith(const std::string& s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The HTTP status of each message key the agents administration refuses or
// fails with; a key not listed is a server fault.
int adminErrorStatus(const std::string& key) {
  static const std::map<std::string, int> kStatus = {
      {"InvalidRequestBody", 400},
      {"InvalidModeForAgent", 400},
      {"InvalidModelForAgent", 400},
      {"InvalidThinkingEffort", 400},
      {"InvalidTransport", 400},
      {"InvalidAgentName", 400},
      {"InvalidAgentIcon", 400},
      {"InvalidAgentSpecialty", 400},
      {"InvalidSystemPrompt", 400},
      {"SystemPromptOverride", 400},
      {"InvalidSortOrder", 400},
      {"CannotDeleteDefaultAgent", 400},
      {"ModelDiscoveryNotSupported", 400},
      {"AgentNotFound", 404},
      {"CLINotFound", 404},
      {"InternalError", 500},
      {"ModelDiscoveryFailed", 500},
      {"NotImplemented", 501},
      {"ServiceUnavailable", 503},
  };

  auto it = kStatus.find(key);
  return it == kStatus.end() ? 500 : it->second;
}

// The key does double duty: it picks the status and names the localized message.
void writeAdminError(http::ResponseWriter& w, const http::Request& r, const std::string& key) {
  writeLocalizedErrorf(w, r, adminErrorStatus(key), key);
}

// Starting from an array makes an empty list come out as [] and not null.
Json agentsJSON(const std::vector<model::Agent>& agents) {
  Json arr = Json::array();
  for (const auto& a : agents) arr.push_back(model::ToJSON(a));
  return arr;
}

// A present key whose value is not text counts as the empty text.
std::optional<std::string> textField(const Json& body, std::string_view key) {
  const Json* v = FieldFold(body, key);
  // The empty optional keeps a missing key apart from one sent as empty text, a difference the
  // patch request passes on to the admin.
  if (!v) return std::nullopt;
  return v->is_string() ? v->get<std::string>() : std::string();
}

// Copies the fields of a PATCH body without judging their values; refusing a bad one is left to
// the admin. An id that is missing or not text stays at its default.
service::AgentPatchRequest patchRequest(const Json& body) {
  service::AgentPatchRequest p;
  if (const Json* id = FieldFold(body, "id"); id && id->is_string()) p.id = id->get<std::string>();
  p.preferredMode = textField(body, "preferred_mode");
  p.preferredModel = textField(body, "preferred_model");
  p.preferredThinkingEffort = textField(body, "preferred_thinking_effort");
  p.transport = textField(body, "transport");
  p.name = textField(body, "name");
  p.icon = textField(body, "icon");
  p.specialty = textField(body, "specialty");
  p.customSystemPrompt = textField(body, "custom_system_prompt");
  // Unlike the text fields, a sort_order of the wrong type is treated as if it had not been sent.
  if (const Json* so = FieldFold(body, "sort_order")) {
    p.sortOrder = so->is_number() ? std::optional<double>(so->get<double>()) : std::nullopt;
  }
  return p;
}

// For callers that need no such distinction: a missing key, a non-text value and an empty text all
// give "".
std::string bodyText(const Json& body, std::string_view key) { return textField(body, key).value_or(""); }

// The agent id of "/api/agents/<id><suffix>"; "" when the path has another
// shape (the admin refuses "" and ids holding "/").
std::string pathAgentID(const std::string& path, std::string_view suffix) {
  // The caller has already checked that the path ends in the suffix; only the length and the
  // prefix are tested here. With "/refresh-models" (15 characters),
  // "/api/agents/a1/refresh-models" has 29, and 29 - 12 - 15 leaves the 2 of "a1".
  // "/api/agents/refresh-models" has 26, less than 12 + 15, because prefix and suffix would share
  // a slash, so it gives "".
  static constexpr std::string_view prefix = "/api/agents/";
  if (path.size() < prefix.size() + suffix.size() || path.compare(0, prefix.size(), prefix) != 0) return "";
  return path.substr(prefix.size(), path.size() - prefix.size() - suffix.size());
}

}  // namespace

void serveAgentsGet(AgentDeps& d, http::ResponseWriter& w, http::Request& r) {
  auto l = d.admin->List();
  Json out;
  out["agents"] = agentsJSON(l.agents);
  out["defaultAgent"] = l.defaultAgent;
  out["acpStates"] = l.acpStates;
  writeJSON(w, 200, out);
}

// GET is answered before any body is read, and an unsupported method is refused before decoding,
// so a bad body cannot hide the 405.
void ServeAgents(AgentDeps& d, http::ResponseWriter& w, http::Request& r) {
  if (r.method == "GET") return serveAgentsGet(d, w, r);
  if (r.method != "PATCH" && r.method != "POST" && r.method != "DELETE") {
    writeLocalizedErrorf(w, r, 405, "MethodNotAllowed");
    return;
  }
  Json body;
  // decodeJSON is given the response writer, so nothing more is written here when it fails.
  if (!decodeJSON(w, r, body)) return;
  if (r.method == "PATCH") {
    auto res = d.admin->Patch(patchRequest(body));
    if (!res) return writeAdminError(w, r, res.error());
    writeJSON(w, 200, model::ToJSON(*res));
  } else if (r.method == "POST") {
    // Missing fields reach the admin as "", which leaves the refusal and its message key to it.
    auto res = d.admin->Duplicate(bodyText(body, "source_id"), bodyText(body, "name"));
    if (!res) return writeAdminError(w, r, res.error());
    writeJSON(w, 200, model::ToJSON(*res));
  } else {
    std::string id = bodyText(body, "id");
    if (auto deleted = d.admin->Delete(id); !deleted) return writeAdminError(w, r, deleted.error());
    writeJSON(w, 200, Json{{"deleted", id}});
  }
}

// Routes by the end of the path together with the method. A known path with the wrong method
// therefore falls through to the 404 at the end, not to a 405.
void ServeAgentSubRoutes(AgentDeps& d, http::ResponseWriter& w, http::Request& r) {
  const std::string& path = r.path;
  if (endsWith(path, "/common-prompt") && r.method == "GET") {
    writeJSON(w, 200, Json{{"commonPrompt", model::BuildCommonPrompt()}});
  } else if (endsWith(path, "/refresh-models") && r.method == "POST") {
    auto res = d.admin->RefreshModels(pathAgentID(path, "/refresh-models"));
    if (!res) return writeAdminError(w, r, res.error());
    Json models = Json::array();
    for (const auto& m : *res) models.push_back(model::ToJSON(m));
    writeJSON(w, 200, Json{{"models", models}});
  } else if (endsWith(path, "/acp-sessions") && r.method == "GET") {
    std::string cursor = r.Query("cursor");
    // The request's context goes along with the call, and an empty cursor counts as none given.
    auto res = d.admin->ListACPSessions(r.ctx, pathAgentID(path, "/acp-sessions"),
                                        cursor.empty() ? std::nullopt : std::optional<std::string>(cursor));
    if (!res) return writeAdminError(w, r, res.error());
    Json out;
    // Both values are carried over through their JSON text, so the answer holds copies independent
    // of the result.
    out["sessions"] = Json::parse(res->sessions.dump());
    out["nextCursor"] = Json::parse(res->nextCursor.dump());
    writeJSON(w, 200, out);
  } else if (endsWith(path, "/rescan") && r.method == "POST") {
    auto l = d.admin->Rescan();
    writeJSON(w, 200, Json{{"agents", agentsJSON(l.agents)}, {"defaultAgent", l.defaultAgent}});
  } else if (endsWith(path, "/install") && r.method == "POST") {
    serveAgentsInstall(d, w, r);
  } else {
    writeLocalizedErrorf(w, r, 404, "NotFound");
  }
}

// Reads the backend registry alone, which is why the dependencies go unused. Entries marked NoCLI
// are left out.
void ServeBackends(AgentDeps&, http::ResponseWriter& w, http::Request& r) {
  if (!requireMethod(w, r, {"GET"})) return;
  Json list = Json::array();
  for (const auto& s : ai::GetBackendRegistry()) {
    if (s.NoCLI) continue;
    Json b;
    b["id"] = s.ID;
    b["name"] = s.Name;
    b["icon"] = s.Icon;
    b["specialty"] = s.Specialty;
    b["default_cmd"] = s.DefaultCmd;
    // These two keys are written only when they have content, so a client must treat them as
    // optional.
    if (!s.ThinkingEffortLevels.empty()) b["thinking_effort_levels"] = s.ThinkingEffortLevels;
    if (!s.InstallCmd.empty()) b["install_cmd"] = s.InstallCmd;
    list.push_back(std::move(b));
  }
  writeJSON(w, 200, Json{{"backends", list}});
}

// The dependencies move into one shared object, and each handler holds a reference to it. They
// thus stay alive as long as any of the routes does, even after this function has returned.
Routes AgentRoutes(AgentDeps deps) {
  auto d = std::make_shared<AgentDeps>(std::move(deps));
  auto bind = [d](void (*fn)(AgentDeps&, http::ResponseWriter&, http::Request&)) {
    return [d, fn](http::ResponseWriter& w, http::Request& r) { fn(*d, w, r); };
  };
  return {
      {"/api/agents", RouteKind::Gated, bind(ServeAgents)},
      {"/api/agents/", RouteKind::Gated, bind(ServeAgentSubRoutes)},
      {"/api/backends", RouteKind::Gated, bind(ServeBackends)},
  };
}

}  // namespace fl::handler
