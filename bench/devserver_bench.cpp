// Requests per second that the development server answers on loopback, over
// one keep-alive connection.
#include <benchmark/benchmark.h>
#include <httplib.h>

#include "internal/devserver/server.h"

namespace ferrovane::devserver {
namespace {

std::unique_ptr<Server> startServer() {
  ServerOptions options;
  options.port = 0;
  options.service.tokens = {{"fv_pat_bench", "owner"}};
  options.service.seed = 1;
  auto started = Server::Start(std::move(options));
  return started ? std::move(*started) : nullptr;
}

void BM_DevServerRequests(benchmark::State& state, const char* path) {
  auto server = startServer();
  if (!server) {
    state.SkipWithError("the server did not start");
    return;
  }
  httplib::Client client("127.0.0.1", server->port());
  client.set_keep_alive(true);
  httplib::Headers headers{{"Authorization", "Bearer fv_pat_bench"}};
  std::string target = path;
  if (target == "projects") target = "/api/v1/projects";
  for (auto _ : state) {
    auto res = client.Get(target, headers);
    if (!res || res->status != 200) {
      state.SkipWithError("request failed");
      break;
    }
    benchmark::DoNotOptimize(res->body.data());
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK_CAPTURE(BM_DevServerRequests, system_info, "/api/v1/system/info")->UseRealTime();
BENCHMARK_CAPTURE(BM_DevServerRequests, project_list, "projects")->UseRealTime();

}  // namespace
}  // namespace ferrovane::devserver
