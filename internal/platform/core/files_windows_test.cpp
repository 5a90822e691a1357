#include "internal/platform/core/files.h"
#include "internal/platform/core/io.h"
#include "internal/platform/core/scratch_dir_test.h"

#include <windows.h>

#include <aclapi.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

namespace ferrovane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Wine keeps no access list of a file of its own: it makes one up from the
// Unix mode, with SYSTEM beside the owner and without the protection flag.
bool underWine() { return ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr; }

std::vector<unsigned char> currentUser() {
  HANDLE token = nullptr;
  std::vector<unsigned char> user;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return user;
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  user.resize(size);
  if (!::GetTokenInformation(token, TokenUser, user.data(), size, &size)) user.clear();
  ::CloseHandle(token);
  return user;
}

TEST(NewFileMode, IsFixedOnWindows) { EXPECT_EQ(newFileMode(), 0666); }

// The access list of a file for the owner alone, read back from the file:
// every entry grants, and only to the current user (Wine adds SYSTEM).
TEST(ReplacingFile, OwnerOnlyGrantsTheCurrentUserAlone) {
  testsupport::ScratchDir scratch("ferrovane-owner");
  const std::string destination = scratch / "config.json";
  int code = 0;
  auto file = ReplacingFile::open(destination, ".ferrovane-write-", code, FileAccess::ownerOnly);
  ASSERT_TRUE(file) << code;
  ASSERT_FALSE(FdWriter(file->fd()).write("{\"token\":\"secret\"}"));
  ASSERT_FALSE(file->commit(newFileMode()));
  EXPECT_EQ(readFile(destination).value(), "{\"token\":\"secret\"}");

  std::vector<unsigned char> user = currentUser();
  ASSERT_FALSE(user.empty());
  PSID userSid = reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid;
  unsigned char systemSid[SECURITY_MAX_SID_SIZE];
  DWORD systemSize = sizeof systemSid;
  ASSERT_TRUE(::CreateWellKnownSid(WinLocalSystemSid, nullptr, systemSid, &systemSize));

  HANDLE handle = ::CreateFileW(fs::path(destination).c_str(), READ_CONTROL, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(handle, INVALID_HANDLE_VALUE);
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  DWORD read = ::GetSecurityInfo(handle, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr,
                                 &descriptor);
  ::CloseHandle(handle);
  ASSERT_EQ(read, static_cast<DWORD>(ERROR_SUCCESS));
  ASSERT_NE(dacl, nullptr);  // no list at all would let everyone in
  bool userGranted = false;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* entry = nullptr;
    ASSERT_TRUE(::GetAce(dacl, i, &entry));
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(entry);
    ASSERT_EQ(allowed->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
    PSID sid = &allowed->SidStart;
    if (::EqualSid(sid, userSid)) {
      userGranted = (allowed->Mask & FILE_ALL_ACCESS) == FILE_ALL_ACCESS;
    } else {
      EXPECT_TRUE(underWine() && ::EqualSid(sid, systemSid)) << "entry " << i << " names someone else";
    }
  }
  EXPECT_TRUE(userGranted);
  if (!underWine()) {
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    ASSERT_TRUE(::GetSecurityDescriptorControl(descriptor, &control, &revision));
    EXPECT_TRUE(control & SE_DACL_PROTECTED);  // nothing the folder passes on
  }
  ::LocalFree(descriptor);
}

// A writer killed before its commit: the system removes its file.
constexpr wchar_t kChildVariable[] = L"FERROVANE_REPLACING_FILE_CHILD";
constexpr std::string_view kKilledPrefix = ".ferrovane-killed-";

// The test program started again as that writer: it writes, then waits to
// be killed, before any test runs.
[[maybe_unused]] const bool childRan = [] {
  wchar_t destination[MAX_PATH];
  DWORD size = ::GetEnvironmentVariableW(kChildVariable, destination, MAX_PATH);
  if (size == 0 || size >= MAX_PATH) return false;
  int code = 0;
  auto file = ReplacingFile::open(fs::path(destination).string(), kKilledPrefix, code);
  if (!file || FdWriter(file->fd()).write("half")) ::ExitProcess(2);
  ::Sleep(INFINITE);
  return true;
}();

bool holdsKilledFile(const std::string& folder) {
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.path().filename().string().starts_with(kKilledPrefix)) return true;
  }
  return false;
}

bool waitFor(auto condition) {
  for (auto giveUp = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < giveUp;) {
    if (condition()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(ReplacingFile, AWriterKilledBeforeItsCommitLeavesNothing) {
  testsupport::ScratchDir scratch("ferrovane-killed");
  const std::string destination = scratch / "report.json";
  wchar_t self[MAX_PATH];
  ASSERT_GT(::GetModuleFileNameW(nullptr, self, MAX_PATH), 0u);
  std::wstring command = L"\"" + std::wstring(self) + L"\" --gtest_filter=-*";
  ASSERT_TRUE(::SetEnvironmentVariableW(kChildVariable, fs::path(destination).c_str()));
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION child{};
  BOOL started =
      ::CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &child);
  ::SetEnvironmentVariableW(kChildVariable, nullptr);
  ASSERT_TRUE(started);
  bool written = waitFor([&] { return holdsKilledFile(scratch.path()); });
  ::TerminateProcess(child.hProcess, 9);
  ::WaitForSingleObject(child.hProcess, INFINITE);
  ::CloseHandle(child.hThread);
  ::CloseHandle(child.hProcess);
  ASSERT_TRUE(written) << "the writer made no file";
  EXPECT_TRUE(waitFor([&] { return !holdsKilledFile(scratch.path()); }));
  EXPECT_FALSE(fs::exists(destination));
}

}  // namespace
}  // namespace ferrovane
