#include "internal/platform/console/console.h"

#include <windows.h>
// After windows.h, which it needs.
#include <io.h>
#include <shellapi.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>

#include "internal/platform/console/console_windows.h"
#include "internal/platform/text/utf16.h"

namespace ferrovane::console {

namespace {

// Text crosses the system's interface as UTF-16 and lives in the program as
// UTF-8 (text/utf16). What the system hands over is shown or used as text:
// a lone surrogate in it becomes U+FFFD.
std::string toUtf8(std::wstring_view text) {
  return text::utf8FromUtf16Lossy(std::u16string_view(reinterpret_cast<const char16_t*>(text.data()), text.size()));
}

// --- Descriptors and consoles ----------------------------------------------------

HANDLE handleOf(int fd) {
  if (fd < 0) return INVALID_HANDLE_VALUE;
  return reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
}

// Writes a line feed to the console's screen, wherever the standard streams go.
void newLineOnConsole() {
  HANDLE screen = ::CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                nullptr, OPEN_EXISTING, 0, nullptr);
  if (screen == INVALID_HANDLE_VALUE) return;
  DWORD written = 0;
  ::WriteConsoleW(screen, L"\r\n", 2, &written, nullptr);
  ::CloseHandle(screen);
}

// --- Interrupts -----------------------------------------------------------------------

// The system ends the process when the handler of a close event returns, or
// after its own limit (5 s by default) if it does not: waiting longer than
// that limit gains nothing.
constexpr auto closeWait = std::chrono::seconds(5);

struct interruptWatch {
  std::function<void()> onInterrupt;
  std::mutex mu;
  bool interrupted = false;
  bool done = false;
  std::condition_variable doneChanged;
};

// Never destroyed: a handler may still run while the process ends.
interruptWatch& theWatch() {
  static auto* watch = new interruptWatch;
  return *watch;
}

}  // namespace

namespace windows {

std::vector<std::string> commandLineWords(const wchar_t* commandLine) {
  int count = 0;
  wchar_t** words = ::CommandLineToArgvW(commandLine, &count);
  if (words == nullptr) return {};
  std::vector<std::string> result;
  result.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) result.push_back(toUtf8(words[i]));
  ::LocalFree(words);
  return result;
}

BOOL WINAPI consoleControl(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT) return FALSE;
  interruptWatch& watch = theWatch();
  bool first = false;
  {
    std::lock_guard lock(watch.mu);
    first = !std::exchange(watch.interrupted, true);
  }
  // Each event comes on a task of its own; the function runs outside the
  // lock so that a later event is not held up by it.
  if (first && watch.onInterrupt) watch.onInterrupt();
  if (event == CTRL_CLOSE_EVENT) {
    // Returning lets the system end the process: first give the program the
    // time to finish its clean-up.
    std::unique_lock lock(watch.mu);
    watch.doneChanged.wait_for(lock, closeWait, [&watch] { return watch.done; });
  }
  return TRUE;
}

}  // namespace windows

std::vector<std::string> processArguments(int argc, char** argv) {
  // argv holds the words in the ANSI code page, which cannot spell them all.
  std::vector<std::string> words = windows::commandLineWords(::GetCommandLineW());
  if (words.empty()) {
    if (argc < 1) return {};
    return std::vector<std::string>(argv + 1, argv + argc);
  }
  words.erase(words.begin());
  return words;
}

std::string environmentValue(std::string_view name) {
  // A name that is not UTF-8 names no variable: it must not turn into another one.
  auto name16 = text::utf16FromUtf8(name);
  if (!name16) return {};
  std::wstring wideName(name16->begin(), name16->end());
  std::wstring value(128, L'\0');
  for (;;) {
    DWORD length = ::GetEnvironmentVariableW(wideName.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (length == 0) return {};
    if (length < value.size()) {
      value.resize(length);
      return toUtf8(value);
    }
    // Too small: `length` is the size it needs, with the terminating zero.
    value.resize(length);
  }
}

bool isTerminal(int fd) {
  DWORD mode = 0;
  return ::GetConsoleMode(handleOf(fd), &mode) != 0;
}

int terminalColumns(int fd) {
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (!::GetConsoleScreenBufferInfo(handleOf(fd), &info)) return 0;
  // The window, not the buffer behind it, which may be wider.
  return info.srWindow.Right - info.srWindow.Left + 1;
}

std::function<void()> hideTerminalInput(int fd) {
  HANDLE input = handleOf(fd);
  DWORD saved = 0;
  if (!::GetConsoleMode(input, &saved)) return {};
  if (!::SetConsoleMode(input, saved & ~static_cast<DWORD>(ENABLE_ECHO_INPUT))) return {};
  return [input, saved] {
    ::SetConsoleMode(input, saved);
    // Without the echo the console does not show the Enter that ended the
    // line either.
    newLineOnConsole();
  };
}

std::function<void()> prepareConsole() {
  struct savedMode {
    HANDLE handle;
    DWORD mode;
  };
  std::vector<savedMode> modes;
  UINT outputCodePage = ::GetConsoleOutputCP();
  UINT inputCodePage = ::GetConsoleCP();
  // 0: the process has no console.
  bool outputChanged = outputCodePage != 0 && outputCodePage != CP_UTF8 && ::SetConsoleOutputCP(CP_UTF8);
  bool inputChanged = inputCodePage != 0 && inputCodePage != CP_UTF8 && ::SetConsoleCP(CP_UTF8);
  // Progress lines move the cursor with VT sequences. A system that does not
  // know the mode refuses it, and the lines stay as they are.
  for (int fd : {standardOutput, standardError}) {
    HANDLE screen = handleOf(fd);
    DWORD mode = 0;
    if (!::GetConsoleMode(screen, &mode) || (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0) continue;
    if (::SetConsoleMode(screen, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING)) modes.push_back({screen, mode});
  }
  if (!outputChanged && !inputChanged && modes.empty()) return {};
  return [modes = std::move(modes), outputChanged, outputCodePage, inputChanged, inputCodePage] {
    // Backwards: standard output and error may share one screen.
    for (auto it = modes.rbegin(); it != modes.rend(); ++it) ::SetConsoleMode(it->handle, it->mode);
    if (outputChanged) ::SetConsoleOutputCP(outputCodePage);
    if (inputChanged) ::SetConsoleCP(inputCodePage);
  };
}

bool startedWithoutConsole() {
  // From a command prompt the console is shared with the shell.
  DWORD processes[2];
  if (::GetConsoleProcessList(processes, 2) != 1) return false;
  // A console no one sees (started hidden on purpose, or Wine's console of
  // a Unix terminal) has no window to close before the text is read.
  // user32 is loaded only here, on this rare way: a console program needs it
  // for nothing else.
  HWND window = ::GetConsoleWindow();
  HMODULE user32 = window ? ::LoadLibraryW(L"user32.dll") : nullptr;
  auto isVisible = user32 ? reinterpret_cast<BOOL(WINAPI*)(HWND)>(
                                reinterpret_cast<void*>(::GetProcAddress(user32, "IsWindowVisible")))
                          : nullptr;
  return isVisible && isVisible(window);
}

void watchInterrupts(std::function<void()> onInterrupt) {
  static std::once_flag started;
  std::call_once(started, [&onInterrupt] {
    theWatch().onInterrupt = std::move(onInterrupt);
    ::SetConsoleCtrlHandler(windows::consoleControl, TRUE);
  });
}

void workDone() {
  interruptWatch& watch = theWatch();
  {
    std::lock_guard lock(watch.mu);
    watch.done = true;
  }
  watch.doneChanged.notify_all();
}

}  // namespace ferrovane::console
