#include "handler/json.h"

#include <sstream>

#include "handler/files.h"
#include "handler/helpers.h"

namespace fl::handler {


void writeJSON(http::ResponseWriter& w, int status, const Json& v) {
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  w.Write(EncodeJSON(v) + "\n");
}


bool decodeJSON(http::ResponseWriter& w, http::Request& r, Json& out) {
  // The one cap of JSON bodies is the workspace's body limit: no route
  // holds an unbounded body in memory.
  const size_t limit = WorkspaceBodyLimit(r);
  std::string body;
  if (!r.ReadAll(body, limit)) {
    if (body.size() >= limit) writeLocalizedErrorf(w, r, 413, "RequestBodyTooLarge");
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
