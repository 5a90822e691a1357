// Our MCP client over the streamable HTTP transport: every message is a POST
// to the endpoint, answered with JSON, a stream of server-sent events, or
// 202 for notifications. The standalone event stream (GET) is not used.
//
// Connecting asks the server for its revisions with server/discover first
// and speaks the newest stateless revision both know; a server that does not
// know discovery (or knows only older revisions) gets the initialize
// handshake of the newest older revision both speak.
//
// On the older revisions a call's stream that the server closes after naming
// an event is picked up again with GET and Last-Event-ID, after the wait the
// server asked for. On the stateless ones, tool parameters that a tool's
// schema marks with "x-mcp-header" travel in Mcp-Param-* headers as well.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/http/http.h"
#include "internal/platform/json/json.h"
#include "internal/platform/mcp/jsonrpc.h"
#include "internal/platform/mcp/protocol.h"
#include "internal/platform/mcp/tool_result.h"
#include "internal/platform/core/context.h"
#include "internal/platform/core/error.h"

namespace ferrovane::mcp {

// Answers an elicitation request that the server sends on its own.
using ElicitationHandler = std::function<json::Object(const json::Value& params)>;
// Receives the notifications the server sends about one request (progress,
// log messages) while it runs.
using NotificationHandler = std::function<void(std::string_view method, const json::Value& params)>;

struct ClientOptions {
  std::string endpoint;
  std::shared_ptr<const http::HttpClient> http;  // carries every request
  Implementation implementation;
  // Declares the elicitation capability when set.
  ElicitationHandler elicitation;
  // The revisions to offer, newest first; empty: every one we speak.
  std::vector<std::string> versions;
  // Waits before a stream is picked up again; none: ferrovane::sleep.
  std::function<Error(const Context&, Duration)> sleep;
  // The clock that bounds how long a call's stream is picked up; none: Clock::now.
  std::function<Clock::time_point()> now;
};

// A tool left out of a listing: its header annotations cannot be followed.
struct RejectedTool {
  std::string name;
  std::string reason;
};

struct ToolsPage {
  json::Array tools;
  std::string nextCursor;  // empty: the last page
  std::vector<RejectedTool> rejected;
};

// A tool parameter mirrored into the header "Mcp-Param-" + name.
struct ParamHeader {
  std::vector<std::string> path;  // the chain of "properties" keys leading to it
  std::string name;
  friend bool operator==(const ParamHeader&, const ParamHeader&) = default;
};

// The parameters an input schema marks with "x-mcp-header", by key order,
// or why the marks are unusable (an empty or malformed header name, a name
// given twice, a parameter that is not a string, integer or boolean, a mark
// that only "properties" keys do not lead to).
Result<std::vector<ParamHeader>> paramHeaders(const json::Value& inputSchema);

struct CallToolParams {
  std::string name;
  std::optional<std::string> arguments;  // JSON text sent as it stands
  json::Value inputResponses;            // null: left out
  json::Value requestState;              // null: left out
  json::Object meta;                     // empty: left out
  NotificationHandler onNotification;    // none: notifications are dropped
};

// A request the server refused with an HTTP status outside 2xx. Its text
// holds the status and what the body names.
class HttpRefused final : public ErrorValue {
 public:
  int status = 0;
  std::string message;
  std::optional<jsonrpc::ErrorObject> rpc;  // the JSON-RPC error of the body
  std::string text() const override { return message; }
};

class ClientSession {
 public:
  // Discovery or the initialize handshake (see above). A refused request's
  // error text holds its HTTP status; a transport error stays in the chain
  // (a refused redirect can be found by type).
  static Result<std::shared_ptr<ClientSession>> connect(const Context& ctx, ClientOptions options);

  // What the server told of itself, in the shape of an initialize result
  // (protocolVersion, capabilities, serverInfo, instructions) at every revision.
  const json::Object& initializeResult() const { return initialize_; }
  const std::string& protocolVersion() const { return protocolVersion_; }
  bool stateless() const { return statelessVersion(protocolVersion_); }

  Result<ToolsPage> listTools(const Context& ctx, std::string_view cursor);
  // The result object as the server sent it, held in the document of the
  // answer; a JSON-RPC error answer is a jsonrpc::ProtocolError. A cancelled
  // context cancels the call on the server too.
  Result<ToolResult> callTool(const Context& ctx, const CallToolParams& params);
  // Ends the session on the server (when it gave one); errors are ignored.
  void close();

  ClientSession(ClientOptions options) : options_(std::move(options)) {}

 private:
  struct Sent {
    std::string method;
    std::string name;      // params.name of tools/call: the Mcp-Name header
    http::Headers params;  // the Mcp-Param-* headers
  };
  // A result as it came: the document of its answer and the result in it.
  struct Received {
    std::shared_ptr<const json::Document> document;
    const json::Node* result = nullptr;
  };
  Error discover(const Context& ctx, bool& legacy);
  Error initialize(const Context& ctx, std::string_view version);
  // Sends one request (params as JSON text) and returns its result.
  Result<json::Value> request(const Context& ctx, const Sent& sent, std::string paramsText,
                              const NotificationHandler& onNotification = {});
  Result<Received> exchange(const Context& ctx, const Sent& sent, std::string paramsText,
                            const NotificationHandler& onNotification);
  // Sends a notification or a response; nothing comes back.
  Error post(const Context& ctx, std::string_view what, const std::string& body);
  Result<http::HttpResponse> send(const Context& ctx, std::string_view what, http::HttpRequest& request);
  http::HttpRequest newRequest(std::string_view method, const std::string* body, const Sent* sent) const;
  Result<Received> readEvents(const Context& ctx, std::string_view method, const json::Value& id,
                              http::HttpResponse& response, const NotificationHandler& onNotification);
  // The GET that picks a stream up after its last event.
  Result<http::HttpResponse> resume(const Context& ctx, std::string_view method, const std::string& lastEventId,
                                    bool& connectionFailed);
  http::Headers paramHeadersFor(const std::string& tool, const std::optional<std::string>& arguments);
  // Answers a request the server sent within a stream.
  void answerServer(const Context& ctx, const json::Value& id, const std::string& method, const json::Value& params);
  std::string paramsWithMeta(json::Object params) const;
  json::Object capabilities() const;
  std::vector<std::string> offered() const;

  ClientOptions options_;
  json::Object initialize_;
  std::string protocolVersion_;
  std::string sessionId_;
  std::atomic<std::int64_t> nextId_{0};
  std::mutex toolsMu_;
  std::map<std::string, std::vector<ParamHeader>, std::less<>> paramHeaders_;  // by tool, as last listed
};

// The longest event id that is kept: it goes back in a header.
inline constexpr std::size_t kMaxEventIdBytes = 1024;

// Whether an event id can go back as it stands in the Last-Event-ID header:
// UTF-8 without control characters, at most kMaxEventIdBytes long.
bool resumableEventId(std::string_view id);

// Where a stream of events stands: the id of its last event and the
// reconnection time it asked for.
struct EventStreamPosition {
  std::string lastEventId;
  std::optional<std::chrono::milliseconds> retry;
};

// Parses server-sent events: calls `onEvent(type, data)` for every event;
// stops at the end of `body` or when onEvent returns false. `position`, when
// given, follows the "id" and "retry" fields (and starts from its id); an id
// that resumableEventId refuses is ignored, and the last one stays. The
// data is handed over as the string it was gathered in, which onEvent may
// take (see jsonrpc::decodeReceived). A long line is gathered without
// growing it step by step (each step would hold it twice for a moment);
// `expectedBytes`, the stream's length when known, bounds the room it takes.
Error readServerSentEvents(Reader& body, const std::function<bool(std::string_view type, std::string& data)>& onEvent,
                           EventStreamPosition* position = nullptr, std::size_t expectedBytes = 0);

// A header value as the stateless revisions carry it: as it is when it is
// visible ASCII (inner spaces allowed), otherwise "=?base64?...?=".
std::string headerSafe(std::string_view value);

}  // namespace ferrovane::mcp
