// The one JSON encoding of the server: objects keep the order their keys were
// inserted in (nlohmann::ordered_json), "<", ">" and "&" are written as
// \u003c, \u003e and \u0026 so output is safe to embed in HTML, U+2028 and
// U+2029 are escaped, and invalid UTF-8 becomes U+FFFD instead of failing.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace fl::model {

using Json = nlohmann::ordered_json;

// One JSON document, without the trailing line feed.
std::string EncodeJSON(const Json& v);

// Parses the first JSON value of a text; false when there is none.
bool ParseFirstJSON(std::string_view text, Json& out);

// Member of an object by exact key, else by key without regard to case;
// nullptr when absent or when obj is not an object.
const Json* FieldFold(const Json& obj, std::string_view key);

}  // namespace fl::model
