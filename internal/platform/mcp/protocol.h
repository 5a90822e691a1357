// Names and protocol revisions of the Model Context Protocol shared by our
// client and server.
#pragma once

#include <algorithm>
#include <array>
#include <string>
#include <string_view>

#include "internal/platform/json/json.h"

namespace ferrovane::mcp {

// Newest first. From kInputRequiredVersion on, a tool result may ask for
// input ("input_required"); older clients are asked with requests of their own.
inline constexpr std::array<std::string_view, 5> kProtocolVersions = {"2026-07-28", "2025-11-25", "2025-06-18",
                                                                      "2025-03-26", "2024-11-05"};
inline constexpr std::string_view kInputRequiredVersion = "2026-07-28";

inline bool supportedVersion(std::string_view v) {
  return std::find(kProtocolVersions.begin(), kProtocolVersions.end(), v) != kProtocolVersions.end();
}
// Revisions are dates, so they compare as text.
inline bool inputRequiredSupported(std::string_view v) { return supportedVersion(v) && v >= kInputRequiredVersion; }

// Request metadata members.
inline constexpr std::string_view kMetaClientCapabilities = "io.modelcontextprotocol/clientCapabilities";
inline constexpr std::string_view kMetaProtocolVersion = "io.modelcontextprotocol/protocolVersion";

struct Implementation {
  std::string name;
  std::string title;  // may be empty
  std::string version;

  json::Object toValue() const {
    json::Object o{{"name", name}, {"version", version}};
    if (!title.empty()) o["title"] = title;
    return o;
  }
};

}  // namespace ferrovane::mcp
