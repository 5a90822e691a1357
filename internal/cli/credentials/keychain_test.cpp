#include "internal/cli/credentials/keychain.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "internal/cli/fakes_test.h"
#include "internal/platform/keychain/secret_service.h"

namespace ferrovane::cli {
namespace {

using namespace std::chrono_literals;

using fakes::memoryKeychain;
using Mode = memoryKeychain::Mode;

// Every call answers `failure` at once.
std::shared_ptr<memoryKeychain> failingKeychain(Error failure = newError("the keychain refused")) {
  auto keychain = std::make_shared<memoryKeychain>();
  keychain->failure = std::move(failure);
  keychain->every(Mode::Fails);
  return keychain;
}

std::shared_ptr<memoryKeychain> waitingKeychain(Mode mode) {
  auto keychain = std::make_shared<memoryKeychain>();
  keychain->failure = newError("late answer");
  keychain->every(mode);
  return keychain;
}

keychainAccess accessTo(std::shared_ptr<Keychain> keychain, std::chrono::nanoseconds timeout = 0ns,
                        Context ctx = Context::background(), Writer* notices = nullptr) {
  return keychainAccess{.keychain = std::move(keychain), .timeout = timeout, .ctx = std::move(ctx), .notices = notices};
}

TEST(KeychainCall, TimeOutAbandonsTheCall) {
  auto keychain = waitingKeychain(Mode::Hangs);
  keychainAccess k = accessTo(keychain, 50ms);
  auto start = Clock::now();
  auto got = keychainGet(k, "acc");
  ASSERT_FALSE(got);
  EXPECT_LT(Clock::now() - start, 5s);
  EXPECT_EQ(got.error().text(), "no answer after 50ms");
  ASSERT_NE(got.error().as<errKeychainTimeout>(), nullptr);
  EXPECT_EQ(got.error().as<errKeychainTimeout>()->after, 50ms);
  EXPECT_TRUE(timedOut(got.error()));
  EXPECT_TRUE(keychain->waitAbandoned());
}

TEST(KeychainCall, LateAnswerIsDroppedAndTheNextCallWorks) {
  auto keychain = waitingKeychain(Mode::Blocks);
  keychainAccess k = accessTo(keychain, 20ms);
  Error err = keychainSet(k, "acc", "secret");
  EXPECT_TRUE(err.as<errKeychainTimeout>() != nullptr) << err.text();
  keychain->release();
  EXPECT_TRUE(keychain->waitAbandoned());
  // The store answers at once now; the earlier answer does not leak into this call.
  keychain->del = Mode::Works;
  Error next = keychainDelete(k, "acc");
  EXPECT_FALSE(next) << next.text();
  EXPECT_EQ(keychain->late, 1);
  EXPECT_EQ(keychain->deletes, 1);
}

TEST(KeychainCall, InterruptEndsTheWait) {
  auto keychain = waitingKeychain(Mode::Hangs);
  Context ctx = Context::background().withCancel();
  keychainAccess k = accessTo(keychain, 1h, ctx);
  std::thread interrupt([ctx] {
    std::this_thread::sleep_for(30ms);
    ctx.cancel();
  });
  auto start = Clock::now();
  Error err = keychainSet(k, "acc", "secret");
  interrupt.join();
  EXPECT_LT(Clock::now() - start, 5s);
  EXPECT_TRUE(err.is(errCanceled())) << err.text();
  EXPECT_TRUE(timedOut(err));
  EXPECT_TRUE(keychain->waitAbandoned());

  // Already interrupted: the store is not called at all.
  auto failing = failingKeychain();
  keychainAccess late = accessTo(failing, 0ns, ctx);
  EXPECT_TRUE(keychainGet(late, "acc").error().is(errCanceled()));
  EXPECT_EQ(failing->gets, 0);
}

TEST(KeychainCall, StoreAnswersPassUnchanged) {
  auto failing = failingKeychain();
  keychainAccess k = accessTo(failing);
  EXPECT_EQ(keychainSet(k, "acc", "s"), failing->failure);
  EXPECT_EQ(keychainGet(k, "acc").error(), failing->failure);
  EXPECT_EQ(keychainDelete(k, "acc"), failing->failure);
  EXPECT_EQ(keychainCall(k, [](Keychain&) { return Error(); }), Error());
  EXPECT_FALSE(timedOut(failing->failure));

  keychainAccess empty = accessTo(std::make_shared<memoryKeychain>());
  EXPECT_TRUE(keychainGet(empty, "acc").error().is(errKeychainNotFound()));
  EXPECT_FALSE(keychainDelete(empty, "acc"));

  keychainAccess none = accessTo(nullptr);
  const std::string noKeychain = "no system keychain in this program";
  EXPECT_EQ(keychainGet(none, "acc").error().text(), noKeychain);
  EXPECT_EQ(keychainSet(none, "acc", "s").text(), noKeychain);
  EXPECT_EQ(keychainDelete(none, "acc").text(), noKeychain);
  EXPECT_EQ(keychainCall(none, [](Keychain&) { return Error(); }).text(), noKeychain);
}

TEST(KeychainCall, TimedOutRecognisesWrappedErrors) {
  auto timeout = std::make_shared<errKeychainTimeout>();
  timeout->after = 90s;
  Error err(timeout);
  EXPECT_EQ(err.text(), "no answer after 1m30s");
  EXPECT_TRUE(timedOut(withContext("store", err)));
  EXPECT_TRUE(timedOut(errDeadlineExceeded()));
  EXPECT_FALSE(timedOut(newError("no answer after 10s")));
  for (auto [after, text] : std::vector<std::pair<std::chrono::nanoseconds, std::string>>{
           {10s, "no answer after 10s"}, {1500ms, "no answer after 1.5s"}, {50ms, "no answer after 50ms"}}) {
    timeout->after = after;
    EXPECT_EQ(Error(timeout).text(), text);
  }
}

TEST(KeychainCall, ForgetEntryNeverFails) {
  StringWriter out;
  auto failing = failingKeychain(newError("locked\x1b[31m"));
  keychainAccess k = accessTo(failing, 0ns, Context::background(), &out);
  forgetKeychainEntry(k, "");
  EXPECT_EQ(failing->deletes, 0);
  forgetKeychainEntry(k, "https://a.test (0011223344ff)");
  EXPECT_EQ(out.str(),
            "Notice: the earlier token stays in the system keychain (locked\xEF\xBF\xBD[31m): delete the entry "
            "ferrovane-cli, https://a.test (0011223344ff) there.\n");

  StringWriter quiet;
  keychainAccess ok = accessTo(std::make_shared<memoryKeychain>(), 0ns, Context::background(), &quiet);
  forgetKeychainEntry(ok, "gone");
  EXPECT_EQ(quiet.str(), "");
}

TEST(KeychainAccount, FreshRandomNames) {
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    auto account = newKeychainAccount("https://a.test/x");
    ASSERT_TRUE(account) << account.error().text();
    EXPECT_TRUE(RE2::FullMatch(*account, R"(https://a\.test/x \([0-9a-f]{12}\))")) << *account;
    seen.insert(*account);
  }
  EXPECT_EQ(seen.size(), 20u);
}

// --- The real Secret Service ---------------------------------------------------------

// Only inside scripts/with-keyring: a private session bus with an unlocked
// keyring of its own, never the user's keyring.
bool privateKeyring() {
  const char* inKeyring = std::getenv("FERROVANE_IN_KEYRING");
  return inKeyring && std::string(inKeyring) == "1" && !keychain::osBusProbe().missing();
}

TEST(KeychainReal, StoreReadReplaceDelete) {
  if (!privateKeyring()) GTEST_SKIP() << "no private session bus (run through scripts/with-keyring)";
  keychainAccess k = accessTo(SystemKeychain());
  auto account = newKeychainAccount("https://real.test");
  ASSERT_TRUE(account);

  EXPECT_TRUE(keychainGet(k, *account).error().is(errKeychainNotFound()));
  EXPECT_FALSE(keychainDelete(k, *account));
  ASSERT_FALSE(keychainSet(k, *account, "fv_pat_first")) << keychainSet(k, *account, "fv_pat_first").text();
  EXPECT_EQ(keychainGet(k, *account).value_or("?"), "fv_pat_first");
  ASSERT_FALSE(keychainSet(k, *account, "fv_pat_second with ünïcode\n"));
  EXPECT_EQ(keychainGet(k, *account).value_or("?"), "fv_pat_second with ünïcode\n");

  // Entries of other accounts stay apart.
  auto other = newKeychainAccount("https://real.test");
  ASSERT_TRUE(other);
  EXPECT_TRUE(keychainGet(k, *other).error().is(errKeychainNotFound()));

  EXPECT_FALSE(keychainDelete(k, *account));
  EXPECT_TRUE(keychainGet(k, *account).error().is(errKeychainNotFound()));
  EXPECT_TRUE(k.keychain->Delete("ferrovane-cli", *account).is(errKeychainNotFound()));
}

// Runs the command through sh; returns (exit status, output).
std::pair<int, std::string> shell(const std::string& command) {
  std::string output;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return {-1, ""};
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
  int status = ::pclose(pipe);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

// Locking the keyring or stopping its daemon would disturb other tests: this
// one runs itself again inside a keyring session of its own.
TEST(KeychainReal, LockedAndStuckService) {
  if (!privateKeyring()) GTEST_SKIP() << "no private session bus (run through scripts/with-keyring)";
  const char* child = std::getenv("FERROVANE_KEYCHAIN_CHILD");
  if (!child) {
    std::string self = std::filesystem::read_symlink("/proc/self/exe");
    auto [status, output] =
        shell(std::string("env -u FERROVANE_IN_KEYRING FERROVANE_KEYCHAIN_CHILD=1 ") + FERROVANE_SOURCE_DIR +
              "/scripts/with-keyring '" + self + "' --gtest_filter=KeychainReal.LockedAndStuckService");
    EXPECT_EQ(status, 0) << output;
    EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
    EXPECT_EQ(output.find("SKIPPED"), std::string::npos) << output;
    return;
  }

  // A daemon that stops answering: the call is abandoned and ends soon after.
  auto [pidStatus, pidText] = shell(
      "dbus-send --session --print-reply=literal --dest=org.freedesktop.DBus /org/freedesktop/DBus "
      "org.freedesktop.DBus.GetConnectionUnixProcessID string:org.freedesktop.secrets");
  ASSERT_EQ(pidStatus, 0) << pidText;
  std::string pid = pidText.substr(pidText.find_last_of(' ') + 1);
  while (!pid.empty() && pid.back() == '\n') pid.pop_back();
  ASSERT_FALSE(pid.empty());

  keychainAccess k = accessTo(SystemKeychain(), 300ms);
  auto account = newKeychainAccount("https://locked.test");
  ASSERT_TRUE(account);
  ASSERT_FALSE(keychainSet(k, *account, "fv_pat_kept"));

  struct timing {
    std::mutex mu;
    std::optional<Clock::time_point> done;
  };
  auto finished = std::make_shared<timing>();
  ASSERT_EQ(shell("kill -STOP " + pid).first, 0);
  auto start = Clock::now();
  Error err = keychainCall(k, [finished](Keychain& kc) {
    Error e = kc.Get("ferrovane-cli", "whatever").error();
    std::lock_guard lock(finished->mu);
    finished->done = Clock::now();
    return e;
  });
  EXPECT_TRUE(err.as<errKeychainTimeout>() != nullptr) << err.text();
  for (int i = 0; i < 200; ++i) {
    {
      std::lock_guard lock(finished->mu);
      if (finished->done) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  shell("kill -CONT " + pid);
  {
    std::lock_guard lock(finished->mu);
    ASSERT_TRUE(finished->done.has_value()) << "the abandoned call still runs";
    EXPECT_LT(*finished->done - start, 1500ms);
  }

  // A locked keyring is reported as such, not as a missing entry.
  auto [lockStatus, lockText] = shell(
      "dbus-send --session --print-reply --dest=org.freedesktop.secrets /org/freedesktop/secrets "
      "org.freedesktop.Secret.Service.Lock array:objpath:/org/freedesktop/secrets/aliases/default");
  ASSERT_EQ(lockStatus, 0) << lockText;
  keychainAccess locked = accessTo(SystemKeychain(), 5s);
  auto got = keychainGet(locked, *account);
  ASSERT_FALSE(got) << *got;
  EXPECT_FALSE(got.error().is(errKeychainNotFound()));
  EXPECT_EQ(got.error().text(), "the system keychain is locked");
  Error deleted = keychainDelete(locked, *account);
  EXPECT_TRUE(deleted) << "a locked keychain deleted nothing";
}

}  // namespace
}  // namespace ferrovane::cli
