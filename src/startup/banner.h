// The boxed start-up summary printed to standard output before serving.
#pragma once

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace fl::startup {

struct AgentInfo {
  std::string Name;
  int Models = 0;
};

struct BannerInfo {
  std::string Version;
  std::string Scheme;  // "http" or "https"
  int Port = 0;
  std::string NetworkIP;
  std::string PasswordFile;  // set when the password was generated
  std::string DataDir;
  std::vector<AgentInfo> Agents;
  bool SSHEnabled = false;
  int SSHPort = 0;
  std::string TTSEngine;
  bool RAGEnabled = false;
  bool TerminalEnabled = false;
  int TaskCount = 0;
  std::chrono::nanoseconds StartupDuration{0};
};

void PrintBanner(const BannerInfo& info);
void FprintBanner(FILE* out, const BannerInfo& info);
std::string RenderBanner(const BannerInfo& info);

std::vector<std::string> buildLines(const BannerInfo& info);
// Columns the text takes in a terminal (wide East Asian and emoji ranges
// count two).
int displayWidth(const std::string& s);
std::string padRight(const std::string& s, int width);
std::string formatDuration(std::chrono::nanoseconds d);
std::string firstNonEmpty(std::initializer_list<std::string> texts);

}  // namespace fl::startup
