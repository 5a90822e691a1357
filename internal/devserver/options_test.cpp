#include "internal/devserver/options.h"

#include <csignal>
#include <cstdio>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>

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
                                                                            {"--tls-cert", "c.pem"},
                                                                            {"--bogus", "1"},
                                                                            {"--seed"}}) {
    EXPECT_FALSE(parseArgs(bad)) << bad[0];
  }
  EXPECT_TRUE(generateToken().starts_with("fv_pat_"));
  EXPECT_NE(generateToken(), generateToken());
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
