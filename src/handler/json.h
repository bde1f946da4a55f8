// The one JSON writer of the server's answers. Objects keep the order their
// keys were inserted in (nlohmann::ordered_json), "<", ">" and "&" are
// written as \u003c, \u003e and \u0026 so answers are safe to embed in HTML,
// U+2028 and U+2029 are escaped, and invalid UTF-8 becomes U+FFFD instead of
// failing.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "http/types.h"
#include "model/json.h"

namespace fl::handler {

using model::EncodeJSON;
using model::FieldFold;
using model::Json;
using model::ParseFirstJSON;

// Sets "Content-Type: application/json", writes the status, then the value
// and a line feed.
void writeJSON(http::ResponseWriter& w, int status, const Json& v);

// Reads the request body and parses its first JSON value into out (anything
// after the first value is ignored). A body over the JSON cap
// (kJSONBodyLimit) answers 413
// "RequestBodyTooLarge"; any other failure 400 "InvalidRequestBody"; both
// return false.
bool decodeJSON(http::ResponseWriter& w, http::Request& r, Json& out);

}  // namespace fl::handler
