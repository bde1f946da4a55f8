// Test helpers for the HTTP areas: captured log records and the message
// catalogues loaded from the source tree.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "http/types.h"
#include "log/log.h"

namespace fl::test {

// Installs itself as the process logger while alive and keeps every record.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  std::vector<log::Record> Records(const std::string& msg = "") const;
  // The text of an attribute of a record ("" when absent).
  static std::string Attr(const log::Record& r, const std::string& key);

  struct Sink;

 private:
  std::shared_ptr<Sink> sink_;
  log::HandlerPtr previous_;
};

// Builds the message bundle from locales/ of the source tree.
void LoadCatalogues();

// An in-memory response writer, for handler tests without a socket.
class Recorder : public http::ResponseWriter {
 public:
  http::Headers& Header() override { return header; }
  void WriteHeader(int s) override {
    if (wrote) return;
    wrote = true;
    status = s;
  }
  size_t Write(std::string_view d) override {
    if (!wrote) WriteHeader(200);
    body.append(d);
    return d.size();
  }
  bool Flush() override {
    flushes++;
    return true;
  }
  bool HeaderWritten() const override { return wrote; }
  std::shared_ptr<http::WebSocket> UpgradeWebSocket(http::Request&) override {
    upgradeCalls++;
    return nullptr;
  }

  http::Headers header;
  int status = 200;
  bool wrote = false;
  std::string body;
  int flushes = 0;
  int upgradeCalls = 0;
};

// A request with an in-memory body.
struct TestRequest {
  TestRequest(std::string method, std::string target, std::vector<std::string> headerLines = {}, std::string body = "");
  TestRequest(const TestRequest&) = delete;
  TestRequest& operator=(const TestRequest&) = delete;
  http::Request req;

 private:
  struct Body : http::BodyReader {
    std::string data;
    size_t off = 0;
    size_t Read(char* buf, size_t n) override;
  } body_;
};

}  // namespace fl::test
