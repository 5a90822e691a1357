// The HTTP client behind every request: the system's HTTP library (libcurl on
// Linux, WinHTTP on Windows), with an overall time-out, a redirect policy,
// streamed request and answer bodies, and cancellation by the caller's context.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/platform/core/context.h"
#include "internal/platform/core/error.h"
#include "internal/platform/core/io.h"

namespace ferrovane::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

// The first value of header `name` (case-insensitive), or "".
std::string_view headerValue(const Headers& headers, std::string_view name);

struct HttpRequest {
  std::string method;
  std::string url;
  Headers headers;
  // Not owned; must stay readable until the answer's body is destroyed.
  Reader* body = nullptr;  // none: no body
  // -1: unknown (sent in chunks). A known length is exact: a body that ends
  // sooner fails the request, one that goes on is cut there.
  std::int64_t bodyLength = -1;
  // Ask for a compressed answer and undo the compression while reading. Off
  // for files, whose bytes must arrive as the server serves them.
  bool compressed = true;
};

// The request failed because its body could not be read (the reader's error,
// or a body shorter than its declared length): a local failure, not the
// network's.
class requestBodyFailed final : public ErrorValue {
 public:
  explicit requestBodyFailed(Error cause) : cause_(std::move(cause)) {}
  std::string text() const override { return "read request body: " + cause_.text(); }
  Error unwrap() const override { return cause_; }

 private:
  Error cause_;
};

// An answer body that can also write what remains of it straight to a
// writer as it arrives, with no copy through a reader's buffer.
class StreamedBody : public Reader {
 public:
  // Returns the bytes written. When `out` fails, the transfer stops and
  // `outFailure` holds out's error (which is also the result's).
  virtual Result<std::int64_t> writeTo(Writer& out, Error& outFailure) = 0;
};

struct HttpResponse {
  int status = 0;
  Headers headers;
  std::string url;  // the URL that answered
  // Streams the answer on demand; reading ends at its end. Destroying it
  // aborts a transfer that has not finished. A failure while reading
  // (time-out, cancelled context, broken connection) is the read's error.
  // The client's own bodies are also StreamedBody.
  std::unique_ptr<Reader> body;
  std::string_view header(std::string_view name) const { return headerValue(headers, name); }
};

enum class RedirectPolicy {
  Follow,  // follow redirects (at most 10)
  Refuse,  // never follow: the redirect answer itself is the response
};

class HttpClient;

// Sends one request. The default transport is the system's (defaultTransport).
class Transport {
 public:
  virtual ~Transport() = default;
  virtual Result<HttpResponse> roundTrip(const Context& ctx, HttpRequest& request, const HttpClient& client) = 0;
};

// The system's transport: libcurl on Linux, WinHTTP on Windows.
std::shared_ptr<Transport> defaultTransport();

// A client is a small value: copying it and changing the copy's settings
// leaves the original alone (the transport is shared).
class HttpClient {
 public:
  // Overall limit of one request (connecting, sending, reading the whole
  // answer); zero: none.
  std::chrono::nanoseconds timeout{0};
  RedirectPolicy redirects = RedirectPolicy::Follow;
  std::shared_ptr<Transport> transport;  // none: defaultTransport()

  // Returns once the answer's head has arrived. A transport failure (no
  // connection, TLS, time-out) is an error with the library's text; a
  // cancelled context gives the context's error.
  Result<HttpResponse> send(const Context& ctx, HttpRequest& request) const;
};

// The length the answer's Content-Length names, if it names a valid one.
std::optional<std::size_t> contentLength(const HttpResponse& response);

// The body of `response`, at most `limit` bytes, with `padding` spare bytes
// kept after its end for readers that read a text in place. An answer that
// announces its length (and is not compressed) gets its room at once, so a
// large one is never copied while its buffer grows.
Result<std::string> readBody(HttpResponse& response, std::size_t limit, std::size_t padding);

// None when the request can be sent as it stands: a method that is a token,
// header names that are tokens, no line break in the URL or a header value
// (which would let a value add headers of its own).
Error checkRequest(const HttpRequest& request);
// None when `url` is an absolute http(s) URL with a host that a request can use.
Error checkURL(std::string_view url);
// `url` without its user information ("user:password@"), for showing it.
std::string withoutUserinfo(std::string_view url);
// "localhost", 127.0.0.0/8 (also IPv4-mapped) and ::1.
bool loopback(std::string_view host);
// `reference` (absolute, or relative like "/login") resolved against `base`;
// nullopt when it does not parse or is relative to an unusable base.
std::optional<std::string> resolveURL(std::string_view base, std::string_view reference);

// Parses a Retry-After value: delay seconds or an HTTP date (IMF-fixdate,
// RFC 850, asctime), relative to `now`; a date in the past gives zero, and
// delays longer than a year are cut to a year.
// nullopt when the value is neither (negative numbers included).
std::optional<std::chrono::nanoseconds> parseRetryAfter(std::string_view value,
                                                        std::chrono::system_clock::time_point now);
// The file name of a Content-Disposition header ("filename*" with its charset
// decoded preferred, then "filename"), or "" when absent or unparsable. The
// name is returned as sent: callers must still make it safe as a path.
std::string contentDispositionFilename(std::string_view value);

}  // namespace ferrovane::http
