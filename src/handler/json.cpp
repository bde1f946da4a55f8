#include "handler/json.h"

#include <sstream>

#include "handler/helpers.h"

namespace fl::handler {


void writeJSON(http::ResponseWriter& w, int status, const Json& v) {
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  w.Write(EncodeJSON(v) + "\n");
}


bool decodeJSON(http::ResponseWriter& w, http::Request& r, Json& out) {
  std::string body;
  if (!r.ReadAll(body, SIZE_MAX) || !ParseFirstJSON(body, out)) {
    writeLocalizedErrorf(w, r, 400, "InvalidRequestBody");
    return false;
  }
  return true;
}


}  // namespace fl::handler
