/*
 * Table tests for the text frames a terminal exchanges with the browser, for the check on who may
 * open that connection, and for the duration texts accepted by fl::ParseDuration. Server messages
 * are compared as exact JSON strings, so member order and escaping count as part of the format.
 * Client frames go the other way, from JSON to a decoded value or an error. The tests share no
 * state, and each loop names the failing row in its message.
 */
#include <gtest/gtest.h>

#include "core/duration.h"
#include "support/http_test_env.h"
#include "terminal/protocol.h"

using namespace fl::terminal;

namespace {

TEST(TerminalProtocol, ServerFrames) {
  struct Case {
    const char* name;
    ServerMessage m;
    std::string json;
  };
  // Sets the type alone, so every other field keeps its default. Members still at their default
  // must be missing from the JSON, which is why the plain "exit" row expects nothing but the type.
  auto msg = [](std::string type) {
    ServerMessage m;
    m.Type = std::move(type);
    return m;
  };
  ServerMessage status = msg("status");
  status.SessionID = "abc";
  status.Cwd = "/p";
  status.Running = true;
  ServerMessage exit0 = msg("exit");
  ServerMessage exit2 = msg("exit");
  exit2.Code = 2;
  ServerMessage err = msg("error");
  err.Message = "max sessions (2) reached";
  err.ErrCode = "session_limit";
  ServerMessage out = msg("output");
  out.Data = "a\xff<b>\n";
  const std::vector<Case> cases = {
      {"status in member order", status, R"({"type":"status","sessionId":"abc","cwd":"/p","running":true})"},
      {"exit code 0 left out", exit0, R"({"type":"exit"})"},
      {"exit code 2", exit2, R"({"type":"exit","code":2})"},
      {"error", err, R"({"type":"error","message":"max sessions (2) reached","errcode":"session_limit"})"},
      {"invalid UTF-8 becomes U+FFFD", out, "{\"type\":\"output\",\"data\":\"a\xEF\xBF\xBD\\u003cb\\u003e\\n\"}"},
  };
  for (const auto& c : cases) EXPECT_EQ(EncodeServerMessage(c.m), c.json) << c.name;
}

TEST(TerminalProtocol, ClientFrames) {
  struct Case {
    const char* name;
    std::string json;
    bool ok;
    // Fields not listed in a row keep their defaults, so {"close"} also demands empty data and a
    // size of 0 by 0.
    ClientMessage want;
  };
  // Sizes must fit 16 unsigned bits: 65535 passes, while 70000 is refused instead of wrapping
  // round to 4464.
  const std::vector<Case> cases = {
      {"input", R"({"type":"input","data":"ls\r"})", true, {"input", "ls\r"}},
      {"resize", R"({"type":"resize","cols":80,"rows":24})", true, {"resize", "", 80, 24}},
      {"largest size", R"({"type":"resize","cols":65535,"rows":0})", true, {"resize", "", 65535, 0}},
      {"member names ignore case", R"({"Type":"resize","COLS":10,"Rows":5})", true, {"resize", "", 10, 5}},
      {"missing and null members are empty", R"({"type":"close","data":null})", true, {"close"}},
      {"unknown type decodes", R"({"type":"bell","extra":[1]})", true, {"bell"}},
      {"size beyond 16 bits", R"({"type":"resize","cols":70000})", false, {}},
      {"negative size", R"({"type":"resize","rows":-1})", false, {}},
      {"fractional size", R"({"type":"resize","rows":1.5})", false, {}},
      {"size as text", R"({"type":"resize","cols":"80"})", false, {}},
      {"data not text", R"({"type":"input","data":5})", false, {}},
      {"not an object", R"(["input"])", false, {}},
      {"not JSON", "input", false, {}},
  };
  for (const auto& c : cases) {
    auto m = DecodeClientMessage(c.json);
    // Must be an ASSERT: the lines below read the decoded message, which exists only when decoding
    // succeeded.
    ASSERT_EQ(m.ok(), c.ok) << c.name << ": " << m.error();
    if (!m) {
      EXPECT_FALSE(m.error().empty()) << c.name;
      continue;
    }
    EXPECT_EQ(m->Type, c.want.Type) << c.name;
    EXPECT_EQ(m->Data, c.want.Data) << c.name;
    EXPECT_EQ(m->Cols, c.want.Cols) << c.name;
    EXPECT_EQ(m->Rows, c.want.Rows) << c.name;
  }
}

TEST(TerminalProtocol, OriginRule) {
  struct Case {
    const char* name;
    std::vector<std::string> headers;
    bool ok;
  };
  // Without an Origin header the request passes, but a header that is present and empty is
  // refused. Otherwise host and port must both match the Host header, ignoring case.
  const std::vector<Case> cases = {
      {"no Origin header", {"Host: 127.0.0.1:20000"}, true},
      {"same host and port", {"Host: 127.0.0.1:20000", "Origin: http://127.0.0.1:20000"}, true},
      {"same origin over https", {"Host: box.lan:20000", "Origin: https://BOX.lan:20000"}, true},
      {"another local port", {"Host: 127.0.0.1:20000", "Origin: http://127.0.0.1:5173"}, false},
      {"localhost on another port", {"Host: 127.0.0.1:20000", "Origin: http://localhost:20001"}, false},
      {"another site", {"Host: 127.0.0.1:20000", "Origin: https://evil.example"}, false},
      {"opaque origin", {"Host: 127.0.0.1:20000", "Origin: null"}, false},
      {"empty origin", {"Host: 127.0.0.1:20000", "Origin: "}, false},
      {"origin with a path", {"Host: a:1", "Origin: http://a:1/x"}, false},
      {"user info hiding the host", {"Host: a:1", "Origin: http://evil@a:1"}, false},
  };
  for (const auto& c : cases) {
    fl::test::TestRequest tr("GET", "/api/terminal/ws", c.headers);
    // The host field is filled from the Host header, so both carry the value given in the row.
    tr.req.host = tr.req.header.Get("Host");
    EXPECT_EQ(OriginAllowed(tr.req), c.ok) << c.name;
  }
}

TEST(Duration, Parse) {
  using namespace std::chrono;
  struct Case {
    const char* text;
    // nullopt means the text was refused, which differs from a valid zero.
    std::optional<nanoseconds> want;
  };
  // Only "0" may stand without a unit. The last row is about 3.6e23 ns, far above the 9.2e18 or so
  // that 64 bits hold, and must be refused rather than overflow.
  const std::vector<Case> cases = {
      {"0", nanoseconds(0)},
      {"90s", seconds(90)},
      {"1h30m", minutes(90)},
      {"10m", minutes(10)},
      {"1.5h", minutes(90)},
      {"300ms", milliseconds(300)},
      {"2us", microseconds(2)},
      {"-5m", -minutes(5)},
      {"", std::nullopt},
      {"soon", std::nullopt},
      {"10", std::nullopt},
      {"5 m", std::nullopt},
      {"1d", std::nullopt},
      {"99999999999h", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(fl::ParseDuration(c.text), c.want) << c.text;
}

}  // namespace
