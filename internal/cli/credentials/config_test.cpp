#include "internal/cli/credentials/config.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "internal/cli/credentials/config_access.h"
#include "internal/cli/errors.h"
#include "internal/platform/core/scratch_dir_test.h"

namespace ferrovane::cli {
namespace {

namespace fs = std::filesystem;

class ConfigFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = scratch.path();
    ASSERT_FALSE(dir.empty());
  }

  std::string write(const std::string& name, const std::string& content, mode_t mode = 0600) {
    std::string path = dir + "/" + name;
    std::ofstream(path, std::ios::binary) << content;
    ::chmod(path.c_str(), mode);
    return path;
  }
  static std::string read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  testsupport::ScratchDir scratch{"ferrovane-config"};
  std::string dir;
};

TEST_F(ConfigFileTest, MissingFileIsAnEmptyRecordWithoutPath) {
  auto cfg = loadConfig(dir + "/none.json");
  ASSERT_TRUE(cfg) << cfg.error().text();
  EXPECT_EQ(cfg->URL, "");
  EXPECT_EQ(cfg->path, "");
  EXPECT_FALSE(cfg->checked());
}

TEST_F(ConfigFileTest, ReadsLeniently) {
  struct Case {
    std::string content;
    std::string url, token, account;
  };
  const Case cases[] = {
      {R"({"url":"https://a.test","keychainAccount":"acc"})", "https://a.test", "", "acc"},
      {R"({"URL":"https://caps.test","Token":"t","comment":{"x":[1,2]}})", "https://caps.test", "t", ""},
      {R"({"url":"https://first.test","url":"https://last.test"})", "https://last.test", "", ""},
      {R"({"url":null,"token":"t"})", "", "t", ""},
      {"null", "", "", ""},
      {"{\"url\":\"https://x.test\\u003c\"}\n\n", "https://x.test<", "", ""},
  };
  for (const auto& c : cases) {
    std::string path = write("config.json", c.content);
    auto cfg = loadConfig(path);
    ASSERT_TRUE(cfg) << c.content << ": " << cfg.error().text();
    EXPECT_EQ(cfg->URL, c.url) << c.content;
    EXPECT_EQ(cfg->Token, c.token) << c.content;
    EXPECT_EQ(cfg->KeychainAccount, c.account) << c.content;
    EXPECT_EQ(cfg->path, path);
    EXPECT_EQ(cfg->mode & 0777, 0600u);
    EXPECT_TRUE(cfg->ownerKnown);
    EXPECT_EQ(cfg->owner, ::geteuid());
  }
}

TEST_F(ConfigFileTest, InvalidDocumentsNameTheFileAndTheCause) {
  for (std::string content : {"", "\"just a string\"", "{\"url\":", "{\"url\": 5}", "{} {}"}) {
    std::string path = write("config.json", content);
    auto cfg = loadConfig(path);
    ASSERT_FALSE(cfg) << content;
    std::string prefix = "invalid configuration file " + path + ": ";
    EXPECT_TRUE(cfg.error().text().starts_with(prefix)) << cfg.error().text();
    EXPECT_GT(cfg.error().text().size(), prefix.size());
    Error cause = cfg.error().get()->unwrap();
    ASSERT_TRUE(cause);
    EXPECT_EQ(cfg.error().text(), prefix + cause.text());
  }
}

TEST_F(ConfigFileTest, UnreadableFileGivesTheSystemError) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
  std::string path = write("config.json", "{}", 0000);
  auto cfg = loadConfig(path);
  ASSERT_FALSE(cfg);
  EXPECT_EQ(cfg.error().text(), "open " + path + ": permission denied");
}

TEST_F(ConfigFileTest, SaveWritesTheExactFormatPrivately) {
  std::string path = dir + "/a/b/config.json";
  Config keychain{.URL = "https://a.test/x?<&>", .KeychainAccount = "https://a.test (0123456789ab)"};
  ASSERT_FALSE(saveConfig(path, keychain));
  EXPECT_EQ(read(path),
            "{\n  \"url\": \"https://a.test/x?\\u003c\\u0026\\u003e\",\n"
            "  \"keychainAccount\": \"https://a.test (0123456789ab)\"\n}\n");
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir + "/a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Replacing keeps nothing of the earlier file, and fixes loose permissions.
  ::chmod(path.c_str(), 0644);
  ASSERT_FALSE(saveConfig(path, Config{.URL = "", .Token = "fv_pat_x\"\n"}));
  EXPECT_EQ(read(path), "{\n  \"url\": \"\",\n  \"token\": \"fv_pat_x\\\"\\n\"\n}\n");
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto back = loadConfig(path);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Token, "fv_pat_x\"\n");
}

TEST_F(ConfigFileTest, FailedRenameKeepsTheEarlierFileAndNoTemporaryOne) {
  // A directory in the file's place makes the rename fail.
  std::string path = dir + "/config.json";
  ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
  Error err = saveConfig(path, Config{.URL = "https://a.test", .Token = "t"});
  ASSERT_TRUE(err);
  EXPECT_NE(err.as<pathError>(), nullptr);
  EXPECT_NE(err.text().find(path), std::string::npos) << err.text();
  EXPECT_EQ(entries(), std::vector<std::string>{"config.json"});
}

TEST_F(ConfigFileTest, ConcurrentWritersNeverLeaveAPartialFile) {
  std::string path = dir + "/config.json";
  std::vector<std::thread> writers;
  for (int i = 0; i < 8; ++i) {
    writers.emplace_back([&, i] {
      Config cfg{.URL = "https://w" + std::to_string(i) + ".test", .Token = std::string(2000, 'a' + i)};
      for (int round = 0; round < 20; ++round) EXPECT_FALSE(saveConfig(path, cfg));
    });
  }
  for (auto& w : writers) w.join();
  auto cfg = loadConfig(path);
  ASSERT_TRUE(cfg) << cfg.error().text();
  ASSERT_EQ(cfg->Token.size(), 2000u);
  EXPECT_EQ(cfg->Token, std::string(2000, cfg->Token[0]));
  EXPECT_EQ(entries(), std::vector<std::string>{"config.json"});
}

TEST_F(ConfigFileTest, ASaveRemovesTheLeftoversOfKilledSaves) {
  std::string path = dir + "/config.json";
  // What a save killed before its rename leaves: a private file with a token.
  write("config.json.tmp-Ab3dE9", R"({"url":"https://a.test","token":"fv_pat_old"})");
  // Not ours, not a leftover, or a save at work right now: kept.
  write("config.json.tmp-Ab3dE", "x");
  write("other.json.tmp-Ab3dE9", "x");
  write("config.json.tmp-Empty0", "");
  std::string held = write("config.json.tmp-Held00", "x");
  int fd = ::open(held.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);

  ASSERT_FALSE(saveConfig(path, Config{.URL = "https://a.test", .Token = "fv_pat_new"}));
  EXPECT_EQ(entries(), (std::vector<std::string>{"config.json", "config.json.tmp-Ab3dE", "config.json.tmp-Empty0",
                                                 "config.json.tmp-Held00", "other.json.tmp-Ab3dE9"}));
  ::close(fd);
}

TEST(ConfigChecks, PermissionsAndOwners) {
  const std::uint32_t me = ::geteuid();
  const std::uint32_t other = me + 1;
  struct Case {
    std::uint32_t mode, owner;
    bool privateOK, sourceOK;
  };
  const Case cases[] = {
      {0100600, me, true, true},   {0100400, me, true, true},      {0100640, me, false, true},
      {0100604, me, false, true},  {0100620, me, false, false},    {0100602, me, false, false},
      {0100664, me, false, false}, {0100600, other, false, false}, {0100600, 0, me == 0, true},
  };
  for (const auto& c : cases) {
    Config cfg{.URL = "https://a.test",
               .Token = "t",
               .path = "/home/u/my config.json",
               .mode = c.mode,
               .owner = c.owner,
               .ownerKnown = true};
    SCOPED_TRACE(testing::Message() << std::oct << c.mode << " owner " << std::dec << c.owner);
    Error priv = cfg.checkPrivate();
    Error source = cfg.checkServerSource();
    EXPECT_EQ(!priv, c.privateOK) << priv.text();
    EXPECT_EQ(!source, c.sourceOK) << source.text();
    for (const Error& err : {priv, source}) {
      if (!err) continue;
      EXPECT_EQ(exitCode(err), exitUntrustedConfig);
      EXPECT_NE(err.text().find("/home/u/my config.json"), std::string::npos) << err.text();
    }
  }
  Config loose{.path = "/x/config.json", .mode = 0100644, .owner = me, .ownerKnown = true};
  EXPECT_EQ(loose.checkPrivate().text(),
            "the configuration file /x/config.json is open to other users (permissions 0644) and cannot hold your API "
            "token: run 'chmod 600 /x/config.json'");
  EXPECT_EQ(Config{.path = "/it's here"}.fix(), "chmod 600 '/it'\\''s here'");

  // Nothing read, or an owner that could not be determined: nothing to judge.
  EXPECT_FALSE((Config{.Token = "t", .mode = 0100666}.checkPrivate()));
  EXPECT_FALSE((Config{.Token = "t", .path = "/x", .mode = 0100666, .owner = other}.checkServerSource()));
}

// --- Where the file lives --------------------------------------------------------

Getenv getenvOf(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) {
    auto it = vars.find(std::string(name));
    return it == vars.end() ? std::string() : it->second;
  };
}

TEST(ConfigLocation, Precedence) {
  EXPECT_EQ(configFile("/given.json", getenvOf({{"FERROVANE_CONFIG", "rel/c.json"}, {"HOME", "/h"}})), "/given.json");
  EXPECT_EQ(configFile("", getenvOf({{"FERROVANE_CONFIG", "rel/c.json"}, {"HOME", "/h"}})), "rel/c.json");
  EXPECT_EQ(configFile("", getenvOf({{"FERROVANE_CONFIG", ""}, {"HOME", "/h"}})), "/h/.config/ferrovane/config.json");
  EXPECT_EQ(configFile("", getenvOf({{"XDG_CONFIG_HOME", "/x"}, {"HOME", "/h"}})), "/x/ferrovane/config.json");
  EXPECT_EQ(configFile("", getenvOf({})), std::nullopt);

  // An Env without Getenv has no environment.
  EXPECT_EQ(configFile("", Getenv()), std::nullopt);
  auto path = configPath("", Getenv());
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error().text(), "cannot find your configuration directory: set FERROVANE_CONFIG or HOME");
  auto read = readConfig("", Getenv());
  ASSERT_TRUE(read);
  EXPECT_TRUE(read->noPath);
  EXPECT_EQ(read->cfg.path, "");
}

TEST(ConfigLocation, RelativeConfigurationDirectoryIsRefused) {
  auto path = DefaultConfigPath([](std::string_view name) { return std::string(name == "HOME" ? "home\"dir" : ""); });
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error().text(), "the user configuration directory \"home\\\"dir/.config\" is not absolute");
  EXPECT_EQ(configFile("", getenvOf({{"HOME", "relative"}})), std::nullopt);
}

TEST_F(ConfigFileTest, RelativeConfigPathFollowsTheWorkingDirectory) {
  std::string cwd = fs::current_path();
  ASSERT_EQ(::chdir(dir.c_str()), 0);
  Getenv getenv = getenvOf({{"FERROVANE_CONFIG", "sub/name.json"}});
  auto path = configPath("", getenv);
  ASSERT_TRUE(path);
  EXPECT_FALSE(saveConfig(*path, Config{.URL = "https://a.test", .Token = "t"}));
  auto read = readConfig("", getenv);
  ASSERT_EQ(::chdir(cwd.c_str()), 0);
  ASSERT_TRUE(read);
  EXPECT_FALSE(read->noPath);
  EXPECT_EQ(read->cfg.URL, "https://a.test");
  EXPECT_EQ(read->cfg.path, "sub/name.json");
  EXPECT_TRUE(fs::exists(dir + "/sub/name.json"));
}

}  // namespace
}  // namespace ferrovane::cli
