/*
 * Talks HTTP/1.1 by hand over one blocking IPv4 socket and runs the server under test on a thread
 * of the same process. Reading goes through one shared buffer: fill appends what the socket has,
 * readLine and readN cut from its front, and bytes past one answer stay for the next. ReadHead has
 * to come before ReadChunk; ReadResponse does both in order. Fetch wraps one exchange and throws
 * when it fails.
 */
#include "support/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace fl::test {

std::string HttpResponse::Header(const std::string& name) const {
  for (auto& [k, v] : headers)
    if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
  return {};
}

std::vector<std::string> HttpResponse::HeaderValues(const std::string& name) const {
  std::vector<std::string> out;
  for (auto& [k, v] : headers)
    if (strcasecmp(k.c_str(), name.c_str()) == 0) out.push_back(v);
  return out;
}

bool HttpResponse::HasHeader(const std::string& name) const {
  for (auto& h : headers)
    if (strcasecmp(h.first.c_str(), name.c_str()) == 0) return true;
  return false;
}

HttpConn::HttpConn(int port, const std::string& host, const std::string& source) {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (!source.empty()) {
    sockaddr_in s{};
    s.sin_family = AF_INET;
    inet_pton(AF_INET, source.c_str(), &s.sin_addr);
    // Binding before connect fixes the address the server sees as its peer. The port stays zero,
    // so the system picks one.
    if (bind(fd_, reinterpret_cast<sockaddr*>(&s), sizeof s) != 0) {
      close(fd_);
      fd_ = -1;
      return;
    }
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, host.c_str(), &a.sin_addr);
  if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd_);
    fd_ = -1;
  }
}

HttpConn::~HttpConn() {
  if (fd_ >= 0) close(fd_);
}

bool HttpConn::Send(const std::string& raw) {
  size_t off = 0;
  while (off < raw.size()) {
    // One send may take just part of the data. MSG_NOSIGNAL makes writing to a closed peer an
    // error here instead of a SIGPIPE that would end the test program.
    ssize_t n = send(fd_, raw.data() + off, raw.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

bool HttpConn::fill() {
  // Tests must not hang forever on a server fault.
  pollfd p{fd_, POLLIN, 0};
  if (poll(&p, 1, 20000) <= 0) return false;
  char tmp[16384];
  ssize_t n = recv(fd_, tmp, sizeof tmp, 0);
  if (n <= 0) return false;
  buf_.append(tmp, static_cast<size_t>(n));
  return true;
}

bool HttpConn::readLine(std::string& line) {
  for (;;) {
    // Searching from the start each time also finds a CRLF whose two bytes came in separate reads.
    size_t p = buf_.find("\r\n");
    if (p != std::string::npos) {
      line = buf_.substr(0, p);
      buf_.erase(0, p + 2);
      return true;
    }
    if (!fill()) return false;
  }
}

bool HttpConn::readN(size_t n, std::string& out) {
  while (buf_.size() < n)
    if (!fill()) return false;
  out = buf_.substr(0, n);
  buf_.erase(0, n);
  return true;
}

std::optional<HttpResponse> HttpConn::ReadHead() {
  std::string line;
  HttpResponse r;
  // An interim 100 answer is skipped with its headers, so the caller gets the final status.
  do {
    if (!readLine(line)) return std::nullopt;
    // "HTTP/1.1 200" has 12 characters, and the three from offset 9 are the status.
    if (line.size() < 12) return std::nullopt;
    r.status = std::stoi(line.substr(9, 3));
    r.headers.clear();
    for (;;) {
      if (!readLine(line)) return std::nullopt;
      if (line.empty()) break;
      size_t c = line.find(':');
      std::string v = line.substr(c + 1);
      while (!v.empty() && v.front() == ' ') v.erase(0, 1);
      r.headers.emplace_back(line.substr(0, c), v);
    }
  } while (r.status == 100);
  return r;
}

std::optional<std::string> HttpConn::ReadChunk() {
  std::string line;
  if (!readLine(line)) return std::nullopt;
  // The size is hexadecimal and parsing stops at the first other character: "1a;x" gives 26.
  size_t n = std::stoul(line, nullptr, 16);
  if (n == 0) {
    readLine(line);  // trailing CRLF
    return std::nullopt;
  }
  std::string data, crlf;
  // The CRLF behind the data must be taken off too, or the next call would read it as an empty
  // size line.
  if (!readN(n, data) || !readN(2, crlf)) return std::nullopt;
  return data;
}

std::optional<HttpResponse> HttpConn::ReadResponse(bool head) {
  auto r = ReadHead();
  // These answers have no body whatever their headers say, so reading on would wait for nothing.
  if (!r || head || r->status == 204 || r->status == 304) return r;
  if (strcasecmp(r->Header("Transfer-Encoding").c_str(), "chunked") == 0) {
    while (auto c = ReadChunk()) {
      r->chunks.push_back(*c);
      r->body += *c;
    }
  } else if (r->HasHeader("Content-Length")) {
    if (!readN(std::stoul(r->Header("Content-Length")), r->body)) return std::nullopt;
  } else {
    while (fill()) {
    }
    r->body = buf_;
    buf_.clear();
  }
  return r;
}

bool HttpConn::WaitClosed(int timeoutMs) {
  pollfd p{fd_, POLLIN, 0};
  if (poll(&p, 1, timeoutMs) <= 0) return false;
  char c;
  // MSG_PEEK leaves the byte in the socket. Unread data gives false, even when the peer has closed
  // behind it.
  return recv(fd_, &c, 1, MSG_PEEK) <= 0;
}

HttpResponse Fetch(int port, const std::string& method, const std::string& target,
                   const std::vector<std::string>& extraHeaders, const std::string& body) {
  HttpConn c(port);
  if (!c.ok()) throw std::runtime_error("connect failed");
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  for (auto& h : extraHeaders) req += h + "\r\n";
  if (!body.empty() || method == "POST" || method == "PUT") req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n" + body;
  c.Send(req);
  auto r = c.ReadResponse(method == "HEAD");
  if (!r) throw std::runtime_error("no response");
  return *r;
}

TestServer::TestServer(http::Handler h, http::ServerOptions o)
    : srv_(std::make_unique<http::Server>(std::move(h), o)) {
  std::string err = srv_->Listen("127.0.0.1", 0).error();
  if (!err.empty()) throw std::runtime_error("listen: " + err);
  port_ = srv_->Port();
  th_ = std::thread([this] { result_ = srv_->Serve(); });
}

TestServer::~TestServer() {
  // Serve has to return before the join can, so the shutdown comes first.
  srv_->Shutdown(Clock::now() + std::chrono::seconds(2));
  if (th_.joinable()) th_.join();
}

http::ServeResult TestServer::Join() {
  if (th_.joinable()) th_.join();
  // The serving thread writes result_, so it is read after the join; a later call returns the same
  // value.
  return result_;
}

}  // namespace fl::test
