// What a console program gets from its process and its console: its
// arguments and environment as UTF-8, whether a standard stream is a console
// and how wide it is, the echo of typed input, and interrupts (Ctrl-C,
// termination) as a call instead of the end of the process. One
// implementation per system: console_posix.cpp, console_windows.cpp.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace ferrovane::console {

// The descriptors of the standard streams.
inline constexpr int standardInput = 0;
inline constexpr int standardOutput = 1;
inline constexpr int standardError = 2;

// The words the program was started with, after its own name, as UTF-8.
// POSIX: argv as it is. Windows: the process's command line (GetCommandLineW)
// split by the system's rules, whatever `argv` holds.
std::vector<std::string> processArguments(int argc, char** argv);

// The value of the environment variable `name` as UTF-8; "" when it is not
// set.
std::string environmentValue(std::string_view name);

// Whether the descriptor `fd` is a console (a terminal).
bool isTerminal(int fd);
// The width in columns of the console `fd`; 0 when it is none or does not say.
int terminalColumns(int fd);
// Turns off the echo of the console `fd`; returns what restores it, or an
// empty function when `fd` is not a console. The line feed that ends the
// input still reaches the screen, so the next line does not begin beside
// the prompt.
std::function<void()> hideTerminalInput(int fd);

// Sets up the process's console for UTF-8 text and the VT sequences of
// progress lines (Windows: console code pages and virtual terminal
// processing); returns what puts the earlier settings back, to call once
// before the process ends. Empty when nothing was changed (POSIX: always).
std::function<void()> prepareConsole();

// True when the console was made for this process alone: a console program
// started from the file manager instead of a command prompt, whose window
// closes as soon as it ends. Always false on POSIX.
bool startedWithoutConsole();

// From the first call on, the first interrupt or termination request (POSIX:
// SIGINT, SIGTERM; Windows: Ctrl-C, Ctrl-Break, closing the console) calls
// `onInterrupt` once, on a task of its own, instead of ending the process;
// every later one is swallowed. Later calls of watchInterrupts do nothing.
// Call it from the main task before any other task is started (on POSIX the
// signals are blocked in the calling task and the ones it starts).
void watchInterrupts(std::function<void()> onInterrupt);

// Tells the interrupt watch that the program has finished its work and its
// clean-up. On Windows the closing of the console waits for this, for a
// bounded time, before the system ends the process; nothing on POSIX.
void workDone();

}  // namespace ferrovane::console
