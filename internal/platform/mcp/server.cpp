#include "internal/platform/mcp/server.h"

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "internal/platform/mcp/jsonrpc.h"

namespace ferrovane::mcp {

namespace {

// A legacy client is asked this many times at most within one call, so a
// server that keeps asking cannot hold the call forever.
constexpr int kMaxInputRounds = 8;

std::string idKey(const json::Value& id) {
  auto text = json::write(id, {.indent = false, .escapeHTML = false});
  return text ? *text : std::string();
}

}  // namespace

bool hasInputRequests(const json::Object& result) {
  auto it = result.find("inputRequests");
  return it != result.end() && it->second.isObject() && !it->second.asObject().empty();
}

// The state of one connection, shared with the tasks of its calls.
struct Server::Session {
  Writer& out;
  Context ctx;

  std::mutex mu;
  std::condition_variable changed;
  Error writeError;
  bool inputEnded = false;
  json::Value capabilities;  // declared at initialisation
  std::string protocolVersion;
  int running = 0;
  std::map<std::string, Context> calls;  // id → the call's context
  // Our own requests to the client (input for older revisions), by id.
  std::int64_t nextId = 0;
  std::map<std::string, std::optional<jsonrpc::Message>> waiting;

  Session(Writer& w, Context c) : out(w), ctx(std::move(c)) {}

  void send(const std::string& message) {
    std::lock_guard lock(mu);
    if (writeError) return;
    if (Error err = out.write(message + "\n")) writeError = err;
  }

  // Sends a request to the client and waits for its answer.
  Result<json::Value> ask(const Context& callCtx, std::string_view method, const json::Value& params) {
    std::string key;
    json::Value id;
    {
      std::lock_guard lock(mu);
      if (inputEnded) return fail(newError("the client closed its input"));
      id = json::Value("ferrovane-" + std::to_string(++nextId));
      key = idKey(id);
      waiting.emplace(key, std::nullopt);
    }
    // Registered before taking the lock: it runs at once when the call already ended.
    auto wake = callCtx.onDone([this] {
      std::lock_guard l(mu);
      changed.notify_all();
    });
    send(jsonrpc::encodeRequest(id, method, params));
    std::unique_lock lock(mu);
    changed.wait(lock, [&] { return waiting[key].has_value() || inputEnded || callCtx.done(); });
    std::optional<jsonrpc::Message> answer = std::move(waiting[key]);
    waiting.erase(key);
    lock.unlock();
    wake.reset();
    if (!answer) {
      if (callCtx.done()) return fail(callCtx.err());
      return fail(newError("the client closed its input"));
    }
    if (answer->kind == jsonrpc::Message::Kind::Error) {
      return fail(Error(std::make_shared<jsonrpc::ProtocolError>(answer->error)));
    }
    return answer->result;
  }
};

Server::Server(Implementation implementation, std::string instructions)
    : implementation_(std::move(implementation)), instructions_(std::move(instructions)) {}

Server::~Server() = default;

void Server::addTool(json::Object tool, ToolHandler handler) {
  tools_.push_back({std::move(tool), std::move(handler)});
}

json::Object Server::initializeResult(std::string_view protocolVersion) const {
  json::Object result{{"protocolVersion", protocolVersion},
                      {"capabilities", json::Object{{"tools", json::Object{}}}},
                      {"serverInfo", implementation_.toValue()}};
  if (!instructions_.empty()) result["instructions"] = instructions_;
  return result;
}

Error Server::serve(const Context& ctx, Reader& in, Writer& out) {
  auto session = std::make_shared<Session>(out, ctx);
  std::string buffer;
  bool discarding = false;  // inside a line that is too long
  Error readError;
  std::vector<char> chunk(64 * 1024);
  for (;;) {
    auto n = readUntilDone(ctx, in, chunk);
    if (!n) {
      // An interrupt ends the serving like the end of the input does.
      if (!ctx.done()) readError = n.error();
      break;
    }
    if (*n == 0) break;
    std::string_view data(chunk.data(), *n);
    while (!data.empty()) {
      auto newline = data.find('\n');
      std::string_view piece = data.substr(0, newline);
      data = newline == std::string_view::npos ? std::string_view() : data.substr(newline + 1);
      if (!discarding) buffer.append(piece);
      if (buffer.size() > kMaxMessageBytes) {
        if (!discarding) {
          session->send(
              jsonrpc::encodeError({}, {jsonrpc::kParseError, "Parse error: the message is too long", std::nullopt}));
        }
        discarding = true;
        buffer.clear();
      }
      if (newline == std::string_view::npos) break;
      if (!discarding) handleLine(session, buffer);
      discarding = false;
      buffer.clear();
    }
  }
  if (!readError && !discarding && !buffer.empty()) handleLine(session, buffer);

  std::unique_lock lock(session->mu);
  session->inputEnded = true;
  session->changed.notify_all();
  session->changed.wait(lock, [&] { return session->running == 0; });
  if (readError) return readError;
  return session->writeError;
}

void Server::handleLine(const std::shared_ptr<Session>& session, std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
  if (line.find_first_not_of(" \t") == std::string_view::npos) return;
  auto message = jsonrpc::decode(line);
  if (!message) {
    session->send(jsonrpc::encodeError(message.error().id, message.error().error));
    return;
  }
  switch (message->kind) {
    case jsonrpc::Message::Kind::Result:
    case jsonrpc::Message::Kind::Error: {
      std::lock_guard lock(session->mu);
      auto it = session->waiting.find(idKey(message->id));
      if (it != session->waiting.end() && !it->second) {
        it->second = std::move(*message);
        session->changed.notify_all();
      }
      return;
    }
    case jsonrpc::Message::Kind::Notification:
      if (message->method == "notifications/cancelled") {
        const json::Value* requestId = message->params.find("requestId");
        std::lock_guard lock(session->mu);
        if (requestId) {
          if (auto it = session->calls.find(idKey(*requestId)); it != session->calls.end()) it->second.cancel();
        }
      }
      return;  // notifications/initialized and the rest need nothing
    case jsonrpc::Message::Kind::Request:
      handleRequest(session, line, *message);
      return;
  }
}

void Server::handleRequest(const std::shared_ptr<Session>& session, std::string_view line,
                           const jsonrpc::Message& request) {
  const json::Value& params = request.params;
  if (!params.isNull() && !params.isObject()) {
    session->send(
        jsonrpc::encodeError(request.id, {jsonrpc::kInvalidParams, "Invalid params: not an object", std::nullopt}));
    return;
  }
  if (request.method == "initialize") {
    std::string_view asked = params.stringAt("protocolVersion");
    std::string version = supportedVersion(asked) ? std::string(asked) : std::string(kProtocolVersions[1]);
    {
      std::lock_guard lock(session->mu);
      session->protocolVersion = version;
      const json::Value* capabilities = params.find("capabilities");
      session->capabilities = capabilities && capabilities->isObject() ? *capabilities : json::Value();
    }
    session->send(jsonrpc::encodeResult(request.id, initializeResult(version)));
  } else if (request.method == "ping") {
    session->send(jsonrpc::encodeResult(request.id, json::Object{}));
  } else if (request.method == "server/discover") {
    json::Array versions(kProtocolVersions.begin(), kProtocolVersions.end());
    json::Object result = initializeResult(kProtocolVersions[0]);
    result.erase("protocolVersion");
    result["supportedVersions"] = std::move(versions);
    session->send(jsonrpc::encodeResult(request.id, result));
  } else if (request.method == "tools/list") {
    // One page holds every tool, so the only cursor is none.
    if (!params.stringAt("cursor").empty()) {
      session->send(
          jsonrpc::encodeError(request.id, {jsonrpc::kInvalidParams, "Invalid params: unknown cursor", std::nullopt}));
      return;
    }
    json::Array tools;
    for (const auto& tool : tools_) tools.emplace_back(tool.description);
    session->send(jsonrpc::encodeResult(request.id, json::Object{{"tools", std::move(tools)}}));
  } else if (request.method == "tools/call") {
    startCall(session, line, request);
  } else {
    session->send(jsonrpc::encodeError(
        request.id, {jsonrpc::kMethodNotFound, "Method not found: " + request.method, std::nullopt}));
  }
}

void Server::startCall(const std::shared_ptr<Session>& session, std::string_view line,
                       const jsonrpc::Message& request) {
  const json::Value& params = request.params;
  const json::Value* name = params.find("name");
  if (!name || !name->isString()) {
    session->send(jsonrpc::encodeError(
        request.id, {jsonrpc::kInvalidParams, "Invalid params: the tool name is missing", std::nullopt}));
    return;
  }
  const Tool* tool = nullptr;
  for (const auto& t : tools_) {
    if (t.description.find("name") != t.description.end() && t.description.at("name") == *name) tool = &t;
  }
  if (!tool) {
    session->send(
        jsonrpc::encodeError(request.id, {jsonrpc::kInvalidParams, "Unknown tool: " + name->asString(), std::nullopt}));
    return;
  }

  ToolRequest call;
  call.name = name->asString();
  call.arguments = jsonrpc::rawArguments(line);
  if (!call.arguments && params.find("arguments")) {
    // Never run a tool without the arguments it was sent.
    session->send(jsonrpc::encodeError(
        request.id, {jsonrpc::kInvalidParams, "Invalid params: the arguments cannot be read", std::nullopt}));
    return;
  }
  if (const json::Value* v = params.find("inputResponses")) call.inputResponses = *v;
  if (const json::Value* v = params.find("requestState")) call.requestState = *v;
  if (const json::Value* v = params.find("_meta")) call.meta = *v;
  const json::Value* sent = call.meta.find(kMetaClientCapabilities);

  std::string key = idKey(request.id);
  std::string version;
  std::string refused;
  {
    std::lock_guard lock(session->mu);
    if (session->calls.contains(key)) {
      refused = "a call with this id is still running";
    } else if (session->running >= kMaxRunningCalls) {
      refused = "too many calls are running";
    } else {
      call.capabilities = sent && sent->isObject() ? *sent : session->capabilities;
      call.ctx = session->ctx.withCancel();
      session->calls.emplace(key, call.ctx);
      session->running++;
      version = session->protocolVersion;
    }
  }
  if (!refused.empty()) {
    session->send(
        jsonrpc::encodeError(request.id, {jsonrpc::kInvalidRequest, "Invalid Request: " + refused, std::nullopt}));
    return;
  }

  std::thread([session, handler = tool->handler, call = std::move(call), id = request.id, key, version]() mutable {
    json::Value answer;
    std::optional<jsonrpc::ErrorObject> failure;
    for (int round = 0;; ++round) {
      auto result = handler(call);
      if (!result) {
        failure = jsonrpc::errorObjectOf(result.error());
        break;
      }
      if (!hasInputRequests(*result)) {
        answer = std::move(*result);
        break;
      }
      if (inputRequiredSupported(version)) {
        (*result)["resultType"] = "input_required";
        answer = std::move(*result);
        break;
      }
      // An older client is asked with one request per input, and the call
      // is repeated with its answers.
      if (round == kMaxInputRounds) {
        failure = jsonrpc::ErrorObject{jsonrpc::kInternalError, "the tool kept asking for input", std::nullopt};
        break;
      }
      json::Object responses;
      for (const auto& [inputName, inputRequest] : result->at("inputRequests").asObject()) {
        const json::Value* inputParams = inputRequest.find("params");
        auto reply =
            session->ask(call.ctx, inputRequest.stringAt("method"), inputParams ? *inputParams : json::Value());
        if (!reply) {
          failure = jsonrpc::errorObjectOf(reply.error());
          break;
        }
        responses[inputName] = std::move(*reply);
      }
      if (failure) break;
      call.inputResponses = std::move(responses);
      auto state = result->find("requestState");
      call.requestState = state == result->end() ? json::Value() : state->second;
    }
    // A cancelled call gets no answer.
    if (!call.ctx.done()) {
      session->send(failure ? jsonrpc::encodeError(id, *failure) : jsonrpc::encodeResult(id, answer));
    }
    std::lock_guard lock(session->mu);
    session->calls.erase(key);
    session->running--;
    session->changed.notify_all();
  }).detach();
}

}  // namespace ferrovane::mcp
