#include "internal/platform/console/console.h"

#include <fcntl.h>
#include <io.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/platform/console/console_windows.h"

namespace ferrovane::console {
namespace {

const std::string replacement = "\xEF\xBF\xBD";  // U+FFFD

TEST(WindowsConsole, CommandLinesAreSplitByTheSystemsRulesIntoUtf8) {
  struct {
    const wchar_t* line;
    std::vector<std::string> words;
  } cases[] = {
      {L"prog plain  two", {"prog", "plain", "two"}},
      // The program's name knows quotes only; backslashes count before a
      // quote only.
      {L"\"C:\\Program Files\\f.exe\" \"two words\" a\\\\b", {"C:\\Program Files\\f.exe", "two words", "a\\\\b"}},
      {L"prog c\\\"d \"\" x\\\\\"y z\"", {"prog", "c\"d", "", "x\\y z"}},
      {L"prog \u00e9t\u00e9 \"\u65e5\u672c \U0001F600\"", {"prog", "\u00e9t\u00e9", "\u65e5\u672c \U0001F600"}},
      // A surrogate without its other half.
      {L"prog a\xD800" L"b \xDC00 \xDE00\xD83D", {"prog", "a" + replacement + "b", replacement, replacement + replacement}},
  };
  for (const auto& c : cases) EXPECT_EQ(windows::commandLineWords(c.line), c.words);

  // The process's own, after its name.
  std::vector<std::string> own = windows::commandLineWords(::GetCommandLineW());
  ASSERT_FALSE(own.empty());
  own.erase(own.begin());
  EXPECT_EQ(processArguments(0, nullptr), own);
}

TEST(WindowsConsole, EnvironmentValuesAreReadAsUtf8) {
  struct {
    const wchar_t* wideName;
    std::string name;  // as the program spells it
    std::wstring value;
    std::string expected;
  } cases[] = {
      {L"FERROVANE_TEST_\u00c5", "FERROVANE_TEST_\u00c5", L"caf\u00e9 \U0001F600", "caf\u00e9 \U0001F600"},
      // Longer than the first buffer.
      {L"FERROVANE_TEST_LONG", "FERROVANE_TEST_LONG", std::wstring(300, L'\u00e9'), [] {
         std::string s;
         for (int i = 0; i < 300; ++i) s += "\u00e9";
         return s;
       }()},
      // Names that are not UTF-8 name no variable, not one with U+FFFD in its name.
      {L"FERROVANE_TEST_\uFFFD", "FERROVANE_TEST_\xF0\x9F\x98", L"cut", ""},
      {L"FERROVANE_TEST_\uFFFD\uFFFDx", "FERROVANE_TEST_\xC0\xAFx", L"overlong", ""},
      {L"FERROVANE_TEST_\uFFFD\uFFFD\uFFFD", "FERROVANE_TEST_\xED\xA0\x80", L"surrogate", ""},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(::SetEnvironmentVariableW(c.wideName, c.value.c_str()));
    EXPECT_EQ(environmentValue(c.name), c.expected) << c.expected;
    ::SetEnvironmentVariableW(c.wideName, nullptr);
    EXPECT_EQ(environmentValue(c.name), "");
  }
  ASSERT_TRUE(::SetEnvironmentVariableW(L"FERROVANE_TEST_EMPTY", L""));
  EXPECT_EQ(environmentValue("FERROVANE_TEST_EMPTY"), "");
}

TEST(WindowsConsole, PipesAndFilesAreNoConsoles) {
  int ends[2];
  ASSERT_EQ(::_pipe(ends, 4096, _O_BINARY), 0);
  wchar_t folder[MAX_PATH + 1];
  ASSERT_GT(::GetTempPathW(MAX_PATH + 1, folder), 0u);
  std::wstring path = std::wstring(folder) + L"ferrovane_console_test.tmp";
  HANDLE file = ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  int fileFd = ::_open_osfhandle(reinterpret_cast<intptr_t>(file), _O_RDWR);
  ASSERT_GE(fileFd, 0);
  for (int fd : {ends[0], ends[1], fileFd}) {
    EXPECT_FALSE(isTerminal(fd)) << fd;
    EXPECT_EQ(terminalColumns(fd), 0) << fd;
    EXPECT_FALSE(hideTerminalInput(fd)) << fd;
  }
  EXPECT_FALSE(isTerminal(-1));
  for (int fd : {ends[0], ends[1], fileFd}) ::_close(fd);
}

// Under Wine run by ctest the process has no console; started from a Unix
// terminal, Wine gives it a console of its own whose window is never shown.
// Either way no window closes with the process, so there is no notice to
// wait for. The start from the file manager itself, with a console window of
// its own, is Windows only.
TEST(WindowsConsole, NotStartedFromTheFileManager) { EXPECT_FALSE(startedWithoutConsole()); }

TEST(WindowsConsole, PrepareSetsUtf8AndVirtualTerminalAndPutsThemBack) {
  UINT output = ::GetConsoleOutputCP();
  UINT input = ::GetConsoleCP();
  auto restore = prepareConsole();
  if (output == 0) {
    EXPECT_FALSE(restore);
    GTEST_SKIP() << "no console (Wine under ctest): only checked that nothing is changed";
  }
  EXPECT_EQ(::GetConsoleOutputCP(), static_cast<UINT>(CP_UTF8));
  EXPECT_EQ(::GetConsoleCP(), static_cast<UINT>(CP_UTF8));
  HANDLE screen = reinterpret_cast<HANDLE>(::_get_osfhandle(standardError));
  DWORD mode = 0;
  if (::GetConsoleMode(screen, &mode)) {
    EXPECT_TRUE(mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING);
  }
  if (restore) restore();
  EXPECT_EQ(::GetConsoleOutputCP(), output);
  EXPECT_EQ(::GetConsoleCP(), input);
}

TEST(WindowsConsole, HidingTheInputTurnsItsEchoOffAndBack) {
  HANDLE in = reinterpret_cast<HANDLE>(::_get_osfhandle(standardInput));
  DWORD before = 0;
  if (!::GetConsoleMode(in, &before)) GTEST_SKIP() << "standard input is no console (Wine under ctest)";
  auto restore = hideTerminalInput(standardInput);
  ASSERT_TRUE(restore);
  DWORD hidden = 0;
  ASSERT_TRUE(::GetConsoleMode(in, &hidden));
  EXPECT_FALSE(hidden & ENABLE_ECHO_INPUT);
  restore();
  DWORD after = 0;
  ASSERT_TRUE(::GetConsoleMode(in, &after));
  EXPECT_EQ(after, before);
}

// Ctrl-C goes to every process of the console: only a console of this
// process alone takes a real one. Otherwise (Wine under ctest has none, and a
// shared console would interrupt the parent too) the handler is called as the
// system calls it, on a task of its own.
void raise(DWORD event) {
  DWORD processes[2];
  if (::GetConsoleProcessList(processes, 2) == 1 && ::GenerateConsoleCtrlEvent(event, 0)) return;
  BOOL handled = FALSE;
  std::thread([event, &handled] { handled = windows::consoleControl(event); }).join();
  EXPECT_TRUE(handled);
}

TEST(WindowsConsole, TheFirstInterruptCallsOnceLaterOnesAreSwallowedAndCloseWaitsForTheWork) {
  static std::atomic<int> calls{0};
  watchInterrupts([] { ++calls; });
  watchInterrupts([] { std::_Exit(3); });  // a second watch is not started
  raise(CTRL_C_EVENT);
  for (int i = 0; i < 1000 && calls == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(calls, 1);

  for (DWORD event : {CTRL_C_EVENT, CTRL_BREAK_EVENT}) EXPECT_TRUE(windows::consoleControl(event));
  EXPECT_EQ(calls, 1);
  // Log-off and shutdown are left to the system's handling.
  EXPECT_FALSE(windows::consoleControl(CTRL_LOGOFF_EVENT));

  // Closing the console: the handler returns, letting the system end the
  // process, once the work is done; long before its bound of 5 s.
  std::atomic<bool> returned = false;
  std::thread closing([&returned] {
    EXPECT_TRUE(windows::consoleControl(CTRL_CLOSE_EVENT));
    returned = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(returned);
  auto start = std::chrono::steady_clock::now();
  workDone();
  closing.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace ferrovane::console
