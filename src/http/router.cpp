/*
 * Dispatches a request to the handler whose registered pattern fits its path, or answers with a
 * redirect or a 404. Serve first compares the path with its cleaned form, then tries the missing
 * final slash, and only then asks match for a route. PlanBody makes the same clean-path check and
 * lookup, so a body can be planned before the handler runs. Both read the table that Handle fills.
 */
#include "http/router.h"

#include <cctype>
#include <stdexcept>

namespace fl::http {

std::string CleanURLPath(const std::string& p) {
  if (p.empty()) return "/";
  std::vector<std::string> parts;
  size_t i = 0;
  // The bound includes p.size(), so the empty piece after a final "/" is visited and dropped.
  // "/a//b/../c/" leaves the parts a and c, giving "/a/c", and the last step restores the slash:
  // "/a/c/".
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string::npos) j = p.size();
    std::string seg = p.substr(i, j - i);
    if (seg.empty() || seg == ".") {
    } else if (seg == "..") {
      if (!parts.empty()) parts.pop_back();
    } else {
      parts.push_back(seg);
    }
    i = j + 1;
  }
  std::string out;
  for (auto& s : parts) out += "/" + s;
  if (out.empty()) return "/";
  if (p.back() == '/') out += "/";
  return out;
}

std::string PathEscape(const std::string& p) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // Unsigned, because a negative char would be invalid for isalnum and would index hex out of
  // range. Byte 0xC3 becomes "%C3".
  for (unsigned char c : p) {
    if (std::isalnum(c) || std::string_view("-_.~/!$&'()*+,;=:@").find(static_cast<char>(c)) != std::string_view::npos) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

// Quotes are escaped too, since Redirect puts the result inside a quoted href attribute.
static std::string htmlEscape(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

void Redirect(ResponseWriter& w, const Request& r, const std::string& url, int code) {
  w.Header().Set("Location", url);
  bool getOrHead = r.method == "GET" || r.method == "HEAD";
  if (getOrHead && !w.Header().Has("Content-Type")) w.Header().Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(code);
  if (r.method == "GET") w.Write("<a href=\"" + htmlEscape(url) + "\">" + StatusText(code) + "</a>.\n\n");
}

void PlainError(ResponseWriter& w, const std::string& text, int code) {
  // A length set earlier for another body would make the writer cut this text to that size.
  w.Header().Del("Content-Length");
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(code);
  w.Write(text + "\n");
}

void NotFound(ResponseWriter& w) { PlainError(w, "404 page not found", 404); }

void Router::Handle(const std::string& pattern, Handler h, BodyPlanner planner) {
  // Refusing empty patterns here is what lets match call pat.back() on every key.
  if (pattern.empty() || pattern[0] != '/') throw std::invalid_argument("router: invalid pattern " + pattern);
  if (routes_.count(pattern)) throw std::invalid_argument("router: multiple registrations for " + pattern);
  routes_[pattern] = Entry{std::move(h), std::move(planner)};
  order_.push_back(pattern);
}

const Router::Entry* Router::match(const std::string& path) const {
  auto it = routes_.find(path);
  if (it != routes_.end()) return &it->second;
  // Longest subtree pattern that prefixes the path.
  const Entry* best = nullptr;
  size_t bestLen = 0;
  for (const auto& [pat, h] : routes_) {
    if (pat.back() != '/' || pat.size() <= bestLen) continue;
    // compare clamps to the path's length, so a shorter path simply differs. With "/" and "/api/"
    // registered, "/api/x" ends on "/api/".
    if (path.compare(0, pat.size(), pat) == 0) {
      best = &h;
      bestLen = pat.size();
    }
  }
  return best;
}

void Router::Serve(ResponseWriter& w, Request& r) const {
  if (r.method != "CONNECT") {
    std::string clean = CleanURLPath(r.path);
    if (clean != r.path) {
      // The path was percent-decoded when the request was built, so it is escaped again; the query
      // was kept raw and is appended as it came.
      std::string url = PathEscape(clean);
      if (!r.rawQuery.empty()) url += "?" + r.rawQuery;
      Redirect(w, r, url, 301);
      return;
    }
  }
  // "/api/file" with only the subtree "/api/file/" registered.
  if (!r.path.empty() && r.path.back() != '/' && !routes_.count(r.path) && routes_.count(r.path + "/")) {
    std::string url = PathEscape(r.path + "/");
    if (!r.rawQuery.empty()) url += "?" + r.rawQuery;
    Redirect(w, r, url, 301);
    return;
  }
  const Entry* e = match(r.path);
  if (!e) {
    NotFound(w);
    return;
  }
  e->handler(w, r);
}

BodyPlan Router::PlanBody(Request& r) const {
  // Redirected requests never reach a route; their bodies get the default.
  if (r.method != "CONNECT" && CleanURLPath(r.path) != r.path) return {};
  const Entry* e = match(r.path);
  // Calling an empty planner would throw, so a route registered without one gets the default plan.
  if (!e || !e->planner) return {};
  return e->planner(r);
}

Handler Router::AsHandler() const {
  return [this](ResponseWriter& w, Request& r) { Serve(w, r); };
}

}  // namespace fl::http
