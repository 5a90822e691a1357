// Our MCP server on a byte stream pair: JSON-RPC messages, one per line
// (the stdio transport), with tools served by handlers on tasks of their own.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/platform/json/json.h"
#include "internal/platform/mcp/protocol.h"
#include "internal/platform/mcp/tool_result.h"
#include "internal/platform/core/context.h"
#include "internal/platform/core/error.h"
#include "internal/platform/core/io.h"

namespace ferrovane::jsonrpc {
struct Message;
}

namespace ferrovane::mcp {

// One tools/call of the client, as a handler sees it.
struct ToolRequest {
  std::string name;
  std::optional<std::string> arguments;  // the exact JSON text sent; nullopt when absent
  json::Value inputResponses;            // null when absent
  json::Value requestState;              // null when absent
  json::Value meta;                      // the request's "_meta", null when absent
  // The client's capabilities for this request: those sent in its metadata,
  // otherwise those declared at initialisation; null when neither.
  json::Value capabilities;
  Context ctx = Context::background();  // ends when the client cancels the call
  // The revision this call is served at.
  std::string protocolVersion;
  // Sends a notification about this call to the client (progress, log
  // messages); nothing once the call has ended or was cancelled.
  std::function<void(std::string_view method, const json::Value& params)> notify;
};

// The call's result object as sent to the client (content, structuredContent,
// isError; or inputRequests and requestState). An error becomes the call's
// JSON-RPC error (a jsonrpc::ProtocolError keeps its code).
using ToolHandler = std::function<Result<ToolResult>(const ToolRequest&)>;

// True when the result asks for input: a non-empty "inputRequests" object.
bool hasInputRequests(const ToolResult& result);

// At most this many bytes make one message; longer lines are refused.
inline constexpr std::size_t kMaxMessageBytes = 16 << 20;
// Tool calls running at once; more are refused until one ends.
inline constexpr int kMaxRunningCalls = 32;
// How long calls still running when the input ends may take to answer
// before they are cancelled.
inline constexpr Duration kDrainTimeout = std::chrono::seconds(2);

class Server {
 public:
  Server(Implementation implementation, std::string instructions);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Tools are listed in the order added. `tool` is the description as sent
  // (name, title, description, inputSchema, ...).
  void addTool(json::Object tool, ToolHandler handler);

  // Serves until `in` ends, then waits for the calls still running, at most
  // the drain time: those still running then are cancelled and waited for.
  // No error when the input simply ended; otherwise the read or write error.
  // Neither stream is closed.
  Error serve(const Context& ctx, Reader& in, Writer& out);
  void setDrainTimeout(Duration timeout) { drainTimeout_ = timeout; }

 private:
  struct Tool {
    json::Object description;
    ToolHandler handler;
  };
  struct Session;
  struct Outgoing;
  // Where the answer to one request goes: the output, or a batch's answer.
  using Reply = std::function<void(Outgoing)>;
  void handleLine(const std::shared_ptr<Session>& session, std::string_view line);
  void handleBatch(const std::shared_ptr<Session>& session, std::string_view line);
  // Handles one message; false when it was a request, whose answer goes to `reply`.
  void handleMessage(const std::shared_ptr<Session>& session, std::string_view line, const Reply& reply);
  void handleRequest(const std::shared_ptr<Session>& session, std::string_view line, const jsonrpc::Message& request,
                     const Reply& reply);
  void startCall(const std::shared_ptr<Session>& session, std::string_view line, const jsonrpc::Message& request,
                 const std::string& version, const json::Value& capabilities, const Reply& reply);
  json::Object initializeResult(std::string_view protocolVersion) const;
  json::Object discoverResult() const;

  Implementation implementation_;
  std::string instructions_;
  std::vector<Tool> tools_;
  Duration drainTimeout_ = kDrainTimeout;
};

}  // namespace ferrovane::mcp
