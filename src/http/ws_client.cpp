// Every step runs as an asynchronous operation on a private io_context that
// the calling thread runs until the step completes. The context's
// cancellation posts a cancel of the socket to that io_context (post is the
// one thread-safe way in), so a step waiting on the network ends at once; a
// cancellation between steps is seen by the check before each step.
#include "http/ws_client.h"

#include <arpa/inet.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace fl::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// The cancel callback captures this, so the object must stay at one address; the unique_ptr that
// holds it sees to that. Members are destroyed in reverse order, so onCancel goes before the
// stream and the io_context its callback uses.
struct WsClient::Impl {
  asio::io_context ioc;
  asio::ssl::context tls{asio::ssl::context::tls_client};
  websocket::stream<beast::ssl_stream<tcp::socket>> ws{ioc, tls};
  ContextPtr ctx;
  CancelCallback onCancel;
  beast::flat_buffer buf;
  bool open = false;

  Impl() = default;

  // Replaces both the context that step checks and the one whose cancellation reaches the socket,
  // so the two stay the same. It must run before the first step, which dereferences ctx.
  void watch(const ContextPtr& c) {
    ctx = c;
    onCancel.Set(ctx, [this] {
      asio::post(ioc, [this] {
        beast::error_code ignored;
        beast::get_lowest_layer(ws).cancel(ignored);
      });
    });
  }

  // Runs the io_context until the started operation completes.
  template <class Start>
  beast::error_code step(Start start) {
    if (ctx->Done()) return asio::error::operation_aborted;
    beast::error_code result;
    bool done = false;
    // The handler writes to locals of this call by reference, which works because the call waits
    // below for completion. The trailing pack swallows extra results, such as the byte count of a
    // write, so one handler fits each operation.
    start([&](beast::error_code ec, auto&&...) {
      result = ec;
      done = true;
    });
    // An io_context that ran out of work stays stopped, and run_one would then return 0 at once;
    // restart makes it usable for the next step.
    ioc.restart();
    while (!done && ioc.run_one() > 0) {
    }
    if (!done) return asio::error::operation_aborted;
    // Cancelling can surface as various stream errors; they are folded into one code. A step that
    // succeeded keeps its success even if the context ended meanwhile.
    if (result && ctx->Done()) return asio::error::operation_aborted;
    return result;
  }
};

namespace {

struct ParsedURL {
  std::string host, port, target;
};

bool parseWss(const std::string& url, ParsedURL& out) {
  const std::string scheme = "wss://";
  if (url.compare(0, scheme.size(), scheme) != 0) return false;
  std::string rest = url.substr(scheme.size());
  size_t slash = rest.find('/');
  std::string authority = rest.substr(0, slash);
  out.target = slash == std::string::npos ? "/" : rest.substr(slash);
  if (authority.empty() || authority.find('@') != std::string::npos) return false;
  if (authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string::npos) return false;
    out.host = authority.substr(1, close - 1);
    out.port = close + 1 < authority.size() && authority[close + 1] == ':' ? authority.substr(close + 2) : "443";
  } else {
    size_t colon = authority.rfind(':');
    out.host = authority.substr(0, colon);
    out.port = colon == std::string::npos ? "443" : authority.substr(colon + 1);
  }
  return !out.host.empty() && !out.port.empty();
}

// Decides whether the certificate is matched by address or by host name. The parsed bytes are
// discarded; 16 is the size of an IPv6 address, the larger of the two.
bool isIPAddress(const std::string& host) {
  unsigned char buf[16];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

std::string describe(const beast::error_code& ec) {
  if (ec == asio::error::operation_aborted) return "context cancelled";
  return ec.message();
}

}  // namespace

WsClient::WsClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

WsClient::~WsClient() { Close(); }

// Trust settings and the expected name are set before any network step, since the TLS handshake
// uses them. A failure at any stage returns nullptr, and destroying impl releases the socket; err
// may be null.
std::unique_ptr<WsClient> WsClient::Dial(const WsDialOptions& opts, WsDialError* err) {
  auto fail = [&](std::string text, int status = 0) -> std::unique_ptr<WsClient> {
    if (err) *err = WsDialError{status, std::move(text)};
    return nullptr;
  };
  ParsedURL u;
  if (!parseWss(opts.url, u)) return fail("invalid URL (wss://host[:port]/path expected)");
  if (!opts.ctx) return fail("no context");

  auto impl = std::make_unique<Impl>();
  beast::error_code ec;
  impl->tls.set_verify_mode(asio::ssl::verify_peer);
  // A named CA file is used in place of the system store, not in addition to it.
  if (opts.caFile.empty()) {
    impl->tls.set_default_verify_paths(ec);
  } else {
    impl->tls.load_verify_file(opts.caFile, ec);
  }
  if (ec) return fail("loading trusted certificates: " + ec.message());
  // The stream's SSL object was made with the context's earlier settings:
  // the check is switched on for the stream itself.
  impl->ws.next_layer().set_verify_mode(asio::ssl::verify_peer, ec);
  if (ec) return fail("enabling certificate checks: " + ec.message());
  SSL* ssl = impl->ws.next_layer().native_handle();
  if (!SSL_set_tlsext_host_name(ssl, u.host.c_str())) return fail("setting the server name failed");
  // The certificate must name the host (or the address) we dialled.
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  int named = isIPAddress(u.host) ? X509_VERIFY_PARAM_set1_ip_asc(param, u.host.c_str())
                                  : X509_VERIFY_PARAM_set1_host(param, u.host.c_str(), 0);
  if (named != 1) return fail("setting the expected certificate name failed");
  impl->watch(opts.ctx);

  tcp::resolver resolver(impl->ioc);
  tcp::resolver::results_type endpoints;
  ec = impl->step([&](auto handler) {
    // The handler is copied into the completion because this lambda returns before the lookup
    // ends; endpoints can be captured by reference since step blocks until then.
    resolver.async_resolve(u.host, u.port, [&, handler](beast::error_code e, tcp::resolver::results_type r) mutable {
      endpoints = std::move(r);
      handler(e);
    });
  });
  if (ec) return fail("resolving " + u.host + ": " + describe(ec));
  auto& sock = beast::get_lowest_layer(impl->ws);
  ec = impl->step([&](auto handler) {
    asio::async_connect(sock, endpoints, [handler](beast::error_code e, const tcp::endpoint&) mutable { handler(e); });
  });
  if (ec) return fail("connecting: " + describe(ec));
  // The next step overwrites ec, so failing to set this option does not end the dial.
  sock.set_option(tcp::no_delay(true), ec);
  ec = impl->step([&](auto handler) { impl->ws.next_layer().async_handshake(asio::ssl::stream_base::client, handler); });
  if (ec) return fail("TLS handshake: " + describe(ec));

  // The headers are copied into the decorator. Because set replaces a field, the last of several
  // entries with the same name wins.
  impl->ws.set_option(websocket::stream_base::decorator([headers = opts.headers](websocket::request_type& req) {
    for (const auto& [k, v] : headers) req.set(k, v);
  }));
  websocket::response_type res;
  std::string hostHeader = u.port == "443" ? u.host : u.host + ":" + u.port;
  ec = impl->step([&](auto handler) { impl->ws.async_handshake(res, hostHeader, u.target, handler); });
  if (ec) {
    int status = res.result_int();
    if (status > 0 && status != 101) return fail(describe(ec), status);
    return fail(describe(ec));
  }
  // 64u << 20 is 67,108,864 bytes (64 MiB); a longer message makes Read fail.
  impl->ws.read_message_max(64u << 20);
  impl->open = true;
  return std::unique_ptr<WsClient>(new WsClient(std::move(impl)));
}

// Blocks until the whole message is written, so text need only stay valid for the call.
Status WsClient::SendText(std::string_view text) {
  impl_->ws.text(true);
  auto ec = impl_->step([&](auto handler) {
    impl_->ws.async_write(asio::buffer(text.data(), text.size()), handler);
  });
  if (ec) return Err(describe(ec));
  return Ok();
}

Result<WsClientMessage> WsClient::Read() {
  // async_read appends to the buffer, so the previous message must be dropped first.
  impl_->buf.clear();
  auto ec = impl_->step([&](auto handler) { impl_->ws.async_read(impl_->buf, handler); });
  if (ec) {
    if (ec == websocket::error::closed) return Err("connection closed by the service");
    return Err(describe(ec));
  }
  WsClientMessage m;
  m.binary = impl_->ws.got_binary();
  m.data = beast::buffers_to_string(impl_->buf.data());
  return m;
}

void WsClient::Close() {
  if (!impl_ || !impl_->open) return;
  // Cleared first, so a second call, such as the destructor's after an explicit Close, returns at
  // once.
  impl_->open = false;
  // A short, bounded goodbye: the close frame only when the context still
  // runs, then the socket is closed whatever the peer does.
  if (!impl_->ctx->Done()) {
    auto bye = Context::WithTimeout(impl_->ctx, std::chrono::seconds(2));
    ContextPtr saved = impl_->ctx;
    // step checks ctx, so the two-second context has to be installed there for the limit to apply
    // to the closing handshake. Its result is ignored because the socket is closed below either
    // way.
    impl_->watch(bye);
    impl_->step([&](auto handler) { impl_->ws.async_close(websocket::close_code::normal, handler); });
    impl_->watch(saved);
  }
  impl_->onCancel.reset();
  beast::error_code ignored;
  beast::get_lowest_layer(impl_->ws).close(ignored);
}

}  // namespace fl::http
