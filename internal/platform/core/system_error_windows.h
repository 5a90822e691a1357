// Windows error codes as the errno values the portable interfaces report, so
// that a message reads the same on every system ("no such file or directory").
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ferrovane::windows {

// The errno value closest to a Windows error code (GetLastError); EIO for
// codes without one.
int errnoFromError(unsigned long code);

// UTF-8 as the UTF-16 of the wide ("W") functions; nothing when `text` is no
// valid UTF-8 or holds a NUL.
std::optional<std::wstring> wideFromUtf8(std::string_view text);

}  // namespace ferrovane::windows
