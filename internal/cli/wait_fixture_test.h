// Test fixture of the run gate: a scripted server behind a fake transport and
// a fake clock whose sleeps only move time on.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "api/embedded.h"
#include "internal/cli/cli.h"
#include "internal/cli/env_fixture_test.h"
#include "internal/platform/http/http.h"
#include "internal/platform/core/context.h"
#include "internal/platform/core/io.h"

namespace ferrovane::cli::gatetest {

inline constexpr std::string_view kProject = "6f1c1c1e-1111-4111-8111-111111111111";
inline constexpr std::string_view kRun = "6f1c1c1e-3333-4333-8333-333333333333";
inline constexpr std::string_view kBase = "/api/v1/projects/6f1c1c1e-1111-4111-8111-111111111111/runs";
inline const std::string kRunPath = std::string(kBase) + "/" + std::string(kRun);

// A run document of run kRun, number 7, with more members appended.
inline std::string runJSON(std::string_view status, std::string_view extra = "") {
  return std::string(R"({"id":")") + std::string(kRun) + R"(","projectId":")" + std::string(kProject) +
         R"(","number":7,"status":")" + std::string(status) + "\"" + std::string(extra) + "}";
}

struct reply {
  int status = 200;
  std::string body;
  std::string retryAfter;
  bool unreachable = false;  // a failure before any status
};

// Answers by "METHOD path" from a queue per route; the last reply of a queue
// repeats. Unscripted routes answer 404.
struct scripted final : Transport {
  std::mutex mu;
  std::map<std::string, std::deque<reply>> routes;
  std::vector<std::string> requests;  // "METHOD path?query body"
  std::function<void(const std::string& route)> onRequest;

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
  Result<HttpResponse> roundTrip(const Context& ctx, HttpRequest& request, const HttpClient&) override {
    std::string path = request.url.substr(request.url.find('/', request.url.find("//") + 2));
    std::string route = request.method + " " + path.substr(0, path.find('?'));
    std::string body;
    if (request.body) body = *readAll(*request.body);
    reply r{404, R"({"code":"resource.not_found","status":404})"};
    {
      std::lock_guard lock(mu);
      requests.push_back(request.method + " " + path + (body.empty() ? "" : " " + body));
      auto it = routes.find(route);
      if (it != routes.end() && !it->second.empty()) {
        r = it->second.front();
        if (it->second.size() > 1) it->second.pop_front();
      }
    }
    if (onRequest) onRequest(route);
    // As a real transfer, one whose context ended gets no answer.
    if (ctx.done()) return fail(ctx.err());
    if (r.unreachable) return fail(newError("dial tcp: connection refused"));
    HttpResponse response;
    response.status = r.status;
    response.url = request.url;
    if (!r.retryAfter.empty()) response.headers.emplace_back("Retry-After", r.retryAfter);
    response.body = std::make_unique<StringReader>(r.body);
    return response;
  }
};

struct harness : envFixture {
  std::shared_ptr<scripted> server = std::make_shared<scripted>();
  Context ctx = Context::background().withCancel();
  std::chrono::system_clock::time_point now{std::chrono::seconds(1'800'000'000)};
  std::vector<std::chrono::nanoseconds> sleeps;
  int cancelAtSleep = -1;  // the n-th sleep (from 1) is interrupted

  harness() {
    useServer("http://gate.test");
    auto http = std::make_shared<HttpClient>();
    http->transport = server;
    env.HTTPClient = http;
    env.Now = [this] { return now; };
    env.Sleep = [this](const Context& c, std::chrono::nanoseconds d) -> Error {
      if (c.done()) return c.err();
      sleeps.push_back(d);
      if (static_cast<int>(sleeps.size()) == cancelAtSleep) {
        ctx.cancel();
        return ctx.err();
      }
      now += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
      return {};
    };
  }
  // Interrupts the command when `route` is requested.
  void interruptOn(const std::string& route) {
    server->onRequest = [this, route](const std::string& r) {
      if (r == route) ctx.cancel();
    };
  }
  int run(std::vector<std::string> args) { return envFixture::run(ctx, std::move(args)); }
  int wait(std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"run", "wait", "--project-id", std::string(kProject), "--run-id", std::string(kRun)};
    args.insert(args.end(), extra.begin(), extra.end());
    return run(args);
  }
  int start(std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"run",           "start", "--project-id", std::string(kProject),
                                  "--scenario-id", "6f1c1c1e-4444-4444-8444-444444444444", "-y"};
    args.insert(args.end(), extra.begin(), extra.end());
    return run(args);
  }
};

}  // namespace ferrovane::cli::gatetest
