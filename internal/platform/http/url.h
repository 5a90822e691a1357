// Percent-encoding of URL parts.
#pragma once

#include <string>
#include <string_view>

namespace ferrovane::http {

// `text` escaped as one path segment.
std::string escapePathSegment(std::string_view text);
// `text` in form encoding (blank as "+").
std::string escapeQuery(std::string_view text);

}  // namespace ferrovane::http
