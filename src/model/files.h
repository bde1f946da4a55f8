// File kinds by name, and containment of client paths in a project.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace fl::model {

bool IsTextFile(const std::string& name);
bool IsImageFile(const std::string& name);  // PDF counts as an image kind
bool IsAudioFile(const std::string& name);
bool IsVideoFile(const std::string& name);
bool IsSupportedFile(const std::string& name);

// The same judgements in one pass without allocating, for listings of many
// thousands of names.
struct FileKinds {
  bool text = false, image = false, audio = false, video = false;
  bool supported() const { return text || image || audio || video; }
};
FileKinds ClassifyFile(std::string_view name);

struct ValidatedPath {
  std::string abs;  // empty when the path could not be judged
  bool ok = false;  // inside the project after symbolic links resolve
};

// Joins a project root and a client-given relative path and reports whether
// the result stays inside the project once symbolic links are resolved.
ValidatedPath ValidatePath(const std::string& projectRoot, const std::string& rel);

}  // namespace fl::model
