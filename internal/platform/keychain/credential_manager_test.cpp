// Windows only: runs under Wine through scripts/windows, against the Wine
// prefix's own store; on Windows, against the user's, under the service
// "ferrovane-test", every entry deleted at the end.
#include "internal/platform/keychain/credential_manager.h"

#include <windows.h>
#include <wincred.h>

#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/platform/keychain/credential_target.h"
#include "internal/platform/keychain/system_keychain.h"

namespace ferrovane::keychain {
namespace {

constexpr std::string_view kService = "ferrovane-test";

// Entries of accounts made here, deleted after each test.
class CredentialManager : public ::testing::Test {
 protected:
  void TearDown() override {
    for (const auto& [service, account] : made_) keychain_.Delete(service, account);
  }

  // "<url> (<12 random hex digits>)", as the program names its accounts.
  std::string account(std::string_view url = "https://wine.test") {
    static std::mt19937_64 random{std::random_device{}()};
    std::string name = fmt::format("{} ({:012x})", url, random() & 0xFFFFFFFFFFFFull);
    return remember(kService, name);
  }
  std::string remember(std::string_view service, std::string name) {
    made_.emplace_back(service, name);
    return name;
  }

  CredentialManagerKeychain keychain_;
  std::vector<std::pair<std::string, std::string>> made_;
};

TEST_F(CredentialManager, SetGetReplaceDelete) {
  std::string acc = account();
  EXPECT_TRUE(keychain_.Get(kService, acc).error().is(errNotFound()));
  EXPECT_TRUE(keychain_.Delete(kService, acc).is(errNotFound()));

  ASSERT_FALSE(keychain_.Set(kService, acc, "fv_pat_first"));
  EXPECT_EQ(keychain_.Get(kService, acc).value_or("?"), "fv_pat_first");
  ASSERT_FALSE(keychain_.Set(kService, acc, "fv_pat_second"));
  EXPECT_EQ(keychain_.Get(kService, acc).value_or("?"), "fv_pat_second");

  EXPECT_FALSE(keychain_.Delete(kService, acc));
  EXPECT_TRUE(keychain_.Get(kService, acc).error().is(errNotFound()));
  EXPECT_TRUE(keychain_.Delete(kService, acc).is(errNotFound()));
}

// What Credential Manager's window shows of an entry, and how it is kept.
TEST_F(CredentialManager, EntryAsWindowsKeepsIt) {
  std::string acc = account("https://h\xC3\xBCt.example");
  ASSERT_FALSE(keychain_.Set(kService, acc, "fv_pat_x"));
  std::string target = credentialTarget(kService, acc);
  PCREDENTIALW credential = nullptr;
  ASSERT_TRUE(CredReadW(std::wstring(target.begin(), target.end()).c_str(), CRED_TYPE_GENERIC, 0, &credential));
  std::wstring expectedUser = L"https://h\u00FCt.example (" + std::wstring(acc.end() - 13, acc.end() - 1) + L")";
  EXPECT_EQ(std::wstring(credential->UserName ? credential->UserName : L""), expectedUser);
  EXPECT_EQ(credential->Persist, DWORD(CRED_PERSIST_LOCAL_MACHINE));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(credential->CredentialBlob), credential->CredentialBlobSize),
            "fv_pat_x");
  CredFree(credential);
}

TEST_F(CredentialManager, SecretsComeBackByteForByte) {
  const std::string secrets[] = {
      "fv_pat_AbC-_9",
      "  fv_pat_spaced\r\n",
      "\xC3\xBCn\xC3\xAF\x63ode \xF0\x9F\x94\x91 \xE2\x82\xAC",
      std::string("nul\0inside", 10),
      "",
      std::string(kMaxCredentialSecretBytes, 'x'),
  };
  std::string acc = account("https://h\xC3\xBCt.example/\xE6\x97\xA5\xE6\x9C\xAC");
  for (const std::string& secret : secrets) {
    ASSERT_FALSE(keychain_.Set(kService, acc, secret)) << secret.size();
    auto got = keychain_.Get(kService, acc);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, secret);
  }
}

TEST_F(CredentialManager, OverLongSecretIsRefusedNotCut) {
  std::string acc = account();
  std::string tooLong(kMaxCredentialSecretBytes + 1, 'y');
  Error err = keychain_.Set(kService, acc, tooLong);
  EXPECT_EQ(err.text(), "the secret is 2561 bytes long; Windows Credential Manager keeps at most 2560");
  EXPECT_TRUE(keychain_.Get(kService, acc).error().is(errNotFound()));

  // An entry there already keeps its secret.
  ASSERT_FALSE(keychain_.Set(kService, acc, "fv_pat_kept"));
  EXPECT_TRUE(keychain_.Set(kService, acc, tooLong));
  EXPECT_EQ(keychain_.Get(kService, acc).value_or("?"), "fv_pat_kept");
}

// Names that a store comparing without regard to case, or Wine's registry
// ('\' and '_'), would take for one another.
TEST_F(CredentialManager, EntriesStayApart) {
  std::string first = account(), second = account();
  const std::pair<std::string, std::string> entries[] = {
      {std::string(kService), first},
      {std::string(kService), second},
      {std::string(kService), remember(kService, "https://Host.test (0123456789ab)")},
      {std::string(kService), remember(kService, "https://host.test (0123456789ab)")},
      {std::string(kService), remember(kService, "https://HOST.test (0123456789ab)")},
      {std::string(kService), remember(kService, "a\\b")},
      {std::string(kService), remember(kService, "a_b")},
      {std::string(kService), remember(kService, "\xC3\x89")},  // É
      {std::string(kService), remember(kService, "\xC3\xA9")},  // é
      {"ferrovane-test:x", remember("ferrovane-test:x", "y")},
      {std::string(kService), remember(kService, "x:y")},
  };
  for (std::size_t i = 0; i < std::size(entries); ++i) {
    ASSERT_FALSE(keychain_.Set(entries[i].first, entries[i].second, fmt::format("secret {}", i))) << i;
  }
  for (std::size_t i = 0; i < std::size(entries); ++i) {
    EXPECT_EQ(keychain_.Get(entries[i].first, entries[i].second).value_or("?"), fmt::format("secret {}", i))
        << entries[i].second;
  }
  ASSERT_FALSE(keychain_.Delete(kService, first));
  EXPECT_TRUE(keychain_.Get(kService, first).error().is(errNotFound()));
  EXPECT_EQ(keychain_.Get(kService, second).value_or("?"), "secret 1");
}

bool underWine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// An account longer than a user name may be (513 characters): the entry has
// none, and is still found by its name.
TEST_F(CredentialManager, LongAccount) {
  std::string acc = account("https://long.test/" + std::string(600, 'p'));
  Error err = keychain_.Set(kService, acc, "fv_pat_long");
  if (underWine()) {
    // Wine keeps each entry under a registry key, whose name has at most 255
    // characters (Windows allows 32767 for the name); its refusal must still
    // not read as an absent entry.
    ASSERT_TRUE(err);
    EXPECT_FALSE(err.is(errNotFound())) << err.text();
    // The system's message, in one line without its full stop.
    EXPECT_FALSE(err.text().empty());
    EXPECT_EQ(err.text().find_first_of("\r\n"), std::string::npos) << err.text();
    EXPECT_NE(err.text().back(), '.') << err.text();
    GTEST_SKIP() << "Wine stores no entry named by more than 255 characters (" << err.text() << ")";
  }
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(keychain_.Get(kService, acc).value_or("?"), "fv_pat_long");
  EXPECT_FALSE(keychain_.Delete(kService, acc));
}

// A fresh keychain object, as a new run of the program makes, finds the entry.
TEST_F(CredentialManager, AnotherKeychainReadsTheEntry) {
  std::string acc = account();
  ASSERT_FALSE(keychain_.Set(kService, acc, "fv_pat_shared"));
  auto system = systemKeychain("io.example.Token");
  EXPECT_EQ(system->Get(kService, acc).value_or("?"), "fv_pat_shared");
  EXPECT_FALSE(system->Delete(kService, acc));
  EXPECT_TRUE(keychain_.Get(kService, acc).error().is(errNotFound()));
}

// Names that are not UTF-8 text, or too long for a name, fail; nothing is
// stored under another name.
TEST_F(CredentialManager, NamesRefused) {
  struct Case {
    std::string service, account, error;
  };
  const Case cases[] = {
      {std::string(kService), "https://a.test (\xFF)", "the account name: not UTF-8: byte 0xff at offset 16"},
      {std::string(kService), "caf\xC3", "the account name: not UTF-8: the sequence at offset 3 is cut short"},
      {std::string(kService), std::string("a\0b", 3), "the account name holds a NUL character"},
      {"svc\xED\xA0\x80", "a", "the service name: not UTF-8: the sequence at offset 3 encodes no character"},
      {std::string(kService), std::string(33000, 'x'),
       "the account name is too long for Windows Credential Manager (33015 characters, at most 32767)"},
  };
  for (const Case& c : cases) {
    remember(c.service, c.account);
    EXPECT_EQ(keychain_.Set(c.service, c.account, "fv_pat_x").text(), c.error);
    auto got = keychain_.Get(c.service, c.account);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), c.error);
    EXPECT_EQ(keychain_.Delete(c.service, c.account).text(), c.error);
  }
}

// Calls from several threads at once, as when a call abandoned after its
// time-out still runs beside the next.
TEST_F(CredentialManager, CallsAtOnce) {
  std::vector<std::string> accounts;
  for (int i = 0; i < 4; ++i) accounts.push_back(account());
  std::vector<std::thread> threads;
  std::vector<int> failures(accounts.size());
  for (std::size_t t = 0; t < accounts.size(); ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 25; ++round) {
        std::string secret = fmt::format("fv_pat_{}_{}", t, round);
        if (keychain_.Set(kService, accounts[t], secret) || keychain_.Get(kService, accounts[t]) != secret) {
          ++failures[t];
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (std::size_t t = 0; t < accounts.size(); ++t) EXPECT_EQ(failures[t], 0) << t;
}

// A second process (a new run of this program) reads the entry and deletes
// it; this test runs itself again as that process.
TEST_F(CredentialManager, AnotherProcessReadsTheEntry) {
  const char* childAccount = std::getenv("FERROVANE_CREDENTIAL_CHILD");
  if (childAccount != nullptr) {
    CredentialManagerKeychain fresh;
    EXPECT_EQ(fresh.Get(kService, childAccount).value_or("?"), "fv_pat_\xC3\xBC_from_parent");
    EXPECT_FALSE(fresh.Delete(kService, childAccount));
    return;
  }
  std::string acc = account();
  ASSERT_FALSE(keychain_.Set(kService, acc, "fv_pat_\xC3\xBC_from_parent"));

  wchar_t self[MAX_PATH];
  DWORD length = GetModuleFileNameW(nullptr, self, MAX_PATH);
  ASSERT_TRUE(length > 0 && length < MAX_PATH);
  std::wstring command = L"\"" + std::wstring(self, length) +
                         L"\" --gtest_filter=CredentialManager.AnotherProcessReadsTheEntry";
  // The account is ASCII: it travels as it is in the environment.
  ASSERT_TRUE(SetEnvironmentVariableW(L"FERROVANE_CREDENTIAL_CHILD", std::wstring(acc.begin(), acc.end()).c_str()));
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  BOOL started = CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                                &process);
  SetEnvironmentVariableW(L"FERROVANE_CREDENTIAL_CHILD", nullptr);
  ASSERT_TRUE(started) << GetLastError();
  DWORD waited = WaitForSingleObject(process.hProcess, 60000);
  DWORD exitCode = 1;
  GetExitCodeProcess(process.hProcess, &exitCode);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  ASSERT_EQ(waited, WAIT_OBJECT_0);
  EXPECT_EQ(exitCode, 0u);
  EXPECT_TRUE(keychain_.Get(kService, acc).error().is(errNotFound()));
}

}  // namespace
}  // namespace ferrovane::keychain
