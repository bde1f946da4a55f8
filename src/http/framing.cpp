/*
 * Tells malformed HTTP from a lost connection, and refuses header combinations that leave a
 * message's length or host in doubt. Both checks keep no state.
 */
#include "http/framing.h"

#include <boost/beast/http/error.hpp>
#include <string_view>
#include <vector>

#include "http/types.h"

namespace fl::http {

namespace bhttp = boost::beast::http;

namespace {

std::string trimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

bool IsHttpParseError(const boost::beast::error_code& ec) {
  // Any error of Beast's HTTP set serves to fetch the category. The two excluded codes belong to
  // it too, but mean that the peer closed, which calls for no answer.
  return ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() &&
         ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message;
}

std::string BadFraming(const bhttp::request<bhttp::buffer_body>& msg) {
  size_t hosts = 0, lengths = 0;
  std::vector<std::string> codings;
  // Fields are counted one by one because a lookup by name would not reveal a repeated one.
  for (const auto& f : msg) {
    if (f.name() == bhttp::field::host) hosts++;
    if (f.name() == bhttp::field::content_length) lengths++;
    if (f.name() == bhttp::field::transfer_encoding) {
      std::string_view v(f.value().data(), f.value().size());
      for (;;) {
        size_t c = v.find(',');
        // Without a comma c is npos, and substr takes the whole rest.
        codings.push_back(trimOWS(v.substr(0, c)));
        if (c == std::string_view::npos) break;
        v.remove_prefix(c + 1);
      }
    }
  }
  if (hosts > 1 || (hosts == 0 && msg.version() >= 11)) return "missing or repeated Host";
  if (!codings.empty()) {
    if (msg.version() < 11 || codings.size() != 1 || !EqualFold(codings[0], "chunked") || lengths > 0)
      return "unsupported transfer encoding";
  }
  return "";
}

}  // namespace fl::http
