#include "internal/devserver/mcp.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <random>
#include <set>

#include <fmt/format.h>
#include <httplib.h>

#include "api/embedded.h"
#include "internal/platform/http/url.h"
#include "internal/platform/mcp/jsonrpc.h"
#include "internal/platform/mcp/protocol.h"
#include "internal/platform/errs/errs.h"

namespace ferrovane::devserver {

namespace {

// The groups listed when the client names none.
const std::set<std::string, std::less<>> kCoreDomains = {"project",     "scenario", "test_config",
                                                         "environment", "run",      "report"};
constexpr std::size_t kMaxSessions = 1000;
constexpr std::size_t kMaxPending = 1000;

std::string compact(const json::Value& v) {
  auto text = json::write(v, {.indent = false, .escapeHTML = false});
  return text ? *text : std::string("null");
}

std::string randomToken() {
  std::random_device random;
  std::string out;
  for (int i = 0; i < 4; ++i) out += fmt::format("{:08x}", random());
  return out;
}

std::string plural(std::string_view word) {
  std::string w(word);
  if (w.ends_with("y") && w.size() > 1 && std::string_view("aeiou").find(w[w.size() - 2]) == std::string_view::npos)
    return w.substr(0, w.size() - 1) + "ies";
  if (w.ends_with("s") || w.ends_with("x") || w.ends_with("ch") || w.ends_with("sh")) return w + "es";
  return w + "s";
}

std::string queryValue(const std::multimap<std::string, std::string>& query, const std::string& name) {
  auto it = query.find(name);
  return it == query.end() ? std::string() : it->second;
}

HttpResponse jsonAnswer(int status, const std::string& body) {
  HttpResponse r;
  r.status = status;
  r.body = body;
  return r;
}

json::Object textResult(const std::string& text, bool isError) {
  json::Object r{{"content", json::Array{json::Object{{"type", "text"}, {"text", text}}}}};
  if (isError) r["isError"] = true;
  return r;
}

json::Object problemResult(const errs::Error& err) { return textResult(errs::ToJSON(errs::ToProblem(err)), true); }

bool canElicit(const json::Value& capabilities) {
  const json::Value* e = capabilities.find("elicitation");
  if (!e || !e->isObject()) return false;
  return e->find("form") != nullptr || e->find("url") == nullptr;
}

}  // namespace

struct McpEndpoint::Tool {
  std::string name;       // toolName
  std::string operation;  // catalog name
  std::string domain;
  std::string summary;
  std::string description;
  std::string effect;
  std::string method;
  std::string path;
  json::Value inputSchema;
  json::Value outputSchema;
  bool meta = false;  // tool_search or tool_call

  json::Object describe(bool withOutputSchema) const {
    json::Object t{{"name", name}, {"title", summary}, {"description", description}, {"inputSchema", inputSchema}};
    if (!meta) {
      t["annotations"] = json::Object{
          {"readOnlyHint", effect == "read"}, {"destructiveHint", effect == "destructive"}, {"openWorldHint", false}};
    }
    if (withOutputSchema && outputSchema.stringAt("type") == "object") t["outputSchema"] = outputSchema;
    return t;
  }
};

struct McpEndpoint::Session {
  std::string token;  // the session belongs to the token that opened it
  std::string protocolVersion;
  json::Value capabilities;
};

struct McpEndpoint::Pending {
  std::string sessionId;
  std::string tool;
  std::string arguments;  // compact JSON
};

McpEndpoint::McpEndpoint(Service& service, std::string_view catalogText) : service_(service) {
  auto doc = json::parse(catalogText.empty() ? embedded::catalog() : catalogText);
  if (doc && doc->find("operations") && doc->find("operations")->isArray()) {
    for (const auto& op : doc->find("operations")->asArray()) {
      const json::Value* tool = op.find("tool");
      const json::Value* aiOnly = op.find("aiOnly");
      const json::Value* http = op.find("http");
      if (!tool || !tool->isBool() || !tool->asBool() || (aiOnly && aiOnly->isBool() && aiOnly->asBool())) continue;
      if (!http || http->stringAt("method").empty() || !http->stringAt("output").empty() ||
          !http->stringAt("body").empty())
        continue;
      Tool t;
      t.operation = op.stringAt("name");
      t.domain = t.operation.substr(0, t.operation.find('.'));
      t.name = op.stringAt("toolName");
      if (t.name.empty()) {
        t.name = t.operation;
        std::replace(t.name.begin(), t.name.end(), '.', '_');
      }
      t.summary = op.stringAt("summary");
      t.description = op.stringAt("description");
      t.effect = op.stringAt("effect");
      t.method = http->stringAt("method");
      t.path = http->stringAt("path");
      if (const json::Value* s = op.find("inputSchema")) t.inputSchema = *s;
      if (const json::Value* s = op.find("outputSchema")) t.outputSchema = *s;
      tools_.push_back(std::move(t));
    }
  }
  Tool search;
  search.name = "tool_search";
  search.summary = "Find tools";
  search.description =
      "Searches every tool of the platform, also those not listed, by words of their name, title "
      "and description. Call a tool found here with tool_call.";
  search.inputSchema = json::Object{{"type", "object"},
                                    {"properties", json::Object{{"query", json::Object{{"type", "string"}}}}},
                                    {"required", json::Array{"query"}}};
  search.meta = true;
  tools_.push_back(search);
  Tool call;
  call.name = "tool_call";
  call.summary = "Call any tool";
  call.description = "Calls a tool by its name with its arguments, also a tool that is not listed.";
  call.inputSchema = json::Object{{"type", "object"},
                                  {"properties", json::Object{{"name", json::Object{{"type", "string"}}},
                                                              {"arguments", json::Object{{"type", "object"}}}}},
                                  {"required", json::Array{"name"}}};
  call.meta = true;
  tools_.push_back(call);
}

McpEndpoint::~McpEndpoint() = default;

bool McpEndpoint::tokenKnown(std::string_view auth) const {
  if (auth.size() <= 7 || (auth.substr(0, 7) != "Bearer " && auth.substr(0, 7) != "bearer ")) return false;
  auto presented = auth.substr(7);
  const auto& tokens = service_.config().tokens;
  return std::any_of(tokens.begin(), tokens.end(), [&](const Token& t) { return t.token == presented; });
}

const McpEndpoint::Tool* McpEndpoint::find(std::string_view name) const {
  for (const auto& t : tools_)
    if (t.name == name) return &t;
  return nullptr;
}

std::vector<const McpEndpoint::Tool*> McpEndpoint::listed(const McpHttpRequest& request) const {
  std::string groups = queryValue(request.query, "tools");
  bool all = groups == "all";
  std::set<std::string, std::less<>> wanted;
  if (groups.empty()) {
    wanted = kCoreDomains;
  } else {
    std::size_t start = 0;
    while (start <= groups.size()) {
      auto comma = groups.find(',', start);
      if (comma == std::string::npos) comma = groups.size();
      std::string g = groups.substr(start, comma - start);
      g.erase(0, g.find_first_not_of(' '));
      g.erase(g.find_last_not_of(' ') + 1);
      if (!g.empty()) wanted.insert(g);
      start = comma + 1;
    }
  }
  std::vector<const Tool*> out;
  for (const auto& t : tools_) {
    if (t.meta ? !all : (all || wanted.contains(t.domain) || wanted.contains(plural(t.domain)))) out.push_back(&t);
  }
  return out;
}

HttpResponse McpEndpoint::handle(const McpHttpRequest& request) {
  if (!tokenKnown(request.authorization)) {
    HttpResponse r = problemResponse(
        errs::New(errs::Kind::Unauthenticated, "auth.unauthenticated").withDetail("a valid bearer token is required"));
    r.headers.emplace_back("WWW-Authenticate", "Bearer");
    return r;
  }
  std::string token = request.authorization.substr(7);
  if (request.method == "DELETE") {
    std::lock_guard lock(mutex_);
    auto it = sessions_.find(request.sessionId);
    if (it == sessions_.end() || it->second.token != token)
      return problemResponse(errs::New(errs::Kind::NotFound, "resource.not_found"));
    sessions_.erase(it);
    return HttpResponse{.status = 204, .contentType = ""};
  }
  if (request.method != "POST") {
    HttpResponse r = problemResponse(errs::New(errs::Kind::MethodNotAllowed, "request.method_not_allowed"));
    r.headers.emplace_back("Allow", "POST, DELETE");
    return r;
  }

  auto message = jsonrpc::decode(request.body);
  if (!message) return jsonAnswer(400, jsonrpc::encodeError(message.error().id, message.error().error));
  if (!request.protocolVersion.empty() && !mcp::supportedVersion(request.protocolVersion)) {
    return jsonAnswer(400, jsonrpc::encodeError(
                               message->id, {jsonrpc::kInvalidRequest,
                                             "unsupported protocol version " + request.protocolVersion, std::nullopt}));
  }

  Session* session = nullptr;
  Session fresh;
  std::string newSessionId;
  if (message->isRequest() && message->method == "initialize") {
    std::string_view asked = message->params.stringAt("protocolVersion");
    fresh.protocolVersion = mcp::supportedVersion(asked) ? std::string(asked) : std::string(mcp::kProtocolVersions[1]);
    if (const json::Value* c = message->params.find("capabilities"); c && c->isObject()) fresh.capabilities = *c;
    fresh.token = token;
    newSessionId = randomToken();
    std::lock_guard lock(mutex_);
    if (sessions_.size() >= kMaxSessions) sessions_.erase(sessions_.begin());
    session = &sessions_.emplace(newSessionId, fresh).first->second;
  } else {
    if (request.sessionId.empty())
      return jsonAnswer(
          400, jsonrpc::encodeError(
                   message->id, {jsonrpc::kInvalidRequest, "Bad Request: Mcp-Session-Id is required", std::nullopt}));
    std::lock_guard lock(mutex_);
    auto it = sessions_.find(request.sessionId);
    if (it == sessions_.end() || it->second.token != token)
      return jsonAnswer(404, jsonrpc::encodeError(
                                 message->id, {jsonrpc::kInvalidRequest, "the session does not exist", std::nullopt}));
    fresh = it->second;
    session = &fresh;
  }
  if (!message->isRequest()) return HttpResponse{.status = 202, .contentType = ""};

  int rpcError = 0;
  std::string rpcMessage;
  json::Value result = dispatch(request, *session, message->id, message->method, message->params, rpcError, rpcMessage);
  std::string answer = rpcError ? jsonrpc::encodeError(message->id, {rpcError, rpcMessage, std::nullopt})
                                : jsonrpc::encodeResult(message->id, result);
  HttpResponse r = jsonAnswer(200, answer);
  // Tool calls come as a stream of events when the client takes one.
  if (message->method == "tools/call" && request.accept.find("text/event-stream") != std::string::npos) {
    r.contentType = "text/event-stream";
    r.body = "event: message\ndata: " + answer + "\n\n";
  }
  if (!newSessionId.empty()) r.headers.emplace_back("Mcp-Session-Id", newSessionId);
  return r;
}

json::Value McpEndpoint::dispatch(const McpHttpRequest& request, Session& session, const json::Value&,
                                  const std::string& method, const json::Value& params, int& rpcError,
                                  std::string& rpcMessage) {
  if (method == "initialize") {
    return json::Object{
        {"protocolVersion", session.protocolVersion},
        {"capabilities", json::Object{{"tools", json::Object{}}}},
        {"serverInfo", json::Object{{"name", "ferrovane-devserver"},
                                    {"title", "Ferrovane (development server)"},
                                    {"version", service_.config().version}}},
        {"instructions",
         "Tools of the Ferrovane development server. Use tool_search to find tools that are not listed and tool_call to call them."}};
  }
  if (method == "ping") return json::Object{};
  if (method == "tools/list") {
    auto tools = listed(request);
    std::size_t start = 0;
    if (std::string_view cursor = params.stringAt("cursor"); !cursor.empty()) {
      std::size_t parsed = 0;
      auto [end, ec] = std::from_chars(cursor.data(), cursor.data() + cursor.size(), parsed);
      if (ec != std::errc() || end != cursor.data() + cursor.size() || parsed == 0 || parsed >= tools.size()) {
        rpcError = jsonrpc::kInvalidParams;
        rpcMessage = "Invalid params: unknown cursor";
        return {};
      }
      start = parsed;
    }
    bool outputSchemas = queryValue(request.query, "outputSchemas") == "true";
    json::Array page;
    for (std::size_t i = start; i < tools.size() && i < start + kPageSize; ++i)
      page.emplace_back(tools[i]->describe(outputSchemas));
    json::Object result{{"tools", std::move(page)}};
    if (start + kPageSize < tools.size()) result["nextCursor"] = std::to_string(start + kPageSize);
    return result;
  }
  if (method == "tools/call") {
    const Tool* tool = find(params.stringAt("name"));
    const json::Value* arguments = params.find("arguments");
    if (!tool) {
      rpcError = jsonrpc::kInvalidParams;
      rpcMessage = "Unknown tool: " + std::string(params.stringAt("name"));
      return {};
    }
    if (arguments && !arguments->isObject()) {
      rpcError = jsonrpc::kInvalidParams;
      rpcMessage = "Invalid params: arguments must be an object";
      return {};
    }
    return call(request, session, *tool, arguments ? arguments->asObject() : json::Object{}, params);
  }
  rpcError = jsonrpc::kMethodNotFound;
  rpcMessage = "Method not found: " + method;
  return {};
}

json::Object McpEndpoint::call(const McpHttpRequest& request, Session& session, const Tool& tool,
                               const json::Object& arguments, const json::Value& params) {
  if (tool.name == "tool_search") {
    std::string query(json::Value(arguments).stringAt("query"));
    std::transform(query.begin(), query.end(), query.begin(), [](unsigned char c) { return std::tolower(c); });
    json::Array found;
    for (const auto& t : tools_) {
      if (t.meta) continue;
      std::string text = t.name + " " + t.summary + " " + t.description;
      std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
      if (text.find(query) != std::string::npos)
        found.emplace_back(json::Object{{"name", t.name}, {"title", t.summary}});
    }
    json::Object answer{{"tools", std::move(found)}};
    json::Object r = textResult(compact(answer), false);
    r["structuredContent"] = std::move(answer);
    return r;
  }
  if (tool.name == "tool_call") {
    json::Value args(arguments);
    const Tool* target = find(args.stringAt("name"));
    if (!target || target->meta)
      return problemResult(
          errs::New(errs::Kind::NotFound, "resource.not_found", {{"tool", json::Value(args.stringAt("name"))}}));
    const json::Value* inner = args.find("arguments");
    return call(request, session, *target, inner && inner->isObject() ? inner->asObject() : json::Object{}, params);
  }

  if (tool.effect == "destructive" || tool.effect == "costly") {
    const json::Value* meta = params.find("_meta");
    const json::Value* sent = meta ? meta->find(mcp::kMetaClientCapabilities) : nullptr;
    const json::Value& capabilities = sent && sent->isObject() ? *sent : session.capabilities;
    std::string argumentsText = compact(arguments);
    std::string_view state = params.stringAt("requestState");
    const json::Value* responses = params.find("inputResponses");
    const json::Value* answer = responses ? responses->find("confirm") : nullptr;
    bool confirmed = false;
    if (answer && !state.empty()) {
      std::lock_guard lock(mutex_);
      auto it = pending_.find(std::string(state));
      // The state is the client's to send back, so it only counts for the call it was made for.
      if (it != pending_.end() && it->second.sessionId == request.sessionId && it->second.tool == tool.name &&
          it->second.arguments == argumentsText) {
        pending_.erase(it);
        std::string_view action = answer->stringAt("action");
        const json::Value* content = answer->find("content");
        const json::Value* yes = content ? content->find("confirm") : nullptr;
        if (action != "accept" || (yes && !(yes->isBool() && yes->asBool())))
          return problemResult(errs::Conflict("confirmation.declined", {{"tool", tool.name}}));
        confirmed = true;
      }
    }
    if (!confirmed) {
      if (!canElicit(capabilities))
        return problemResult(errs::Conflict("confirmation.unavailable", {{"tool", tool.name}}));
      std::string nonce = randomToken();
      {
        std::lock_guard lock(mutex_);
        if (pending_.size() >= kMaxPending) pending_.erase(pending_.begin());
        pending_[nonce] = Pending{request.sessionId, tool.name, argumentsText};
      }
      json::Object schema{
          {"type", "object"},
          {"properties", json::Object{{"confirm", json::Object{{"type", "boolean"}, {"title", "Confirm"}}}}},
          {"required", json::Array{"confirm"}}};
      json::Object ask{{"method", "elicitation/create"},
                       {"params", json::Object{{"message", fmt::format("{} is {}: confirm to go on ({})", tool.name,
                                                                       tool.effect, tool.summary)},
                                               {"requestedSchema", std::move(schema)}}}};
      return json::Object{{"inputRequests", json::Object{{"confirm", std::move(ask)}}}, {"requestState", nonce}};
    }
  }
  return execute(request, tool, arguments);
}

json::Object McpEndpoint::execute(const McpHttpRequest& request, const Tool& tool, const json::Object& arguments) {
  HttpRequest call;
  call.method = tool.method;
  call.authorization = request.authorization;
  call.contentType = "application/json";
  json::Object rest = arguments;
  std::string path;
  std::size_t pos = 0;
  while (pos < tool.path.size()) {
    auto open = tool.path.find('{', pos);
    auto close = open == std::string::npos ? std::string::npos : tool.path.find('}', open);
    if (close == std::string::npos) {
      path += tool.path.substr(pos);
      break;
    }
    path += tool.path.substr(pos, open - pos);
    std::string name = tool.path.substr(open + 1, close - open - 1);
    auto it = rest.find(name);
    if (it == rest.end() || it->second.isNull()) {
      errs::FieldError f{
          .location = "path." + name, .message = "is required", .pointer = "/" + name, .code = "validation.required"};
      return problemResult(errs::New(errs::Kind::Invalid, "request.invalid").withFields({f}));
    }
    path += http::escapePathSegment(json::scalarString(it->second));
    rest.erase(it);
    pos = close + 1;
  }
  call.path = path;
  if (call.method == "GET" || call.method == "DELETE") {
    for (const auto& [name, value] : rest) {
      if (value.isArray()) {
        for (const auto& item : value.asArray()) call.query.emplace(name, json::scalarString(item));
      } else {
        call.query.emplace(name, json::scalarString(value));
      }
    }
  } else {
    call.body = compact(rest);
  }
  HttpResponse answer = service_.handle(call);
  bool ok = answer.status >= 200 && answer.status <= 299;
  json::Object result = textResult(answer.body.empty() ? "{}" : answer.body, !ok);
  if (ok) {
    if (auto doc = json::parse(answer.body); doc && doc->isObject()) result["structuredContent"] = std::move(*doc);
  }
  return result;
}

void mountMcp(httplib::Server& http, Service& service, std::string_view catalogText) {
  auto endpoint = std::make_shared<McpEndpoint>(service, catalogText);
  auto handler = [endpoint](const httplib::Request& req, httplib::Response& res) {
    McpHttpRequest request;
    request.method = req.method;
    for (const auto& [k, v] : req.params) request.query.emplace(k, v);
    request.authorization = req.get_header_value("Authorization");
    request.sessionId = req.get_header_value("Mcp-Session-Id");
    request.protocolVersion = req.get_header_value("MCP-Protocol-Version");
    request.accept = req.get_header_value("Accept");
    request.body = req.body;
    HttpResponse answer = endpoint->handle(request);
    res.status = answer.status;
    for (const auto& [k, v] : answer.headers) res.set_header(k, v);
    if (!answer.body.empty()) res.set_content(answer.body, answer.contentType);
  };
  http.Post("/mcp", handler);
  http.Get("/mcp", handler);
  http.Delete("/mcp", handler);
}

}  // namespace ferrovane::devserver
