// The mcp command: a local MCP server on standard input and output that
// serves the tools of the server's /mcp endpoint and forwards every call.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/platform/http/http.h"
#include "internal/platform/mcp/client.h"
#include "internal/platform/mcp/server.h"
#include "internal/platform/core/context.h"
#include "internal/platform/core/error.h"
#include "internal/platform/core/io.h"

namespace ferrovane::cli {

using namespace http;

// The endpoint's query for --tools and --output-schemas: "" or "?" and the
// parameters form-encoded, sorted by name.
std::string mcpQuery(std::string_view tools, bool outputSchemas);

// Adds the API token to requests for the endpoint's own scheme and host
// (with port) only, and turns every redirect answer into redirectRefused.
class bearer final : public Transport {
 public:
  bearer(std::string token_, std::string scheme_, std::string host_, std::shared_ptr<Transport> base_)
      : token(std::move(token_)), scheme(std::move(scheme_)), host(std::move(host_)), base(std::move(base_)) {}
  std::string token;
  std::string scheme;
  std::string host;  // with the port as written
  std::shared_ptr<Transport> base;

  Result<HttpResponse> roundTrip(const Context& ctx, HttpRequest& request, const HttpClient& client) override;
};

// Runs the bridge until the local client closes its input. `base` carries
// the requests (none: libcurl's transport). Neither stream is closed.
// `warnings`, when given, hears of remote tools that are left out.
Error proxyMCP(const Context& ctx, Reader& in, Writer& out, std::string_view endpoint, std::string_view token,
               std::string_view version, std::shared_ptr<Transport> base, Writer* warnings = nullptr);

// Whether the local client can show the user a form for this call.
bool localElicits(const mcp::ToolRequest& request);

// The handler that serves the remote tool `name` locally.
mcp::ToolHandler forward(std::string name, std::shared_ptr<mcp::ClientSession> remote);

}  // namespace ferrovane::cli
