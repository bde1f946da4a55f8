// The terminal WebSocket protocol at the edge: the frames in both directions
// as records, their JSON form, and the handshake's origin rule.
//
// Every frame is one WebSocket text message holding one JSON object.
// Server to browser: "replay" (the scroll-back, first frame of an attach when
// there is any), "status" (after every attach), "output" (live output),
// "exit" (the shell ended by itself), "error" (just before the server closes
// a connection it does not serve). Browser to server: "input", "resize",
// "close". Close statuses: 1000 "client disconnected" / "session closed",
// 1008 "session limit", 1009 (message too long), 1011 with the failure code
// or "connect failed", 4001 "replaced by new client".
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "http/types.h"

namespace fl::terminal {

// Longest message a browser may send.
inline constexpr size_t kMaxClientMessageBytes = 32768;

struct ServerMessage {
  std::string Type;
  std::string SessionID;
  std::string Data;  // bytes; invalid UTF-8 is sent as U+FFFD
  std::string Cwd;
  bool Running = false;
  int Code = 0;
  std::string Message;
  std::string ErrCode;
};

// Members in the order type, sessionId, data, cwd, running, code, message,
// errcode; every member but "type" is left out when empty, false or 0.
std::string EncodeServerMessage(const ServerMessage& m);

struct ClientMessage {
  std::string Type;
  std::string Data;
  uint16_t Cols = 0;
  uint16_t Rows = 0;
};

// Missing or null members are empty or 0; member names match regardless of
// letter case; a member of the wrong type, or a size outside 0..65535, fails
// the whole message (the error says why).
Result<ClientMessage> DecodeClientMessage(std::string_view text);

// A request with an Origin header is accepted only from the server's own
// origin: the origin's host and port equal the request's Host (letter case
// ignored). A request without one (not from a browser page) is accepted.
bool OriginAllowed(const http::Request& r);

}  // namespace fl::terminal
