#include "internal/cli/bridge/bridge.h"

#include <algorithm>
#include <cctype>

#include "internal/cli/cli.h"
#include "internal/cli/client.h"
#include "internal/platform/http/url.h"
#include "internal/platform/cmdline/command.h"
#include "internal/cli/credentials/credentials.h"
#include "internal/cli/errors.h"
#include "internal/cli/safe.h"
#include "internal/cli/exit_codes.h"
#include "internal/platform/errs/errs.h"
#include "internal/platform/text/text.h"

namespace ferrovane::cli {

namespace {

constexpr std::string_view kLong =
    "Serves your Ferrovane tools: runs an MCP server on stdin/stdout for MCP clients that launch local commands "
    "(Claude Desktop, IDEs). It proxies every request to the /mcp endpoint of the logged-in server with your API "
    "token: the tools, permissions, confirmations and audit are the server's. Example client configuration: "
    "{\"command\": \"ferrovane\", \"args\": [\"mcp\", \"--stdio\"]}. The server lists a core set of tools by default, "
    "with tool_search and tool_call to reach the others; --tools chooses the groups listed (for example --tools "
    "runs,scenarios, or --tools all for every tool).";

std::string hostWithPort(const urlParts& url) { return url.hasPort ? url.host + ":" + url.port : url.host; }

// Answers every elicitation the remote server sends on its own: the local
// user is never asked behind the local client's back.
json::Object decline(const json::Value&) { return json::Object{{"action", "decline"}}; }

}  // namespace

std::string mcpQuery(std::string_view tools, bool outputSchemas) {
  std::string query;
  if (outputSchemas) query += "outputSchemas=true";
  if (std::string trimmed(text::trimSpace(tools)); !trimmed.empty()) {
    if (!query.empty()) query += '&';
    query += "tools=" + escapeQuery(trimmed);
  }
  return query.empty() ? query : "?" + query;
}

Result<HttpResponse> bearer::roundTrip(const Context& ctx, HttpRequest& request, const HttpClient& client) {
  auto target = splitURL(request.url);
  bool own = target && target->scheme == scheme && hostWithPort(*target) == host;
  if (!own) return base->roundTrip(ctx, request, client);

  HttpRequest copy = request;
  std::erase_if(copy.headers, [](const auto& h) {
    std::string name = h.first;
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    return name == "authorization";
  });
  copy.headers.emplace_back("Authorization", "Bearer " + token);
  auto response = base->roundTrip(ctx, copy, client);
  if (!response || !redirected(*response)) return response;
  Error refused = newRedirectRefused(*response);
  response->body.reset();
  return fail(refused);
}

bool localElicits(const mcp::ToolRequest& request) {
  const json::Value* elicitation = request.capabilities.find("elicitation");
  if (!elicitation || !elicitation->isObject()) return false;
  bool form = elicitation->find("form") != nullptr;
  bool url = elicitation->find("url") != nullptr;
  return form || !url;
}

mcp::ToolHandler forward(std::string name, std::shared_ptr<mcp::ClientSession> remote) {
  return [name = std::move(name),
          remote = std::move(remote)](const mcp::ToolRequest& local) -> Result<mcp::ToolResult> {
    mcp::CallToolParams call;
    call.name = name;
    call.arguments = local.arguments;
    call.inputResponses = local.inputResponses;
    call.requestState = local.requestState;
    bool elicits = localElicits(local);
    // No capabilities for this call: the server must not try to ask the user
    // through a client that cannot show the question.
    if (!elicits) call.meta[std::string(mcp::kMetaClientCapabilities)] = json::Object{};
    // What the local client asked to hear while the call runs: its progress
    // (under its own token) and log messages.
    for (std::string_view key : {std::string_view("progressToken"), mcp::kMetaLogLevel}) {
      if (const json::Value* v = local.meta.find(key)) call.meta[std::string(key)] = *v;
    }
    if (local.notify) {
      call.onNotification = [notify = local.notify](std::string_view method, const json::Value& params) {
        if (method == "notifications/progress" || method == "notifications/message") notify(method, params);
      };
    }

    // The result passes on as it came, never made into values: only the
    // members looked at here are read out of it.
    auto result = remote->callTool(local.ctx, call);
    if (!result) return result;
    bool inputRequired = result->get("resultType") == json::Value(mcp::kResultInputRequired);
    if (!mcp::hasInputRequests(*result)) {
      if (!inputRequired) return result;
      // Asked only to call again with the state handed out.
      json::Object again{{"resultType", mcp::kResultInputRequired}};
      if (auto state = result->get("requestState")) again["requestState"] = std::move(*state);
      return mcp::ToolResult(std::move(again));
    }
    if (elicits) {
      json::Object asks{{"inputRequests", *result->get("inputRequests")}};
      if (auto state = result->get("requestState")) asks["requestState"] = std::move(*state);
      return mcp::ToolResult(std::move(asks));
    }
    std::string document = errs::ToJSON(errs::ToProblem(errs::Conflict("confirmation.unavailable", {{"tool", name}})));
    return mcp::ToolResult(
        json::Object{{"content", json::Array{json::Object{{"type", "text"}, {"text", document}}}}, {"isError", true}});
  };
}

Error proxyMCP(const Context& ctx, Reader& in, Writer& out, std::string_view endpoint, std::string_view token,
               std::string_view version, std::shared_ptr<Transport> base, Writer* warnings) {
  if (!base) base = defaultTransport();
  auto url = splitURL(endpoint);
  if (!url) return usageError("invalid server URL: {}", url.error().text());
  if (url->scheme.empty() || url->host.empty())
    return usageError("invalid server URL: {} has no scheme or host", safeLine(endpoint));

  auto http = std::make_shared<HttpClient>();
  http->redirects = refuseRedirect;
  http->timeout = std::chrono::nanoseconds(0);
  http->transport = std::make_shared<bearer>(std::string(token), url->scheme, hostWithPort(*url), std::move(base));

  mcp::ClientOptions options;
  options.endpoint = endpoint;
  options.http = http;
  options.implementation = {"ferrovane-cli", "", std::string(version)};
  options.elicitation = decline;
  auto connected = mcp::ClientSession::connect(ctx, std::move(options));
  if (!connected) {
    const Error& err = connected.error();
    if (const auto* refused = err.as<redirectRefused>()) return makeExitError(exitUnreachable, refused->msg);
    std::string text = err.text();
    std::string lower = text;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    const bool unauthorized = text.find("401") != std::string::npos || lower.find("unauthorized") != std::string::npos;
    int code = unauthorized ? exitNotLoggedIn : exitUnreachable;
    return makeExitError(code, fmt::format("connect to {}: {}", safeLine(withoutUserinfo(endpoint)), safeLine(text)));
  }
  std::shared_ptr<mcp::ClientSession> remote = *connected;
  struct Closer {
    std::shared_ptr<mcp::ClientSession>& session;
    ~Closer() { session->close(); }
  } closer{remote};

  const json::Object& init = remote->initializeResult();
  std::string title = "Ferrovane";
  if (auto info = init.find("serverInfo"); info != init.end()) {
    if (auto remoteTitle = info->second.stringAt("title"); !remoteTitle.empty()) title = remoteTitle;
  }
  std::string instructions;
  if (auto it = init.find("instructions"); it != init.end() && it->second.isString())
    instructions = it->second.asString();
  mcp::Server server({"ferrovane", title, std::string(version)}, instructions);

  std::string cursor;
  do {
    auto page = remote->listTools(ctx, cursor);
    if (!page) return makeExitError(exitUnreachable, "list tools: " + safeLine(page.error().text()));
    for (auto& tool : page->tools) {
      std::string name(tool.stringAt("name"));
      server.addTool(std::move(tool.asObject()), forward(name, remote));
    }
    for (const auto& rejected : page->rejected) {
      if (warnings) {
        (void)warnings->write(fmt::format("Warning: the server's tool {} is left out: {}\n", safeLine(rejected.name),
                                          safeLine(rejected.reason)));
      }
    }
    cursor = page->nextCursor;
  } while (!cursor.empty());

  // What ends the serving now is our own standard input or output failing.
  if (Error err = server.serve(ctx, in, out)) return err.as<exitError>() ? err : makeExitError(exitFailure, err.text());
  return {};
}

std::unique_ptr<Command> app::mcpCommand() {
  auto cmd =
      std::make_unique<Command>("mcp", "Serve your Ferrovane tools to a local MCP client (stdio)", std::string(kLong));
  cmd->args = noArgs();
  auto stdio = std::make_shared<bool>(false);
  auto tools = std::make_shared<std::string>();
  auto outputSchemas = std::make_shared<bool>(false);
  cmd->flags().addBool("stdio", 0, stdio.get(), false, "Use the stdio transport (required)");
  cmd->flags().addString("tools", 0, tools.get(), "",
                         "Tool groups to list, comma-separated, or all (default: the server's core set)");
  cmd->flags().addBool("output-schemas", 0, outputSchemas.get(), false,
                       "Also list the output schema of each tool (larger list)");
  cmd->run = [this, stdio, tools, outputSchemas](Command& c, const Args&) -> Error {
    if (!*stdio) return makeExitError(exitUsage, "only the stdio transport is supported: ferrovane mcp --stdio");
    auto creds = credentials();
    if (!creds) return creds.error();
    std::string endpoint = creds->url + "/mcp" + mcpQuery(*tools, *outputSchemas);
    std::shared_ptr<Transport> base = env.HTTPClient ? env.HTTPClient->transport : nullptr;
    return proxyMCP(c.context(), *env.Stdin, *env.Stdout, endpoint, creds->token, env.Version, std::move(base),
                    env.Stderr);
  };
  return cmd;
}

}  // namespace ferrovane::cli
