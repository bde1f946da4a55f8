// The one list of built-in kinds. Each line names a kind's descriptor, made
// in the kind's folder; this is the only file outside a kind's folder that
// includes it.
#include <mutex>

#include "ai/backends/claude/claude.h"
#include "ai/backends/cline/cline.h"
#include "ai/backends/codebuddy/codebuddy.h"
#include "ai/backends/codex/codex.h"
#include "ai/backends/copilot/copilot.h"
#include "ai/backends/deepseek/deepseek.h"
#include "ai/backends/kimi/kimi.h"
#include "ai/backends/kinds.h"
#include "ai/backends/mimo/mimo.h"
#include "ai/backends/opencode/opencode.h"
#include "ai/backends/pi/pi.h"
#include "ai/backends/qoder/qoder.h"
#include "ai/backends/vecli/vecli.h"
#include "ai/discovery.h"
#include "ai/discovery_util.h"
#include "ai/factory.h"

namespace fl::ai {

const std::vector<const KindDescriptor*>& BuiltinKinds() {
  static const std::vector<const KindDescriptor*> kinds = {
      &ClaudeKind(), &CodebuddyKind(), &OpenCodeKind(), &CodexKind(), &QoderKind(), &VeCLIKind(),
      &DeepSeekKind(), &PiKind(),      &ClineKind(),    &KimiKind(),  &CopilotKind(), &MimoKind(),
  };
  return kinds;
}

std::vector<model::BackendSpec> BuiltinSpecs() {
  std::vector<model::BackendSpec> out;
  for (const auto* k : BuiltinKinds()) out.push_back(k->Spec);
  return out;
}

const KindDescriptor* FindBuiltinKind(const std::string& kindID) {
  for (const auto* k : BuiltinKinds())
    if (k->Spec.ID == kindID) return k;
  return nullptr;
}

std::shared_ptr<const ACPPlugin> ACPTablesFor(const std::string& kindID) {
  const KindDescriptor* k = FindBuiltinKind(kindID);
  return k ? k->ACP : nullptr;
}

void RegisterBuiltinKinds() {
  // The registries refuse a second registration of an id; tests that need
  // the kinds call this from several places.
  static std::once_flag once;
  std::call_once(once, [] {
    for (const auto* k : BuiltinKinds()) {
      Register(BackendPlugin{k->Spec.ID, k->Spec, k->ACP});
      RegisterBackend(k->Spec.ID, [k](const BackendDeps& deps) { return NewKindBackend(*k, deps); },
                      k->NeedsAutoResume);
    }
  });
}

void RegisterBuiltinModelDiscovery(const std::string& scanCacheFile) {
  SetProgramScanCacheFile(scanCacheFile);
  static std::once_flag once;
  std::call_once(once, [] {
    for (const auto* k : BuiltinKinds())
      if (k->DiscoverModels) RegisterDiscoverModelsFunc(k->Spec.Backend, k->DiscoverModels);
  });
}

}  // namespace fl::ai
