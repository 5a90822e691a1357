// Fakes shared by the tests: a keychain in memory and a scripted transport.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "internal/cli/credentials/keychain.h"
#include "internal/platform/core/context.h"
#include "internal/platform/core/error.h"
#include "internal/platform/core/io.h"
#include "internal/platform/http/http.h"

namespace ferrovane::cli::fakes {

using namespace http;

// Entries by account, in memory. Each operation works, or instead answers
// `failure`: at once (Fails), once the caller stopped waiting (Hangs), or
// after release() (Blocks).
class memoryKeychain final : public Keychain {
 public:
  enum class Mode { Works, Fails, Hangs, Blocks };
  std::atomic<Mode> get{Mode::Works}, set{Mode::Works}, del{Mode::Works};
  Error failure = newError("the keychain is locked");
  // Calls answered at once (working or failing); a hanging or blocked call
  // counts in `late` when it returns.
  std::atomic<int> gets{0}, sets{0}, deletes{0}, late{0};
  std::mutex mu;
  std::map<std::string, std::string> entries;  // account -> secret

  void every(Mode mode) { get = set = del = mode; }

  Error Delete(std::string_view service, std::string_view account) override {
    EXPECT_EQ(service, keychainService);
    if (Error err = behave(del, deletes)) return err;
    std::lock_guard lock(mu);
    return entries.erase(std::string(account)) ? Error() : errKeychainNotFound();
  }
  Result<std::string> Get(std::string_view service, std::string_view account) override {
    EXPECT_EQ(service, keychainService);
    if (Error err = behave(get, gets)) return fail(err);
    std::lock_guard lock(mu);
    auto it = entries.find(std::string(account));
    if (it == entries.end()) return fail(errKeychainNotFound());
    return it->second;
  }
  Error Set(std::string_view service, std::string_view account, std::string_view secret) override {
    EXPECT_EQ(service, keychainService);
    if (Error err = behave(set, sets)) return err;
    std::lock_guard lock(mu);
    entries[std::string(account)] = secret;
    return {};
  }

  std::map<std::string, std::string> snapshot() {
    std::lock_guard lock(mu);
    return entries;
  }
  // Lets blocked calls, and every later Blocks call, answer.
  void release() {
    {
      std::lock_guard lock(mu);
      released_ = true;
    }
    cv_.notify_all();
  }
  // Waits (at most 10 s) until a hanging or blocked call has returned; true
  // when that call saw its caller stop waiting.
  bool waitAbandoned() {
    std::unique_lock lock(mu);
    cv_.wait_for(lock, std::chrono::seconds(10), [&] { return late > 0; });
    return abandoned_;
  }

 private:
  Error behave(Mode mode, std::atomic<int>& answered) {
    if (mode == Mode::Works || mode == Mode::Fails) {
      ++answered;
      return mode == Mode::Fails ? failure : Error();
    }
    Context call = keychainCallContext();
    if (mode == Mode::Hangs) {
      call.wait();
    } else {
      std::unique_lock lock(mu);
      cv_.wait(lock, [&] { return released_; });
    }
    {
      std::lock_guard lock(mu);
      abandoned_ = call.done();
      ++late;
    }
    cv_.notify_all();
    return failure;
  }

  std::condition_variable cv_;
  bool released_ = false;
  bool abandoned_ = false;
};

struct reply {
  int status = 200;
  std::string body;
  std::string retryAfter;
  bool unreachable = false;  // a failure before any status, with the text `failure`
  std::string failure = "dial tcp: connection refused";
  Headers headers;
  bool silent = false;  // no answer until the request's context ends
};

// Answers by "METHOD path" from a queue per route; the last reply of a queue
// repeats. Unscripted routes get `otherwise`.
struct scripted final : Transport {
  struct seen {
    std::string url;
    std::string authorization;
  };
  std::mutex mu;
  std::map<std::string, std::deque<reply>> routes;
  reply otherwise{404, R"({"code":"resource.not_found","status":404})"};
  std::vector<std::string> requests;  // "METHOD path?query body"
  std::vector<seen> sent;             // in the order of `requests`
  std::function<void(const std::string& route)> onRequest;

  scripted() = default;
  // Gives every request the same reply.
  explicit scripted(reply always) : otherwise(std::move(always)) {}

  void on(const std::string& route, std::vector<reply> replies) {
    auto& q = routes[route];
    q.assign(replies.begin(), replies.end());
  }
  int count(const std::string& prefix) {
    std::lock_guard lock(mu);
    int n = 0;
    for (const auto& r : requests) n += r.starts_with(prefix);
    return n;
  }
  std::vector<std::string> authorizations() {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (const auto& s : sent) out.push_back(s.authorization);
    return out;
  }
  Result<HttpResponse> roundTrip(const Context& ctx, HttpRequest& request, const HttpClient&) override {
    const auto scheme = request.url.find("//");
    const auto slash = request.url.find('/', scheme == std::string::npos ? 0 : scheme + 2);
    std::string path = slash == std::string::npos ? "/" : request.url.substr(slash);
    std::string route = request.method + " " + path.substr(0, path.find('?'));
    std::string body;
    if (request.body) body = *readAll(*request.body);
    reply r;
    {
      std::lock_guard lock(mu);
      r = otherwise;
      requests.push_back(request.method + " " + path + (body.empty() ? "" : " " + body));
      sent.push_back({request.url, std::string(headerValue(request.headers, "Authorization"))});
      auto it = routes.find(route);
      if (it != routes.end() && !it->second.empty()) {
        r = it->second.front();
        if (it->second.size() > 1) it->second.pop_front();
      }
    }
    if (onRequest) onRequest(route);
    if (r.silent) ctx.wait();
    // As a real transfer, one whose context ended gets no answer.
    if (ctx.done()) return fail(ctx.err());
    if (r.unreachable) return fail(newError(r.failure));
    HttpResponse response;
    response.status = r.status;
    response.url = request.url;
    response.headers = r.headers;
    if (!r.retryAfter.empty()) response.headers.emplace_back("Retry-After", r.retryAfter);
    response.body = std::make_unique<StringReader>(r.body);
    return response;
  }
};

// An HTTP client that sends through `transport`.
inline std::shared_ptr<HttpClient> clientOf(std::shared_ptr<Transport> transport) {
  auto http = std::make_shared<HttpClient>();
  http->transport = std::move(transport);
  return http;
}

}  // namespace ferrovane::cli::fakes
