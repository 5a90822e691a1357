// Our MCP client over the streamable HTTP transport: every message is a POST
// to the endpoint, answered with JSON, a stream of server-sent events, or
// 202 for notifications. The standalone event stream (GET) is not used.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/platform/http/http.h"
#include "internal/platform/json/json.h"
#include "internal/platform/mcp/protocol.h"
#include "internal/platform/core/context.h"
#include "internal/platform/core/error.h"

namespace ferrovane::mcp {

// Answers an elicitation request that the server sends on its own.
using ElicitationHandler = std::function<json::Object(const json::Value& params)>;

struct ClientOptions {
  std::string endpoint;
  std::shared_ptr<const http::HttpClient> http;  // carries every request
  Implementation implementation;
  // Declares the elicitation capability when set.
  ElicitationHandler elicitation;
};

struct ToolsPage {
  json::Array tools;
  std::string nextCursor;  // empty: the last page
};

struct CallToolParams {
  std::string name;
  std::optional<std::string> arguments;  // JSON text sent as it stands
  json::Value inputResponses;            // null: left out
  json::Value requestState;              // null: left out
  json::Object meta;                     // empty: left out
};

class ClientSession {
 public:
  // The initialize request and the initialized notification. A refused
  // request's error text holds its HTTP status; a transport error stays in
  // the chain (a refused redirect can be found by type).
  static Result<std::shared_ptr<ClientSession>> connect(const Context& ctx, ClientOptions options);

  const json::Object& initializeResult() const { return initialize_; }
  const std::string& protocolVersion() const { return protocolVersion_; }

  Result<ToolsPage> listTools(const Context& ctx, std::string_view cursor);
  // The result object as the server sent it; a JSON-RPC error answer is a
  // jsonrpc::ProtocolError.
  Result<json::Object> callTool(const Context& ctx, const CallToolParams& params);
  // Ends the session on the server (when it gave one); errors are ignored.
  void close();

  ClientSession(ClientOptions options) : options_(std::move(options)) {}

 private:
  // Sends one request (params as JSON text) and returns its result.
  Result<json::Value> request(const Context& ctx, std::string_view method, std::string paramsText);
  // Sends a notification or a response; nothing comes back.
  Error post(const Context& ctx, std::string_view what, const std::string& body);
  Result<http::HttpResponse> send(const Context& ctx, std::string_view what, http::HttpRequest& request);
  http::HttpRequest newRequest(std::string_view method, const std::string* body) const;
  Result<json::Value> readEvents(const Context& ctx, std::string_view method, const json::Value& id, Reader& body);
  // Answers a request the server sent within a stream.
  void answerServer(const Context& ctx, const json::Value& id, const std::string& method, const json::Value& params);
  std::string paramsWithMeta(json::Object params) const;

  ClientOptions options_;
  json::Object initialize_;
  std::string protocolVersion_;
  std::string sessionId_;
  std::atomic<std::int64_t> nextId_{0};
};

// Parses server-sent events: calls `onEvent(type, data)` for every event;
// stops at the end of `body` or when onEvent returns false.
Error readServerSentEvents(Reader& body,
                           const std::function<bool(std::string_view type, std::string_view data)>& onEvent);

}  // namespace ferrovane::mcp
