/*
 * Runs one HTTP request per call and blocks until it ends. Each call owns its curl handles and an
 * Exchange on the stack that the callbacks fill, so concurrent calls share only the library
 * set-up. The transfer runs on the multi interface so that a cancelled context can wake it from
 * another thread. Any HTTP status, 404 or 500 included, is a normal result; errors stand for
 * refused input, failed transfers, limits and cancellation.
 */
#include "http/client.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <memory>
#include <mutex>

#include "core/context.h"

namespace fl::http {

namespace {

// The two flags record why onWrite broke off, because libcurl reports both cases as the same write
// error.
struct Exchange {
  const ClientRequest* req = nullptr;
  ClientResponse resp;
  bool tooLong = false;
  bool stoppedByReader = false;
};

// Returning less than len makes libcurl abort the transfer. With onBody set the pieces go to the
// reader alone: resp.body stays empty and maxBody is not applied.
size_t onWrite(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  size_t len = size * n;
  std::string_view piece(data, len);
  if (ex->req->onBody) {
    if (!ex->req->onBody(piece)) {
      ex->stoppedByReader = true;
      return 0;
    }
    return len;
  }
  // Checked before appending: with maxBody 10 and 8 bytes held, a piece of 2 fits, while a piece
  // of 3 aborts and none of it is kept.
  if (ex->resp.body.size() + len > ex->req->maxBody) {
    ex->tooLong = true;
    return 0;
  }
  ex->resp.body.append(piece);
  return len;
}

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  size_t len = size * n;
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.rfind("HTTP/", 0) == 0) {
    // A new status line (after a 100 Continue): only the last answer's
    // fields count.
    ex->resp.headers.clear();
    return len;
  }
  auto colon = line.find(':');
  // The blank line that ends the header block arrives here too. It must be reported as consumed,
  // or libcurl would abort.
  if (colon == std::string_view::npos) return len;
  std::string name(line.substr(0, colon));
  // Header compares names exactly, so it relies on this lower-casing.
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  ex->resp.headers.emplace_back(std::move(name), std::string(value));
  return len;
}

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

// The first field of that name wins when it is repeated. An absent field and an empty one both
// give "".
std::string ClientResponse::Header(std::string_view lowerName) const {
  for (const auto& [k, v] : headers)
    if (k == lowerName) return v;
  return "";
}

// The library (and TLS with it) is set up by the first request, not when a
// client is built: that costs milliseconds, and a server that never calls
// out should not pay them at start. Every use of libcurl goes through Do,
// so call_once orders the set-up before any of them.
HttpClient::HttpClient() = default;

namespace {
void initLibraryOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}
}  // namespace

Result<ClientResponse> HttpClient::Do(const ClientRequest& req) const {
  if (req.url.rfind("http://", 0) != 0 && req.url.rfind("https://", 0) != 0)
    return Err("unsupported URL (http or https only): " + RedactURL(req.url));
  if (req.ctx && req.ctx->Done()) return Err("cancelled: " + req.ctx->Reason());

  initLibraryOnce();
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!easy || !multi) return Err("HTTP client: out of memory");
  CURL* c = easy.get();

  Exchange ex;
  ex.req = &req;
  char errbuf[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // Keeps libcurl from using signals for its timeouts, which a program with several threads needs.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // A redirect is returned to the caller as its 3xx answer, not followed.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onWrite);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(req.connectTimeout.count()));
  // To libcurl, 0 means no limit on the whole transfer; for the connect timeout above it means the
  // built-in default.
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.count()));
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  // Turning verifyHost off drops only the match between certificate and host name; the chain is
  // still verified.
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, req.verifyHost ? 2L : 0L);
  if (!req.caFile.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, req.caFile.c_str());
  // No proxy from the environment: the services this talks to are named by
  // the settings, and loopback calls must never leave the machine.
  curl_easy_setopt(c, CURLOPT_PROXY, "");

  if (req.method == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else {
    // The custom verb replaces the one libcurl would send: PUT with a body goes out as a POST
    // under another name, DELETE without one as a GET under another name.
    if (req.method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    if (req.method == "POST" || !req.body.empty()) {
      // The explicit size lets a body contain zero bytes. libcurl keeps only the pointer, so
      // req.body must stay unchanged until the transfer ends.
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body.data());
    }
  }

  std::unique_ptr<curl_slist, SlistDeleter> headers;
  bool hasExpect = false;
  for (const auto& [k, v] : req.headers) {
    // A line break inside a name or value would start a header line of its own, so such a field
    // fails the whole request before anything is sent.
    if (k.find_first_of("\r\n:") != std::string::npos || v.find_first_of("\r\n") != std::string::npos)
      return Err("invalid header field: " + k);
    std::string line = k + ": " + v;
    headers.reset(curl_slist_append(headers.release(), line.c_str()));
    if (!headers) return Err("HTTP client: out of memory");
    if (k.size() == 6 && curl_strnequal(k.c_str(), "expect", 6)) hasExpect = true;
  }
  // Send bodies at once instead of waiting for a 100 Continue.
  if (!hasExpect) headers.reset(curl_slist_append(headers.release(), "Expect:"));
  // The list is not copied either; it has to live as long as the transfer.
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());

  curl_multi_add_handle(multi.get(), c);
  std::atomic<bool> cancelled{false};
  uint64_t cbID = 0;
  if (req.ctx) {
    CURLM* m = multi.get();
    // This may run on another thread, where curl_multi_wakeup is allowed while the loop is
    // polling. The flag is set first, so the woken loop finds it.
    cbID = req.ctx->OnCancel([&cancelled, m] {
      cancelled = true;
      curl_multi_wakeup(m);
    });
  }

  CURLcode result = CURLE_OK;
  bool finished = false;
  while (!finished) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi.get(), &running);
    if (mc != CURLM_OK) {
      result = CURLE_FAILED_INIT;
      break;
    }
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi.get(), &left)) {
      if (msg->msg == CURLMSG_DONE) {
        // Copied out because the message does not survive removing the handle from the multi
        // handle.
        result = msg->data.result;
        finished = true;
      }
    }
    if (finished || running == 0) break;
    if (cancelled || (req.ctx && req.ctx->Done())) break;
    // Sleeps at most a second until there is socket activity or a wakeup, then the loop looks at
    // cancellation again.
    curl_multi_poll(multi.get(), nullptr, 0, 1000, nullptr);
  }
  // The callback refers to the local flag and the multi handle, so it must be gone before either
  // is destroyed.
  if (req.ctx) req.ctx->RemoveCallback(cbID);
  // Must precede the cleanup of both handles. The status can still be read below, as it belongs to
  // the easy handle.
  curl_multi_remove_handle(multi.get(), c);

  if (!finished) {
    if (req.ctx && req.ctx->Done()) return Err("cancelled: " + req.ctx->Reason());
    return Err("HTTP client: transfer stopped");
  }
  if (result != CURLE_OK) {
    if (ex.tooLong)
      return Err("answer of " + RedactURL(req.url) + " is longer than " + std::to_string(req.maxBody) + " bytes");
    if (ex.stoppedByReader) return Err("reading the answer of " + RedactURL(req.url) + " was stopped");
    // The buffer has the more detailed text, but libcurl does not fill it for every error.
    std::string why = errbuf[0] ? errbuf : curl_easy_strerror(result);
    return Err(req.method + " " + RedactURL(req.url) + ": " + why);
  }
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  ex.resp.status = static_cast<int>(status);
  return std::move(ex.resp);
}

std::string RedactURL(std::string_view url) {
  std::string_view rest = url;
  std::string scheme;
  if (auto p = rest.find("://"); p != std::string_view::npos) {
    scheme = std::string(rest.substr(0, p + 3));
    rest.remove_prefix(p + 3);
  }
  // Cut first, so that a "/" or "@" inside the query cannot be mistaken for part of the authority
  // or path.
  if (auto q = rest.find_first_of("?#"); q != std::string_view::npos) rest = rest.substr(0, q);
  auto slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
  // Drops the user and password: "u:p@h:80/a?k=1" becomes "h:80/a". Searching from the right copes
  // with an "@" inside the password.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  return scheme + std::string(authority) + std::string(path);
}

}  // namespace fl::http
