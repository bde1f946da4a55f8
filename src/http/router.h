// Path router: patterns carry no method and no host. A pattern ending in "/"
// is a subtree matching itself and everything below it that no longer
// pattern claims; any other pattern matches exactly. Paths not in clean form
// are redirected to their clean form, and a subtree named without its final
// "/" is redirected to the subtree, both keeping the query.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "http/body_plan.h"
#include "http/types.h"

namespace fl::http {

// Cleans a URL path: repeated slashes collapse, "." segments drop, ".."
// removes the segment before it without climbing above the root; the result
// keeps a leading "/" and keeps a final "/" when the input had one.
std::string CleanURLPath(const std::string& p);
// Escapes a path for a Location header (keeps "/" and unreserved bytes).
std::string PathEscape(const std::string& p);
// Answers a redirect the way browsers expect (Location plus a short body
// for GET and HEAD).
void Redirect(ResponseWriter& w, const Request& r, const std::string& url, int code);
// The plain-text "404 page not found" answer.
void NotFound(ResponseWriter& w);
// A plain-text error answer: the text and a line feed.
void PlainError(ResponseWriter& w, const std::string& text, int code);

class Router {
 public:
  // Registers a pattern; a second registration of the same pattern throws.
  // The planner, when given, plans the bodies of the requests it will serve.
  void Handle(const std::string& pattern, Handler h, BodyPlanner planner = {});
  void Serve(ResponseWriter& w, Request& r) const;
  // The body plan of the route that will serve the request; the default
  // plan for a request that is redirected or that no planner covers.
  BodyPlan PlanBody(Request& r) const;
  // A handler that dispatches through this router (which must outlive it).
  Handler AsHandler() const;
  // Patterns in registration order.
  const std::vector<std::string>& Patterns() const { return order_; }
  bool Has(const std::string& pattern) const { return routes_.count(pattern) > 0; }

 private:
  struct Entry {
    Handler handler;
    BodyPlanner planner;
  };
  const Entry* match(const std::string& path) const;
  std::map<std::string, Entry> routes_;
  std::vector<std::string> order_;
};

}  // namespace fl::http
