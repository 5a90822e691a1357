#include "internal/platform/mcp/client.h"

#include <simdjson.h>

#include <fmt/format.h>

#include "internal/platform/mcp/jsonrpc.h"
#include "internal/platform/errs/errs.h"
#include "internal/platform/text/text.h"

namespace ferrovane::mcp {

namespace {

constexpr std::size_t kMaxAnswerBytes = 16 << 20;
constexpr std::size_t kMaxErrorBytes = 64 << 10;
constexpr auto kCloseTimeout = std::chrono::seconds(5);
// Picking up a broken stream: the wait when the server named none, the
// longest wait it may ask for, and how many breaks in a row may bring no
// new event before the call fails. However much each stream brings, a call
// is picked up at most kMaxReconnects times and for kMaxResuming after its
// first break: a server that names a new event on every stream and never
// answers cannot hold a call forever.
constexpr auto kDefaultReconnectWait = std::chrono::milliseconds(1000);
constexpr auto kMaxReconnectWait = std::chrono::minutes(5);
constexpr int kMaxFruitlessReconnects = 3;
constexpr int kMaxReconnects = 100;
constexpr auto kMaxResuming = std::chrono::minutes(10);

std::string_view mediaType(std::string_view contentType) {
  auto end = contentType.find(';');
  std::string_view type = contentType.substr(0, end);
  while (!type.empty() && type.back() == ' ') type.remove_suffix(1);
  return type;
}

using text::equalFold;

// A refused answer: its status, reason and what the body names (a
// problem's code or a JSON-RPC error's message).
Error refusedError(std::string_view what, http::HttpResponse& response) {
  std::string body;
  if (response.body) {
    auto read = readAll(*response.body, kMaxErrorBytes);
    if (read) body = std::move(*read);
  }
  auto refused = std::make_shared<HttpRefused>();
  refused->status = response.status;
  std::string text = fmt::format("{}: HTTP {}", what, response.status);
  if (auto reason = errs::StatusText(response.status); !reason.empty()) text += fmt::format(" {}", reason);
  if (auto doc = json::parse(body); doc && doc->isObject()) {
    if (auto code = doc->stringAt("code"); !code.empty()) {
      text += fmt::format(": {}", code);
    } else if (const json::Value* error = doc->find("error"); error && !error->stringAt("message").empty()) {
      text += fmt::format(": {}", error->stringAt("message"));
    }
    if (auto message = jsonrpc::decode(body, jsonrpc::InvalidUTF8::Repair);
        message && message->kind == jsonrpc::Message::Kind::Error) {
      refused->rpc = message->error;
    }
  }
  refused->message = std::move(text);
  return Error(std::move(refused));
}

// The JSON-RPC error a failed request was answered with, in a 2xx or a
// refused answer.
const jsonrpc::ErrorObject* rpcErrorOf(const Error& err) {
  if (const auto* p = err.as<jsonrpc::ProtocolError>()) return &p->error;
  if (const auto* r = err.as<HttpRefused>(); r && r->rpc) return &*r->rpc;
  return nullptr;
}

// Errors only a server of the stateless revisions answers with.
bool statelessError(int code) {
  return code == kHeaderMismatch || code == kMissingRequiredClientCapability || code == kUnsupportedProtocolVersion;
}

constexpr std::string_view kBase64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string base64(std::string_view in) {
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    std::uint32_t n = (std::uint8_t(in[i]) << 16) | (std::uint8_t(in[i + 1]) << 8) | std::uint8_t(in[i + 2]);
    for (int shift : {18, 12, 6, 0}) out += kBase64[(n >> shift) & 63];
  }
  if (i < in.size()) {
    std::uint32_t n = std::uint8_t(in[i]) << 16;
    if (i + 1 < in.size()) n |= std::uint8_t(in[i + 1]) << 8;
    out += kBase64[(n >> 18) & 63];
    out += kBase64[(n >> 12) & 63];
    out += i + 1 < in.size() ? kBase64[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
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

bool resumableEventId(std::string_view id) {
  if (id.size() > kMaxEventIdBytes) return false;
  for (unsigned char c : id) {
    if (c < 0x20 || c == 0x7F) return false;
  }
  return simdjson::validate_utf8(id.data(), id.size());
}

Error readServerSentEvents(Reader& body, const std::function<bool(std::string_view, std::string&)>& onEvent,
                           EventStreamPosition* position, std::size_t expectedBytes) {
  // A line longer than this is a large event: room for the rest of it is
  // taken at once, as much as the stream has left when its length is known,
  // otherwise as much as an event may hold (room that is not written to
  // costs no memory).
  constexpr std::size_t kLongLine = 64 * 1024;
  std::size_t consumed = 0;  // bytes of the stream read before the current chunk
  std::string line, type, data;
  // The id of the event being read; like the last id, it carries over to the
  // events after it until one names another.
  std::string idBuffer = position ? position->lastEventId : std::string();
  bool hasData = false;
  std::vector<char> chunk(16 * 1024);
  bool skipLF = false;  // a CR ended the last line
  auto dispatch = [&]() -> bool {
    bool go = true;
    if (position) position->lastEventId = idBuffer;
    if (hasData) go = onEvent(type.empty() ? "message" : type, data);
    type.clear();
    data.clear();
    hasData = false;
    return go;
  };
  // Reads the complete line in `line`.
  auto field = [&]() {
    std::string_view l = line;
    if (l.empty()) return dispatch();
    if (l.front() == ':') return true;  // a comment
    auto colon = l.find(':');
    std::string_view name = l.substr(0, colon);
    std::size_t valueAt = colon == std::string_view::npos ? l.size() : colon + 1;
    if (valueAt < l.size() && l[valueAt] == ' ') ++valueAt;
    std::string_view value = l.substr(valueAt);
    if (name == "event") {
      type = value;
    } else if (name == "data") {
      if (!hasData) {
        // The first data line becomes the data itself: an event may be as
        // large as a whole answer, and is not copied for it.
        line.erase(0, valueAt);
        data.swap(line);
      } else {
        data += '\n';
        data += value;
      }
      hasData = true;
    } else if (name == "id") {
      // The id goes back in a header: one that a header cannot carry as it
      // stands is ignored, as one with NUL always is.
      if (resumableEventId(value)) idBuffer = value;
    } else if (name == "retry" && position && !value.empty() &&
               value.find_first_not_of("0123456789") == std::string_view::npos) {
      // Longer than nine digits is more than a day: kept as that.
      std::int64_t ms = value.size() > 9 ? 999'999'999 : std::stoll(std::string(value));
      position->retry = std::chrono::milliseconds(ms);
    }
    return true;
  };
  for (;;) {
    auto n = body.read(chunk);
    if (!n) return n.error();
    if (*n == 0) break;
    std::string_view rest(chunk.data(), *n);
    const std::size_t chunkStart = consumed;
    consumed += *n;
    while (!rest.empty()) {
      if (skipLF) {
        skipLF = false;
        if (rest.front() == '\n') {
          rest.remove_prefix(1);
          continue;
        }
      }
      const std::size_t end = std::min(rest.find_first_of("\r\n"), rest.size());
      if (end > 0) {
        if (line.size() < kLongLine && line.size() + end >= kLongLine) {
          const std::size_t left =
              std::min(expectedBytes > chunkStart ? expectedBytes - chunkStart : SIZE_MAX, kMaxAnswerBytes + 1);
          line.reserve(line.size() + left + jsonrpc::kReadPadding);
        }
        line.append(rest.substr(0, end));
        if (line.size() + data.size() > kMaxAnswerBytes) return newError("an event of the stream is too long");
      }
      if (end == rest.size()) break;
      skipLF = rest[end] == '\r';
      rest.remove_prefix(end + 1);
      if (!field()) return {};
      line.clear();
    }
  }
  // An event the stream ends within is not dispatched.
  if (!line.empty() && !field()) return {};
  return {};
}

std::string headerSafe(std::string_view value) {
  // Tabs and other control characters, outer blanks and text that looks
  // encoded are sent encoded, as is the empty text (an empty header is
  // easily lost on the way).
  bool plain = !value.empty() && value.front() != ' ' && value.back() != ' ' &&
               !(value.starts_with("=?base64?") && value.ends_with("?="));
  for (unsigned char c : value) {
    if (c != ' ' && (c < 0x21 || c > 0x7E)) plain = false;
  }
  return plain ? std::string(value) : "=?base64?" + base64(value) + "?=";
}

namespace {

// A character of an HTTP field name (a token).
bool tokenChar(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool headerType(const json::Value& type) {
  auto primitive = [](const json::Value& t) {
    return t.isString() && (t.asString() == "string" || t.asString() == "integer" || t.asString() == "boolean");
  };
  if (primitive(type)) return true;
  if (!type.isArray()) return false;
  // A list of types: primitive ones, possibly with null (which sends no header).
  bool some = false;
  for (const auto& t : type.asArray()) {
    if (primitive(t)) {
      some = true;
    } else if (!(t.isString() && t.asString() == "null")) {
      return false;
    }
  }
  return some;
}

// Collects the marks of `node`. `path` is the chain of "properties" keys that
// leads to it, or null when something else does (or for the root, whose own
// mark names no parameter).
Error collectParamHeaders(const json::Value& node, const std::vector<std::string>* path,
                          std::vector<ParamHeader>& out) {
  if (node.isArray()) {
    for (const auto& item : node.asArray()) {
      if (Error err = collectParamHeaders(item, nullptr, out)) return err;
    }
    return {};
  }
  if (!node.isObject()) return {};
  for (const auto& [key, value] : node.asObject()) {
    if (key == "x-mcp-header") {
      if (!path || path->empty()) return newError("x-mcp-header marks something other than a parameter");
      if (!value.isString() || value.asString().empty()) return newError("an x-mcp-header is empty or not a text");
      for (unsigned char c : value.asString()) {
        if (!tokenChar(c)) return errorf("the x-mcp-header \"{}\" is no header name", value.asString());
      }
      const json::Value* type = node.find("type");
      if (!type || !headerType(*type)) {
        return errorf("the x-mcp-header \"{}\" marks a parameter that is not a string, integer or boolean",
                      value.asString());
      }
      out.push_back({*path, value.asString()});
    } else if (key == "properties" && path && value.isObject()) {
      for (const auto& [name, schema] : value.asObject()) {
        std::vector<std::string> child = *path;
        child.push_back(name);
        if (Error err = collectParamHeaders(schema, &child, out)) return err;
      }
    } else if (key != "default" && key != "const" && key != "enum" && key != "examples") {
      // Any other keyword's schemas (items, anyOf, $defs, ...) are no place for a mark.
      if (Error err = collectParamHeaders(value, nullptr, out)) return err;
    }
  }
  return {};
}

// The header text of a parameter's value; none for null, objects and arrays.
std::optional<std::string> paramHeaderValue(const json::Value& arguments, const std::vector<std::string>& path) {
  const json::Value* value = &arguments;
  for (const auto& key : path) {
    value = value->find(key);
    if (!value) return std::nullopt;
  }
  if (value->isString() || value->isNumber() || value->isBool()) return json::scalarString(*value);
  return std::nullopt;
}

}  // namespace

Result<std::vector<ParamHeader>> paramHeaders(const json::Value& inputSchema) {
  std::vector<ParamHeader> found;
  std::vector<std::string> root;
  if (Error err = collectParamHeaders(inputSchema, &root, found)) return fail(err);
  for (std::size_t i = 0; i < found.size(); ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      if (equalFold(found[i].name, found[j].name))
        return fail(errorf("the x-mcp-header \"{}\" is given twice", found[i].name));
    }
  }
  return found;
}

std::vector<std::string> ClientSession::offered() const {
  if (!options_.versions.empty()) return options_.versions;
  return {kProtocolVersions.begin(), kProtocolVersions.end()};
}

json::Object ClientSession::capabilities() const {
  json::Object capabilities;
  if (options_.elicitation) capabilities["elicitation"] = json::Object{};
  return capabilities;
}

Result<std::shared_ptr<ClientSession>> ClientSession::connect(const Context& ctx, ClientOptions options) {
  auto session = std::make_shared<ClientSession>(std::move(options));
  bool legacy = false;
  if (Error err = session->discover(ctx, legacy)) return fail(err);
  if (legacy) {
    // The newest older revision we offer; the server answers with its own choice.
    std::string version;
    for (const auto& v : session->offered()) {
      if (handshakeVersion(v)) {
        version = v;
        break;
      }
    }
    if (version.empty()) return fail(newError("the server speaks none of the offered protocol versions"));
    if (Error err = session->initialize(ctx, version)) return fail(err);
  }
  return session;
}

// Asks for the server's revisions. `legacy` comes back true when the server
// is one of the older revisions (or chose one of them).
Error ClientSession::discover(const Context& ctx, bool& legacy) {
  std::vector<std::string> ours = offered();
  std::vector<std::string> stateless;
  for (const auto& v : ours) {
    if (statelessVersion(v)) stateless.push_back(v);
  }
  if (stateless.empty()) {
    legacy = true;
    return {};
  }
  // The newest of ours that the server lists, or none.
  auto choose = [&](const json::Value* listed) -> std::string {
    if (!listed || !listed->isArray()) return {};
    for (const auto& v : ours) {
      for (const auto& theirs : listed->asArray()) {
        if (theirs.isString() && theirs.asString() == v) return v;
      }
    }
    return {};
  };
  protocolVersion_ = stateless.front();
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto result = request(ctx, {"server/discover", "", {}}, paramsWithMeta({}));
    std::string chosen;
    // A result that lists no revisions is no discovery result: an older
    // server answering a method it does not know.
    const json::Value* listed = result && result->isObject() ? result->find("supportedVersions") : nullptr;
    if (result && (!listed || !listed->isArray())) {
      protocolVersion_.clear();
      legacy = true;
      return {};
    }
    if (result) {
      chosen = choose(listed);
      if (chosen.empty()) return newError("server/discover: the server speaks none of our protocol versions");
      if (statelessVersion(chosen)) {
        const json::Object& found = result->asObject();
        json::Object summary{{"protocolVersion", chosen}};
        if (auto it = found.find("capabilities"); it != found.end()) summary["capabilities"] = it->second;
        if (auto it = found.find("instructions"); it != found.end()) summary["instructions"] = it->second;
        if (const json::Value* meta = result->find("_meta")) {
          if (const json::Value* info = meta->find(kMetaServerInfo)) summary["serverInfo"] = *info;
        }
        if (!summary.contains("serverInfo")) {
          if (auto it = found.find("serverInfo"); it != found.end()) summary["serverInfo"] = it->second;
        }
        initialize_ = std::move(summary);
        protocolVersion_ = chosen;
        return {};
      }
      protocolVersion_.clear();
      legacy = true;
      return {};
    }
    const Error& err = result.error();
    const jsonrpc::ErrorObject* rpc = rpcErrorOf(err);
    if (rpc && statelessError(rpc->code)) {
      // A server of the stateless revisions: it names the ones it speaks.
      if (rpc->code != kUnsupportedProtocolVersion || !rpc->data) return err;
      chosen = choose(rpc->data->find("supported"));
      if (chosen.empty()) return withContext("the server speaks none of our protocol versions", err);
      if (!statelessVersion(chosen)) {
        protocolVersion_.clear();
        legacy = true;
        return {};
      }
      protocolVersion_ = chosen;
      continue;
    }
    // Anything else marks a server of the older revisions, unless the
    // request never reached it, was refused for the token or only for now
    // (a time-out or a rate limit says nothing of the revisions spoken).
    const auto* refused = err.as<HttpRefused>();
    auto forNow = [](int status) { return status == 408 || status == 429; };
    bool olderServer = refused ? (refused->status >= 400 && refused->status < 500 && refused->status != 401 &&
                                  refused->status != 403 && refused->status != 407 && !forNow(refused->status))
                               : err.as<jsonrpc::ProtocolError>() != nullptr;
    if (!olderServer) return err;
    protocolVersion_.clear();
    legacy = true;
    return {};
  }
  return newError("server/discover: the server keeps refusing the protocol version it named");
}

Error ClientSession::initialize(const Context& ctx, std::string_view version) {
  json::Object params{{"protocolVersion", version},
                      {"capabilities", capabilities()},
                      {"clientInfo", options_.implementation.toValue()}};
  auto result = request(ctx, {"initialize", "", {}}, json::compact(params));
  if (!result) return result.error();
  if (!result->isObject()) return newError("initialize: the answer is not an object");
  std::string_view answered = result->stringAt("protocolVersion");
  auto ours = offered();
  if (!handshakeVersion(answered) || std::find(ours.begin(), ours.end(), answered) == ours.end()) {
    return errorf("initialize: the server speaks protocol version \"{}\", which this program does not", answered);
  }
  initialize_ = result->asObject();
  protocolVersion_ = answered;
  return post(ctx, "notifications/initialized", jsonrpc::encodeNotification("notifications/initialized", {}));
}

std::string ClientSession::paramsWithMeta(json::Object params) const {
  // Stateless revisions: every request carries its revision, the client's
  // capabilities and who the client is.
  if (statelessVersion(protocolVersion_)) {
    json::Object meta;
    if (auto it = params.find("_meta"); it != params.end() && it->second.isObject()) meta = it->second.asObject();
    meta[std::string(kMetaProtocolVersion)] = protocolVersion_;
    if (!meta.contains(kMetaClientCapabilities)) meta[std::string(kMetaClientCapabilities)] = capabilities();
    if (!meta.contains(kMetaClientInfo)) meta[std::string(kMetaClientInfo)] = options_.implementation.toValue();
    params["_meta"] = std::move(meta);
  }
  return json::compact(params);
}

Result<ToolsPage> ClientSession::listTools(const Context& ctx, std::string_view cursor) {
  json::Object params;
  if (!cursor.empty()) params["cursor"] = cursor;
  auto result = request(ctx, {"tools/list", "", {}}, paramsWithMeta(std::move(params)));
  if (!result) return fail(result.error());
  const json::Value* tools = result->find("tools");
  if (!tools || !tools->isArray()) return fail(newError("tools/list: the answer has no list of tools"));
  ToolsPage page;
  for (const auto& tool : tools->asArray()) {
    if (!tool.isObject() || tool.stringAt("name").empty()) return fail(newError("tools/list: a tool has no name"));
    if (stateless()) {
      // A tool whose header marks cannot be followed cannot be called
      // correctly: it is left out, the others stay usable.
      const json::Value* schema = tool.find("inputSchema");
      auto marks = paramHeaders(schema ? *schema : json::Value());
      if (!marks) {
        page.rejected.push_back({std::string(tool.stringAt("name")), marks.error().text()});
        std::lock_guard lock(toolsMu_);
        paramHeaders_.erase(std::string(tool.stringAt("name")));
        continue;
      }
      std::lock_guard lock(toolsMu_);
      paramHeaders_[std::string(tool.stringAt("name"))] = std::move(*marks);
    }
    page.tools.push_back(tool);
  }
  page.nextCursor = result->stringAt("nextCursor");
  return page;
}

http::Headers ClientSession::paramHeadersFor(const std::string& tool, const std::optional<std::string>& arguments) {
  http::Headers headers;
  if (!stateless() || !arguments) return headers;
  std::vector<ParamHeader> marks;
  {
    std::lock_guard lock(toolsMu_);
    auto it = paramHeaders_.find(tool);
    if (it == paramHeaders_.end() || it->second.empty()) return headers;
    marks = it->second;
  }
  auto parsed = json::parse(*arguments);
  if (!parsed) return headers;
  for (const auto& mark : marks) {
    if (auto value = paramHeaderValue(*parsed, mark.path))
      headers.emplace_back("Mcp-Param-" + mark.name, headerSafe(*value));
  }
  return headers;
}

Result<ToolResult> ClientSession::callTool(const Context& ctx, const CallToolParams& call) {
  json::Object params{{"name", call.name}};
  if (!call.inputResponses.isNull()) params["inputResponses"] = call.inputResponses;
  if (!call.requestState.isNull()) params["requestState"] = call.requestState;
  if (!call.meta.empty()) params["_meta"] = call.meta;
  std::string paramsText = withArguments(paramsWithMeta(std::move(params)), call.arguments);
  Sent sent{"tools/call", call.name, paramHeadersFor(call.name, call.arguments)};
  auto result = exchange(ctx, sent, paramsText, call.onNotification);
  const jsonrpc::ErrorObject* rpc = result ? nullptr : rpcErrorOf(result.error());
  if (rpc && rpc->code == kHeaderMismatch && stateless()) {
    // The tool's marks may have changed since the listing: list again, and
    // call once more when they did.
    std::vector<ParamHeader> before;
    {
      std::lock_guard lock(toolsMu_);
      if (auto it = paramHeaders_.find(call.name); it != paramHeaders_.end()) before = it->second;
    }
    bool listed = true;
    std::string cursor;
    do {
      auto page = listTools(ctx, cursor);
      if (!page) {
        listed = false;
        break;
      }
      cursor = page->nextCursor;
    } while (!cursor.empty());
    bool changed = false;
    {
      std::lock_guard lock(toolsMu_);
      auto it = paramHeaders_.find(call.name);
      changed = it != paramHeaders_.end() && it->second != before;
    }
    if (listed && changed) {
      sent.params = paramHeadersFor(call.name, call.arguments);
      result = exchange(ctx, sent, paramsText, call.onNotification);
    }
  }
  if (!result) return fail(result.error());
  if (!result->result->isObject()) return fail(newError("tools/call: the answer is not an object"));
  return ToolResult(std::move(result->document), *result->result);
}

void ClientSession::close() {
  if (sessionId_.empty()) return;
  auto ctx = Context::background().withTimeout(kCloseTimeout);
  http::HttpRequest req = newRequest("DELETE", nullptr, nullptr);
  if (auto response = options_.http->send(ctx, req); response && response->body) {
    (void)readAll(*response->body, kMaxErrorBytes);
  }
}

http::HttpRequest ClientSession::newRequest(std::string_view method, const std::string* body, const Sent* sent) const {
  http::HttpRequest req;
  req.method = method;
  req.url = options_.endpoint;
  req.headers.emplace_back("Accept", "application/json, text/event-stream");
  if (body) req.headers.emplace_back("Content-Type", "application/json");
  req.headers.emplace_back("User-Agent", options_.implementation.name + "/" + options_.implementation.version);
  if (!sessionId_.empty()) req.headers.emplace_back("Mcp-Session-Id", sessionId_);
  if (!protocolVersion_.empty()) req.headers.emplace_back("MCP-Protocol-Version", protocolVersion_);
  if (sent && statelessVersion(protocolVersion_)) {
    req.headers.emplace_back("Mcp-Method", sent->method);
    if (sent->method == "tools/call") req.headers.emplace_back("Mcp-Name", headerSafe(sent->name));
    req.headers.insert(req.headers.end(), sent->params.begin(), sent->params.end());
  }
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
  http::HttpRequest req = newRequest("POST", &body, nullptr);
  req.body = &reader;
  req.bodyLength = static_cast<std::int64_t>(body.size());
  auto response = send(ctx, what, req);
  if (!response) return response.error();
  if (response->body) (void)readAll(*response->body, kMaxErrorBytes);
  return {};
}

Result<json::Value> ClientSession::request(const Context& ctx, const Sent& sent, std::string paramsText,
                                           const NotificationHandler& onNotification) {
  auto received = exchange(ctx, sent, std::move(paramsText), onNotification);
  if (!received) return fail(received.error());
  return json::toValue(*received->result);
}

Result<ClientSession::Received> ClientSession::exchange(const Context& ctx, const Sent& sent, std::string paramsText,
                                                        const NotificationHandler& onNotification) {
  const std::string& method = sent.method;
  json::Value id(static_cast<std::int64_t>(++nextId_));
  std::string body = "{\"id\":" + json::compact(id) +
                     ",\"jsonrpc\":\"2.0\",\"method\":" + json::compact(json::Value(method)) +
                     ",\"params\":" + paramsText + "}";
  auto answer = [&]() -> Result<Received> {
    StringReader reader(body);
    http::HttpRequest req = newRequest("POST", &body, &sent);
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
    if (equalFold(type, "text/event-stream")) return readEvents(ctx, method, id, *response, onNotification);
    if (!equalFold(type, "application/json")) {
      return fail(errorf("{}: the server answered with the media type \"{}\"", method, type));
    }
    auto text = http::readBody(*response, kMaxAnswerBytes + 1, jsonrpc::kReadPadding);
    if (!text) return fail(withContext(method, text.error()));
    if (text->size() > kMaxAnswerBytes) return fail(errorf("{}: the answer is too long", method));
    // The answer's text goes into the document of the message, unescaped
    // and uncopied: a result is written on from there.
    auto received = jsonrpc::decodeReceived(std::move(*text));
    if (!received || !received->message.isResponse() || json::compact(received->message.id) != json::compact(id))
      return fail(errorf("{}: the answer is not the response", method));
    if (received->message.kind == jsonrpc::Message::Kind::Error) {
      return fail(Error(std::make_shared<jsonrpc::ProtocolError>(received->message.error)));
    }
    if (!received->result) return fail(errorf("{}: the answer is not the response", method));
    return Received{std::move(received->document), received->result};
  }();
  // An older revision hears of a cancellation by a notification; on the
  // stateless ones the closed stream says it.
  if (!answer && ctx.done() && !statelessVersion(protocolVersion_) && method != "initialize") {
    auto notifyCtx = Context::background().withTimeout(kCloseTimeout);
    (void)post(notifyCtx, "notifications/cancelled",
               jsonrpc::encodeNotification("notifications/cancelled",
                                           json::Object{{"requestId", id}, {"reason", "cancelled by the client"}}));
  }
  if (answer && statelessVersion(protocolVersion_) && answer->result->isObject()) {
    // Results of the stateless revisions say what they are; an absent kind
    // is a complete one.
    if (const json::Node* kind = answer->result->find("resultType")) {
      json::Value value = json::toValue(*kind);
      if (value != json::Value(kResultComplete) && value != json::Value(kResultInputRequired))
        return fail(errorf("{}: the answer has an unknown result type", method));
    }
  }
  return answer;
}

Result<ClientSession::Received> ClientSession::readEvents(const Context& ctx, std::string_view method,
                                                          const json::Value& id, http::HttpResponse& response,
                                                          const NotificationHandler& onNotification) {
  std::optional<Result<Received>> answer;
  auto onEvent = [&](std::string_view type, std::string& data) {
    if (type != "message") return true;
    // The event's data is taken over by the message's document.
    auto received = jsonrpc::decodeReceived(std::move(data));
    if (!received) return true;  // not ours to answer (an empty event only names its id)
    jsonrpc::Message* message = &received->message;
    if (message->isResponse()) {
      if (json::compact(message->id) != json::compact(id)) return true;
      if (message->kind == jsonrpc::Message::Kind::Error) {
        answer = fail(Error(std::make_shared<jsonrpc::ProtocolError>(message->error)));
      } else if (received->result) {
        answer = Received{std::move(received->document), received->result};
      } else {
        answer = fail(errorf("{}: the answer is not the response", method));
      }
      return false;
    }
    if (message->isRequest()) {
      // The stateless revisions ask within results, never with requests.
      if (!statelessVersion(protocolVersion_)) answerServer(ctx, message->id, message->method, message->params);
      return true;
    }
    if (onNotification) onNotification(message->method, message->params);
    return true;
  };

  EventStreamPosition position;
  std::optional<http::HttpResponse> resumed;  // the stream after a break
  Reader* stream = response.body.get();
  int fruitless = 0;   // breaks in a row that brought no new event
  int reconnects = 0;  // every time the stream was picked up, whatever it brought
  std::optional<Clock::time_point> firstBreak;
  for (;;) {
    std::string before = position.lastEventId;
    const std::size_t expected = http::contentLength(resumed ? *resumed : response).value_or(0);
    Error err = stream ? readServerSentEvents(*stream, onEvent, &position, expected) : Error();
    if (answer) return std::move(*answer);
    // A stream that named an event can be picked up after it on the
    // revisions with sessions: the server may close one on purpose and say
    // when to come back, or the connection may simply break.
    if (!resumableVersion(protocolVersion_) || position.lastEventId.empty() || ctx.done()) {
      if (err) return fail(withContext(method, err));
      return fail(errorf("{}: the server ended the stream without an answer", method));
    }
    if (!stream || position.lastEventId == before) {
      if (++fruitless > kMaxFruitlessReconnects) {
        if (err) return fail(withContext(method, err));
        return fail(errorf("{}: the stream kept ending without an answer", method));
      }
    } else {
      fruitless = 0;
    }
    // New events are no answer: a stream picked up again and again without
    // one fails the call all the same.
    if (reconnects == kMaxReconnects) {
      return fail(errorf("{}: the stream kept ending without an answer ({} times)", method, reconnects + 1));
    }
    auto wait = position.retry.value_or(kDefaultReconnectWait);
    if (wait > kMaxReconnectWait) {
      return fail(
          errorf("{}: the server asks to come back after {} ms, longer than this program waits", method, wait.count()));
    }
    const Clock::time_point now = options_.now ? options_.now() : Clock::now();
    if (!firstBreak) firstBreak = now;
    if (now + wait - *firstBreak > kMaxResuming) {
      return fail(errorf("{}: the stream kept ending without an answer for {} minutes", method,
                         std::chrono::duration_cast<std::chrono::minutes>(kMaxResuming).count()));
    }
    if (Error slept = options_.sleep ? options_.sleep(ctx, wait) : ferrovane::sleep(ctx, wait)) {
      return fail(withContext(method, slept));
    }
    ++reconnects;
    stream = nullptr;
    resumed.reset();
    bool connectionFailed = false;
    auto again = resume(ctx, method, position.lastEventId, connectionFailed);
    if (!again) {
      // A refusal is final; a connection that failed may come back.
      if (!connectionFailed || ctx.done()) return fail(again.error());
      continue;
    }
    resumed = std::move(*again);
    stream = resumed->body.get();
  }
}

Result<http::HttpResponse> ClientSession::resume(const Context& ctx, std::string_view method,
                                                 const std::string& lastEventId, bool& connectionFailed) {
  http::HttpRequest req = newRequest("GET", nullptr, nullptr);
  for (auto& [name, value] : req.headers) {
    if (name == "Accept") value = "text/event-stream";
  }
  req.headers.emplace_back("Last-Event-ID", lastEventId);
  std::string what = fmt::format("{} (resuming its stream)", method);
  auto response = options_.http->send(ctx, req);
  if (!response) {
    connectionFailed = true;
    return fail(withContext(what, response.error()));
  }
  if (response->status < 200 || response->status > 299) return fail(refusedError(what, *response));
  if (!equalFold(mediaType(response->header("Content-Type")), "text/event-stream") || !response->body) {
    return fail(errorf("{}: the server answered with the media type \"{}\"", what,
                       mediaType(response->header("Content-Type"))));
  }
  return response;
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
