#include "internal/cli/token_store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "internal/cli/keychain.h"

namespace ferrovane::cli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Entries in memory; Set can fail at once or hang until the caller leaves.
class storeKeychain final : public Keychain {
 public:
  enum class SetMode { Works, Fails, Hangs };
  SetMode set = SetMode::Works;
  std::mutex mu;
  std::map<std::string, std::string> entries;
  int deletes = 0;

  Error Delete(std::string_view, std::string_view account) override {
    std::lock_guard lock(mu);
    ++deletes;
    return entries.erase(std::string(account)) ? Error() : errKeychainNotFound();
  }
  Result<std::string> Get(std::string_view, std::string_view account) override {
    std::lock_guard lock(mu);
    auto it = entries.find(std::string(account));
    if (it == entries.end()) return fail(errKeychainNotFound());
    return it->second;
  }
  Error Set(std::string_view service, std::string_view account, std::string_view secret) override {
    EXPECT_EQ(service, "ferrovane-cli");
    if (set == SetMode::Fails) return newError("the keychain is locked");
    if (set == SetMode::Hangs) {
      keychainCallContext().wait();
      return newError("abandoned");
    }
    std::lock_guard lock(mu);
    entries[std::string(account)] = secret;
    return {};
  }
};

class StoreToken : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/ferrovane-store-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
    path = dir + "/ferrovane/config.json";
    keychain = std::make_shared<storeKeychain>();
    keychain->entries[earlier.KeychainAccount] = "fv_pat_old";
  }
  void TearDown() override { fs::remove_all(dir); }

  app makeApp(bool withKeychain = true) {
    Env env;
    env.Stderr = &err;
    if (withKeychain) env.Keychain = keychain;
    env.KeychainTimeout = 50ms;
    return app(std::move(env), Context::background());
  }
  std::string file() const {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  std::string dir, path;
  std::shared_ptr<storeKeychain> keychain;
  Config earlier{.URL = "https://a.test", .KeychainAccount = "https://a.test (000000000000)"};
  StringWriter err;
};

TEST_F(StoreToken, KeychainLoginReplacesTheEarlierEntry) {
  app a = makeApp();
  auto stored = storeToken(a, path, "https://a.test", "fv_pat_new", false, earlier);
  ASSERT_TRUE(stored) << stored.error().text();
  EXPECT_TRUE(*stored);
  ASSERT_EQ(keychain->entries.size(), 1u);
  auto [account, secret] = *keychain->entries.begin();
  EXPECT_TRUE(RE2::FullMatch(account, R"(https://a\.test \([0-9a-f]{12}\))")) << account;
  EXPECT_EQ(secret, "fv_pat_new");
  EXPECT_EQ(file(), "{\n  \"url\": \"https://a.test\",\n  \"keychainAccount\": \"" + account + "\"\n}\n");
  EXPECT_EQ(err.str(), "");
}

TEST_F(StoreToken, FailingKeychainFallsBackToTheFile) {
  keychain->set = storeKeychain::SetMode::Fails;
  app a = makeApp();
  auto stored = storeToken(a, path, "https://a.test", "fv_pat_new", false, earlier);
  ASSERT_TRUE(stored) << stored.error().text();
  EXPECT_FALSE(*stored);
  EXPECT_EQ(file(), "{\n  \"url\": \"https://a.test\",\n  \"token\": \"fv_pat_new\"\n}\n");
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(err.str(), "Notice: the system keychain is not available (the keychain is locked): the token is stored in " +
                           path + ", readable by you only.\n");
  EXPECT_TRUE(keychain->entries.empty()) << "the earlier entry is deleted";
}

TEST_F(StoreToken, HangingKeychainNamesBothEntries) {
  keychain->set = storeKeychain::SetMode::Hangs;
  app a = makeApp();
  auto stored = storeToken(a, path, "https://a.test", "fv_pat_new", false, earlier);
  ASSERT_TRUE(stored) << stored.error().text();
  EXPECT_FALSE(*stored);
  EXPECT_NE(file().find("\"token\": \"fv_pat_new\""), std::string::npos);
  EXPECT_TRUE(RE2::FullMatch(
      err.str(),
      "Notice: the system keychain is not available \\(no answer after 50ms\\): the token is stored in " +
          RE2::QuoteMeta(path) +
          ", readable by you only; if the keychain answers later, delete its entry ferrovane-cli, https://a\\.test "
          "\\([0-9a-f]{12}\\)\\.\n"
          "Notice: the earlier token stays in the system keychain \\(no answer after 50ms\\): delete the entry "
          "ferrovane-cli, https://a\\.test \\(000000000000\\) there\\.\n"))
      << err.str();
  EXPECT_EQ(keychain->deletes, 0);
}

TEST_F(StoreToken, InsecureStorageAndNoKeychain) {
  {
    app a = makeApp();
    auto stored = storeToken(a, path, "https://a.test", "fv_pat_new", true, earlier);
    ASSERT_TRUE(stored);
    EXPECT_FALSE(*stored);
    EXPECT_TRUE(keychain->entries.empty());
  }
  {
    app a = makeApp(false);
    auto stored = storeToken(a, path, "https://b.test", "fv_pat_b", false, earlier);
    ASSERT_TRUE(stored);
    EXPECT_FALSE(*stored);
  }
  EXPECT_EQ(file(), "{\n  \"url\": \"https://b.test\",\n  \"token\": \"fv_pat_b\"\n}\n");
  EXPECT_EQ(err.str(), "");
}

TEST_F(StoreToken, FailedWriteTakesTheNewEntryBack) {
  ASSERT_TRUE(fs::create_directories(path));  // a directory where the file goes
  app a = makeApp();
  auto stored = storeToken(a, path, "https://a.test", "fv_pat_new", false, earlier);
  ASSERT_FALSE(stored);
  EXPECT_EQ(keychain->entries, (std::map<std::string, std::string>{{earlier.KeychainAccount, "fv_pat_old"}}));
}

}  // namespace
}  // namespace ferrovane::cli
