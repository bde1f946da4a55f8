// The one client for the requests this program makes to other services
// (embeddings, chat models for summaries, the command-line client talking to
// its own server). Built on libcurl; one exchange per call, no redirects
// followed, http and https only.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/result.h"

namespace fl::http {

struct ClientRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::chrono::milliseconds timeout{30000};  // the whole exchange; 0 = none
  std::chrono::milliseconds connectTimeout{10000};
  // Trust these certificates instead of the system store ("" = system store).
  std::string caFile;
  bool verifyHost = true;  // check the name in the certificate
  ContextPtr ctx;          // cancels the exchange once done (may be null)
  // Streaming: called with each piece of the body as it arrives; false stops
  // the exchange (the call then fails). When set, ClientResponse::body stays
  // empty.
  std::function<bool(std::string_view)> onBody;
  size_t maxBody = size_t{64} << 20;  // a longer body fails the call
};

struct ClientResponse {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
  std::string body;
  // "" when absent.
  std::string Header(std::string_view lowerName) const;
};

// Thread-safe: calls share nothing but libcurl's global set-up.
class HttpClient {
 public:
  HttpClient();
  // Any HTTP status is a success; an error means no answer came (refused,
  // timed out, TLS refused, body too long, cancelled).
  Result<ClientResponse> Do(const ClientRequest& req) const;
};

// The URL without user information, query and fragment, for logs.
std::string RedactURL(std::string_view url);

}  // namespace fl::http
