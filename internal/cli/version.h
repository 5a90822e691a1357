// Versions of the command line and the server.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace ferrovane::cli {

// major, minor, patch, and commits after the release (0 for a release).
struct version {
  std::array<unsigned long long, 4> parts{};
  auto operator<=>(const version&) const = default;
};

// X.Y.Z or X.Y.Z-N-gH, after one optional leading "v".
std::optional<version> parseVersion(std::string_view text);

// Whether the server runs a newer version than this command line. A server
// version that differs and cannot be compared counts as newer.
bool ServerNewer(std::string_view cliVersion, std::string_view serverVersion);

}  // namespace ferrovane::cli
