/*
 * Reads an agent's output on a thread of its own, cuts it into lines and hands the JSON ones to
 * the reader through a queue with one slot. The pump thread waits in poll on the output and on a
 * stop pipe; Close ends both the queue and the poll. mu_ guards closed_ and error_, which the pump
 * and its callers share.
 */
#include "ai/acp/filter.h"
#include "core/named_thread.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>

#include <nlohmann/json.hpp>

#include "core/workers.h"
#include "log/log.h"

namespace fl::ai::acp {

// The parse only decides whether a rewrite is due; the text walk then makes it. Traced: in {"id" :
// "7","x":1} the name ends at offset 5 and the value's closing quote is at 9 or later, so the
// head, ":7" and the tail join to {"id":7,"x":1}, without the blanks around the colon.
std::string fixStringNumericID(const std::string& line) {
  if (line.find("\"id\"") == std::string::npos) return line;
  nlohmann::json obj = nlohmann::json::parse(line, nullptr, false);
  if (obj.is_discarded() || !obj.is_object()) return line;
  auto it = obj.find("id");
  if (it == obj.end() || !it->is_string()) return line;
  const std::string s = it->get<std::string>();
  if (s.empty()) return line;
  for (char c : s)
    if (c < '0' || c > '9') return line;
  // Re-encoding would reorder or re-escape the payload, so the top-level
  // member is found in the text itself: walk the object at depth 1 and
  // replace only the value of the member named "id" at that depth.
  size_t i = line.find('{');
  int depth = 0;
  bool inStr = false;
  size_t keyStart = std::string::npos;
  for (; i < line.size(); ++i) {
    char c = line[i];
    if (inStr) {
      // Skipping the escaped character keeps \" from ending the string, which would make later
      // braces and colons count as structure.
      if (c == '\\') { ++i; continue; }
      if (c == '"') inStr = false;
      continue;
    }
    if (c == '"') {
      // A string value at this depth lands here too; the comma below forgets it before the next
      // member.
      if (depth == 1) keyStart = i;
      inStr = true;
      continue;
    }
    if (c == '{' || c == '[') { ++depth; continue; }
    if (c == '}' || c == ']') { --depth; continue; }
    if (c == ':' && depth == 1 && keyStart != std::string::npos) {
      std::string key = line.substr(keyStart, i - keyStart);
      // key holds the quoted name plus any blanks before the colon
      while (!key.empty() && std::isspace(static_cast<unsigned char>(key.back()))) key.pop_back();
      size_t nameEnd = keyStart + key.size();
      keyStart = std::string::npos;
      if (key != "\"id\"") continue;
      size_t v = i + 1;
      while (v < line.size() && std::isspace(static_cast<unsigned char>(line[v]))) ++v;
      if (v >= line.size() || line[v] != '"') return line;
      size_t end = line.find('"', v + 1);
      if (end == std::string::npos) return line;
      std::string fixed = line.substr(0, nameEnd) + ":" + s + line.substr(end + 1);
      log::Debug("acp stdout filter: fixed string-numeric ID", {{"original", "\"" + s + "\""}, {"fixed", fixed.substr(0, 100)}});
      return fixed;
    }
    if (c == ',' && depth == 1) keyStart = std::string::npos;
  }
  return line;
}

// The thread starts last, when the queue and pipe it uses are ready. Without a pipe, stop_ holds
// -1 and the pump polls fd_ alone.
StdoutFilter::StdoutFilter(int fd) : fd_(fd), lines_(MakeQueue<std::string>(1)) {
  if (::pipe2(stop_, O_CLOEXEC) != 0) stop_[0] = stop_[1] = -1;
  thread_ = std::thread([this] { RunNamed("acp-filter", [this] { pump(); }); });
}

StdoutFilter::~StdoutFilter() {
  Close();
  // The join precedes the closing of the pipe, so the pump never polls a descriptor number that
  // has been closed and perhaps reused.
  if (thread_.joinable()) thread_.join();
  if (stop_[0] >= 0) ::close(stop_[0]);
  if (stop_[1] >= 0) ::close(stop_[1]);
}

void StdoutFilter::Close() {
  std::lock_guard lk(mu_);
  if (closed_) return;
  closed_ = true;
  lines_->Close();
  if (stop_[1] >= 0) {
    char b = 1;
    (void)!::write(stop_[1], &b, 1);
  }
}

bool StdoutFilter::ReadLine(std::string& line, std::string* err) {
  auto l = lines_->Pop();
  if (!l) {
    // The pump stores error_ before it closes the queue, so a reader woken by that close finds the
    // reason here.
    std::lock_guard lk(mu_);
    if (err && !error_.empty()) *err = error_;
    return false;
  }
  line = std::move(*l);
  return true;
}

void StdoutFilter::pump() {
  std::string buf;
  char chunk[65536];
  bool tooLong = false;
  auto emit = [&](std::string ln) -> bool {
    if (!ln.empty() && ln.back() == '\r') ln.pop_back();
    // Blank lines and those not starting with a brace count as handled; only a failed push returns
    // false and ends the pump.
    if (ln.empty() || ln[0] != '{') return true;
    return lines_->Push(fixStringNumericID(ln)) == PushResult::Ok;
  };
  for (;;) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    int r = ::poll(fds, stop_[0] >= 0 ? 2 : 1, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (stop_[0] >= 0 && (fds[1].revents & POLLIN)) break;
    ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;
    buf.append(chunk, static_cast<size_t>(n));
    size_t start = 0;
    for (size_t nl; (nl = buf.find('\n', start)) != std::string::npos; start = nl + 1) {
      // The limit excludes the newline: a line of exactly 1048576 bytes passes, one byte more ends
      // the stream.
      if (nl - start > kMaxAgentLine) { tooLong = true; break; }
      if (!emit(buf.substr(start, nl - start))) { start = buf.size(); goto out; }
    }
    if (tooLong) break;
    buf.erase(0, start);
    // The unfinished rest is checked too, so output without any newline cannot grow the buffer
    // without bound.
    if (buf.size() > kMaxAgentLine) { tooLong = true; break; }
  }
  // The last line may end with the stream instead of a newline.
  if (!tooLong && !buf.empty()) emit(buf);
out:
  {
    std::lock_guard lk(mu_);
    if (tooLong) error_ = "agent output line longer than 1 MiB";
  }
  lines_->Close();
}

}  // namespace fl::ai::acp
