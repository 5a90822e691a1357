#include "internal/platform/keychain/secret_service.h"

#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace ferrovane::keychain {
namespace {

// --- The session bus ---------------------------------------------------------------

TEST(BusProbe, Missing) {
  struct Case {
    std::string address, uid;
    bool busFile;
    std::optional<std::string> sessionFile;
    bool missing;
  };
  const Case cases[] = {
      {"unix:path=/x", "", false, std::nullopt, false},
      {"", "", true, std::nullopt, true},
      {"autolaunch:", "", true, std::nullopt, true},
      {"", "1000", true, std::nullopt, false},
      {"autolaunch:", "1000", false, "DBUS_SESSION_BUS_ADDRESS=unix:path=/tmp/b\n", false},
      {"", "1000", false, "DBUS_SESSION_BUS_ADDRESS=", false},
      {"", "1000", false, "DBUS_SESSION_BUS_ADDRESS", true},
      {"", "1000", false, "OTHER=1", true},
      {"", "1000", false, std::nullopt, true},
  };
  for (const auto& c : cases) {
    std::vector<std::string> looked;
    BusProbe probe{
        .getenv = [&](std::string_view name) { return name == "DBUS_SESSION_BUS_ADDRESS" ? c.address : ""; },
        .exists =
            [&](const std::string& path) {
              looked.push_back(path);
              return c.busFile;
            },
        .readFile = [&](const std::string& path) -> Result<std::string> {
          looked.push_back(path);
          if (!c.sessionFile) return fail(newError("no such file"));
          return *c.sessionFile;
        },
        .uid = c.uid,
    };
    EXPECT_EQ(probe.missing(), c.missing) << c.address << " uid " << c.uid;
    for (const auto& path : looked) EXPECT_TRUE(path.starts_with("/run/user/1000/")) << path;
  }
}

TEST(BusProbe, MissingBusFailsEveryCallAtOnce) {
  BusProbe none{.getenv = [](std::string_view) { return std::string(); },
                .exists = [](const std::string&) { return false; },
                .readFile = [](const std::string&) -> Result<std::string> { return fail(newError("absent")); },
                .uid = "4242"};
  SecretServiceKeychain keychain("io.example.Test", none);
  const std::string text =
      "no D-Bus session bus: DBUS_SESSION_BUS_ADDRESS is not set and /run/user/<uid>/bus does not exist";
  EXPECT_EQ(keychain.check().text(), text);
  EXPECT_EQ(keychain.Get("ferrovane-cli", "a").error().text(), text);
  EXPECT_EQ(keychain.Set("ferrovane-cli", "a", "s").text(), text);
  EXPECT_EQ(keychain.Delete("ferrovane-cli", "a").text(), text);
}

TEST(BusProbe, OperatingSystem) {
  BusProbe probe = osBusProbe();
  EXPECT_EQ(probe.uid, std::to_string(::getuid()));
  EXPECT_TRUE(probe.exists("/"));
  EXPECT_FALSE(probe.exists("/no/such/entry/here"));
  EXPECT_TRUE(probe.readFile("/proc/self/status"));
  EXPECT_FALSE(probe.readFile("/no/such/file"));
}

}  // namespace
}  // namespace ferrovane::keychain
