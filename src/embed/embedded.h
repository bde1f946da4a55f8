// Files compiled into the executable at build time: the built web client
// under "dist/" and the message catalogues under "locales/".
#pragma once

#include <optional>
#include <span>
#include <string_view>

namespace fl::embed {

struct EmbeddedFile {
  std::string_view name;  // e.g. "dist/index.html", "locales/active.en.yaml"
  std::string_view data;
};

std::span<const EmbeddedFile> EmbeddedFiles();
std::optional<std::string_view> FindEmbedded(std::string_view name);

}  // namespace fl::embed
