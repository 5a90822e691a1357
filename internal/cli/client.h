// The API client: catalog operations as authenticated requests to the
// server, streamed transfers, and the local checks of path parameters.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "internal/cli/catalog/catalog.h"
#include "internal/platform/http/http.h"
#include "internal/platform/http/url.h"
#include "internal/platform/json/json.h"
#include "internal/platform/core/context.h"
#include "internal/platform/core/error.h"
#include "internal/platform/core/io.h"

namespace ferrovane::cli {

using namespace http;

// At most this much of an answer is held in memory; the rest is cut.
inline constexpr std::size_t maxAnswerBytes = 0x1000000;  // 16 MiB

// What a request answered. The client never judges the status: each caller
// decides which statuses it accepts (apiError for the others).
struct callResult {
  int status = 0;
  std::string body;        // at most maxAnswerBytes
  std::string retryAfter;  // the "Retry-After" header, "" when absent
  std::string server;      // the client's baseURL
  bool truncated = false;  // the answer was longer than maxAnswerBytes
};

// "<operation>: the answer is larger than 16 MiB, ...": the error of an
// answer that was cut at maxAnswerBytes.
std::string tooLargeAnswer(std::string_view operation);

// "ferrovane-cli/" followed by the version.
std::string userAgent(std::string_view version);

// The redirect policy of every client that talks to the server: the token
// is never sent to another address, so the redirect answer itself comes back.
inline constexpr RedirectPolicy refuseRedirect = RedirectPolicy::Refuse;

struct client {
  std::string baseURL;  // normalised, without a trailing slash nor user information
  std::string token;
  std::shared_ptr<const HttpClient> http;
  std::string agent;

  // One catalog operation: path parameters filled from `input` (checked and
  // escaped), the rest as query (GET, DELETE) or JSON body.
  Result<callResult> call(const Context& ctx, const json::Object& input, const catalogOp& op) const;
  // One request with the fixed headers; the body (none when null) is JSON
  // of `length` bytes (-1: unknown). At most maxAnswerBytes are read.
  Result<callResult> doRequest(const Context& ctx, std::string_view method, std::string_view url, Reader* body,
                               std::int64_t length = -1) const;
  // A streamed request: `body` (not owned) must stay readable until the
  // answer's body is destroyed. The caller reads and checks the answer; for
  // a status outside 200..299 it calls `failed`. Redirects are errors.
  Result<HttpResponse> open(const Context& ctx, std::string_view method, std::string_view url, Reader* body,
                            std::string_view mediaType, std::int64_t length) const;
};

// A client for `baseURL` (its user information dropped) with the token, the HTTP client of the run and the
// User-Agent of `version`.
client newClient(std::string baseURL, std::string token, std::shared_ptr<const HttpClient> http,
                 std::string_view version);

// The apiError of a streamed answer: reads at most maxAnswerBytes of it (a
// read failure leaves the body short).
Error failed(HttpResponse& response, std::string_view server);

// The status is from 300 to 399.
bool redirected(const HttpResponse& response);
// "the server redirected to <Location> (HTTP <status>): ...", the location
// resolved against the answering URL and made safe for the terminal.
std::string redirectMessage(const HttpResponse& response);
// exitError with code 11 and the redirect message.
Error redirectError(const HttpResponse& response);

// A refused redirect outside the API client (the MCP transport turns it into
// an exitError with code 11).
class redirectRefused final : public ErrorValue {
 public:
  explicit redirectRefused(std::string message) : msg(std::move(message)) {}
  std::string msg;
  std::string text() const override { return msg; }
};
Error newRedirectRefused(const HttpResponse& response);

// The text of a value in a path or query string.
using json::scalarString;

// The local checks of path parameters, before any request: usage errors
// naming the flag of the input. `checkPath` checks every placeholder of the
// operation's path against `input`; `checkPathValue` one value text.
Error checkPath(const json::Object& input, const catalogOp& op);
Error checkPathValue(std::string_view name, std::string_view value, const catalogOp& op);

}  // namespace ferrovane::cli
