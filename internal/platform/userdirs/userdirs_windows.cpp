#include "internal/platform/userdirs/userdirs.h"

#include <windows.h>
// After windows.h, which they need.
#include <knownfolders.h>
#include <shlobj.h>

#include <fmt/format.h>

#include "internal/platform/text/text.h"

namespace ferrovane::userdirs {

namespace {

// UTF-16 from the system as UTF-8; a surrogate without its other half
// becomes U+FFFD.
std::string toUtf8(std::wstring_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t c = static_cast<char16_t>(text[i]);
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (static_cast<char16_t>(text[i + 1]) - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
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
