#include "internal/cli/version.h"

#include <gtest/gtest.h>

#include "internal/cli/env_fixture_test.h"
#include "internal/cli/fakes_test.h"

namespace ferrovane::cli {
namespace {

TEST(ServerNewer, ComparesReleasesNumerically) {
  struct Case {
    std::string_view cli, server;
    bool newer;
  };
  const Case cases[] = {
      {"v5.1.1", "5.1.1", false},
      {"5.1.1", "v5.1.1", false},
      {"v5.1.1", "v5.1.2", true},
      {"v5.1.1", "v5.2.0", true},
      {"v5.1.1", "v6.0.0", true},
      {"v5.1.1", "v5.1.0", false},
      {"v5.1.1", "v4.9.9", false},
      {"v5.1.9", "v5.1.10", true},  // by number, not by text
      {"v5.1.10", "v5.1.9", false},
      {"v5.1.1", "v5.1.1-3-gabc1234", true},  // commits after the release
      {"v5.1.1-3-gabc1234", "v5.1.1-4-gdef5678", true},
      {"v5.1.1-3-gabc1234", "v5.1.1", false},
      {"v5.1.1", "", false},
      // What cannot be compared differs, and is taken as newer.
      {"v5.1.1", "nightly", true},
      {"dev", "v5.1.1", true},
  };
  for (const auto& c : cases) EXPECT_EQ(ServerNewer(c.cli, c.server), c.newer) << c.cli << " vs " << c.server;
}

// Commands that reach a server note on standard error when it runs a newer
// version than this command line (v5.1.1), unless FERROVANE_NO_VERSION_CHECK=1.
TEST(NewerServerNotice, OnStandardErrorUnlessTurnedOff) {
  const std::string notice =
      "The server runs v9.0.0 and this CLI is v5.1.1: download the matching CLI from "
      "https://fv.example.com/app/developer\n";
  const std::string notFound = "Error: resource.not_found (HTTP 404)\n";
  struct Case {
    std::string name;
    std::string serverVersion;
    bool turnedOff;
    std::vector<std::string> args;
    std::string err;
    int infoRequests;
  };
  const std::vector<std::string> version{"version"};
  const std::vector<std::string> missing{"project", "get", "--project-id", "6f1c1c1e-1111-4111-8111-111111111111"};
  const Case cases[] = {
      {"version, newer server", "v9.0.0", false, version, notice, 1},
      {"version, same server", "v5.1.1", false, version, "", 1},
      {"version, older server", "v5.0.0", false, version, "", 1},
      {"version, turned off", "v9.0.0", true, version, "", 1},
      // A missing resource may be one the newer server moved: the check runs then.
      {"not found, newer server", "v9.0.0", false, missing, notice + notFound, 1},
      {"not found, same server", "v5.1.1", false, missing, notFound, 1},
      {"not found, turned off", "v9.0.0", true, missing, notFound, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    envFixture h;
    h.useServer("https://fv.example.com");
    h.vars["FERROVANE_NO_VERSION_CHECK"] = c.turnedOff ? "1" : "";
    auto server = std::make_shared<fakes::scripted>();
    server->on("GET /api/v1/system/info", {{200, R"({"version": ")" + c.serverVersion + R"(", "commit": "abc"})"}});
    h.env.HTTPClient = fakes::clientOf(server);
    // The notice never changes the outcome.
    EXPECT_EQ(h.run(c.args), c.args == version ? 0 : 5);
    EXPECT_EQ(h.err.str(), c.err);
    EXPECT_EQ(server->count("GET /api/v1/system/info"), c.infoRequests);
  }
}

}  // namespace
}  // namespace ferrovane::cli
