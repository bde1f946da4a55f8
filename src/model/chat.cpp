/*
 * Writes sessions, messages and content blocks as JSON, reads blocks back and extracts readable
 * text from stored message content. The JSON library finds the to_json and from_json overloads by
 * argument type, so assigning a record to a Json or calling get<ContentBlock>() ends up here. The
 * writers leave out many empty fields, and the block reader takes a missing key as empty to match.
 * ExtractPlainText chains parsing, block reading and text joining, and falls back to its input.
 */
#include "model/chat.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ctime>

namespace fl::model {

std::string FormatRFC3339(TimePoint t) {
  using namespace std::chrono;
  // floor, not a truncating cast, keeps the fraction non-negative for times before 1970: -0.5 s
  // becomes second -1 plus 500000000 ns.
  auto secs = floor<seconds>(t.time_since_epoch());
  auto ns = duration_cast<nanoseconds>(t.time_since_epoch() - secs).count();
  std::time_t tt = std::time_t(secs.count());
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  if (ns != 0) {
    char frac[16];
    std::snprintf(frac, sizeof frac, ".%09lld", static_cast<long long>(ns));
    // 250000000 ns gives ".250000000" and, without its trailing zeros, ".25". The ns != 0 test
    // guarantees that a digit remains after the point.
    std::string f = frac;
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += f;
  }
  out += "Z";
  return out;
}

void to_json(Json& j, const ChatSession& s) {
  j = Json::object();
  j["id"] = s.ID;
  j["title"] = s.Title;
  j["backend"] = s.Backend;
  if (!s.AgentID.empty()) j["agentId"] = s.AgentID;
  if (!s.AgentSource.empty()) j["agentSource"] = s.AgentSource;
  if (!s.Model.empty()) j["model"] = s.Model;
  if (!s.SessionType.empty()) j["sessionType"] = s.SessionType;
  if (!s.SourceSessionID.empty()) j["sourceSessionId"] = s.SourceSessionID;
  j["createdAt"] = FormatRFC3339(s.CreatedAt);
  j["updatedAt"] = FormatRFC3339(s.UpdatedAt);
  if (s.Running) j["running"] = true;
  if (s.UnreadCount != 0) j["unreadCount"] = s.UnreadCount;
  if (s.PendingApproval) j["pendingApproval"] = true;
}

void to_json(Json& j, const ChatMessage& m) {
  j = Json::object();
  if (m.ID != 0) j["id"] = m.ID;
  j["role"] = m.Role;
  j["content"] = m.Content;
  if (!m.Files.empty()) j["files"] = m.Files;
  if (!m.SessionID.empty()) j["sessionId"] = m.SessionID;
  if (!m.Backend.empty()) j["backend"] = m.Backend;
  if (!m.ProjectPath.empty()) j["projectPath"] = m.ProjectPath;
  if (m.Streaming) j["streaming"] = true;
  if (m.Indexed) j["indexed"] = true;
  j["createdAt"] = FormatRFC3339(m.CreatedAt);
  if (m.Summary) j["summary"] = *m.Summary;
}

bool IsInteractiveTool(const std::string& name) {
  std::string lower(name);
  // The unsigned char parameter matters: tolower is undefined for negative values other than EOF,
  // and bytes of non-ASCII names can be negative as char.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return lower == "askuserquestion" || lower == "permissionapproval";
}

void to_json(Json& j, const ContentBlock& b) {
  j = Json::object();
  auto put = [&](const char* k, const std::string& v) {
    if (!v.empty()) j[k] = v;
  };
  // Writes null for an absent input, so the key is present in the full and interactive forms;
  // from_json turns that null back into absent.
  auto input = [&] { j["input"] = b.Input ? *b.Input : Json(nullptr); };
  if (b.Type != "tool_use") {
    put("type", b.Type);
    put("text", b.Text);
    put("reason", b.Reason);
    put("name", b.Name);
    put("id", b.ID);
    input();
    put("output", b.Output);
    put("status", b.Status);
    j["done"] = b.Done;
  } else if (IsInteractiveTool(b.Name)) {
    put("type", b.Type);
    put("name", b.Name);
    put("id", b.ID);
    input();
    put("output", b.Output);
    put("status", b.Status);
    j["done"] = b.Done;
  } else {
    // The slim form: text, reason, input and output are not written, so a block read back from it
    // lacks them.
    put("type", b.Type);
    put("name", b.Name);
    put("id", b.ID);
    put("status", b.Status);
    j["done"] = b.Done;
  }
  put("summary", b.Summary);
  put("display_name", b.DisplayName);
  put("file_path", b.FilePath);
}

namespace {
// Null counts as missing. Another type throws; ExtractPlainText catches that and returns the raw
// content.
std::string str(const Json& j, const char* k) {
  auto it = j.find(k);
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_string()) throw Json::type_error::create(302, std::string("field ") + k + " is not a string", &j);
  return it->get<std::string>();
}
}  // namespace

void from_json(const Json& j, ContentBlock& b) {
  if (!j.is_object()) throw Json::type_error::create(302, "content block is not an object", &j);
  // Clears the target first, so a reused block keeps nothing from before. If a later field throws,
  // b is left partly filled.
  b = ContentBlock{};
  b.Type = str(j, "type");
  b.Text = str(j, "text");
  b.Reason = str(j, "reason");
  b.Name = str(j, "name");
  b.ID = str(j, "id");
  if (auto it = j.find("input"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) throw Json::type_error::create(302, "field input is not an object", &j);
    b.Input = *it;
  }
  b.Output = str(j, "output");
  b.Status = str(j, "status");
  if (auto it = j.find("done"); it != j.end() && !it->is_null()) {
    if (!it->is_boolean()) throw Json::type_error::create(302, "field done is not a boolean", &j);
    b.Done = it->get<bool>();
  }
  b.Summary = str(j, "summary");
  b.DisplayName = str(j, "display_name");
  b.FilePath = str(j, "file_path");
}

std::string ExtractTextFromBlocks(const std::vector<ContentBlock>& blocks) {
  std::string out;
  bool first = true;
  for (const auto& b : blocks) {
    if (b.Type != "text" || b.Text.empty()) continue;
    if (!first) out += "\n\n";
    out += b.Text;
    first = false;
  }
  return out;
}

std::string ExtractPlainText(const std::string& content) {
  // The match is exact to the byte: JSON with a space after the opening brace is taken as plain
  // text.
  if (content.size() < kBlocksPrefix.size() || content.compare(0, kBlocksPrefix.size(), kBlocksPrefix) != 0)
    return content;
  std::vector<ContentBlock> blocks;
  try {
    auto j = Json::parse(content);
    const auto& arr = j.at("blocks");
    if (!arr.is_null()) {
      if (!arr.is_array()) return content;
      for (const auto& e : arr) blocks.push_back(e.get<ContentBlock>());
    }
  } catch (const std::exception&) {
    return content;
  }
  auto text = ExtractTextFromBlocks(blocks);
  // Blocks without text, such as tool calls alone, give the stored content itself. A text block
  // "Hi", a tool call and a text block "Bye" give "Hi", a blank line and "Bye".
  return text.empty() ? content : text;
}

}  // namespace fl::model
