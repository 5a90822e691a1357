#include "internal/platform/mcp/client.h"

#include <fmt/format.h>

#include "internal/platform/mcp/jsonrpc.h"
#include "internal/platform/errs/errs.h"
#include "internal/platform/text/text.h"

namespace ferrovane::mcp {

namespace {

constexpr std::size_t kMaxAnswerBytes = 16 << 20;
constexpr std::size_t kMaxErrorBytes = 64 << 10;
constexpr auto kCloseTimeout = std::chrono::seconds(5);

std::string compact(const json::Value& value) {
  auto text = json::write(value, {.indent = false, .escapeHTML = false});
  return text ? *text : std::string("null");
}

std::string_view mediaType(std::string_view contentType) {
  auto end = contentType.find(';');
  std::string_view type = contentType.substr(0, end);
  while (!type.empty() && type.back() == ' ') type.remove_suffix(1);
  return type;
}

using text::equalFold;

// The text of a refused answer: its status, reason and what the body names
// (a problem's code or a JSON-RPC error's message).
Error refusedError(std::string_view what, http::HttpResponse& response) {
  std::string body;
  if (response.body) {
    auto read = readAll(*response.body, kMaxErrorBytes);
    if (read) body = std::move(*read);
  }
  std::string text = fmt::format("{}: HTTP {}", what, response.status);
  if (auto reason = errs::StatusText(response.status); !reason.empty()) text += fmt::format(" {}", reason);
  if (auto doc = json::parse(body); doc && doc->isObject()) {
    if (auto code = doc->stringAt("code"); !code.empty()) {
      text += fmt::format(": {}", code);
    } else if (const json::Value* error = doc->find("error"); error && !error->stringAt("message").empty()) {
      text += fmt::format(": {}", error->stringAt("message"));
    }
  }
  return newError(std::move(text));
}

// Visible ASCII only, as a session id must be.
bool validSessionId(std::string_view id) {
  if (id.empty()) return false;
  for (unsigned char c : id) {
    if (c < 0x21 || c > 0x7E) return false;
  }
  return true;
}

// The params object's text with the raw arguments added as the first member.
std::string withArguments(const std::string& params, const std::optional<std::string>& arguments) {
  if (!arguments) return params;
  std::string rest = params.substr(1);
  return "{\"arguments\":" + *arguments + (rest == "}" ? "" : ",") + rest;
}

}  // namespace

Error readServerSentEvents(Reader& body, const std::function<bool(std::string_view, std::string_view)>& onEvent) {
  std::string line, type, data;
  bool hasData = false;
  std::vector<char> chunk(16 * 1024);
  bool skipLF = false;  // a CR ended the last line
  auto dispatch = [&]() -> bool {
    bool go = true;
    if (hasData) go = onEvent(type.empty() ? "message" : type, data);
    type.clear();
    data.clear();
    hasData = false;
    return go;
  };
  auto field = [&](std::string_view l) {
    if (l.empty()) return dispatch();
    if (l.front() == ':') return true;  // a comment
    auto colon = l.find(':');
    std::string_view name = l.substr(0, colon);
    std::string_view value = colon == std::string_view::npos ? std::string_view() : l.substr(colon + 1);
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    if (name == "event") {
      type = value;
    } else if (name == "data") {
      if (hasData) data += '\n';
      data += value;
      hasData = true;
    }
    return true;  // "id" and "retry" are of no use without resumption
  };
  for (;;) {
    auto n = body.read(chunk);
    if (!n) return n.error();
    if (*n == 0) break;
    for (std::size_t i = 0; i < *n; ++i) {
      char c = chunk[i];
      if (skipLF && c == '\n') {
        skipLF = false;
        continue;
      }
      skipLF = false;
      if (c == '\r' || c == '\n') {
        skipLF = c == '\r';
        if (!field(line)) return {};
        line.clear();
        continue;
      }
      line += c;
      if (line.size() + data.size() > kMaxAnswerBytes) return newError("an event of the stream is too long");
    }
  }
  if (!line.empty() && !field(line)) return {};
  return {};
}

Result<std::shared_ptr<ClientSession>> ClientSession::connect(const Context& ctx, ClientOptions options) {
  auto session = std::make_shared<ClientSession>(std::move(options));
  json::Object capabilities;
  if (session->options_.elicitation) capabilities["elicitation"] = json::Object{};
  json::Object params{{"protocolVersion", kProtocolVersions[0]},
                      {"capabilities", std::move(capabilities)},
                      {"clientInfo", session->options_.implementation.toValue()}};
  auto result = session->request(ctx, "initialize", compact(params));
  if (!result) return fail(result.error());
  if (!result->isObject()) return fail(newError("initialize: the answer is not an object"));
  std::string_view version = result->stringAt("protocolVersion");
  if (!supportedVersion(version)) {
    return fail(errorf("initialize: the server speaks protocol version \"{}\", which this program does not", version));
  }
  session->initialize_ = result->asObject();
  session->protocolVersion_ = version;
  if (Error err = session->post(ctx, "notifications/initialized",
                                jsonrpc::encodeNotification("notifications/initialized", {}))) {
    return fail(err);
  }
  return session;
}

std::string ClientSession::paramsWithMeta(json::Object params) const {
  // From this revision on, every request carries what the handshake declared.
  if (inputRequiredSupported(protocolVersion_)) {
    json::Object meta;
    if (auto it = params.find("_meta"); it != params.end() && it->second.isObject()) meta = it->second.asObject();
    if (!meta.contains(kMetaProtocolVersion)) meta[std::string(kMetaProtocolVersion)] = protocolVersion_;
    if (!meta.contains(kMetaClientCapabilities)) {
      json::Object capabilities;
      if (options_.elicitation) capabilities["elicitation"] = json::Object{};
      meta[std::string(kMetaClientCapabilities)] = std::move(capabilities);
    }
    params["_meta"] = std::move(meta);
  }
  return compact(params);
}

Result<ToolsPage> ClientSession::listTools(const Context& ctx, std::string_view cursor) {
  json::Object params;
  if (!cursor.empty()) params["cursor"] = cursor;
  auto result = request(ctx, "tools/list", paramsWithMeta(std::move(params)));
  if (!result) return fail(result.error());
  const json::Value* tools = result->find("tools");
  if (!tools || !tools->isArray()) return fail(newError("tools/list: the answer has no list of tools"));
  ToolsPage page;
  for (const auto& tool : tools->asArray()) {
    if (!tool.isObject() || tool.stringAt("name").empty()) return fail(newError("tools/list: a tool has no name"));
    page.tools.push_back(tool);
  }
  page.nextCursor = result->stringAt("nextCursor");
  return page;
}

Result<json::Object> ClientSession::callTool(const Context& ctx, const CallToolParams& call) {
  json::Object params{{"name", call.name}};
  if (!call.inputResponses.isNull()) params["inputResponses"] = call.inputResponses;
  if (!call.requestState.isNull()) params["requestState"] = call.requestState;
  if (!call.meta.empty()) params["_meta"] = call.meta;
  auto result = request(ctx, "tools/call", withArguments(paramsWithMeta(std::move(params)), call.arguments));
  if (!result) return fail(result.error());
  if (!result->isObject()) return fail(newError("tools/call: the answer is not an object"));
  return std::move(result->asObject());
}

void ClientSession::close() {
  if (sessionId_.empty()) return;
  auto ctx = Context::background().withTimeout(kCloseTimeout);
  http::HttpRequest req = newRequest("DELETE", nullptr);
  if (auto response = options_.http->send(ctx, req); response && response->body) {
    (void)readAll(*response->body, kMaxErrorBytes);
  }
}

http::HttpRequest ClientSession::newRequest(std::string_view method, const std::string* body) const {
  http::HttpRequest req;
  req.method = method;
  req.url = options_.endpoint;
  req.headers.emplace_back("Accept", "application/json, text/event-stream");
  if (body) req.headers.emplace_back("Content-Type", "application/json");
  req.headers.emplace_back("User-Agent", options_.implementation.name + "/" + options_.implementation.version);
  if (!sessionId_.empty()) req.headers.emplace_back("Mcp-Session-Id", sessionId_);
  if (!protocolVersion_.empty()) req.headers.emplace_back("MCP-Protocol-Version", protocolVersion_);
  return req;
}

Result<http::HttpResponse> ClientSession::send(const Context& ctx, std::string_view what, http::HttpRequest& request) {
  auto response = options_.http->send(ctx, request);
  if (!response) return fail(withContext(what, response.error()));
  if (response->status < 200 || response->status > 299) return fail(refusedError(what, *response));
  return response;
}

Error ClientSession::post(const Context& ctx, std::string_view what, const std::string& body) {
  StringReader reader(body);
  http::HttpRequest req = newRequest("POST", &body);
  req.body = &reader;
  req.bodyLength = static_cast<std::int64_t>(body.size());
  auto response = send(ctx, what, req);
  if (!response) return response.error();
  if (response->body) (void)readAll(*response->body, kMaxErrorBytes);
  return {};
}

Result<json::Value> ClientSession::request(const Context& ctx, std::string_view method, std::string paramsText) {
  json::Value id(static_cast<std::int64_t>(++nextId_));
  std::string body = "{\"id\":" + compact(id) + ",\"jsonrpc\":\"2.0\",\"method\":" + compact(json::Value(method)) +
                     ",\"params\":" + paramsText + "}";
  StringReader reader(body);
  http::HttpRequest req = newRequest("POST", &body);
  req.body = &reader;
  req.bodyLength = static_cast<std::int64_t>(body.size());
  auto response = send(ctx, method, req);
  if (!response) return fail(response.error());
  if (method == "initialize") {
    std::string_view sessionId = response->header("Mcp-Session-Id");
    if (!sessionId.empty() && !validSessionId(sessionId))
      return fail(newError("initialize: the session id is not visible ASCII"));
    sessionId_ = sessionId;
  }
  std::string_view type = mediaType(response->header("Content-Type"));
  if (equalFold(type, "text/event-stream")) return readEvents(ctx, method, id, *response->body);
  if (!equalFold(type, "application/json")) {
    return fail(errorf("{}: the server answered with the media type \"{}\"", method, type));
  }
  auto text = readAll(*response->body, kMaxAnswerBytes + 1);
  if (!text) return fail(withContext(method, text.error()));
  if (text->size() > kMaxAnswerBytes) return fail(errorf("{}: the answer is too long", method));
  auto message = jsonrpc::decode(*text, jsonrpc::InvalidUTF8::Repair);
  if (!message || !message->isResponse() || compact(message->id) != compact(id))
    return fail(errorf("{}: the answer is not the response", method));
  if (message->kind == jsonrpc::Message::Kind::Error) {
    return fail(Error(std::make_shared<jsonrpc::ProtocolError>(message->error)));
  }
  return std::move(message->result);
}

Result<json::Value> ClientSession::readEvents(const Context& ctx, std::string_view method, const json::Value& id,
                                              Reader& body) {
  std::optional<Result<json::Value>> answer;
  Error err = readServerSentEvents(body, [&](std::string_view type, std::string_view data) {
    if (type != "message") return true;
    auto message = jsonrpc::decode(data, jsonrpc::InvalidUTF8::Repair);
    if (!message) return true;  // not ours to answer: a stream carries no requests of ours
    if (message->isResponse()) {
      if (compact(message->id) != compact(id)) return true;
      if (message->kind == jsonrpc::Message::Kind::Error) {
        answer = fail(Error(std::make_shared<jsonrpc::ProtocolError>(message->error)));
      } else {
        answer = std::move(message->result);
      }
      return false;
    }
    if (message->isRequest()) answerServer(ctx, message->id, message->method, message->params);
    return true;  // notifications (progress, log messages) are not shown
  });
  if (answer) return std::move(*answer);
  if (err) return fail(withContext(method, err));
  return fail(errorf("{}: the server ended the stream without an answer", method));
}

void ClientSession::answerServer(const Context& ctx, const json::Value& id, const std::string& method,
                                 const json::Value& params) {
  std::string reply;
  if (method == "elicitation/create" && options_.elicitation) {
    reply = jsonrpc::encodeResult(id, options_.elicitation(params));
  } else if (method == "ping") {
    reply = jsonrpc::encodeResult(id, json::Object{});
  } else {
    reply = jsonrpc::encodeError(id, {jsonrpc::kMethodNotFound, "Method not found: " + method, std::nullopt});
  }
  (void)post(ctx, "answer to " + method, reply);
}

}  // namespace ferrovane::mcp
