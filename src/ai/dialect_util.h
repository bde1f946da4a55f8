// Small pieces shared by the output parsers of the agent dialects (kimi,
// opencode/mimo, codex, BrindLeap, pi, vecli): reading one decoded JSON line
// with the dialects' typing rules, and the check that an agent-reported
// session id is safe to put in a file name or an argument.
#pragma once

#include "core/strings.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace fl::ai::dialect {

using json = nlohmann::json;

// What the user sees while an agent retries a failed model call on its
// own: "The model call failed (why); retrying (attempt n of m)", the parts
// that are unknown (empty, 0) left out.
std::string ModelRetryText(int64_t attempt, int64_t most, const std::string& why);

// Decodes one output line that must hold a JSON object. On failure returns
// false with the reason in err.
bool ParseObjectLine(const std::string& line, json& out, std::string& err);

// Reads members of one decoded object. A missing member or null reads as the
// empty value; a member that is read but has the wrong type marks the whole
// record as not decodable (the agent printed something of another shape),
// which the parsers treat like a line that is not JSON. Members a parser
// does not use are never read, so their shape does not matter.
class Fields {
 public:
  explicit Fields(const json& obj) : obj_(obj.is_object() ? &obj : nullptr) {
    if (!obj_) fail("not a JSON object");
  }

  bool ok() const { return err_.empty(); }
  // Takes over the failure of a nested record's reader.
  void Absorb(const Fields& nested) {
    if (!nested.ok()) fail(nested.error());
  }
  const std::string& error() const { return err_; }

  std::string Str(const char* key);
  int64_t Int(const char* key);
  std::optional<int64_t> OptInt(const char* key);  // absent or null: nullopt
  double Num(const char* key);
  bool Bool(const char* key);
  bool Has(const char* key) const;  // present and not null
  // The member's JSON text ("null" for an explicit null); nullopt when absent.
  std::optional<std::string> Raw(const char* key) const;
  // Nested object; nullptr when absent or null.
  const json* Object(const char* key);
  // Array; nullptr when absent or null.
  const json* Array(const char* key);

 private:
  const json* get(const char* key) const;
  void fail(std::string why) {
    if (err_.empty()) err_ = std::move(why);
  }
  const json* obj_;
  std::string err_;
};

// Compact JSON text of a value (invalid UTF-8 replaced).
std::string Dump(const json& v);

// The text of an error an agent reported: a string as it is; of an object
// its "data"."message", else its "message", "error" or "name" (the first
// that is a non-empty string); "" otherwise.
std::string ErrorText(const json& v);

// True when an agent session id may be used in a file name or as a
// command-line argument: non-empty, only ASCII letters, digits, "-" and "_",
// and not beginning with "-" (which a program would read as an option).
bool IsSafeSessionID(std::string_view id);

using ::fl::TrimSpace;


}  // namespace fl::ai::dialect
