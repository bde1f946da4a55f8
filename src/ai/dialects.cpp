#include "ai/dialects.h"

#include "ai/factory.h"

namespace fl::ai {

void RegisterDialectBackends() {
  RegisterBackend("kimi", newKimiCLIBackend, true);
  RegisterBackend("opencode", newOpenCodeCLIBackend, false);
  RegisterBackend("mimo", newMimoCLIBackend, true);
  RegisterBackend("codex", newCodexCLIBackend, false);
  RegisterBackend("deepseek", newDeepSeekCLIBackend, true);
  RegisterBackend("pi", newPiCLIBackend, true);
  RegisterBackend("vecli", newVeCLICLIBackend, false);
}

}  // namespace fl::ai
