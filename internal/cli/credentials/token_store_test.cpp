#include "internal/cli/credentials/token_store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "internal/cli/fakes_test.h"
#include "internal/cli/credentials/keychain.h"
#include "internal/platform/core/scratch_dir_test.h"

namespace ferrovane::cli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using fakes::memoryKeychain;

class StoreToken : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = scratch.path();
    ASSERT_FALSE(dir.empty());
    path = dir + "/ferrovane/config.json";
    keychain = std::make_shared<memoryKeychain>();
    keychain->entries[earlier.KeychainAccount] = "fv_pat_old";
  }

  keychainAccess keychainUse(bool withKeychain = true) {
    return keychainAccess{.keychain = withKeychain ? keychain : nullptr, .timeout = 50ms, .notices = &err};
  }
  std::string file() const {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  testsupport::ScratchDir scratch{"ferrovane-store"};
  std::string dir, path;
  std::shared_ptr<memoryKeychain> keychain;
  Config earlier{.URL = "https://a.test", .KeychainAccount = "https://a.test (000000000000)"};
  StringWriter err;
};

TEST_F(StoreToken, KeychainLoginReplacesTheEarlierEntry) {
  auto stored = storeToken(keychainUse(), path, "https://a.test", "fv_pat_new", false, earlier);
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
  keychain->set = memoryKeychain::Mode::Fails;
  auto stored = storeToken(keychainUse(), path, "https://a.test", "fv_pat_new", false, earlier);
  ASSERT_TRUE(stored) << stored.error().text();
  EXPECT_FALSE(*stored);
  EXPECT_EQ(file(), "{\n  \"url\": \"https://a.test\",\n  \"token\": \"fv_pat_new\"\n}\n");
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(err.str(),
            "Notice: the system keychain is not available (the keychain is locked): the token is stored in " + path +
                ", readable by you only.\n");
  EXPECT_TRUE(keychain->entries.empty()) << "the earlier entry is deleted";
}

TEST_F(StoreToken, HangingKeychainNamesBothEntries) {
  keychain->set = memoryKeychain::Mode::Hangs;
  auto stored = storeToken(keychainUse(), path, "https://a.test", "fv_pat_new", false, earlier);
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
    auto stored = storeToken(keychainUse(), path, "https://a.test", "fv_pat_new", true, earlier);
    ASSERT_TRUE(stored);
    EXPECT_FALSE(*stored);
    EXPECT_TRUE(keychain->entries.empty());
  }
  {
    auto stored = storeToken(keychainUse(false), path, "https://b.test", "fv_pat_b", false, earlier);
    ASSERT_TRUE(stored);
    EXPECT_FALSE(*stored);
  }
  EXPECT_EQ(file(), "{\n  \"url\": \"https://b.test\",\n  \"token\": \"fv_pat_b\"\n}\n");
  EXPECT_EQ(err.str(), "");
}

TEST_F(StoreToken, FailedWriteTakesTheNewEntryBack) {
  ASSERT_TRUE(fs::create_directories(path));  // a directory where the file goes
  auto stored = storeToken(keychainUse(), path, "https://a.test", "fv_pat_new", false, earlier);
  ASSERT_FALSE(stored);
  EXPECT_EQ(keychain->entries, (std::map<std::string, std::string>{{earlier.KeychainAccount, "fv_pat_old"}}));
}

}  // namespace
}  // namespace ferrovane::cli
