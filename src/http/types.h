// The request and response types that handlers see. They carry no Beast or
// Asio type, so handler code compiles fast and does not depend on the
// transport; src/http/server.cpp adapts them to the wire.
#pragma once

#include <any>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.h"

namespace fl::http {

// Ordered multi-map of header fields with case-insensitive names.
class Headers {
 public:
  // First value of the field, "" when absent.
  std::string Get(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Replaces every value of the field with one value.
  void Set(std::string_view name, std::string value);
  void Add(std::string_view name, std::string value);
  void Del(std::string_view name);
  const std::vector<std::pair<std::string, std::string>>& All() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

bool EqualFold(std::string_view a, std::string_view b);

// Percent-decoding. In query form "+" also becomes a space. Returns nullopt
// on a malformed escape.
std::optional<std::string> PercentDecode(std::string_view s, bool queryForm);
std::string QueryEscape(std::string_view s);
// Parses "a=1&b=2" into ordered pairs; malformed pairs are skipped.
std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view raw);

struct Cookie {
  std::string name;
  std::string value;
};
// Parses every Cookie header into name/value pairs in order.
std::vector<Cookie> ParseCookies(const Headers& h);

// A Set-Cookie header value.
struct SetCookie {
  std::string name;
  std::string value;
  std::string path;
  std::string domain;
  int maxAge = 0;  // >0: Max-Age=n; <0: Max-Age=0 (delete); 0: none
  bool secure = false;
  bool httpOnly = false;
  std::string sameSite;  // "Lax", "Strict", "None" or ""
  std::string String() const;
};

// The body of a request as the server reads it. Read returns the number of
// bytes placed in buf, 0 at the end of the body; it throws BodyError when the
// connection fails while reading.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  virtual size_t Read(char* buf, size_t n) = 0;
};

struct BodyError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class Request {
 public:
  std::string method;     // as sent, e.g. "GET"
  std::string target;     // request target as sent, e.g. "/a%20b?x=1"
  std::string path;       // decoded path, e.g. "/a b"
  std::string rawPath;    // path part of the target, still escaped
  std::string rawQuery;   // query without "?"
  std::string proto;      // "HTTP/1.1"
  std::string host;       // Host header
  Headers header;
  std::string remoteAddr;  // "ip:port", IPv6 as "[ip]:port"
  bool tls = false;
  int64_t contentLength = -1;  // -1 when unknown (chunked or none given)
  // Ends when the client goes away or the server forces the connection shut.
  ContextPtr ctx = Context::Background();
  // Per-request values (request id, localizer, ...), keyed by private names.
  std::map<std::string, std::any> values;
  BodyReader* body = nullptr;

  // First value of a query parameter, "" when absent.
  std::string Query(std::string_view name) const;
  bool HasQuery(std::string_view name) const;
  // Value of the first cookie of that name.
  std::optional<std::string> CookieValue(std::string_view name) const;

  // Reads up to n bytes of the body; 0 at its end.
  size_t ReadBody(char* buf, size_t n);
  // Reads the whole body. Returns false (and leaves the partial body in out)
  // when it is longer than limit bytes or the connection fails.
  bool ReadAll(std::string& out, size_t limit);

  template <class T>
  const T* Value(const std::string& key) const {
    auto it = values.find(key);
    if (it == values.end()) return nullptr;
    return std::any_cast<T>(&it->second);
  }
};

struct WsMessage {
  bool binary = false;
  std::string data;
};

// A WebSocket taken over from an HTTP request. All sends are queued to the
// connection's own strand, so any thread may call them at any time; reads
// are delivered in order through Read on whichever thread calls it.
class WebSocket {
 public:
  virtual ~WebSocket() = default;
  // Queue a frame; false when the socket is already closed.
  virtual bool SendText(std::string data) = 0;
  virtual bool SendBinary(std::string data) = 0;
  // Like SendText, but first waits while the frames already queued for this
  // peer exceed a small budget, so a fast producer is held to the pace of
  // the peer instead of piling frames up. False when the socket closed or the
  // wait passed limit (the frame is then not sent).
  virtual bool SendTextPaced(std::string data, std::chrono::milliseconds limit) { return SendText(std::move(data)); }
  // Longest message accepted from the peer; a longer one fails the
  // connection with close status 1009. Call right after the upgrade.
  virtual void SetReadLimit(size_t bytes) {}
  virtual bool Ping(std::string payload = {}) = 0;
  // Blocks until a message arrives (true) or the socket closed (false).
  virtual bool Read(WsMessage& out) = 0;
  // Like Read, with a time limit; false with *timedOut set on time-out.
  virtual bool ReadFor(WsMessage& out, std::chrono::milliseconds d, bool* timedOut) = 0;
  // Starts the closing handshake after queued frames are sent. The socket is
  // dropped when the peer does not answer within a few seconds.
  virtual void Close(uint16_t code = 1000, std::string reason = {}) = 0;
  virtual bool Closed() const = 0;
  // Called (on the connection's strand) for every pong received.
  virtual void OnPong(std::function<void(std::string)> fn) = 0;
};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual Headers& Header() = 0;
  // Sends the status with the current headers; later calls are ignored by
  // the wire (a wrapper may still record them).
  virtual void WriteHeader(int status) = 0;
  // Writes body bytes, sending status 200 first when no status was written.
  // Returns the number of bytes accepted; fewer than given when the client
  // has gone away.
  virtual size_t Write(std::string_view data) = 0;
  // Sends what is buffered now (chunked when the length is not known). False
  // when the client has gone away.
  virtual bool Flush() = 0;
  virtual bool HeaderWritten() const = 0;
  // Takes the connection over for a WebSocket. On a request that is not a
  // valid upgrade it answers 400 itself and returns nullptr. The socket is
  // closed once the handler returns.
  virtual std::shared_ptr<WebSocket> UpgradeWebSocket(Request& req) = 0;
  // The writer this one wraps, for wrappers; nullptr for the server's own.
  virtual ResponseWriter* Unwrap() { return nullptr; }
};

using Handler = std::function<void(ResponseWriter&, Request&)>;

bool IsWebSocketUpgrade(const Request& req);

// Host part of "host:port" (brackets removed); the whole text when it has no
// host-and-port form.
std::string SplitHost(const std::string& hostport, bool* ok = nullptr);

// RFC 1123 time in GMT, as used by Date and Last-Modified.
std::string HTTPDate(std::chrono::system_clock::time_point t);
std::optional<std::chrono::system_clock::time_point> ParseHTTPDate(std::string_view s);

std::string StatusText(int status);

}  // namespace fl::http
