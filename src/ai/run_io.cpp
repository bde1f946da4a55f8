/*
 * Turns the output of a running agent program into lines, bounded raw text and events. LineReader
 * waits on the program's pipe and a wake descriptor together, so the callback registered by
 * KillOnCancel can end a blocked wait by writing to that descriptor. Next keeps an unfinished line
 * buffered between calls, and fill is the one place that reads the pipe. RawOutput and LineReader
 * take no lock, so each object belongs to one thread at a time.
 */
#include "ai/run_io.h"

#include <poll.h>
#include <csignal>
#include <cstdint>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <string_view>
#include <vector>
#include <cerrno>
#include <cstring>

#include "ai/runner.h"
#include "platform/process.h"

namespace fl::ai {

void RawOutput::Add(const std::string& line) {
  if (full_) return;
  size_t need = line.size() + (text_.empty() ? 0 : 1);
  if (text_.size() + need > kMaxRawOutputBytes) {
    // Final: later lines are dropped even if they would still fit, so the kept text has no gaps
    // before the marker. The marker itself goes past the limit.
    full_ = true;
    text_ += "\n[raw output truncated]";
    return;
  }
  if (!text_.empty()) text_ += '\n';
  text_ += line;
}

std::string RawOutput::TakeUnsent() {
  if (sent_ >= text_.size()) return "";
  // After "a" was taken sent_ is 1; adding "b" makes the text "a\nb", so the next piece starts at
  // 2 and is "b".
  size_t from = sent_ == 0 ? 0 : sent_ + 1;  // skip the joining newline
  sent_ = text_.size();
  return from < text_.size() ? text_.substr(from) : "";
}

std::string StripTerminalEscapes(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == 0x1b) {
      if (i + 1 < s.size() && s[i + 1] == '[') {
        // CSI: parameters and intermediates, then one final byte.
        i += 2;
        while (i < s.size() && !(s[i] >= 0x40 && s[i] <= 0x7e)) ++i;
        ++i;
      } else if (i + 1 < s.size() && s[i + 1] == ']') {
        // OSC: up to BEL or ESC backslash.
        i += 2;
        while (i < s.size() && s[i] != '\a' && !(s[i] == 0x1b && i + 1 < s.size() && s[i + 1] == '\\')) ++i;
        // ESC backslash is two bytes, BEL one. An unterminated sequence swallows the rest of the
        // text and leaves i past the end, which the loop condition allows.
        i += (i < s.size() && s[i] == 0x1b) ? 2 : 1;
      } else {
        // Other escapes: intermediate bytes (such as "(" of a character set
        // choice), then one final byte.
        ++i;
        while (i < s.size() && s[i] >= 0x20 && s[i] <= 0x2f) ++i;
        ++i;
      }
      continue;
    }
    if (c == '\r') {
      // Progress lines redraw themselves with carriage returns; as text
      // they are simply dropped.
      ++i;
      continue;
    }
    // c is unsigned, so the bytes of multi-byte UTF-8 characters are 0x80 or more and pass
    // through.
    if (c < 0x20 && c != '\n' && c != '\t') {
      ++i;
      continue;
    }
    out += static_cast<char>(c);
    ++i;
  }
  return out;
}

bool IsUnknownSessionRefusal(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  for (std::string_view phrase : {"invalid session identifier", "no conversation found with session id",
                                  "session not found", "no rollout found for thread id"})
    if (lower.find(phrase) != std::string::npos) return true;
  return false;
}

StreamEvent rawEvent(const std::string& raw) {
  StreamEvent e = StreamEvent::Of(ev::RawOutput);
  e.RawOutput = raw;
  return e;
}

std::string lastLines(const std::string& text, size_t maxLines, size_t maxBytes) {
  size_t end = text.size();
  while (end > 0 && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
  std::vector<std::string_view> kept;  // newest first
  size_t bytes = 0, pos = end;
  while (end > 0 && kept.size() < maxLines) {
    // At 0, pos - 1 would wrap around and search the whole text again.
    size_t nl = pos == 0 ? std::string::npos : text.rfind('\n', pos - 1);
    size_t from = nl == std::string::npos ? 0 : nl + 1;
    std::string_view line(text.data() + from, pos - from);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    size_t add = line.size() + (kept.empty() ? 0 : 1);
    if (bytes + add > maxBytes) {
      if (kept.empty()) {
        // One over-long last line: its end is what matters (cut on a UTF-8
        // character boundary).
        size_t cut = line.size() - maxBytes;
        while (cut < line.size() && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) ++cut;
        // Skipping continuation bytes moves the cut forward, so the piece never exceeds maxBytes.
        kept.push_back(line.substr(cut));
      }
      break;
    }
    kept.push_back(line);
    bytes += add;
    if (nl == std::string::npos) break;
    pos = nl;
  }
  std::string out;
  for (auto it = kept.rbegin(); it != kept.rend(); ++it) {
    // Empty lines at the front add nothing here, so the result never starts with a newline.
    if (!out.empty()) out += '\n';
    out += *it;
  }
  return out;
}

StreamEvent abnormalExitEvent(const std::string& stderrText) {
  // Escapes go first, so they don't use up the byte limit and the cut can't split one.
  std::string tail = lastLines(StripTerminalEscapes(stderrText));
  std::string text = tail.empty() ? std::string("AI backend exited abnormally") : "AI backend exited abnormally\n" + tail;
  StreamEvent e = StreamEvent::Text(ev::Warning, std::move(text));
  e.Reason = std::string(reason::BackendExit);
  return e;
}

LineReader::LineReader(int fd, int wakeFd) : fd_(fd), wakeFd_(wakeFd) { buf_.reserve(64 * 1024); }

LineReader::Status LineReader::Next(std::string& line) {
  for (;;) {
    size_t nl = buf_.find('\n', scanFrom_);
    if (nl != std::string::npos) {
      // The line stays in the buffer, so another Next reports TooLong again; Discard is the way
      // on.
      if (nl + 1 > kMaxLineBytes) return Status::TooLong;
      size_t end = nl;
      if (end > 0 && buf_[end - 1] == '\r') --end;
      line.assign(buf_, 0, end);
      buf_.erase(0, nl + 1);
      scanFrom_ = 0;
      return Status::Line;
    }
    // Bytes already searched hold no line feed; the next search starts at the new ones.
    scanFrom_ = buf_.size();
    if (buf_.size() >= kMaxLineBytes) return Status::TooLong;
    if (eof_) {
      if (buf_.empty()) return Status::End;
      // A last line without a line feed still counts.
      size_t end = buf_.size();
      if (buf_[end - 1] == '\r') --end;
      line.assign(buf_, 0, end);
      buf_.clear();
      scanFrom_ = 0;
      return Status::Line;
    }
    Status s = fill();
    // From fill, Line only means "carry on": look at the buffer and eof_ again.
    if (s != Status::Line) return s;
  }
}

void LineReader::Discard() {
  buf_.clear();
  scanFrom_ = 0;
  while (!eof_) {
    if (fill() != Status::Line) return;
    buf_.clear();
  }
}

LineReader::Status LineReader::fill() {
  pollfd fds[2] = {{fd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
  int r = ::poll(fds, 2, -1);
  if (r < 0) {
    if (errno == EINTR) return Status::Line;
    err_ = std::strerror(errno);
    return Status::ReadError;
  }
  // Checked before the pipe, so a cancelled run stops even with output waiting. The descriptor is
  // not drained here.
  if (fds[1].revents) return Status::Cancelled;
  if (!fds[0].revents) return Status::Line;
  char chunk[65536];
  // At least 1 even with a full buffer, because a read of zero bytes would return 0 and pass for
  // the end of the pipe.
  size_t room = kMaxLineBytes + 1 - std::min(buf_.size(), kMaxLineBytes);
  ssize_t n = ::read(fd_, chunk, std::min(sizeof chunk, room));
  if (n > 0) {
    buf_.append(chunk, static_cast<size_t>(n));
  } else if (n == 0) {
    eof_ = true;
  } else if (errno != EINTR && errno != EAGAIN) {
    err_ = std::strerror(errno);
    return Status::ReadError;
  }
  return Status::Line;
}

std::unique_ptr<CancelCallback> KillOnCancel(const ContextPtr& ctx, platform::Process* proc, int wakeFd) {
  return std::make_unique<CancelCallback>(ctx, [proc, wakeFd] {
    // Kill first, then wake, so the signal has been sent by the time the reader sees the
    // cancellation.
    proc->KillGroup(SIGKILL);
    // An eventfd takes writes of eight bytes, hence the fixed-width type.
    uint64_t one = 1;
    ssize_t ignored = ::write(wakeFd, &one, sizeof one);
    (void)ignored;
  });
}

}  // namespace fl::ai
