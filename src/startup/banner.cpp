/*
 * Builds the start-up summary as a list of text lines and draws a box around them. PrintBanner
 * passes standard output to FprintBanner, which writes what RenderBanner returns; RenderBanner
 * gets its lines from buildLines and measures them all before drawing, because the widest sets the
 * width of the box. Padding goes by terminal columns rather than bytes, since emoji and box
 * characters take several bytes each.
 */
#include "startup/banner.h"

#include <algorithm>

namespace fl::startup {

namespace {

// Width comes from a fixed table, without asking the terminal: U+1F43E falls in the range from
// 0x1F300 and counts 2, while "─" (U+2500) is in no range and counts 1.
int runeWidth(uint32_t cp) {
  if (cp <= 0x10FF || cp == 0x303F) return 1;
  static const uint32_t wide[][2] = {
      {0x1100, 0x115F}, {0x2329, 0x232A}, {0x2E80, 0xA4CF}, {0xAC00, 0xD7A3},   {0xF900, 0xFAFF},   {0xFE10, 0xFE19},
      {0xFE30, 0xFE6F}, {0xFF01, 0xFF60}, {0xFFE0, 0xFFE6}, {0x1F300, 0x1FAFF}, {0x20000, 0x2FFFD}, {0x30000, 0x3FFFD},
  };
  for (auto& r : wide)
    if (cp >= r[0] && cp <= r[1]) return 2;
  return 1;
}

// Decodes one UTF-8 sequence at s[i]; an invalid byte counts as one
// character of its own.
uint32_t decode(const std::string& s, size_t& i) {
  unsigned char c = s[i];
  int n = c < 0x80 ? 0 : (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : -1;
  // A sequence cut off by the end of the string also lands here, so s[i + k] below stays in range.
  // Every path moves i forward, which ends displayWidth's loop.
  if (n <= 0 || i + n >= s.size()) {
    i++;
    return n == 0 ? c : 0xFFFD;
  }
  // Keeps the payload bits of the first byte. For E2 94 80, n is 2 and 0xE2 & 0x0F is 2; adding 6
  // bits from each following byte gives 0x94, then 0x2500.
  uint32_t cp = c & (0x3F >> n);
  for (int k = 1; k <= n; k++) {
    unsigned char cc = s[i + k];
    if ((cc & 0xC0) != 0x80) {
      i++;
      return 0xFFFD;
    }
    cp = (cp << 6) | (cc & 0x3F);
  }
  i += n + 1;
  return cp;
}

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; i++) out += s;
  return out;
}

// Lines the values up in one column: "📁 Data:" is 8 columns wide and gets 6 spaces.
std::string label(const std::string& l) { return padRight(l, 14); }

}  // namespace

int displayWidth(const std::string& s) {
  int w = 0;
  size_t i = 0;
  while (i < s.size()) w += runeWidth(decode(s, i));
  return w;
}

std::string padRight(const std::string& s, int width) {
  int w = displayWidth(s);
  if (w >= width) return s;
  return s + std::string(static_cast<size_t>(width - w), ' ');
}

std::string firstNonEmpty(std::initializer_list<std::string> texts) {
  for (auto& t : texts)
    if (!t.empty()) return t;
  return "";
}

std::string formatDuration(std::chrono::nanoseconds d) {
  char buf[64];
  auto ns = d.count();
  if (ns < 1000) {
    snprintf(buf, sizeof buf, "%lldns", static_cast<long long>(ns));
  } else if (d < std::chrono::seconds(1)) {
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
    snprintf(buf, sizeof buf, "%.1fms", static_cast<double>(us) / 1000.0);
  } else {
    auto s = std::chrono::duration_cast<std::chrono::seconds>(d);
    // d - s is the remainder in nanoseconds: 2,340,000,000 ns gives 2 + 0.34 and prints as 2.3s.
    double secs = static_cast<double>(s.count()) + static_cast<double>((d - s).count()) / 1e9;
    snprintf(buf, sizeof buf, "%.1fs", secs);
  }
  return buf;
}

std::vector<std::string> buildLines(const BannerInfo& b) {
  std::vector<std::string> lines;
  std::string port = std::to_string(b.Port);
  lines.push_back("🐾 FernLathe  " + b.Version);
  lines.push_back("");
  lines.push_back(label("💻 Local:") + b.Scheme + "://localhost:" + port);
  if (!b.NetworkIP.empty()) lines.push_back(label("🌐 Network:") + b.Scheme + "://" + b.NetworkIP + ":" + port);
  if (!b.PasswordFile.empty()) lines.push_back(label("🔑 Password:") + b.PasswordFile);
  else lines.push_back(label("🔐 Auth:") + "password configured");
  lines.push_back("");
  if (!b.Agents.empty()) {
    lines.push_back("🤖 Agents:");
    // Needs a pass of its own, as each name is padded to the widest.
    int widest = 0;
    for (auto& a : b.Agents) widest = std::max(widest, displayWidth(a.Name));
    for (auto& a : b.Agents) {
      std::string models = a.Models == 1 ? "1 model" : std::to_string(a.Models) + " models";
      lines.push_back("  ● " + padRight(a.Name, widest) + "  " + models);
    }
  } else {
    lines.push_back(label("🤖 Agents:") + "(none — install agents from welcome screen)");
  }
  lines.push_back("");
  if (b.SSHEnabled) {
    lines.push_back(label("🔒 SSH:") + "ssh -p " + std::to_string(b.SSHPort) + " fernlathe@" +
                    firstNonEmpty({b.NetworkIP, "localhost"}));
    lines.push_back("");
  }
  lines.push_back(label("📁 Data:") + b.DataDir);
  lines.push_back("");
  std::vector<std::string> parts;
  if (!b.TTSEngine.empty()) parts.push_back("🔊 TTS: " + b.TTSEngine);
  parts.push_back(b.RAGEnabled ? "🔍 RAG ✦" : "🔍 RAG —");
  parts.push_back(b.TerminalEnabled ? "⌨️ Terminal ✦" : "⌨️ Terminal —");
  parts.push_back("📋 Tasks: " + std::to_string(b.TaskCount));
  std::string status;
  for (size_t i = 0; i < parts.size(); i++) status += (i ? "  " : "") + parts[i];
  lines.push_back(status);
  lines.push_back("");
  lines.push_back("⚡ Ready in " + formatDuration(b.StartupDuration));
  return lines;
}

std::string RenderBanner(const BannerInfo& info) {
  auto lines = buildLines(info);
  int w = 0;
  for (auto& l : lines) w = std::max(w, displayWidth(l));
  std::string out = "\n";
  // The 2 covers the space on each side of the text; without it the corners would not meet the
  // side bars.
  out += " ┌" + repeat("─", w + 2) + "┐\n";
  for (auto& l : lines) out += " │ " + padRight(l, w) + " │\n";
  out += " └" + repeat("─", w + 2) + "┘\n";
  out += "\n";
  return out;
}

void FprintBanner(FILE* out, const BannerInfo& info) {
  std::string s = RenderBanner(info);
  fwrite(s.data(), 1, s.size(), out);
  // Flushes so the banner shows at once even when the stream is buffered.
  fflush(out);
}

void PrintBanner(const BannerInfo& info) { FprintBanner(stdout, info); }

}  // namespace fl::startup
