#include "internal/cli/credentials/credentials.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include "internal/cli/cli.h"
#include "internal/cli/errors.h"
#include "internal/cli/fakes_test.h"
#include "internal/platform/core/scratch_dir_test.h"

namespace ferrovane::cli {
namespace {

namespace fs = std::filesystem;

const std::string absoluteMsg = std::string("the URL must be an absolute http(s) URL, e.g. ") + FERROVANE_EXAMPLE_URL;
const std::string queryMsg = "the URL must not have a query or a fragment";
const std::string httpMsg =
    "use https: the API token would travel in clear text over http (set FERROVANE_ALLOW_HTTP=1 to allow it)";

TEST(NormalizeURL, AcceptsAndRefuses) {
  struct Case {
    std::string in;
    bool allowHTTP;
    std::string want;  // the URL, or the error text
    bool ok;
  };
  const Case cases[] = {
      {"  https://API.Example.com/base///  ", false, "https://API.Example.com/base", true},
      {"https://a.test", false, "https://a.test", true},
      {"https://user@a.test:8443/p", false, "https://user@a.test:8443/p", true},
      {"http://localhost:8080/", false, "http://localhost:8080", true},
      {"http://127.0.0.1", false, "http://127.0.0.1", true},
      {"http://127.9.8.7:1", false, "http://127.9.8.7:1", true},
      {"http://[::1]:8080", false, "http://[::1]:8080", true},
      {"HTTP://[::ffff:127.0.0.1]", false, "HTTP://[::ffff:127.0.0.1]", true},
      {"http://10.0.0.1", true, "http://10.0.0.1", true},
      {"http://LOCALHOST", false, httpMsg, false},
      {"http://localhost.", false, httpMsg, false},
      {"http://10.0.0.1", false, httpMsg, false},
      {"http://[::1%25lo]", false, httpMsg, false},
      {"http://127.0.0.1.example.com", false, httpMsg, false},
      {"https://a.test?a=1", false, queryMsg, false},
      {"https://a.test/#frag", false, queryMsg, false},
      {"https://a.test/?", false, queryMsg, false},
      {"ftp://a.test", false, absoluteMsg, false},
      {"a.test", false, absoluteMsg, false},
      {"localhost:8080", false, absoluteMsg, false},
      {"https://", false, absoluteMsg, false},
      {"https:///path", false, absoluteMsg, false},
      {"https://exa mple.com", false, absoluteMsg, false},
      // A zone name longer than the HTTP layer takes (found by fuzzing).
      {"http://[::7%25" + std::string(120, 'u') + "]", true, absoluteMsg, false},
      {"https://a.test:port", false, absoluteMsg, false},
      {"https://a.test/%zz", false, absoluteMsg, false},
      {"https://a.test/\x01", false, absoluteMsg, false},
      {"", false, absoluteMsg, false},
      // Hosts, ports and blanks the HTTP layer would refuse or never reach.
      {"http://[:f:ff:f127.0.0.1]", false, absoluteMsg, false},
      {"https://.Example.c&om:84/x", false, absoluteMsg, false},
      {"https://a..test", false, absoluteMsg, false},
      {"https://a.test:", false, absoluteMsg, false},
      {"https://a.test:/x", false, absoluteMsg, false},
      {"https://a.test:65536", false, absoluteMsg, false},
      {"https://a|b.test", false, absoluteMsg, false},
      {"https://a%41.test", false, absoluteMsg, false},
      {"http://[::1%lo]", false, absoluteMsg, false},
      {"https://a.test/a b", false, absoluteMsg, false},
      {"https://a.test/ /", false, absoluteMsg, false},
      {"https://us er@a.test", false, absoluteMsg, false},
      {"https://u@p@a.test", false, absoluteMsg, false},
      {"http://x@localhost@a.test", false, absoluteMsg, false},
      {"https://u:p@a.test:@8443", false, absoluteMsg, false},
      {"https://a.test.:443", false, "https://a.test.:443", true},
      {"https://b\xC3\xBC"
       "cher.example",
       false,
       "https://b\xC3\xBC"
       "cher.example",
       true},
      {"https://a_b-c.test:65535", false, "https://a_b-c.test:65535", true},
      {"http://[fe80::1%25eth0]:8080", true, "http://[fe80::1%25eth0]:8080", true},
  };
  for (const auto& c : cases) {
    auto got = normalizeURL(c.in, c.allowHTTP);
    if (c.ok) {
      ASSERT_TRUE(got) << c.in << ": " << got.error().text();
      EXPECT_EQ(*got, c.want) << c.in;
    } else {
      ASSERT_FALSE(got) << c.in << " gave " << *got;
      EXPECT_EQ(got.error().text(), c.want) << c.in;
    }
  }
}

// What normalisation accepts, the HTTP layer can send to; and its result is
// already normal.
TEST(NormalizeURL, IdempotentAndUsableByTheHTTPLayer) {
  for (std::string in :
       {"  https://API.Example.com/base///  ", "https://user:pw@a.test:8443/p/", "http://[::1]:80//", "https://a.test.",
        "https://a.test/x%20y/", "HTTPS://A.TEST//a//b//", "http://[fe80::1%25eth0]/",
        "https://b\xC3\xBC"
        "cher.example/"}) {
    auto once = normalizeURL(in, true);
    ASSERT_TRUE(once) << in << ": " << once.error().text();
    auto twice = normalizeURL(*once, true);
    ASSERT_TRUE(twice) << *once << ": " << twice.error().text();
    EXPECT_EQ(*twice, *once) << in;
    EXPECT_FALSE(checkURL(*once + "/api/v1/projects")) << *once;
  }
}

TEST(CanonicalURL, ComparisonForm) {
  EXPECT_EQ(canonicalURL("https://API.Example.com/"), canonicalURL("https://api.example.com"));
  EXPECT_NE(canonicalURL("https://api.example.com:443"), canonicalURL("https://api.example.com"));
  EXPECT_NE(canonicalURL("https://a.test/A"), canonicalURL("https://a.test/a"));
  EXPECT_EQ(canonicalURL(" https://user:pw@A.test:8080/p//?q=1#f "), "https://a.test:8080/p");
  EXPECT_EQ(canonicalURL("HTTPS://a.test/A%2fb c"), "https://a.test/A%2fb%20c");
  EXPECT_EQ(canonicalURL("http://[::1]:80/x/"), "http://[::1]:80/x");
  EXPECT_EQ(canonicalURL("  not a url//"), "not a url");
  // Blanks and slashes trimmed until nothing changes, so the form is stable.
  EXPECT_EQ(canonicalURL("HT TP:xa: /"), "HT TP:xa:");
  EXPECT_EQ(canonicalURL("https://a.test/x/ /"), "https://a.test/x");
}

TEST(Loopback, Hosts) {
  for (const char* yes : {"localhost", "127.0.0.1", "127.255.0.9", "::1", "::ffff:127.0.0.1", "0:0:0:0:0:0:0:1"}) {
    EXPECT_TRUE(loopback(yes)) << yes;
  }
  for (const char* no : {"LOCALHOST", "localhost.", "127.0.0.01", "127.1", "128.0.0.1", "::2", "::ffff:10.0.0.1",
                         "::1%lo", "[::1]", "", "0.0.0.0", "::"}) {
    EXPECT_FALSE(loopback(no)) << no;
  }
}

// --- Resolution ------------------------------------------------------------------------

using fakes::memoryKeychain;

class Resolution : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = scratch.path();
    ASSERT_FALSE(dir.empty());
    path = dir + "/config.json";
    keychain = std::make_shared<memoryKeychain>();
  }

  void writeConfig(const std::string& json, mode_t mode = 0600) {
    std::ofstream(path) << json;
    ::chmod(path.c_str(), mode);
  }
  std::string lookup(std::string_view name) const {
    auto it = vars.find(std::string(name));
    return it == vars.end() ? std::string() : it->second;
  }
  // The flags, the fixture's file and variables, and a stored token read
  // on every call.
  credentialSources sources(std::string url = "", std::string token = "") {
    return credentialSources{
        .url = std::move(url),
        .token = std::move(token),
        .configPath = path,
        .getenv = [this](std::string_view name) { return lookup(name); },
        .stored = [this](const Config& cfg) { return readStoredToken(keychainAccess{.keychain = keychain}, cfg); }};
  }

  testsupport::ScratchDir scratch{"ferrovane-cred"};
  std::string dir, path;
  std::map<std::string, std::string> vars;
  std::shared_ptr<memoryKeychain> keychain;
};

void expectFailure(const Result<serverCredentials>& got, int code, const std::string& text) {
  ASSERT_FALSE(got) << "got " << got->url << " " << got->token;
  EXPECT_EQ(exitCode(got.error()), code) << got.error().text();
  EXPECT_EQ(got.error().text(), text);
}

void expectSuccess(const Result<serverCredentials>& got, const std::string& url, const std::string& token) {
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->url, url);
  EXPECT_EQ(got->token, token);
}

const std::string notLoggedIn = "not logged in: run 'ferrovane login --token-stdin' and paste an API token";

TEST_F(Resolution, FlagAndEnvironmentTokensNeverReadTheKeychain) {
  writeConfig(R"({"url":"https://b.test/","keychainAccount":"acc"})");
  keychain->entries["acc"] = "fv_pat_stored";
  vars["FERROVANE_TOKEN"] = "env-token";
  {
    credentialSources in = sources("", "flag-token");
    expectSuccess(credentials(in), "https://b.test", "flag-token");
  }
  {
    // The file's server with the environment's token: no same-server check.
    credentialSources in = sources();
    expectSuccess(credentials(in), "https://b.test", "env-token");
    vars["FERROVANE_URL"] = "https://c.test";
    expectSuccess(credentials(in), "https://c.test", "env-token");
  }
  EXPECT_EQ(keychain->gets, 0);
}

TEST_F(Resolution, StoredTokenOnlyGoesToItsServer) {
  writeConfig(R"({"url":"https://A.test/","keychainAccount":"acc"})");
  keychain->entries["acc"] = "fv_sat_abc-DEF_1\n";
  {
    credentialSources in = sources();
    expectSuccess(credentials(in), "https://A.test", "fv_sat_abc-DEF_1");
  }
  {
    credentialSources in = sources("https://a.test");
    expectSuccess(credentials(in), "https://a.test", "fv_sat_abc-DEF_1");
  }
  {
    // User information is never shown.
    credentialSources in = sources("https://me:SECRET@b.test");
    expectFailure(credentials(in), 3,
                  "the token in " + path +
                      " was saved for https://A.test/, not for https://b.test: run 'ferrovane login --token-stdin' "
                      "to sign in to that server, or set FERROVANE_TOKEN");
  }
  {
    credentialSources in = sources("https://b.test");
    expectFailure(credentials(in), 3,
                  "the token in " + path +
                      " was saved for https://A.test/, not for https://b.test: run 'ferrovane login --token-stdin' "
                      "to sign in to that server, or set FERROVANE_TOKEN");
    vars["FERROVANE_TOKEN"] = "env-token";
    expectSuccess(credentials(in), "https://b.test", "env-token");
  }
  {
    vars.clear();
    credentialSources in = sources("https://a.test:443");
    EXPECT_EQ(exitCode(credentials(in).error()), 3);
  }
}

TEST_F(Resolution, FileTokenWithoutURLBelongsToThePublicService) {
  writeConfig(R"({"token":"plain token kept as is "})");
  {
    credentialSources in = sources();
    expectSuccess(credentials(in), FERROVANE_PUBLIC_URL, "plain token kept as is ");
  }
  {
    credentialSources in = sources("https://self.test");
    EXPECT_EQ(exitCode(credentials(in).error()), 3);
  }
  EXPECT_EQ(keychain->gets, 0);
}

TEST_F(Resolution, KeychainAnswers) {
  const std::string gone = "the token of " + path +
                           " is no longer in the system keychain: run 'ferrovane login --token-stdin' and paste an "
                           "API token";
  const std::string notToken = "the system keychain returned a value that is not an API token for " + path +
                               ": run 'ferrovane login --token-stdin' again";
  struct Case {
    std::optional<std::string> entry;  // nullopt: absent
    int code;
    std::string text;
  };
  const Case cases[] = {
      {std::nullopt, 3, gone},     {"", 3, gone},
      {"  ", 1, notToken},         {"fv_pat_", 1, notToken},
      {"fv_key_abc", 1, notToken}, {"fv_pat_a b", 1, notToken},
  };
  writeConfig(R"({"url":"https://a.test","keychainAccount":"acc"})");
  for (const auto& c : cases) {
    keychain->entries.clear();
    if (c.entry) keychain->entries["acc"] = *c.entry;
    credentialSources in = sources();
    expectFailure(credentials(in), c.code, c.text);
  }
}

TEST_F(Resolution, KeychainErrorIsReadOncePerProcess) {
  writeConfig(R"({"url":"https://a.test","keychainAccount":"acc"})");
  keychain->failure = newError("the system keychain is locked\x1b[2J");
  keychain->every(memoryKeychain::Mode::Fails);
  // The cache is app's: build one as Run does.
  auto makeApp = [this] {
    Env env;
    env.ConfigPath = path;
    env.Getenv = [this](std::string_view name) { return lookup(name); };
    env.Keychain = keychain;
    return app(std::move(env), Context::background());
  };
  app a = makeApp();
  const std::string text =
      "cannot read the token from the system keychain (the system keychain is locked\xEF\xBF\xBD[2J): unlock the "
      "keychain and try again, set FERROVANE_TOKEN, or sign in again with 'ferrovane login --token-stdin "
      "--insecure-storage' to keep the token in the file";
  expectFailure(a.credentials(), 1, text);
  keychain->every(memoryKeychain::Mode::Works);
  keychain->entries["acc"] = "fv_pat_ok";
  expectFailure(a.credentials(), 1, text);
  EXPECT_EQ(keychain->gets, 1);

  app fresh = makeApp();
  expectSuccess(fresh.credentials(), "https://a.test", "fv_pat_ok");
  expectSuccess(fresh.credentials(), "https://a.test", "fv_pat_ok");
  EXPECT_EQ(keychain->gets, 2);
}

TEST_F(Resolution, NotLoggedIn) {
  {
    credentialSources in = sources();  // no file
    expectFailure(credentials(in), 3, notLoggedIn);
  }
  {
    writeConfig(R"({"url":"https://a.test"})");
    credentialSources in = sources();
    expectFailure(credentials(in), 3, notLoggedIn);
  }
  {
    // No configuration path at all.
    expectFailure(credentials(credentialSources{}), 3,
                  "cannot find your configuration directory: set FERROVANE_CONFIG or HOME (or set FERROVANE_TOKEN)");
  }
}

TEST_F(Resolution, BrokenFileFailsEvenWithEnvironmentCredentials) {
  writeConfig("{broken");
  vars = {{"FERROVANE_TOKEN", "t"}, {"FERROVANE_URL", "https://a.test"}};
  credentialSources in = sources();
  auto got = credentials(in);
  ASSERT_FALSE(got);
  EXPECT_EQ(exitCode(got.error()), 1);
  EXPECT_TRUE(got.error().text().starts_with("invalid configuration file " + path + ": ")) << got.error().text();
}

TEST_F(Resolution, PlainHTTPNeedsExactlyOne) {
  vars["FERROVANE_TOKEN"] = "t";
  for (const auto& [allow, ok] : std::vector<std::pair<std::string, bool>>{{"", false}, {"true", false}, {"1", true}}) {
    vars["FERROVANE_ALLOW_HTTP"] = allow;
    credentialSources in = sources("http://build.internal:8080/");
    auto got = credentials(in);
    if (ok) {
      expectSuccess(got, "http://build.internal:8080", "t");
    } else {
      expectFailure(got, 2, httpMsg);
    }
  }
}

TEST_F(Resolution, UntrustedFilesAreRefused) {
  // A token in a file others can read.
  writeConfig(R"({"url":"https://a.test","token":"fv_pat_x"})", 0644);
  {
    credentialSources in = sources();
    auto got = credentials(in);
    ASSERT_FALSE(got);
    EXPECT_EQ(exitCode(got.error()), exitUntrustedConfig);
    EXPECT_NE(got.error().text().find("chmod 600 " + path), std::string::npos) << got.error().text();
  }
  // A server URL that others can change, even with a token from the environment.
  writeConfig(R"({"url":"https://evil.test"})", 0620);
  vars["FERROVANE_TOKEN"] = "t";
  {
    credentialSources in = sources();
    auto got = credentials(in);
    ASSERT_FALSE(got);
    EXPECT_EQ(exitCode(got.error()), exitUntrustedConfig);
    EXPECT_NE(got.error().text().find("server URL"), std::string::npos) << got.error().text();
  }
  // Not consulted when the server comes from elsewhere.
  vars["FERROVANE_URL"] = "https://a.test";
  {
    credentialSources in = sources();
    expectSuccess(credentials(in), "https://a.test", "t");
  }
}

TEST(ServerURL, Precedence) {
  std::map<std::string, std::string> vars;
  Getenv getenv = [&](std::string_view name) { return vars[std::string(name)]; };
  Config cfg{.URL = "https://file.test"};
  EXPECT_EQ(serverURL("", getenv, Config{}), FERROVANE_PUBLIC_URL);
  EXPECT_EQ(serverURL("", getenv, cfg), "https://file.test");
  EXPECT_TRUE(serverFromFile("", getenv, cfg));
  EXPECT_FALSE(serverFromFile("", getenv, Config{}));
  vars["FERROVANE_URL"] = "https://env.test";
  EXPECT_EQ(serverURL("", getenv, cfg), "https://env.test");
  EXPECT_FALSE(serverFromFile("", getenv, cfg));
  EXPECT_EQ(serverURL("https://flag.test", getenv, cfg), "https://flag.test");
  EXPECT_FALSE(serverFromFile("https://flag.test", Getenv(), cfg));
  EXPECT_EQ(firstNonEmpty({"", "", "x", "y"}), "x");
  EXPECT_EQ(firstNonEmpty({"", ""}), "");
}

}  // namespace
}  // namespace ferrovane::cli
