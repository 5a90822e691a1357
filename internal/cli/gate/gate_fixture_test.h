// Test fixture of the run gate: a scripted server behind the scripted transport
// and a fake clock whose sleeps only move time on.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "api/embedded.h"
#include "internal/cli/cli.h"
#include "internal/cli/env_fixture_test.h"
#include "internal/cli/fakes_test.h"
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

using fakes::reply;
using fakes::scripted;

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
    std::vector<std::string> args{
        "run", "start", "--project-id", std::string(kProject), "--scenario-id", "6f1c1c1e-4444-4444-8444-444444444444",
        "-y"};
    args.insert(args.end(), extra.begin(), extra.end());
    return run(args);
  }
};

}  // namespace ferrovane::cli::gatetest
