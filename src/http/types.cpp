/*
 * Holds the value-level helpers of HTTP handling: a header list, percent and query coding,
 * cookies, body reading, host splitting and HTTP dates. Headers keep their fields in arrival order
 * in one vector, and lookups scan it with EqualFold, so case never matters. Nothing parsed is
 * cached: Query and HasQuery run ParseQuery over the raw query again, and CookieValue runs
 * ParseCookies over the headers again. Body bytes flow from the body object through ReadBody into
 * ReadAll.
 */
#include "http/types.h"

#include <strings.h>

#include <cctype>
#include <cstring>
#include <ctime>

namespace fl::http {

// The casts to unsigned char are needed because std::tolower is undefined for negative values
// other than EOF, which a plain char can hold for bytes above 127.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// The first match wins when a name is repeated. An absent field and an empty one both give "", so
// use Has to tell them apart.
std::string Headers::Get(std::string_view name) const {
  for (const auto& [k, v] : fields_)
    if (EqualFold(k, name)) return v;
  return {};
}

std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : fields_)
    if (EqualFold(k, name)) out.push_back(v);
  return out;
}

bool Headers::Has(std::string_view name) const {
  for (const auto& f : fields_)
    if (EqualFold(f.first, name)) return true;
  return false;
}

// Del drops every duplicate first, so exactly one field of this name is left, now at the end of
// the list. Add keeps the earlier ones.
void Headers::Set(std::string_view name, std::string value) {
  Del(name);
  fields_.emplace_back(std::string(name), std::move(value));
}

void Headers::Add(std::string_view name, std::string value) {
  fields_.emplace_back(std::string(name), std::move(value));
}

void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return EqualFold(f.first, name); });
}

static int hexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Gives nullopt if a '%' lacks two hex digits after it. '+' becomes a space only with queryForm,
// since elsewhere it is a literal plus.
std::optional<std::string> PercentDecode(std::string_view s, bool queryForm) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      int h = hexVal(s[i + 1]), l = hexVal(s[i + 2]);
      if (h < 0 || l < 0) return std::nullopt;
      // For "%2F", h is 2 and l is 15, giving 47, which is '/'.
      out.push_back(static_cast<char>(h * 16 + l));
      i += 2;
    } else if (c == '+' && queryForm) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string QueryEscape(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // Taking bytes as unsigned keeps c >> 4 within 0..15, a valid index into hex; UTF-8 text is
  // escaped byte by byte.
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

// Order and duplicates are kept. Splitting comes before decoding, so an escaped "%26" or "%3D"
// stays data: "a=1%262&b" gives a = "1&2" and b = "".
std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view raw) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!raw.empty()) {
    size_t amp = raw.find('&');
    std::string_view part = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view{} : raw.substr(amp + 1);
    // A pair with a raw ';' is dropped, as is one that fails to decode below; the remaining pairs
    // still count.
    if (part.empty() || part.find(';') != std::string_view::npos) continue;
    size_t eq = part.find('=');
    auto k = PercentDecode(part.substr(0, eq), true);
    auto v = PercentDecode(eq == std::string_view::npos ? std::string_view{} : part.substr(eq + 1), true);
    if (!k || !v) continue;
    out.emplace_back(std::move(*k), std::move(*v));
  }
  return out;
}

static std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::vector<Cookie> ParseCookies(const Headers& h) {
  std::vector<Cookie> out;
  for (const auto& line : h.Values("Cookie")) {
    std::string_view rest = line;
    while (!rest.empty()) {
      size_t semi = rest.find(';');
      std::string_view part = trimSpace(rest.substr(0, semi));
      rest = semi == std::string_view::npos ? std::string_view{} : rest.substr(semi + 1);
      if (part.empty()) continue;
      size_t eq = part.find('=');
      // A piece without '=' or with an empty name is skipped without giving up the rest of the
      // line.
      if (eq == std::string_view::npos || eq == 0) continue;
      std::string_view name = trimSpace(part.substr(0, eq));
      std::string_view val = trimSpace(part.substr(eq + 1));
      // The size check stops a lone quote from counting as both the opening and the closing one.
      if (val.size() >= 2 && val.front() == '"' && val.back() == '"') val = val.substr(1, val.size() - 2);
      out.push_back({std::string(name), std::string(val)});
    }
  }
  return out;
}

std::string SetCookie::String() const {
  std::string s = name + "=" + value;
  if (!path.empty()) s += "; Path=" + path;
  if (!domain.empty()) s += "; Domain=" + domain;
  // Zero leaves the attribute out, which makes a session cookie; a negative value sends Max-Age=0,
  // which tells the browser to delete the cookie.
  if (maxAge > 0) s += "; Max-Age=" + std::to_string(maxAge);
  else if (maxAge < 0) s += "; Max-Age=0";
  if (httpOnly) s += "; HttpOnly";
  if (secure) s += "; Secure";
  if (!sameSite.empty()) s += "; SameSite=" + sameSite;
  return s;
}

std::string Request::Query(std::string_view name) const {
  for (auto& [k, v] : ParseQuery(rawQuery))
    if (k == name) return v;
  return {};
}

bool Request::HasQuery(std::string_view name) const {
  for (auto& kv : ParseQuery(rawQuery))
    if (kv.first == name) return true;
  return false;
}

std::optional<std::string> Request::CookieValue(std::string_view name) const {
  for (auto& c : ParseCookies(header))
    if (c.name == name) return c.value;
  return std::nullopt;
}

size_t Request::ReadBody(char* buf, size_t n) {
  // A missing body reads as one already at its end, so ReadAll succeeds with nothing added.
  if (!body || n == 0) return 0;
  return body->Read(buf, n);
}

// Appends to out, whose existing bytes count towards limit. False means a read failed or the body
// was too long, and out then keeps what was read so far.
bool Request::ReadAll(std::string& out, size_t limit) {
  char buf[16384];
  for (;;) {
    size_t n;
    try {
      n = ReadBody(buf, sizeof buf);
    } catch (const BodyError&) {
      return false;
    }
    if (n == 0) return true;
    if (out.size() + n > limit) {
      // Fills out exactly to limit: with limit 20000, 16384 bytes held and 5000 more read, 3616
      // are appended. A body of exactly limit bytes still succeeds.
      out.append(buf, limit - out.size());
      return false;
    }
    out.append(buf, n);
  }
}

bool IsWebSocketUpgrade(const Request& req) {
  // Connection is a comma-separated list, as in "keep-alive, Upgrade", so each token is trimmed
  // and compared whole; a substring search would also match longer words.
  auto hasToken = [](const std::string& v, std::string_view tok) {
    std::string_view rest = v;
    while (!rest.empty()) {
      size_t c = rest.find(',');
      if (EqualFold(trimSpace(rest.substr(0, c)), tok)) return true;
      if (c == std::string_view::npos) break;
      rest.remove_prefix(c + 1);
    }
    return false;
  };
  bool conn = false;
  for (auto& v : req.header.Values("Connection")) conn = conn || hasToken(v, "upgrade");
  return conn && EqualFold(req.header.Get("Upgrade"), "websocket");
}

// Strips the port and, when one is split off, the brackets of an IPv6 address: "[::1]:80" gives
// "::1". Without a port the input comes back unchanged and ok is false. The port's text is not
// checked.
std::string SplitHost(const std::string& hostport, bool* ok) {
  if (ok) *ok = false;
  if (hostport.empty()) return hostport;
  if (hostport.front() == '[') {
    size_t end = hostport.find(']');
    if (end == std::string::npos || end + 1 >= hostport.size() || hostport[end + 1] != ':') return hostport;
    if (ok) *ok = true;
    return hostport.substr(1, end - 1);
  }
  size_t colon = hostport.rfind(':');
  // More than one colon without brackets means a bare IPv6 address such as "::1", whose last group
  // must not be taken for a port.
  if (colon == std::string::npos || hostport.find(':') != colon) return hostport;
  if (ok) *ok = true;
  return hostport.substr(0, colon);
}

std::string HTTPDate(std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  // The reentrant form fills a local tm, so threads formatting dates at once don't share a buffer.
  gmtime_r(&tt, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

std::optional<std::chrono::system_clock::time_point> ParseHTTPDate(std::string_view s) {
  // strptime needs a terminated string, which a string_view does not promise.
  std::string str(s);
  std::tm tm{};
  const char* end = strptime(str.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  // Text left over after "GMT" also makes the date invalid.
  if (!end || *end != '\0') return std::nullopt;
  // timegm reads the fields as UTC; mktime would shift the result by the local time zone.
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

}  // namespace fl::http
