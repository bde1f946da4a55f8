// Rewrites the configuration file with a settings patch merged in.
//
// The file is handled as a generic YAML key tree, not as the configuration
// record, so every key the patch does not touch keeps its value whether this
// server knows the key or not. What the rewrite keeps: every key and value,
// the order of the keys, and which texts were quoted. What it loses (yaml-cpp
// reads no comments and no layout): comments, blank lines, the indentation
// and flow style of the former file, anchors and aliases (written out
// expanded). The previous file is kept as "<file>.bak".
//
// The file holds secrets (the password form, API keys): it, its backup and
// the temporary file it is written through are created with mode 0600.
// The new content is written to "<file>.tmp", flushed, and renamed over the
// file, so the file is either untouched or fully replaced.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "core/result.h"

namespace fl::service {

// Merges patch into the file at path (created with its folder when missing):
// an object value is merged into the mapping at its key (a non-mapping there
// is replaced), any other value replaces the key's value (texts as texts,
// numbers as numbers, true/false, null). A file that does not parse as YAML
// is replaced by the patched keys alone (its content stays in the backup);
// one that exists but cannot be read fails the write. A file that does not
// exist yet starts from the content of seedPath (the file the server read at
// start, when it read another one), so that it holds every setting the
// server runs on and not the patched keys alone.
Status WriteConfigPatch(const std::string& path, const nlohmann::ordered_json& patch,
                        const std::string& seedPath = "");

}  // namespace fl::service
