// Names and protocol revisions of the Model Context Protocol shared by our
// client and server.
#pragma once

#include <algorithm>
#include <array>
#include <string>
#include <string_view>

#include "internal/platform/json/json.h"

namespace ferrovane::mcp {

// Newest first. Revisions from kStatelessVersion on have no handshake and no
// session: every request carries its revision, the client's capabilities and
// identity in its metadata, and a tool that needs input answers with an
// "input_required" result. The older ones open with initialize, and a server
// asks such a client for input with requests of its own.
inline constexpr std::array<std::string_view, 5> kProtocolVersions = {"2026-07-28", "2025-11-25", "2025-06-18",
                                                                      "2025-03-26", "2024-11-05"};
inline constexpr std::string_view kStatelessVersion = "2026-07-28";
// The newest revision that opens with initialize: what an initialize asking
// for a revision we do not speak is answered with.
inline constexpr std::string_view kNewestHandshakeVersion = "2025-11-25";
// The one revision that carries JSON-RPC batches.
inline constexpr std::string_view kBatchVersion = "2025-03-26";

inline bool supportedVersion(std::string_view v) {
  return std::find(kProtocolVersions.begin(), kProtocolVersions.end(), v) != kProtocolVersions.end();
}
// Revisions are dates, so they compare as text.
inline bool statelessVersion(std::string_view v) { return supportedVersion(v) && v >= kStatelessVersion; }
inline bool handshakeVersion(std::string_view v) { return supportedVersion(v) && v < kStatelessVersion; }
// Revisions whose event streams a client picks up again after a break (GET
// with Last-Event-ID): the streamable HTTP ones with sessions.
inline bool resumableVersion(std::string_view v) { return handshakeVersion(v) && v >= "2025-03-26"; }

// Request and result metadata members.
inline constexpr std::string_view kMetaClientCapabilities = "io.modelcontextprotocol/clientCapabilities";
inline constexpr std::string_view kMetaProtocolVersion = "io.modelcontextprotocol/protocolVersion";
inline constexpr std::string_view kMetaClientInfo = "io.modelcontextprotocol/clientInfo";
inline constexpr std::string_view kMetaServerInfo = "io.modelcontextprotocol/serverInfo";
inline constexpr std::string_view kMetaLogLevel = "io.modelcontextprotocol/logLevel";

// Error codes of the protocol's own.
inline constexpr int kHeaderMismatch = -32020;
inline constexpr int kMissingRequiredClientCapability = -32021;
inline constexpr int kUnsupportedProtocolVersion = -32022;

// Result kinds of the stateless revisions.
inline constexpr std::string_view kResultComplete = "complete";
inline constexpr std::string_view kResultInputRequired = "input_required";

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

// The versions list of an unsupported-version error, newest first.
inline json::Array supportedVersionList() { return json::Array(kProtocolVersions.begin(), kProtocolVersions.end()); }

}  // namespace ferrovane::mcp
