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
  if (m.Code != 0) j["code"] = m.Code;
  if (!m.Message.empty()) j["message"] = m.Message;
  if (!m.ErrCode.empty()) j["errcode"] = m.ErrCode;
  return model::EncodeJSON(j);
}

namespace {

bool readString(const Json& obj, std::string_view key, std::string& out, std::string* err) {
  const Json* v = model::FieldFold(obj, key);
  if (!v || v->is_null()) return true;
  if (!v->is_string()) {
    if (err) *err = "\"" + std::string(key) + "\" is not a string";
    return false;
  }
  out = v->get<std::string>();
  return true;
}

bool readSize(const Json& obj, std::string_view key, uint16_t& out, std::string* err) {
  const Json* v = model::FieldFold(obj, key);
  if (!v || v->is_null()) return true;
  bool ok = false;
  if (v->is_number_unsigned()) ok = v->get<uint64_t>() <= 65535;
  else if (v->is_number_integer()) ok = v->get<int64_t>() >= 0 && v->get<int64_t>() <= 65535;
  if (!ok) {
    if (err) *err = "\"" + std::string(key) + "\" is not an integer from 0 to 65535";
    return false;
  }
  out = static_cast<uint16_t>(v->get<uint64_t>());
  return true;
}

}  // namespace

std::optional<ClientMessage> DecodeClientMessage(std::string_view text, std::string* err) {
  Json j = Json::parse(text.begin(), text.end(), nullptr, false);
  if (j.is_discarded()) {
    if (err) *err = "not JSON";
    return std::nullopt;
  }
  if (!j.is_object()) {
    if (err) *err = "not a JSON object";
    return std::nullopt;
  }
  ClientMessage m;
  if (!readString(j, "type", m.Type, err) || !readString(j, "data", m.Data, err) ||
      !readSize(j, "cols", m.Cols, err) || !readSize(j, "rows", m.Rows, err))
    return std::nullopt;
  return m;
}

bool OriginAllowed(const http::Request& r) {
  if (!r.header.Has("Origin")) return true;
  std::string origin = r.header.Get("Origin");
  // scheme://host[:port], nothing after it.
  size_t sep = origin.find("://");
  if (sep == std::string::npos) return false;
  std::string_view scheme(origin.data(), sep);
  if (!http::EqualFold(scheme, "http") && !http::EqualFold(scheme, "https")) return false;
  std::string_view hostport = std::string_view(origin).substr(sep + 3);
  if (hostport.empty() || hostport.find_first_of("/?#@") != std::string_view::npos) return false;
  return !r.host.empty() && http::EqualFold(hostport, r.host);
}

}  // namespace fl::terminal
