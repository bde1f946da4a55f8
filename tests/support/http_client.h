// A small blocking HTTP/1.1 client over a raw loopback socket, for tests of
// the server: it sends requests byte for byte and reads answers piece by
// piece, so tests can see chunk boundaries and connection closes.
#pragma once

#include <memory>
#include <optional>
#include <thread>
#include <string>
#include <utility>
#include <vector>

#include "http/server.h"

namespace fl::test {

struct HttpResponse {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::vector<std::string> chunks;  // chunk payloads of a chunked answer
  std::string Header(const std::string& name) const;  // first, case-insensitive
  std::vector<std::string> HeaderValues(const std::string& name) const;
  bool HasHeader(const std::string& name) const;
};

class HttpConn {
 public:
  // source: the local address to connect from ("" lets the system choose);
  // another loopback address (127.0.0.2) stands for a remote client.
  explicit HttpConn(int port, const std::string& host = "127.0.0.1", const std::string& source = "");
  ~HttpConn();
  HttpConn(const HttpConn&) = delete;
  HttpConn& operator=(const HttpConn&) = delete;

  bool ok() const { return fd_ >= 0; }
  bool Send(const std::string& raw);
  // Reads status line and headers; nullopt when the connection closed.
  std::optional<HttpResponse> ReadHead();
  // Next chunk of a chunked body; nullopt at the last (empty) chunk or error.
  std::optional<std::string> ReadChunk();
  // Reads a complete answer (HEAD: headers only).
  std::optional<HttpResponse> ReadResponse(bool head = false);
  // True when the server closed the connection (reads EOF) within timeoutMs.
  bool WaitClosed(int timeoutMs);
  int fd() const { return fd_; }

 private:
  bool fill();
  bool readLine(std::string& line);
  bool readN(size_t n, std::string& out);
  int fd_ = -1;
  std::string buf_;
};

// One request on a new connection. extraHeaders are full lines without CRLF.
HttpResponse Fetch(int port, const std::string& method, const std::string& target,
                   const std::vector<std::string>& extraHeaders = {}, const std::string& body = "");

// An in-process server on a free loopback port, serving on its own thread
// and shut down when the object goes away.
class TestServer {
 public:
  explicit TestServer(http::Handler h, http::ServerOptions o = {});
  ~TestServer();
  int port() const { return port_; }
  http::Server& server() { return *srv_; }
  // Waits for Serve to return (after a Shutdown) and gives its result.
  http::ServeResult Join();

 private:
  std::unique_ptr<http::Server> srv_;
  std::thread th_;
  http::ServeResult result_;
  int port_ = 0;
};

}  // namespace fl::test
