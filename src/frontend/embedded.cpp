// Placeholder until the build embeds the web client and catalogues.
#include "frontend/embedded.h"

namespace fl::frontend {

std::span<const EmbeddedFile> EmbeddedFiles() { return {}; }

std::optional<std::string_view> FindEmbedded(std::string_view name) {
  for (const auto& f : EmbeddedFiles())
    if (f.name == name) return f.data;
  return std::nullopt;
}

}  // namespace fl::frontend
