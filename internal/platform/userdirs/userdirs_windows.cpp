#include "internal/platform/userdirs/userdirs.h"

#include <windows.h>
// After windows.h, which they need.
#include <knownfolders.h>
#include <shlobj.h>

#include <fmt/format.h>

#include "internal/platform/text/text.h"
#include "internal/platform/text/utf16.h"

namespace ferrovane::userdirs {

namespace {

// The folder as UTF-8; a surrogate without its other half becomes U+FFFD.
std::string toUtf8(std::wstring_view text) {
  return text::utf8FromUtf16Lossy(std::u16string_view(reinterpret_cast<const char16_t*>(text.data()), text.size()));
}

bool isSeparator(char c) { return c == '\\' || c == '/'; }

// A drive and its root ("C:\...") or a share ("\\server\share\...").
// "\dir" (the current drive's) and "C:dir" (relative to the drive's current
// directory) depend on the process's state.
bool isAbsolute(std::string_view path) {
  if (path.size() >= 3 && ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z')) &&
      path[1] == ':' && isSeparator(path[2])) {
    return true;
  }
  return path.size() >= 3 && isSeparator(path[0]) && isSeparator(path[1]) && !isSeparator(path[2]);
}

}  // namespace

Result<std::string> configDir(const Lookup&) {
  // The roaming folder (%APPDATA%): the settings follow the user to other
  // machines of a domain.
  wchar_t* folder = nullptr;
  HRESULT status = ::SHGetKnownFolderPath(FOLDERID_RoamingAppData, 0, nullptr, &folder);
  std::string dir = SUCCEEDED(status) ? toUtf8(folder) : std::string();
  ::CoTaskMemFree(folder);
  if (FAILED(status)) {
    return fail(newError(
        fmt::format("the system names no roaming application data folder (error 0x{:08X})", static_cast<unsigned long>(status))));
  }
  if (!isAbsolute(dir)) {
    return fail(newError(fmt::format("the user configuration directory {} is not absolute", text::quoted(dir))));
  }
  return dir;
}

std::string join(std::string_view dir, std::string_view name) {
  std::string path(dir);
  path += '\\';
  path += name;
  return path;
}

}  // namespace ferrovane::userdirs
