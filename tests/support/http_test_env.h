// Test helpers for the HTTP areas: captured log records and the message
// catalogues loaded from the source tree.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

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

}  // namespace fl::test
