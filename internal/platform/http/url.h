// URLs as written: percent-encoding of their parts, and splitting a URL that
// a person gives into its parts.
#pragma once

#include <string>
#include <string_view>

#include "internal/platform/core/error.h"

namespace ferrovane::http {

// `text` escaped as one path segment.
std::string escapePathSegment(std::string_view text);
// `text` in form encoding (blank as "+").
std::string escapeQuery(std::string_view text);

// A URL split into its parts (RFC 3986), the parts as written.
struct urlParts {
  std::string scheme;  // lower case
  bool hasAuthority = false;
  std::string userinfo;
  std::string host;  // with brackets for IPv6
  std::string port;  // without the colon
  bool hasPort = false;
  std::string path;
  bool hasQuery = false;
  std::string query;
  bool hasFragment = false;
  std::string fragment;

  // The host without brackets.
  std::string hostname() const;
  // The path with every byte that may not stand in a path escaped.
  std::string escapedPath() const;
};

// Splits an absolute or relative URL as written, for URLs a person gives
// (the server URL): to check one before any request is made, and to compare
// two. Strict: it fails on characters, escapes, hosts and ports that a URL
// cannot hold or a request cannot use.
//
// Requests themselves are read by libcurl (checkURL and resolveURL in
// http.h, and the transport): what it connects to must be judged by the
// parser that connects. The two cannot be one: libcurl accepts much that is
// refused here (one slash after the scheme, an empty port, empty host labels,
// malformed or encoded escapes in the host and path, an IPv6 zone without
// "%25") and rewrites what it reads (numeric IPv4 forms such as 127.1,
// leading zeros of a port, dot segments of the path, escapes in the host),
// while the parts here stay as written.
Result<urlParts> splitURL(std::string_view text);

}  // namespace ferrovane::http
