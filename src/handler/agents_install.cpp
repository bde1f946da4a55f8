// The installation route: checks the request, takes the one installation
// slot, then adapts the installer's events to server-sent events.
#include <algorithm>

#include "ai/discovery.h"
#include "handler/agents_internal.h"
#include "handler/helpers.h"
#include "log/log.h"
#include "service/agent_install.h"

namespace fl::handler {

namespace {

// Frames each installer event as an event line, a data line and the blank line that ends it. The
// encoded data must stay on one line, since a line break would cut the data field short.
class SSESink : public service::InstallSink {
 public:
  explicit SSESink(http::ResponseWriter& w) : w_(w) {}
  bool Event(const std::string& name, const nlohmann::ordered_json& data) override {
    return send("event: " + name + "\ndata: " + EncodeJSON(data) + "\n\n");
  }
  // A line starting with a colon is a comment in an event stream: clients ignore it, but it keeps
  // traffic flowing.
  bool Heartbeat() override { return send(": heartbeat\n\n"); }

 private:
  // A short write counts as failure; flushing each time sends the event on without waiting for
  // more.
  bool send(const std::string& text) {
    if (w_.Write(text) != text.size()) return false;
    return w_.Flush();
  }
  http::ResponseWriter& w_;
};

}  // namespace

void serveAgentsInstall(AgentDeps& d, http::ResponseWriter& w, http::Request& r) {
  Json body;
  if (!decodeJSON(w, r, body)) return;
  std::string backendID;
  if (const Json* v = FieldFold(body, "backend_id"); v && v->is_string()) backendID = v->get<std::string>();
  const auto& reg = ai::GetBackendRegistry();
  auto spec = std::find_if(reg.begin(), reg.end(), [&](const model::BackendSpec& s) { return s.ID == backendID; });
  if (backendID.empty() || spec == reg.end()) return writeLocalizedErrorf(w, r, 404, "BackendNotFound");
  if (spec->InstallCmd.empty()) return writeLocalizedErrorf(w, r, 400, "BackendNotInstallable");
  // A server without an installer answers like a busy one. The slot stays in scope until Run has
  // returned.
  auto slot = d.installer ? d.installer->TryAcquire() : nullptr;
  if (!slot) return writeLocalizedErrorf(w, r, 409, "InstallInProgress");

  w.Header().Set("Content-Type", "text/event-stream");
  w.Header().Set("Cache-Control", "no-cache");
  w.Header().Set("Connection", "keep-alive");
  // Every refusal must come before this point, as the status cannot change once sent.
  w.WriteHeader(200);
  if (!w.Flush()) {
    log::Error("response writer does not support flushing for install SSE");
    return;
  }
  SSESink sink(w);
  d.installer->Run(*slot, spec->ID, spec->InstallCmd, r.ctx, sink);
}

}  // namespace fl::handler
