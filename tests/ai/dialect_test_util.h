// Helpers for the dialect parser tests: feeding lines to a parser and
// writing each event as one canonical line, so a case compares whole event
// sequences as a list of short texts.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ai/contract.h"

namespace fl::ai::dialect_test {

inline std::string Q(const std::string& s) { return nlohmann::json(s).dump(); }

// One line per event: the kind, then only the fields that kind uses.
inline std::string Canon(const StreamEvent& e) {
  std::string s = e.Type;
  if (e.Type == ev::Content || e.Type == ev::Thinking || e.Type == ev::SessionCapture) {
    s += " " + Q(e.Content);
  } else if (e.Type == ev::Warning) {
    s += " " + Q(e.Content);
    if (!e.Reason.empty()) s += " reason=" + e.Reason;
  } else if (e.Type == ev::Error) {
    s += " " + Q(e.Error);
    if (!e.Reason.empty()) s += " reason=" + e.Reason;
  } else if (e.Type == ev::ToolUse || e.Type == ev::ToolResult) {
    if (e.Tool) {
      const ToolCall& t = *e.Tool;
      s += " name=" + t.Name + " id=" + t.ID + " input=" + t.Input + " out=" + Q(t.Output) +
           " status=" + t.Status + " done=" + (t.Done ? "1" : "0");
    }
  } else if (e.Type == ev::Metadata) {
    nlohmann::json j = nlohmann::json::object();
    if (e.Meta) j = *e.Meta;
    s += " " + j.dump();
  } else if (e.Type == ev::RawOutput) {
    s += " " + Q(e.RawOutput);
  }
  return s;
}

inline std::vector<std::string> Canon(const std::vector<StreamEvent>& evs) {
  std::vector<std::string> out;
  for (const auto& e : evs) out.push_back(Canon(e));
  return out;
}

// Feeds the lines to the parser and returns what it sent, in order.
inline std::vector<StreamEvent> Feed(LineParser& p, const std::vector<std::string>& lines) {
  auto q = NewEventQueue();
  EventSink sink(q, Context::Background());
  for (const auto& l : lines) p.ParseLine(l, sink);
  std::vector<StreamEvent> out;
  while (auto e = q->TryPop()) out.push_back(std::move(*e));
  return out;
}

// A table row: the lines a program printed and the events expected.
struct Case {
  std::string name;
  std::vector<std::string> lines;
  std::vector<std::string> want;
};

// Runs each row with a new parser from make.
inline void RunTable(const std::function<LineParserPtr()>& make, const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = make();
    EXPECT_EQ(Canon(Feed(*p, c.lines)), c.want);
  }
}

// A text of n bytes, for the size limits.
inline std::string Big(size_t n) { return std::string(n, 'x'); }

}  // namespace fl::ai::dialect_test
