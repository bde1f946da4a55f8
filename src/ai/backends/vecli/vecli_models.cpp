// Model discovery of the vecli kind: the model registry in the program's script bundle.
#include "ai/backends/vecli/vecli.h"
#include "ai/discovery_util.h"
#include "log/log.h"
#include "platform/platform.h"

namespace fl::ai {

using model::AgentModel;

// The function-local tables are allocated once and never destroyed: a
// background refresh may still be using them while the process exits.

std::vector<AgentModel> vecliModelsFromBundle(const std::string& text) {
  // The text is searched as plain characters, not parsed as script, so this spelling, spaces
  // included, has to occur exactly.
  const std::string start = "MODEL_REGISTRY = [";
  size_t a = text.find(start);
  if (a == std::string::npos) {
    log::Debug("vecli model discovery: MODEL_REGISTRY not found in bundle");
    return {};
  }
  // The first "];" after the start ends the region, and the search for objects below stays inside
  // it.
  size_t b = text.find("];", a);
  if (b == std::string::npos) {
    log::Debug("vecli model discovery: MODEL_REGISTRY closing bracket not found");
    return {};
  }
  std::string region = text.substr(a, b + 2 - a);
  std::vector<AgentModel> out;
  size_t pos = region.find('{');
  while (pos != std::string::npos) {
    // Finds the brace that closes the object opened at pos. For {id:"a",x:{y:1}} the depth goes 1,
    // 2, back to 1 at the inner brace, and the last brace is met at depth 1, which ends the
    // object.
    int depth = 0;
    size_t end = std::string::npos;
    for (size_t i = pos; i < region.size(); i++) {
      if (region[i] == '{') {
        depth++;
      } else if (region[i] == '}') {
        if (depth == 1) {
          end = i;
          break;
        }
        depth--;
      }
    }
    // An object without a closing brace ends the scan; the models found before it are kept.
    if (end == std::string::npos) break;
    std::string obj = region.substr(pos, end - pos + 1);
    // An object without an id is skipped, and one without a name shows its id instead.
    if (auto id = quotedAfter(obj, "id:")) {
      std::string name = quotedAfter(obj, "name:").value_or(*id);
      out.push_back({*id, name, false});
    }
    // The search resumes behind the closing brace, so nested objects are never taken for models of
    // their own.
    pos = region.find('{', end + 1);
  }
  if (!out.empty()) {
    // The first model in registry order becomes the default.
    out[0].Default = true;
    log::Info("vecli model discovery succeeded", {{"models", out.size()}});
  }
  return out;
}

std::vector<AgentModel> DiscoverVeCLIModels() {
  std::string path = platform::ResolveCLIPath("vecli");
  if (path.empty()) return {};
  std::string text, err;
  if (!readWhole(path, text, err)) {
    log::Debug("vecli model discovery: cannot read bundle file", {{"path", path}, {"error", err}});
    return {};
  }
  return vecliModelsFromBundle(text);
}

}  // namespace fl::ai
