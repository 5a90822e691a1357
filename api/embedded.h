// The JSON documents compiled into the program. Both views are followed by at
// least 64 readable bytes (zeros), so they can be parsed in place.
#pragma once

#include <string_view>

namespace ferrovane::embedded {

// Bytes readable after the end of each document.
inline constexpr std::size_t kPadding = 64;

std::string_view catalog();
std::string_view routeManifest();

}  // namespace ferrovane::embedded
