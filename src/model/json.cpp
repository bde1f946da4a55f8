#include "model/json.h"

#include <sstream>

#include "http/types.h"

namespace fl::model {

std::string EncodeJSON(const Json& v) {
  std::string s = v.dump(-1, ' ', false, Json::error_handler_t::replace);
  // These bytes only occur inside strings of the serialised form, so a plain
  // replacement over the whole text is exact. Most answers hold none of them.
  size_t i = s.find_first_of("<>&\xE2");
  if (i == std::string::npos) return s;
  std::string out;
  out.reserve(s.size() + 16);
  out.append(s, 0, i);
  for (; i < s.size(); i++) {
    char c = s[i];
    if (c == '<') out += "\\u003c";
    else if (c == '>') out += "\\u003e";
    else if (c == '&') out += "\\u0026";
    else if (c == '\xE2' && i + 2 < s.size() && s[i + 1] == '\x80' && (s[i + 2] == '\xA8' || s[i + 2] == '\xA9')) {
      out += s[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else out.push_back(c);
  }
  return out;
}

bool ParseFirstJSON(std::string_view text, Json& out) {
  try {
    std::istringstream in{std::string(text)};
    in >> out;
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

const Json* FieldFold(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(std::string(key));
  if (it != obj.end()) return &*it;
  for (auto i = obj.begin(); i != obj.end(); ++i)
    if (http::EqualFold(i.key(), key)) return &i.value();
  return nullptr;
}

}  // namespace fl::model
