/*
 * Drives the read-aloud speech client against a fake WebSocket service on loopback TLS, then
 * checks its small helper functions directly. A test scripts the fake with frames and an ending,
 * takes matching settings from it and calls Synthesize, which should leave the audio in a file or
 * return an error. The fake's handler runs on server threads and reads the script without a lock,
 * so the script must be complete before the client connects. What the handler records is guarded
 * by a mutex, which the test takes before looking.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <thread>

#include "http/server.h"
#include "speech/edge.h"
#include "support/support.h"
#include "support/tls_cert.h"

namespace fl::speech {
namespace {

namespace fs = std::filesystem;

// Builds one binary message: the header length in two bytes, high byte first, then the header,
// then the audio. "Path:audio\r\n" has 12 characters, so its prefix is 00 0C. Two bytes cannot
// describe a header of 65536 bytes or more.
std::string frame(const std::string& header, const std::string& audio) {
  std::string f;
  f.push_back(char(header.size() >> 8));
  f.push_back(char(header.size() & 0xff));
  return f + header + audio;
}

// The read-aloud service on loopback over TLS with a self-signed
// certificate. It records the request and the two text messages, then acts
// out the scripted reply: frames to send, then "turn.end", a close, or
// nothing (it waits until the client goes away).
class FakeReadAloud {
 public:
  enum class End { TurnEnd, Close, Wait };
  FakeReadAloud() {
    // EXPECT and not ASSERT, because gtest's fatal assertions return from the function and cannot
    // be used in a constructor.
    EXPECT_TRUE(test::MakeSelfSignedCert(cert, key));
    srv_ = std::make_unique<http::Server>([this](http::ResponseWriter& w, http::Request& r) {
      {
        // The inner block releases the mutex before the loop below locks it again; std::mutex is
        // not recursive.
        std::lock_guard lk(mu_);
        target = r.path + "?" + r.rawQuery;
        origin = r.header.Get("Origin");
        cookie = r.header.Get("Cookie");
      }
      auto ws = w.UpgradeWebSocket(r);
      if (!ws) return;
      // Both client messages are stored before any reply goes out, so a client that has received
      // audio can count on texts being complete. The lock is taken after Read, which may block.
      for (int i = 0; i < 2; i++) {
        http::WsMessage m;
        if (!ws->Read(m)) return;
        std::lock_guard lk(mu_);
        texts.push_back(m.data);
      }
      for (const auto& f : frames) ws->SendBinary(f);
      if (end == End::TurnEnd) ws->SendText("X-RequestId:1\r\nPath:turn.end\r\n\r\n{}");
      if (end == End::Close) ws->Close();
      http::WsMessage m;
      // Holds the handler until the client goes away. With End::Wait no ending is sent, so the
      // client's own context has to finish the exchange.
      while (ws->Read(m)) {
      }
    });
    // Port 0 lets the system choose a free port, which settings() then reads back. Listening
    // before the thread starts means the port is known when the constructor returns.
    EXPECT_TRUE(srv_->Listen("127.0.0.1", 0).ok());
    th_ = std::thread([this] { srv_->ServeTLS(cert, key); });
  }
  ~FakeReadAloud() {
    // Shutdown makes ServeTLS return so that the join can finish. Destroying a thread that is
    // still joinable would end the whole test program.
    srv_->Shutdown(Clock::now() + std::chrono::seconds(2));
    th_.join();
  }
  EdgeSettings settings(bool trust) const {
    EdgeSettings s;
    s.Host = "127.0.0.1:" + std::to_string(srv_->Port());
    s.ClientToken = "0123456789ABCDEF0123456789ABCDEF";
    s.Origin = "chrome-extension://test";
    // A self-signed certificate is its own issuer, so naming it as the CA file is enough for the
    // client to accept it.
    if (trust) s.CAFile = cert;
    return s;
  }

  // Must stay ahead of cert and key, whose initialisers use it; members are initialised in the
  // order they are declared.
  test::TempDir dir;
  std::string cert = dir.str() + "/cert.pem", key = dir.str() + "/key.pem";
  std::vector<std::string> frames;
  End end = End::TurnEnd;
  std::mutex mu_;
  std::string target, origin, cookie;
  std::vector<std::string> texts;

 private:
  std::unique_ptr<http::Server> srv_;
  std::thread th_;
};

TEST(EdgeTTS, ExchangeWritesTheAudio) {
  FakeReadAloud svc;
  // The second frame has a header but no audio, and the third is a single byte, too short even for
  // the length prefix.
  svc.frames = {frame("Path:audio\r\n", "ID3-one"), frame("Path:audio\r\n", ""), std::string("\x00", 1),
                frame("Path:audio\r\n", "-two")};
  std::string out = svc.dir.str() + "/tts/a.mp3";
  auto s = svc.settings(true);
  s.Rate = "";
  EdgeTTSProvider engine(s);
  // The text is split because in "\x01b" the letter would become part of the hex escape. The two
  // control characters must arrive as spaces and the markup characters as entities, while tab,
  // newline and quotes pass unchanged.
  auto st = engine.Synthesize(Context::WithTimeout(Context::Background(), std::chrono::seconds(10)),
                              std::string("a\x01") + "b\fc & <d>\t'e'\n", out, "zh");
  ASSERT_TRUE(st.ok()) << st.error();
  EXPECT_EQ(test::ReadFile(out), "ID3-one-two") << "frames with no audio after their header add nothing";
  std::lock_guard lk(svc.mu_);
  // rfind with position 0 matches at the start or not at all, so this is a prefix test that leaves
  // the varying connection id out.
  EXPECT_EQ(svc.target.rfind("/consumer/speech/synthesize/readaloud/edge/v1?TrustedClientToken=0123456789ABCDEF0123456789ABCDEF&ConnectionId=", 0), 0u)
      << svc.target;
  EXPECT_NE(svc.target.find("&Sec-MS-GEC-Version=1-143.0.3650.75"), std::string::npos);
  EXPECT_EQ(svc.origin, "chrome-extension://test");
  EXPECT_EQ(svc.cookie.size(), std::string("muid=;").size() + 32);
  ASSERT_EQ(svc.texts.size(), 2u);
  EXPECT_NE(svc.texts[0].find("Path:speech.config\r\n\r\n{\"context\""), std::string::npos);
  EXPECT_NE(svc.texts[1].find(
                "<speak version='1.0' xmlns='http://www.w3.org/2001/10/synthesis' xml:lang='en-US'><voice "
                "name='zh-CN-XiaoxiaoNeural'><prosody rate='+0%'>a b c &amp; &lt;d&gt;\t'e'\n</prosody></voice></speak>"),
            std::string::npos)
      << svc.texts[1];
}

TEST(EdgeTTS, Failures) {
  struct Case {
    const char* name;
    bool trust;
    std::vector<std::string> frames;
    FakeReadAloud::End end;
    bool cancel;
    std::string wantPrefix;  // "" = success
  } cases[] = {
      {"self-signed certificate refused", false, {}, FakeReadAloud::End::TurnEnd, false,
       "edge-tts: websocket dial failed: TLS handshake: "},
      {"turn end before audio", true, {}, FakeReadAloud::End::TurnEnd, false, "edge-tts: no audio received from service"},
      {"closed before audio", true, {}, FakeReadAloud::End::Close, false, "edge-tts: websocket read error: "},
      {"closed after audio keeps it", true, {frame("h", "AUD")}, FakeReadAloud::End::Close, false, ""},
      {"cancelled before audio", true, {}, FakeReadAloud::End::Wait, true,
       "edge-tts: context cancelled before audio was received"},
  };
  for (const auto& c : cases) {
    FakeReadAloud svc;
    svc.frames = c.frames;
    svc.end = c.end;
    std::string out = svc.dir.str() + "/a.mp3";
    // In the cancelled case the 500 ms run out while the fake stays silent. The other cases get
    // ten seconds, so that their own ending decides the result.
    auto ctx = Context::WithTimeout(Context::Background(), c.cancel ? std::chrono::milliseconds(500) : std::chrono::seconds(10));
    auto st = EdgeTTSProvider(svc.settings(c.trust)).Synthesize(ctx, "hello", out, "");
    if (c.wantPrefix.empty()) {
      ASSERT_TRUE(st.ok()) << c.name << ": " << st.error();
      EXPECT_EQ(test::ReadFile(out), "AUD") << c.name;
      continue;
    }
    ASSERT_FALSE(st.ok()) << c.name;
    EXPECT_EQ(st.error().rfind(c.wantPrefix, 0), 0u) << c.name << ": " << st.error();
    EXPECT_FALSE(fs::exists(out)) << c.name << ": no partial file";
  }
}

TEST(EdgeTTS, UnconfiguredServiceIsAClearError) {
  test::TempDir dir;
  auto st = EdgeTTSProvider(EdgeSettings{}).Synthesize(Context::Background(), "x", dir.str() + "/a.mp3", "");
  EXPECT_EQ(st.error(), "edge-tts: the read-aloud service is not configured (tts.edge.host and tts.edge.client_token)");
}

TEST(EdgeTTS, Pieces) {
  auto t = std::chrono::system_clock::time_point(std::chrono::seconds(1797537805));  // 2026-12-17 20:03:25 UTC
  EXPECT_EQ(TimestampText(t), "Thu Dec 17 2026 20:03:25 GMT+0000 (UTC)");
  std::string d = AccessDigest("TOKEN", t);
  EXPECT_EQ(d.size(), 64u);
  // 20:03:25 lies in the window from 20:00 to 20:05. Thirty seconds later is still inside it,
  // while five minutes later, 20:08:25, is in the next one.
  EXPECT_EQ(d, AccessDigest("TOKEN", t + std::chrono::seconds(30))) << "one digest per 5-minute window";
  EXPECT_NE(d, AccessDigest("TOKEN", t + std::chrono::minutes(5)));
  EXPECT_EQ(AudioOfFrame(frame("abc", "")), "");
  // The prefix announces five header bytes but three follow. The explicit length is needed because
  // the text starts with a zero byte, and the split literal keeps "abc" out of the hex escape.
  EXPECT_EQ(AudioOfFrame(std::string("\x00\x05" "abc", 5)), "") << "a header longer than the frame adds nothing";
}

}  // namespace
}  // namespace fl::speech
