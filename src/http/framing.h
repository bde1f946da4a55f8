// Request framing checks shared by the main listener and the reverse proxy,
// so both refuse the same smuggling attempts with the same 400.
#pragma once

#include <boost/beast/core/error.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/message.hpp>
#include <string>

namespace fl::http {

// A parse error of the HTTP layer itself (as opposed to a closed or reset
// connection), which deserves a 400 answer.
bool IsHttpParseError(const boost::beast::error_code& ec);

// Framing the server refuses (RFC 9112): a Host missing from an HTTP/1.1
// request or given twice, and any Transfer-Encoding other than a lone
// "chunked" (unknown codings, a list, or one beside Content-Length), which
// would otherwise let a body pass for the next request. "" when acceptable.
std::string BadFraming(const boost::beast::http::request<boost::beast::http::buffer_body>& msg);

}  // namespace fl::http
