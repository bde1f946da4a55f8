// The agents administration routes: /api/agents (list, patch, duplicate,
// delete), its subtree (common prompt, rescan, model refresh, the sessions
// an ACP agent keeps, installation of a missing program) and /api/backends.
#pragma once

#include <memory>

#include "handler/route.h"

namespace fl::service {
class AgentAdmin;
class AgentInstaller;
}  // namespace fl::service

namespace fl::handler {

struct AgentDeps {
  std::shared_ptr<service::AgentAdmin> admin;
  std::shared_ptr<service::AgentInstaller> installer;
};

Routes AgentRoutes(AgentDeps deps);

}  // namespace fl::handler
