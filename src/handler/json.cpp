#include "handler/json.h"

#include <sstream>

#include "handler/helpers.h"
#include "handler/route.h"

namespace fl::handler {


void writeJSON(http::ResponseWriter& w, int status, const Json& v) {
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  w.Write(EncodeJSON(v) + "\n");
}


bool decodeJSON(http::ResponseWriter& w, http::Request& r, Json& out) {
  // A JSON request is a command, not content: no route holds more than
  // this of one in memory.
  const size_t limit = kJSONBodyLimit;
  std::string body;
  if (!r.ReadAll(body, limit)) {
    // A body declared too long is refused unread.
    if (body.size() >= limit || r.contentLength > static_cast<int64_t>(limit))
      writeLocalizedErrorf(w, r, 413, "RequestBodyTooLarge");
    else writeLocalizedErrorf(w, r, 400, "InvalidRequestBody");
    return false;
  }
  if (!ParseFirstJSON(body, out)) {
    writeLocalizedErrorf(w, r, 400, "InvalidRequestBody");
    return false;
  }
  return true;
}


}  // namespace fl::handler
