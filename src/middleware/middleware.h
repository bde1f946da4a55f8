// The standard chain around every handler route: panic recovery, request id,
// request log, localiser (outermost first).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "http/types.h"
#include "i18n/i18n.h"

namespace fl::middleware {

using Middleware = std::function<http::Handler(http::Handler)>;

// Wraps h so that the first middleware of the list sees the request first.
http::Handler Chain(http::Handler h, const std::vector<Middleware>& list);
// RecoverPanic, WithRequestID, RequestLogger, WithLocalizer.
const std::vector<Middleware>& Standard();

// An exception escaping the handler answers 500 {"error":"internal server
// error"} and logs "panic recovered"; the server keeps running.
http::Handler RecoverPanic(http::Handler next);
// A fresh 16-hex-character id in the request and in "X-Request-ID" (a client
// supplied id is ignored).
http::Handler WithRequestID(http::Handler next);
// One "http request" record per request when the handler returns.
http::Handler RequestLogger(http::Handler next);
http::Handler WithLocalizer(http::Handler next);

std::string generateRequestID();
std::string GetRequestID(const http::Request& r);
// The id of the request whose handler runs on this thread ("" outside one),
// for records written below the handler that have no request at hand.
std::string CurrentRequestID();
// The one text of an internal failure in an untranslated answer.
inline constexpr const char* kInternalErrorText = "internal server error";
// The request's localiser, or a new one built from the request.
std::shared_ptr<i18n::Localizer> GetLocalizer(const http::Request& r);

// The status-recording writer of RequestLogger. Flush and WebSocket
// take-over pass through to the wrapped writer.
class ResponseWriter : public http::ResponseWriter {
 public:
  explicit ResponseWriter(http::ResponseWriter& inner) : inner_(inner) {}
  http::Headers& Header() override { return inner_.Header(); }
  void WriteHeader(int code) override {
    status_ = code;
    inner_.WriteHeader(code);
  }
  size_t Write(std::string_view data) override {
    size_t n = inner_.Write(data);
    bytes_ += n;
    return n;
  }
  bool Flush() override { return inner_.Flush(); }
  bool HeaderWritten() const override { return inner_.HeaderWritten(); }
  std::shared_ptr<http::WebSocket> UpgradeWebSocket(http::Request& r) override {
    return inner_.UpgradeWebSocket(r);
  }
  http::ResponseWriter* Unwrap() override { return &inner_; }
  int status() const { return status_; }
  uint64_t bytes() const { return bytes_; }

 private:
  http::ResponseWriter& inner_;
  int status_ = 200;
  uint64_t bytes_ = 0;
};

}  // namespace fl::middleware
