/*
 * Keeps a server's pid, port, scheme and certificate path as one line of JSON in the data folder.
 * Reading checks each field and that the process exists; removal goes through the same read to
 * compare the pid.
 */
#include "client/address_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include <nlohmann/json.hpp>

namespace fl::client {

namespace {
std::string pathIn(const std::string& dataDir) { return dataDir + "/" + kAddressFileName; }
}  // namespace

Status WriteAddressFile(const std::string& dataDir, const ServerAddress& a) {
  nlohmann::json j{{"pid", a.pid}, {"port", a.port}, {"scheme", a.scheme}, {"cert_file", a.certFile}};
  std::string text = j.dump() + "\n";
  // In the same folder, so the rename replaces the old file in one step and a reader does not meet
  // a half-written one.
  std::string tmp = pathIn(dataDir) + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Err("create " + tmp + ": " + strerror(errno));
  bool ok = ::write(fd, text.data(), text.size()) == ssize_t(text.size());
  // Saved now because close may overwrite errno.
  int err = errno;
  ::close(fd);
  if (!ok || ::rename(tmp.c_str(), pathIn(dataDir).c_str()) != 0) {
    if (ok) err = errno;
    ::unlink(tmp.c_str());
    return Err("write " + pathIn(dataDir) + ": " + strerror(err));
  }
  return Ok();
}

void RemoveAddressFile(const std::string& dataDir, int pid) {
  auto a = ReadAddressFile(dataDir);
  if (a && a->pid == pid) ::unlink(pathIn(dataDir).c_str());
}

std::optional<ServerAddress> ReadAddressFile(const std::string& dataDir) {
  std::ifstream f(pathIn(dataDir), std::ios::binary);
  if (!f) return std::nullopt;
  auto j = nlohmann::json::parse(f, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  ServerAddress a;
  // A missing or mistyped field reads as 0, which the range check below refuses.
  auto num = [&](const char* k) { return j.contains(k) && j[k].is_number_integer() ? j[k].get<int64_t>() : 0; };
  auto text = [&](const char* k) { return j.contains(k) && j[k].is_string() ? j[k].get<std::string>() : ""; };
  int64_t pid = num("pid"), port = num("port");
  // Checked before narrowing to int. A pid of 0 or less would make kill address a process group
  // instead of one process.
  if (pid <= 0 || pid > INT32_MAX || port <= 0 || port > 65535) return std::nullopt;
  a.pid = int(pid);
  a.port = int(port);
  a.scheme = text("scheme") == "https" ? "https" : "http";
  a.certFile = text("cert_file");
  // A server that was killed leaves its file behind.
  if (::kill(a.pid, 0) != 0 && errno != EPERM) return std::nullopt;
  return a;
}

}  // namespace fl::client
