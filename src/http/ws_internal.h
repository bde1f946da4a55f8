// Internal to src/http: turns an upgraded connection into a WebSocket.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>

#include "http/types.h"

namespace fl::http::detail {

using TcpSocket = boost::asio::ip::tcp::socket;
using TlsStream = boost::asio::ssl::stream<TcpSocket>;
using UpgradeRequest = boost::beast::http::request<boost::beast::http::empty_body>;

// Completes the handshake on the calling thread, then runs the socket on its
// executor's io_context. ctx is cancelled when the socket closes. Returns
// nullptr with *err set when the handshake fails.
std::shared_ptr<WebSocket> AcceptWebSocket(TcpSocket&& s, const UpgradeRequest& req, ContextPtr ctx,
                                           std::string* err);
std::shared_ptr<WebSocket> AcceptWebSocket(TlsStream&& s, const UpgradeRequest& req, ContextPtr ctx,
                                           std::string* err);

}  // namespace fl::http::detail
