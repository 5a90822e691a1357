// Faults on demand: answers the development server gives instead of the real
// ones (rate limiting, server errors, redirects, slow or cut bodies, reset
// connections), so that clients can be tested and pipelines rehearsed against them.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/devserver/clock.h"
#include "internal/platform/json/json.h"
#include "internal/platform/core/error.h"

namespace ferrovane::devserver {

struct Fault {
  std::string id;
  std::string kind;                                            // rate_limit, error, redirect, slow, truncate, reset
  std::string pathPrefix;                                      // empty: every path
  std::string path;                                            // non-empty: only this path
  std::optional<std::int64_t> remaining;                       // requests still affected
  std::optional<std::chrono::steady_clock::time_point> until;  // affected until then
  int status = 0;                                              // error: 5xx; redirect: 3xx
  std::int64_t retryAfter = 1;                                 // rate_limit: seconds
  bool retryAfterDate = false;                                 // rate_limit: Retry-After as an HTTP date
  std::string location;                                        // redirect
  std::int64_t delayMs = 0;                                    // slow: the body takes this long
  std::optional<std::int64_t> bytes;                           // truncate: bytes of the body sent

  // Its admin document; `now` gives the seconds left.
  json::Value toJSON(std::chrono::steady_clock::time_point now) const;
};

class Faults {
 public:
  explicit Faults(std::shared_ptr<Clock> clock) : clock_(std::move(clock)) {}

  // A fault from its admin document; a text on a bad document.
  Result<Fault> add(const json::Value& body);
  bool remove(const std::string& id);
  void clear();
  json::Array list();
  // The first fault that applies to `path`, counting the request against it.
  std::optional<Fault> take(std::string_view path);

 private:
  void expire(std::chrono::steady_clock::time_point now);

  std::shared_ptr<Clock> clock_;
  std::mutex mutex_;
  std::vector<Fault> faults_;
  std::int64_t lastId_ = 0;
};

// "Sun, 06 Nov 1994 08:49:37 GMT" for seconds since the epoch.
std::string httpDate(std::int64_t epochSeconds);

}  // namespace ferrovane::devserver
