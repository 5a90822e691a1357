// The development server's MCP endpoint "/mcp": the catalog's tools over the
// streamable HTTP transport, each call answered by the Service as the HTTP
// request of its operation. Destructive and costly tools first ask the user
// through the client (input requests with a request state).
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/json/json.h"
#include "internal/platform/mcp/jsonrpc.h"
#include "internal/devserver/service.h"

namespace httplib {
class Server;
}

namespace ferrovane::devserver {

struct McpHttpRequest {
  std::string method;  // POST, GET or DELETE
  std::multimap<std::string, std::string> query;
  std::string authorization;
  std::string sessionId;        // "Mcp-Session-Id"
  std::string protocolVersion;  // "MCP-Protocol-Version"
  std::string mcpMethod;        // "Mcp-Method"
  std::string mcpName;          // "Mcp-Name"
  std::string accept;
  std::string origin;       // "Origin", empty when absent
  std::string host;         // "Host"
  std::string lastEventId;  // "Last-Event-ID"
  std::string body;
};

// What is kept of the calls' event streams for clients that come back for
// them: the oldest events go first when a session, or all of them together,
// would hold more.
struct McpReplayLimits {
  std::size_t sessionBytes = 4 << 20;
  std::size_t totalBytes = 32 << 20;
};

class McpEndpoint {
 public:
  // `catalogText` empty: the compiled-in catalog. `versions`: the protocol
  // revisions spoken, newest first (empty: every one). `loopbackOnly`: the
  // server listens on a loopback address, so a request naming another host
  // is a DNS rebinding attempt.
  McpEndpoint(Service& service, std::string_view catalogText, std::vector<std::string> versions = {},
              bool loopbackOnly = true, McpReplayLimits replayLimits = {});
  ~McpEndpoint();

  HttpResponse handle(const McpHttpRequest& request);

  // Tools in one page of tools/list.
  static constexpr std::size_t kPageSize = 50;

 private:
  struct Tool;
  struct Session;
  struct Pending;
  struct Answer;
  struct StreamEvent;
  struct Replay;
  Answer dispatch(const McpHttpRequest& request, Session& session, const json::Value& id, const std::string& method,
                  const json::Value& params);
  HttpResponse handleStateless(const McpHttpRequest& request, const std::string& token,
                               const jsonrpc::Message& message);
  HttpResponse handleSession(const McpHttpRequest& request, const std::string& token, const jsonrpc::Message& message);
  HttpResponse handleBatch(const McpHttpRequest& request, const std::string& token);
  // A call's stream of events, kept for the session to pick up again.
  std::string streamEvents(const std::string& sessionId, std::string_view protocolVersion, const std::string& text);
  HttpResponse resumeStream(const McpHttpRequest& request, const std::string& token);
  // Drops the events kept for a session (under mutex_).
  void forgetStreams(const std::string& sessionId);
  bool speaks(std::string_view version) const;
  bool speaksStateless() const;
  json::Object serverInfo() const;
  std::vector<const Tool*> listed(const McpHttpRequest& request) const;
  const Tool* find(std::string_view name) const;
  json::Object call(const McpHttpRequest& request, Session& session, const Tool& tool, const json::Object& arguments,
                    const json::Value& params);
  json::Object execute(const McpHttpRequest& request, const Tool& tool, const json::Object& arguments);
  bool tokenKnown(std::string_view authorization) const;

  Service& service_;
  std::vector<std::string> versions_;
  bool loopbackOnly_ = true;
  std::vector<Tool> tools_;
  std::mutex mutex_;
  std::map<std::string, Session> sessions_;
  std::map<std::string, Pending> pending_;  // request state → the call it confirms
  std::uint64_t streams_ = 0;               // event streams opened
  McpReplayLimits replayLimits_;
  // By session: the events of its latest streams, oldest first.
  std::map<std::string, Replay> replay_;
  std::size_t replayBytes_ = 0;  // the size of every kept event
};

// Adds the routes of "/mcp" to `http`; call before the catch-all routes.
void mountMcp(httplib::Server& http, Service& service, std::string_view catalogText,
              std::vector<std::string> versions = {}, bool loopbackOnly = true);

}  // namespace ferrovane::devserver
