#include "internal/devserver/mcp.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <random>
#include <set>

#include <fmt/format.h>
#include <httplib.h>

#include "api/embedded.h"
#include "internal/devserver/loopback.h"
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
// Events kept per session for picking a stream up again, and the wait a
// client is told to keep before it comes back for them.
constexpr std::size_t kKeptEvents = 8;
constexpr std::string_view kRetryMs = "1000";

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

// Only pages served from this machine may call the endpoint: a page of any
// other origin reaching it runs in the user's browser against their server.
bool originAllowed(std::string_view origin) {
  if (origin.empty()) return true;
  auto scheme = origin.find("://");
  if (scheme == std::string_view::npos) return false;
  std::string_view authority = origin.substr(scheme + 3);
  authority = authority.substr(0, authority.find('/'));
  return loopbackAuthority(authority);
}

HttpResponse rpcAnswer(int status, const json::Value& id, int code, std::string message,
                       std::optional<json::Value> data = std::nullopt) {
  return jsonAnswer(status, jsonrpc::encodeError(id, {code, std::move(message), std::move(data)}));
}

// What a stateless result carries besides its content.
json::Object statelessResult(json::Object result, const json::Object& serverInfo) {
  if (!result.contains("resultType")) result["resultType"] = mcp::kResultComplete;
  result["_meta"] = json::Object{{std::string(mcp::kMetaServerInfo), serverInfo}};
  return result;
}

// The text of a header that may carry a value as "=?base64?...?=".
std::optional<std::string> headerText(std::string_view value) {
  if (!(value.starts_with("=?base64?") && value.ends_with("?=") && value.size() >= 11)) return std::string(value);
  std::string_view encoded = value.substr(9, value.size() - 11);
  static constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::uint32_t bits = 0;
  int count = 0;
  for (char c : encoded) {
    if (c == '=') break;
    auto at = alphabet.find(c);
    if (at == std::string_view::npos) return std::nullopt;
    bits = (bits << 6) | static_cast<std::uint32_t>(at);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out += static_cast<char>((bits >> count) & 0xFF);
    }
  }
  return out;
}

}  // namespace

struct McpEndpoint::Answer {
  json::Value result;
  int rpcError = 0;  // 0: the result holds the answer
  std::string rpcMessage;
};

struct McpEndpoint::StreamEvent {
  std::uint64_t stream = 0;
  std::uint64_t seq = 0;
  std::string text;  // the event as sent
};

struct McpEndpoint::Replay {
  std::deque<StreamEvent> events;  // oldest first
  std::size_t bytes = 0;
};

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
  std::string token;
  std::string sessionId;
  std::string tool;
  std::string arguments;  // compact JSON
};

McpEndpoint::McpEndpoint(Service& service, std::string_view catalogText, std::vector<std::string> versions,
                         bool loopbackOnly, McpReplayLimits replayLimits)
    : service_(service), versions_(std::move(versions)), loopbackOnly_(loopbackOnly), replayLimits_(replayLimits) {
  if (versions_.empty()) versions_.assign(mcp::kProtocolVersions.begin(), mcp::kProtocolVersions.end());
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

bool McpEndpoint::speaks(std::string_view version) const {
  return std::find(versions_.begin(), versions_.end(), version) != versions_.end();
}

bool McpEndpoint::speaksStateless() const {
  return std::any_of(versions_.begin(), versions_.end(), [](const auto& v) { return mcp::statelessVersion(v); });
}

HttpResponse McpEndpoint::handle(const McpHttpRequest& request) {
  // DNS rebinding: a foreign page must not reach a local server through the
  // user's browser, whatever it claims to be.
  if (!originAllowed(request.origin) || (loopbackOnly_ && !request.host.empty() && !loopbackAuthority(request.host))) {
    return rpcAnswer(403, {}, jsonrpc::kInvalidRequest, "Forbidden: the request comes from another origin");
  }
  if (!tokenKnown(request.authorization)) {
    HttpResponse r = problemResponse(
        errs::New(errs::Kind::Unauthenticated, "auth.unauthenticated").withDetail("a valid bearer token is required"));
    r.headers.emplace_back("WWW-Authenticate", "Bearer");
    return r;
  }
  std::string token = request.authorization.substr(7);
  bool sessions =
      std::any_of(versions_.begin(), versions_.end(), [](const auto& v) { return mcp::handshakeVersion(v); });
  if (request.method == "DELETE" && sessions) {
    std::lock_guard lock(mutex_);
    auto it = sessions_.find(request.sessionId);
    if (it == sessions_.end() || it->second.token != token)
      return problemResponse(errs::New(errs::Kind::NotFound, "resource.not_found"));
    forgetStreams(it->first);
    sessions_.erase(it);
    return HttpResponse{.status = 204, .contentType = ""};
  }
  if (request.method == "GET" && sessions && !request.lastEventId.empty()) return resumeStream(request, token);
  if (request.method != "POST") {
    HttpResponse r = problemResponse(errs::New(errs::Kind::MethodNotAllowed, "request.method_not_allowed"));
    r.headers.emplace_back("Allow", sessions ? "POST, DELETE" : "POST");
    return r;
  }
  std::string_view body = request.body;
  while (!body.empty() && (body.front() == ' ' || body.front() == '\t' || body.front() == '\r' || body.front() == '\n'))
    body.remove_prefix(1);
  if (body.starts_with("[")) return handleBatch(request, token);

  auto message = jsonrpc::decode(request.body);
  if (!message) return jsonAnswer(400, jsonrpc::encodeError(message.error().id, message.error().error));
  // A request that names a stateless revision (in its header or its
  // metadata) is served on its own; the rest belong to a session.
  const json::Value* meta = message->params.find("_meta");
  bool named = meta && meta->find(mcp::kMetaProtocolVersion);
  bool stateless = speaksStateless() && request.sessionId.empty() &&
                   ((!request.protocolVersion.empty() && !mcp::handshakeVersion(request.protocolVersion)) || named);
  return stateless ? handleStateless(request, token, *message) : handleSession(request, token, *message);
}

HttpResponse McpEndpoint::handleStateless(const McpHttpRequest& request, const std::string& token,
                                          const jsonrpc::Message& message) {
  const json::Value& id = message.id;
  if (!message.isRequest()) return HttpResponse{.status = 202, .contentType = ""};
  const json::Value* meta = message.params.find("_meta");
  const json::Value* version = meta ? meta->find(mcp::kMetaProtocolVersion) : nullptr;
  const json::Value* capabilities = meta ? meta->find(mcp::kMetaClientCapabilities) : nullptr;
  if (!meta || !meta->isObject() || !version || !version->isString())
    return rpcAnswer(400, id, jsonrpc::kInvalidParams, "Invalid params: _meta must name the protocol version");
  if (!capabilities || !capabilities->isObject())
    return rpcAnswer(400, id, jsonrpc::kInvalidParams, "Invalid params: _meta must hold the client's capabilities");
  const std::string& asked = version->asString();
  if (request.protocolVersion != asked) {
    return rpcAnswer(400, id, mcp::kHeaderMismatch,
                     "Header mismatch: MCP-Protocol-Version does not match the request's protocol version");
  }
  if (!mcp::statelessVersion(asked) || !speaks(asked)) {
    json::Array supported(versions_.begin(), versions_.end());
    return rpcAnswer(400, id, mcp::kUnsupportedProtocolVersion, "Unsupported protocol version",
                     json::Object{{"supported", std::move(supported)}, {"requested", asked}});
  }
  if (request.mcpMethod != message.method)
    return rpcAnswer(400, id, mcp::kHeaderMismatch, "Header mismatch: Mcp-Method does not match the method");
  if (message.method == "tools/call" || message.method == "resources/read" || message.method == "prompts/get") {
    std::string_view named = message.params.stringAt(message.method == "resources/read" ? "uri" : "name");
    auto sent = headerText(request.mcpName);
    if (request.mcpName.empty() || !sent || *sent != named)
      return rpcAnswer(400, id, mcp::kHeaderMismatch, "Header mismatch: Mcp-Name does not match the request");
  }
  if (message.method != "server/discover" && message.method != "tools/list" && message.method != "tools/call")
    return rpcAnswer(404, id, jsonrpc::kMethodNotFound, "Method not found: " + message.method);

  Session session{token, asked, *capabilities};
  Answer answer = dispatch(request, session, id, message.method, message.params);
  std::string text;
  if (answer.rpcError) {
    text = jsonrpc::encodeError(id, {answer.rpcError, answer.rpcMessage, std::nullopt});
  } else {
    json::Object result = answer.result.isObject() ? answer.result.asObject() : json::Object{};
    text = jsonrpc::encodeResult(id, statelessResult(std::move(result), serverInfo()));
  }
  // A tool's own refusal (an unknown tool, bad arguments) is an answer like any other.
  HttpResponse r = jsonAnswer(200, text);
  if (!answer.rpcError && message.method == "tools/call" &&
      request.accept.find("text/event-stream") != std::string::npos) {
    r.contentType = "text/event-stream";
    r.body = "event: message\ndata: " + text + "\n\n";
    r.headers.emplace_back("X-Accel-Buffering", "no");
  }
  return r;
}

HttpResponse McpEndpoint::handleSession(const McpHttpRequest& request, const std::string& token,
                                        const jsonrpc::Message& message) {
  if (!request.protocolVersion.empty() && !speaks(request.protocolVersion)) {
    // As a server of the older revisions only, answered as they did.
    if (!speaksStateless())
      return rpcAnswer(400, message.id, jsonrpc::kInvalidRequest,
                       "Bad Request: unsupported protocol version " + request.protocolVersion);
    json::Array supported(versions_.begin(), versions_.end());
    return rpcAnswer(400, message.id, mcp::kUnsupportedProtocolVersion, "Unsupported protocol version",
                     json::Object{{"supported", std::move(supported)}, {"requested", request.protocolVersion}});
  }
  Session* session = nullptr;
  Session fresh;
  std::string newSessionId;
  if (message.isRequest() && message.method == "initialize") {
    // The handshake speaks the older revisions; one we do not know is
    // answered with the newest of ours, for the client to accept or leave.
    std::string_view asked = message.params.stringAt("protocolVersion");
    std::string chosen;
    for (const auto& v : versions_) {
      if (mcp::handshakeVersion(v) && chosen.empty()) chosen = v;
    }
    if (chosen.empty()) return rpcAnswer(404, message.id, jsonrpc::kMethodNotFound, "Method not found: initialize");
    if (mcp::handshakeVersion(asked) && speaks(asked)) chosen = asked;
    fresh.protocolVersion = chosen;
    if (const json::Value* c = message.params.find("capabilities"); c && c->isObject()) fresh.capabilities = *c;
    fresh.token = token;
    newSessionId = randomToken();
    std::lock_guard lock(mutex_);
    if (sessions_.size() >= kMaxSessions) {
      forgetStreams(sessions_.begin()->first);
      sessions_.erase(sessions_.begin());
    }
    session = &sessions_.emplace(newSessionId, fresh).first->second;
  } else {
    if (request.sessionId.empty())
      return jsonAnswer(
          400, jsonrpc::encodeError(
                   message.id, {jsonrpc::kInvalidRequest, "Bad Request: Mcp-Session-Id is required", std::nullopt}));
    std::lock_guard lock(mutex_);
    auto it = sessions_.find(request.sessionId);
    if (it == sessions_.end() || it->second.token != token)
      return jsonAnswer(404, jsonrpc::encodeError(
                                 message.id, {jsonrpc::kInvalidRequest, "the session does not exist", std::nullopt}));
    fresh = it->second;
    session = &fresh;
  }
  if (!message.isRequest()) return HttpResponse{.status = 202, .contentType = ""};

  Answer answer = dispatch(request, *session, message.id, message.method, message.params);
  std::string text = answer.rpcError
                         ? jsonrpc::encodeError(message.id, {answer.rpcError, answer.rpcMessage, std::nullopt})
                         : jsonrpc::encodeResult(message.id, answer.result);
  HttpResponse r = jsonAnswer(200, text);
  // Tool calls come as a stream of events when the client takes one.
  if (message.method == "tools/call" && request.accept.find("text/event-stream") != std::string::npos) {
    r.contentType = "text/event-stream";
    r.body = mcp::resumableVersion(session->protocolVersion)
                 ? streamEvents(request.sessionId, session->protocolVersion, text)
                 : "event: message\ndata: " + text + "\n\n";
    r.headers.emplace_back("X-Accel-Buffering", "no");
  }
  if (!newSessionId.empty()) r.headers.emplace_back("Mcp-Session-Id", newSessionId);
  return r;
}

HttpResponse McpEndpoint::handleBatch(const McpHttpRequest& request, const std::string& token) {
  // Batches belong to one revision, within its session.
  Session session;
  {
    std::lock_guard lock(mutex_);
    auto it = sessions_.find(request.sessionId);
    if (it != sessions_.end() && it->second.token == token) session = it->second;
  }
  if (session.protocolVersion != mcp::kBatchVersion)
    return rpcAnswer(400, {}, jsonrpc::kInvalidRequest, "Invalid Request: batches are not supported");
  auto members = jsonrpc::batchMembers(request.body);
  if (!members) return rpcAnswer(400, {}, jsonrpc::kParseError, "Parse error");
  if (members->empty()) return rpcAnswer(400, {}, jsonrpc::kInvalidRequest, "Invalid Request: an empty batch");
  std::string answers;
  for (const auto& member : *members) {
    auto message = jsonrpc::decode(member);
    std::string text;
    if (!message) {
      text = jsonrpc::encodeError(message.error().id, message.error().error);
    } else if (message->isRequest() && message->method == "initialize") {
      text = jsonrpc::encodeError(
          message->id, {jsonrpc::kInvalidRequest, "Invalid Request: initialize cannot be batched", std::nullopt});
    } else if (message->isRequest()) {
      Answer answer = dispatch(request, session, message->id, message->method, message->params);
      text = answer.rpcError ? jsonrpc::encodeError(message->id, {answer.rpcError, answer.rpcMessage, std::nullopt})
                             : jsonrpc::encodeResult(message->id, answer.result);
    }
    if (text.empty()) continue;
    answers += answers.empty() ? "[" : ",";
    answers += text;
  }
  if (answers.empty()) return HttpResponse{.status = 202, .contentType = ""};
  return jsonAnswer(200, answers + "]");
}

std::string McpEndpoint::streamEvents(const std::string& sessionId, std::string_view protocolVersion,
                                      const std::string& text) {
  std::lock_guard lock(mutex_);
  std::uint64_t stream = ++streams_;
  std::string body;
  // Event ids name their stream and place, so a client whose connection
  // broke can come back for what followed. Since 2025-11-25 a stream opens
  // with an event that only names its id and the wait before coming back.
  if (protocolVersion >= "2025-11-25") body = fmt::format("id: {}-0\nretry: {}\ndata: \n\n", stream, kRetryMs);
  std::string answer = fmt::format("id: {}-1\nevent: message\ndata: {}\n\n", stream, text);
  body += answer;
  // A session ended meanwhile has no one to come back.
  if (!sessions_.contains(sessionId)) return body;
  auto& kept = replay_[sessionId];
  kept.bytes += answer.size();
  replayBytes_ += answer.size();
  kept.events.push_back({stream, 1, std::move(answer)});
  auto dropOldest = [this](Replay& replay) {
    replay.bytes -= replay.events.front().text.size();
    replayBytes_ -= replay.events.front().text.size();
    replay.events.pop_front();
  };
  while (!kept.events.empty() && (kept.events.size() > kKeptEvents || kept.bytes > replayLimits_.sessionBytes))
    dropOldest(kept);
  if (kept.events.empty()) replay_.erase(sessionId);
  // Across sessions, the oldest stream is the one with the lowest number.
  while (replayBytes_ > replayLimits_.totalBytes) {
    auto oldest = std::min_element(replay_.begin(), replay_.end(), [](const auto& a, const auto& b) {
      return a.second.events.front().stream < b.second.events.front().stream;
    });
    dropOldest(oldest->second);
    if (oldest->second.events.empty()) replay_.erase(oldest);
  }
  return body;
}

void McpEndpoint::forgetStreams(const std::string& sessionId) {
  auto it = replay_.find(sessionId);
  if (it == replay_.end()) return;
  replayBytes_ -= it->second.bytes;
  replay_.erase(it);
}

HttpResponse McpEndpoint::resumeStream(const McpHttpRequest& request, const std::string& token) {
  std::lock_guard lock(mutex_);
  auto session = sessions_.find(request.sessionId);
  if (session == sessions_.end() || session->second.token != token)
    return problemResponse(errs::New(errs::Kind::NotFound, "resource.not_found"));
  // "<stream>-<place>"
  std::string_view last = request.lastEventId;
  auto dash = last.find('-');
  std::uint64_t stream = 0, seq = 0;
  bool parsed = dash != std::string_view::npos;
  if (parsed) {
    auto [end1, ec1] = std::from_chars(last.data(), last.data() + dash, stream);
    auto [end2, ec2] = std::from_chars(last.data() + dash + 1, last.data() + last.size(), seq);
    parsed =
        ec1 == std::errc() && end1 == last.data() + dash && ec2 == std::errc() && end2 == last.data() + last.size();
  }
  // A stream never opened, or one whose events were dropped to make room, cannot be picked up.
  auto kept = replay_.find(request.sessionId);
  bool known = parsed && kept != replay_.end() &&
               std::any_of(kept->second.events.begin(), kept->second.events.end(),
                           [&](const StreamEvent& e) { return e.stream == stream; });
  if (!known)
    return rpcAnswer(400, {}, jsonrpc::kInvalidRequest,
                     "Bad Request: no stream of this session to resume after that event");
  HttpResponse r{.status = 200, .contentType = "text/event-stream"};
  for (const auto& e : kept->second.events) {
    if (e.stream == stream && e.seq > seq) r.body += e.text;
  }
  r.headers.emplace_back("X-Accel-Buffering", "no");
  return r;
}

json::Object McpEndpoint::serverInfo() const {
  return json::Object{{"name", "ferrovane-devserver"},
                      {"title", "Ferrovane (development server)"},
                      {"version", service_.config().version}};
}

McpEndpoint::Answer McpEndpoint::dispatch(const McpHttpRequest& request, Session& session, const json::Value&,
                                          const std::string& method, const json::Value& params) {
  constexpr std::string_view kInstructions =
      "Tools of the Ferrovane development server. Use tool_search to find tools that are not listed and tool_call to "
      "call them.";
  bool stateless = mcp::statelessVersion(session.protocolVersion);
  if (method == "initialize") {
    return {json::Object{{"protocolVersion", session.protocolVersion},
                         {"capabilities", json::Object{{"tools", json::Object{}}}},
                         {"serverInfo", serverInfo()},
                         {"instructions", kInstructions}}};
  }
  if (method == "server/discover") {
    return {json::Object{{"supportedVersions", json::Array(versions_.begin(), versions_.end())},
                         {"capabilities", json::Object{{"tools", json::Object{}}}},
                         {"instructions", kInstructions},
                         {"ttlMs", 0},
                         {"cacheScope", "private"}}};
  }
  if (method == "ping") return {json::Object{}};
  if (method == "tools/list") {
    auto tools = listed(request);
    std::size_t start = 0;
    if (std::string_view cursor = params.stringAt("cursor"); !cursor.empty()) {
      std::size_t parsed = 0;
      auto [end, ec] = std::from_chars(cursor.data(), cursor.data() + cursor.size(), parsed);
      if (ec != std::errc() || end != cursor.data() + cursor.size() || parsed == 0 || parsed >= tools.size())
        return {{}, jsonrpc::kInvalidParams, "Invalid params: unknown cursor"};
      start = parsed;
    }
    bool outputSchemas = queryValue(request.query, "outputSchemas") == "true";
    json::Array page;
    for (std::size_t i = start; i < tools.size() && i < start + kPageSize; ++i)
      page.emplace_back(tools[i]->describe(outputSchemas));
    json::Object result{{"tools", std::move(page)}};
    if (start + kPageSize < tools.size()) result["nextCursor"] = std::to_string(start + kPageSize);
    if (stateless) {
      result["ttlMs"] = 0;
      result["cacheScope"] = "private";
    }
    return {std::move(result)};
  }
  if (method == "tools/call") {
    const Tool* tool = find(params.stringAt("name"));
    const json::Value* arguments = params.find("arguments");
    if (!tool) return {{}, jsonrpc::kInvalidParams, "Unknown tool: " + std::string(params.stringAt("name"))};
    if (arguments && !arguments->isObject())
      return {{}, jsonrpc::kInvalidParams, "Invalid params: arguments must be an object"};
    json::Object result = call(request, session, *tool, arguments ? arguments->asObject() : json::Object{}, params);
    if (stateless && result.contains("inputRequests")) result["resultType"] = mcp::kResultInputRequired;
    return {std::move(result)};
  }
  return {{}, jsonrpc::kMethodNotFound, "Method not found: " + method};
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
    json::Object r = textResult(json::compact(answer), false);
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
    std::string argumentsText = json::compact(arguments);
    std::string_view state = params.stringAt("requestState");
    const json::Value* responses = params.find("inputResponses");
    const json::Value* answer = responses ? responses->find("confirm") : nullptr;
    bool confirmed = false;
    if (answer && !state.empty()) {
      std::lock_guard lock(mutex_);
      auto it = pending_.find(std::string(state));
      // The state is the client's to send back, so it only counts for the call it was made for.
      if (it != pending_.end() && it->second.token == session.token && it->second.sessionId == request.sessionId &&
          it->second.tool == tool.name && it->second.arguments == argumentsText) {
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
        pending_[nonce] = Pending{session.token, request.sessionId, tool.name, argumentsText};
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
    call.body = json::compact(rest);
  }
  HttpResponse answer = service_.handle(call);
  bool ok = answer.status >= 200 && answer.status <= 299;
  json::Object result = textResult(answer.body.empty() ? "{}" : answer.body, !ok);
  if (ok) {
    if (auto doc = json::parse(answer.body); doc && doc->isObject()) result["structuredContent"] = std::move(*doc);
  }
  return result;
}

void mountMcp(httplib::Server& http, Service& service, std::string_view catalogText, std::vector<std::string> versions,
              bool loopbackOnly) {
  auto endpoint = std::make_shared<McpEndpoint>(service, catalogText, std::move(versions), loopbackOnly);
  auto handler = [endpoint](const httplib::Request& req, httplib::Response& res) {
    McpHttpRequest request;
    request.method = req.method;
    for (const auto& [k, v] : req.params) request.query.emplace(k, v);
    request.authorization = req.get_header_value("Authorization");
    request.sessionId = req.get_header_value("Mcp-Session-Id");
    request.protocolVersion = req.get_header_value("MCP-Protocol-Version");
    request.mcpMethod = req.get_header_value("Mcp-Method");
    request.mcpName = req.get_header_value("Mcp-Name");
    request.origin = req.get_header_value("Origin");
    request.host = req.get_header_value("Host");
    request.lastEventId = req.get_header_value("Last-Event-ID");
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
