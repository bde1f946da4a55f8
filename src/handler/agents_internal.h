// Handlers shared between the files of the agents administration routes.
#pragma once

#include "handler/agents.h"
#include "http/types.h"

namespace fl::handler {

// POST .../install: the installation of a missing agent program as a
// server-sent event stream.
void serveAgentsInstall(AgentDeps& d, http::ResponseWriter& w, http::Request& r);

}  // namespace fl::handler
