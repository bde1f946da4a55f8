#include "ai/dialects.h"

#include <mutex>

#include "ai/factory.h"

namespace fl::ai {

void RegisterDialectBackends() {
  // The factory refuses a second registration of a name; tests that need
  // only these kinds may call this before the full kind registration.
  static std::once_flag once;
  std::call_once(once, [] {
    RegisterBackend("kimi", newKimiCLIBackend, true);
    RegisterBackend("opencode", newOpenCodeCLIBackend, false);
    RegisterBackend("mimo", newMimoCLIBackend, true);
    RegisterBackend("codex", newCodexCLIBackend, false);
    RegisterBackend("deepseek", newDeepSeekCLIBackend, true);
    RegisterBackend("pi", [](const BackendDeps& d) { return newPiCLIBackend(d.apiKeys); }, true);
    RegisterBackend("vecli", newVeCLICLIBackend, false);
  });
}

}  // namespace fl::ai
