#include "internal/devserver/options.h"

#include <csignal>
#include <cstdio>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <set>

#include "internal/devserver/service.h"
#include "internal/platform/json/json.h"

namespace ferrovane::devserver {
namespace {

TEST(DevServerOptions, ParsesFlags) {
  auto opts = parseArgs({"--listen", "[::1]:9000", "--token", "fv_pat_a:viewer", "--token=fv_sat_b", "--version",
                         "5.2.0", "--speed", "60", "--seed", "42", "--state", "s.json"});
  ASSERT_TRUE(opts) << opts.error().text();
  EXPECT_EQ(opts->server.host, "::1");
  EXPECT_EQ(opts->server.port, 9000);
  ASSERT_EQ(opts->server.service.tokens.size(), 2u);
  EXPECT_EQ(opts->server.service.tokens[0].role, "viewer");
  EXPECT_EQ(opts->server.service.tokens[1].role, "owner");
  EXPECT_TRUE(opts->server.service.tokens[1].serviceAccount());
  EXPECT_EQ(opts->server.service.version, "5.2.0");
  EXPECT_EQ(opts->server.service.speed, 60);
  EXPECT_EQ(opts->server.service.seed, 42u);
  EXPECT_EQ(opts->stateFile, "s.json");

  auto defaults = parseArgs({});
  ASSERT_TRUE(defaults);
  EXPECT_EQ(defaults->server.host, "127.0.0.1");
  EXPECT_EQ(defaults->server.port, 8787);

  for (std::vector<std::string> bad : std::vector<std::vector<std::string>>{{"--listen", "8787"},
                                                                            {"--listen", "h:99999"},
                                                                            {"--speed", "0"},
                                                                            {"--speed", "x"},
                                                                            {"--token", ":admin"},
                                                                            {"--token", "t:run.read,run.nope"},
                                                                            {"--token", "t:run.read,"},
                                                                            {"--tls-cert", "c.pem"},
                                                                            {"--bogus", "1"},
                                                                            {"--seed"}}) {
    EXPECT_FALSE(parseArgs(bad)) << bad[0];
  }
  EXPECT_TRUE(generateToken().starts_with("fv_pat_"));
  EXPECT_NE(generateToken(), generateToken());
}

// A token given a list of permissions holds exactly those: the session lists
// them, operations needing another are refused, and it is no administrator.
TEST(DevServerOptions, TokenWithAListOfPermissionsHoldsExactlyThose) {
  auto opts = parseArgs(
      {"--token", "fv_sat_ci:run.start,run.read", "--token", "fv_pat_owner", "--listen", "127.0.0.1:0", "--quiet"});
  ASSERT_TRUE(opts) << opts.error().text();
  const Token& ci = opts->server.service.tokens[0];
  EXPECT_EQ(ci.token, "fv_sat_ci");
  EXPECT_EQ(ci.permissions, (std::set<std::string, std::less<>>{"run.read", "run.start"}));

  auto server = Server::Start(opts->server);
  ASSERT_TRUE(server) << server.error().text();
  Service& service = (*server)->service();
  auto call = [&](std::string method, std::string path, std::string body = "") {
    return service.handle(HttpRequest{.method = std::move(method),
                                      .path = std::move(path),
                                      .authorization = "Bearer fv_sat_ci",
                                      .contentType = "application/json",
                                      .body = std::move(body)});
  };
  auto session = json::parse(call("GET", "/api/v1/session").body);
  ASSERT_TRUE(session);
  EXPECT_EQ(session->stringAt("role"), "custom");
  std::vector<std::string> listed;
  for (const auto& p : session->find("permissions")->asArray()) listed.push_back(p.asString());
  EXPECT_EQ(listed, (std::vector<std::string>{"run.read", "run.start"}));

  const std::string runs = "/api/v1/projects/" + service.demoProjectId() + "/runs";
  auto started = call("POST", runs, R"({"scenarioId":")" + service.demoScenarioId() + "\"}");
  EXPECT_EQ(started.status, 201) << started.body;
  EXPECT_EQ(call("GET", runs).status, 200);
  struct Refused {
    std::string method, path, permission;
  };
  for (const Refused& r : std::vector<Refused>{
           {"GET", "/api/v1/projects", "project.read"},
           {"DELETE", "/api/v1/projects/" + service.demoProjectId(), "project.delete"},
           {"PUT", "/_devserver/outcome", "devserver.admin"},
       }) {
    auto refused = call(r.method, r.path, r.method == "PUT" ? R"({"outcome":"fail"})" : "");
    EXPECT_EQ(refused.status, 403) << r.path << " " << refused.body;
    EXPECT_NE(refused.body.find("\"permission\":\"" + r.permission + "\""), std::string::npos) << refused.body;
  }
}

#ifdef FERROVANE_DEVSERVER_BINARY
// The executable prints its address and token, serves, and stops cleanly on SIGTERM.
TEST(DevServerBinary, StartsServesAndStopsOnSignal) {
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    dup2(out[1], 1);
    close(out[0]);
    execl(FERROVANE_DEVSERVER_BINARY, FERROVANE_DEVSERVER_BINARY, "--listen", "127.0.0.1:0", "--quiet", "--version",
          "9.9.9", nullptr);
    _exit(127);
  }
  close(out[1]);
  FILE* lines = fdopen(out[0], "r");
  char line[512] = {};
  ASSERT_NE(fgets(line, sizeof line, lines), nullptr);
  std::string text(line);
  auto at = text.find("http://127.0.0.1:");
  ASSERT_NE(at, std::string::npos) << text;
  int port = std::stoi(text.substr(at + 17));
  auto token = text.substr(text.find("fv_pat_"));
  token.erase(token.find_last_not_of("\r\n") + 1);

  httplib::Client client("127.0.0.1", port);
  auto info = client.Get("/api/v1/system/info");
  ASSERT_TRUE(info);
  EXPECT_NE(info->body.find("9.9.9"), std::string::npos);
  EXPECT_EQ(client.Get("/api/v1/session", {{"Authorization", "Bearer " + token}})->status, 200);
  EXPECT_EQ(client.Get("/api/v1/session")->status, 401);
  client.stop();

  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  fclose(lines);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}
#endif

}  // namespace
}  // namespace ferrovane::devserver
