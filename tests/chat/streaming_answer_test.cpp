// The piecewise stored form of a growing answer: after every flush the stored
// pieces join into exactly the answer's encoding, and a flush writes what
// changed, not the whole answer.
#include "chat/streaming_answer.h"

#include <gtest/gtest.h>

#include <random>

#include "chat/executor.h"

namespace fl::chat {
namespace {

using ai::StreamEvent;
namespace ev = ai::ev;

// The pieces as a database would hold them.
struct Store {
  std::vector<std::string> pieces;
  size_t written = 0;
  void Apply(const AnswerPieces& p) {
    if (pieces.size() < size_t(p.First)) pieces.resize(p.First);
    pieces.resize(std::max<size_t>(pieces.size(), p.First + p.Pieces.size()));
    for (size_t i = 0; i < p.Pieces.size(); ++i) {
      pieces[p.First + i] = p.Pieces[i];
      written += p.Pieces[i].size();
    }
    pieces.resize(p.Count);
  }
  std::string Joined() const {
    std::string s;
    for (const auto& p : pieces) s += p;
    return s;
  }
};

StreamEvent tool(std::string_view type, const std::string& id, const std::string& name, const std::string& out = "",
                 bool done = false) {
  StreamEvent e = StreamEvent::Of(type);
  e.Tool = ai::ToolCall{name, id, R"({"file_path":"/p/a.txt"})", out, done ? "success" : "", done};
  return e;
}

// Random runs of every kind of change, flushed at random moments: the stored
// form always equals the encoding of the whole answer.
TEST(StreamingAnswer, StoredPiecesAlwaysJoinIntoTheAnswer) {
  std::mt19937 rng(7);
  for (int run = 0; run < 40; ++run) {
    SCOPED_TRACE(run);
    ai::Blocks blocks;
    std::optional<ai::Metadata> meta;
    StreamingAnswer a;
    Store st;
    int tools = 0;
    for (int step = 0; step < 300; ++step) {
      int k = rng() % 100;
      StreamEvent e;
      if (k < 45) {
        // Text with characters that need escaping, some multi-byte.
        e = StreamEvent::Text(ev::Content, std::string(rng() % 300, 'a') + "\"\\\n\xC3\xA9\xE2\x82\xAC<");
      } else if (k < 60) {
        e = StreamEvent::Text(ev::Thinking, "think " + std::to_string(step));
      } else if (k < 65) {
        e = StreamEvent::Of(ev::ThinkingDone);
      } else if (k < 75) {
        e = tool(ev::ToolUse, "t" + std::to_string(tools++), rng() % 5 ? "Read" : "AskUserQuestion");
      } else if (k < 85 && tools > 0) {
        e = tool(ev::ToolResult, "t" + std::to_string(rng() % tools), "", "output", true);
      } else if (k < 88) {
        e = StreamEvent::Text(ev::Warning, "careful");
        e.Reason = "x";
      } else if (k < 90) {
        meta = ai::Metadata{};
        meta->Model = "m" + std::to_string(step);
        meta->InputTokens = step;
      }
      if (!e.Type.empty()) a.Touch(ai::AccumulateBlock(blocks, e));
      if (rng() % 4 == 0 || step == 299) {
        st.Apply(a.Encode(blocks, meta ? &*meta : nullptr));
        ASSERT_EQ(st.Joined(), BuildAnswerJSON(blocks, meta ? &*meta : nullptr, false)) << "step " << step;
        ASSERT_EQ(a.Encoded(), st.Joined());
      }
    }
  }
}

TEST(StreamingAnswer, NothingChangedWritesNothing) {
  ai::Blocks blocks;
  StreamingAnswer a;
  Store st;
  a.Touch(ai::AccumulateBlock(blocks, StreamEvent::Text(ev::Content, "hi")));
  st.Apply(a.Encode(blocks, nullptr));
  auto again = a.Encode(blocks, nullptr);
  EXPECT_TRUE(again.Pieces.empty());
  EXPECT_EQ(again.Count, 1);
  // A new answer starts over: everything is written to its new row.
  a.Reset();
  ai::Blocks next;
  auto fresh = a.Encode(next, nullptr);
  EXPECT_EQ(fresh.First, 0);
  ASSERT_EQ(fresh.Pieces.size(), 1u);
  EXPECT_EQ(fresh.Pieces[0], "{\"blocks\":[]}");
}

// A 1 MB answer growing by small pieces and flushed every 64 KB writes each
// byte about once: what changed plus the partly filled last piece.
TEST(StreamingAnswer, GrowingAnswerWritesAboutItsOwnSize) {
  struct Case {
    const char* name;
    size_t flushEvery;  // events between flushes
  } cases[] = {{"by bytes", 1300}, {"often", 20}};
  for (const auto& c : cases) {
    ai::Blocks blocks;
    StreamingAnswer a;
    Store st;
    size_t flushes = 0;
    for (int i = 0; i < 20000; ++i) {
      a.Touch(ai::AccumulateBlock(blocks, StreamEvent::Text(ev::Content, "line " + std::to_string(i) + " of the answer, about fifty bytes\n")));
      if (i % 40 == 39) a.Touch(ai::AccumulateBlock(blocks, tool(ev::ToolUse, std::to_string(i), "Read", "", true)));
      if (i % c.flushEvery == 0) {
        st.Apply(a.Encode(blocks, nullptr));
        ++flushes;
      }
    }
    st.Apply(a.Encode(blocks, nullptr));
    size_t size = st.Joined().size();
    ASSERT_GT(size, 900000u) << c.name;
    EXPECT_LE(st.written, size + (flushes + 1) * (kAnswerPieceBytes + 1024)) << c.name;
  }
}

}  // namespace
}  // namespace fl::chat
