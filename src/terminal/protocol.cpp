/*
 * Converts terminal frames between records and JSON text, and decides from the request's headers
 * whether a handshake may go on. The functions keep no state. Decoding fills a default record
 * through two small readers, which leave a field untouched when its member is absent, and then
 * returns the record or the first error.
 */
#include "terminal/protocol.h"

#include "model/json.h"

namespace fl::terminal {

using model::Json;

std::string EncodeServerMessage(const ServerMessage& m) {
  Json j = Json::object();
  j["type"] = m.Type;
  if (!m.SessionID.empty()) j["sessionId"] = m.SessionID;
  if (!m.Data.empty()) j["data"] = m.Data;
  if (!m.Cwd.empty()) j["cwd"] = m.Cwd;
  if (m.Running) j["running"] = true;
  // A shell that ends with 0 sends an "exit" frame without a code, so the receiver has to read a
  // missing code as 0.
  if (m.Code != 0) j["code"] = m.Code;
  if (!m.Message.empty()) j["message"] = m.Message;
  if (!m.ErrCode.empty()) j["errcode"] = m.ErrCode;
  return model::EncodeJSON(j);
}

namespace {

Status readString(const Json& obj, std::string_view key, std::string& out) {
  const Json* v = model::FieldFold(obj, key);
  if (!v || v->is_null()) return Ok();
  if (!v->is_string()) return Err("\"" + std::string(key) + "\" is not a string");
  out = v->get<std::string>();
  return Ok();
}

Status readSize(const Json& obj, std::string_view key, uint16_t& out) {
  const Json* v = model::FieldFold(obj, key);
  if (!v || v->is_null()) return Ok();
  bool ok = false;
  // The JSON library keeps unsigned, signed and floating numbers apart: -1 fails the range test of
  // the second branch, and 80.0 matches neither branch, so ok stays false.
  if (v->is_number_unsigned()) ok = v->get<uint64_t>() <= 65535;
  else if (v->is_number_integer()) ok = v->get<int64_t>() >= 0 && v->get<int64_t>() <= 65535;
  if (!ok) return Err("\"" + std::string(key) + "\" is not an integer from 0 to 65535");
  out = static_cast<uint16_t>(v->get<uint64_t>());
  return Ok();
}

}  // namespace

Result<ClientMessage> DecodeClientMessage(std::string_view text) {
  Json j = Json::parse(text.begin(), text.end(), nullptr, false);
  if (j.is_discarded()) return Err("not JSON");
  if (!j.is_object()) return Err("not a JSON object");
  ClientMessage m;
  // The four readers have run before the loop looks at the first result; an error discards the
  // partly filled m.
  for (Status s : {readString(j, "type", m.Type), readString(j, "data", m.Data), readSize(j, "cols", m.Cols),
                   readSize(j, "rows", m.Rows)})
    if (!s) return Err(s.error());
  return m;
}

bool OriginAllowed(const http::Request& r) {
  if (!r.header.Has("Origin")) return true;
  std::string origin = r.header.Get("Origin");
  // scheme://host[:port], nothing after it.
  size_t sep = origin.find("://");
  // The opaque origin "null" that browsers send ends here, as it has no "://".
  if (sep == std::string::npos) return false;
  std::string_view scheme(origin.data(), sep);
  if (!http::EqualFold(scheme, "http") && !http::EqualFold(scheme, "https")) return false;
  std::string_view hostport = std::string_view(origin).substr(sep + 3);
  if (hostport.empty() || hostport.find_first_of("/?#@") != std::string_view::npos) return false;
  // The port takes part as text, so "box:8080" does not match "box".
  return !r.host.empty() && http::EqualFold(hostport, r.host);
}

}  // namespace fl::terminal
