// SHA-256 digests of uploaded files.
#pragma once

#include <string>
#include <string_view>

namespace ferrovane::devserver {

// The digest of `data` in lower-case hexadecimal.
std::string sha256Hex(std::string_view data);

}  // namespace ferrovane::devserver
