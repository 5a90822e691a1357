// The parts of console_windows.cpp that its tests reach besides console.h.
// Windows only.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

namespace ferrovane::console::windows {

// The words of `commandLine` split by the system's rules (CommandLineToArgvW),
// as UTF-8, the program's name first.
std::vector<std::string> commandLineWords(const wchar_t* commandLine);

// The console control handler that watchInterrupts installs: Ctrl-C,
// Ctrl-Break and closing the console call the watch's function the first
// time and are answered as handled; closing also waits, for a bounded time,
// until workDone. Any other event is left to the next handler.
BOOL WINAPI consoleControl(DWORD event);

}  // namespace ferrovane::console::windows
