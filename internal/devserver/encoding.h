// Which compression an answer may get. The HTTP library picks brotli at its
// slowest quality whenever a client accepts it, which costs more time than
// the bytes it saves are worth: the server offers gzip alone.
#pragma once

#include <string>
#include <string_view>

namespace httplib {
struct Request;
}  // namespace httplib

namespace ferrovane::devserver {

// The Accept-Encoding the server answers to: "gzip" when the client's value
// accepts gzip (or any coding, "*") with a weight above zero, else "".
std::string fastEncoding(std::string_view acceptEncoding);

// Puts fastEncoding of the request's Accept-Encoding in its place (or
// removes the header when nothing is left), before the request is answered.
void offerFastEncodingOnly(httplib::Request& req);

}  // namespace ferrovane::devserver
