#include "internal/devserver/encoding.h"

#include <httplib.h>

#include "internal/platform/text/text.h"

namespace ferrovane::devserver {

namespace {

// The weight of one element of the list ("gzip;q=0.5"); 1 when none is given,
// 0 when it cannot be read.
double weight(std::string_view parameters) {
  while (!parameters.empty()) {
    const auto semicolon = parameters.find(';');
    std::string_view parameter = text::trimSpace(parameters.substr(0, semicolon), " \t");
    parameters = semicolon == std::string_view::npos ? std::string_view() : parameters.substr(semicolon + 1);
    const auto equals = parameter.find('=');
    if (equals == std::string_view::npos) continue;
    if (!text::equalFold(text::trimSpace(parameter.substr(0, equals), " \t"), "q")) continue;
    std::string_view value = text::trimSpace(parameter.substr(equals + 1), " \t");
    // qvalue = ( "0" [ "." 0*3DIGIT ] ) / ( "1" [ "." 0*3("0") ] )
    if (value.empty() || (value[0] != '0' && value[0] != '1')) return 0;
    for (char c : value.substr(1)) {
      if (c != '.' && (c < '0' || c > '9')) return 0;
    }
    return value[0] == '1' || value.find_first_of("123456789") != std::string_view::npos ? 1 : 0;
  }
  return 1;
}

}  // namespace

std::string fastEncoding(std::string_view acceptEncoding) {
  bool gzip = false, any = false, gzipNamed = false;
  while (!acceptEncoding.empty()) {
    const auto comma = acceptEncoding.find(',');
    std::string_view element = acceptEncoding.substr(0, comma);
    acceptEncoding = comma == std::string_view::npos ? std::string_view() : acceptEncoding.substr(comma + 1);
    const auto semicolon = element.find(';');
    std::string_view coding = text::trimSpace(element.substr(0, semicolon), " \t");
    const bool accepted =
        weight(semicolon == std::string_view::npos ? std::string_view() : element.substr(semicolon + 1)) > 0;
    if (text::equalFold(coding, "gzip") || text::equalFold(coding, "x-gzip")) {
      gzipNamed = true;
      gzip = gzip || accepted;
    } else if (coding == "*") {
      any = accepted;
    }
  }
  return gzip || (any && !gzipNamed) ? "gzip" : "";
}

void offerFastEncodingOnly(httplib::Request& req) {
  if (!req.has_header("Accept-Encoding")) return;
  std::string offered = fastEncoding(req.get_header_value("Accept-Encoding"));
  req.headers.erase("Accept-Encoding");
  if (!offered.empty()) req.headers.emplace("Accept-Encoding", std::move(offered));
}

}  // namespace ferrovane::devserver
