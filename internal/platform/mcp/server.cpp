#include "internal/platform/mcp/server.h"

#include <algorithm>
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

// A large result goes out in writes of about this size, what a pipe holds.
constexpr std::size_t kWriteBuffer = 64 * 1024;

std::string idKey(const json::Value& id) {
  auto text = json::write(id, {.indent = false, .escapeHTML = false});
  return text ? *text : std::string();
}

}  // namespace

bool hasInputRequests(const ToolResult& result) {
  auto requests = result.get("inputRequests");
  return requests && requests->isObject() && !requests->asObject().empty();
}

// One answer to send: a message's text, or a tool's result with the id it
// answers, written straight to the output (a result may be large).
struct Server::Outgoing {
  Outgoing(std::string message) : text(std::move(message)) {}
  Outgoing(json::Value answered, ToolResult answer) : id(std::move(answered)), result(std::move(answer)) {}

  bool empty() const { return !result && text.empty(); }
  std::string message() && {
    if (!result) return std::move(text);
    return jsonrpc::resultPrefix(id) + result->text() + "}";
  }

  std::string text;
  json::Value id;
  std::optional<ToolResult> result;
};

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
  // The tasks of the calls, joined once done: none may outlive the serving
  // (a task still tearing down while the program exits crashes it).
  std::vector<std::thread> tasks;
  std::vector<std::thread::id> finished;
  // Our own requests to the client (input for older revisions), by id.
  std::int64_t nextId = 0;
  std::map<std::string, std::optional<jsonrpc::Message>> waiting;

  Session(Writer& w, Context c) : out(w), ctx(std::move(c)) {}

  void send(std::string message) {
    message += '\n';  // in place: a large result is not copied for its line end
    std::lock_guard lock(mu);
    if (writeError) return;
    if (Error err = out.write(message)) writeError = err;
  }

  void send(Outgoing message) {
    if (!message.result) {
      send(std::move(message.text));
      return;
    }
    // Written in pieces under the lock: no other message comes between them.
    std::lock_guard lock(mu);
    if (writeError) return;
    json::StreamWriter stream(out, kWireOptions, kWriteBuffer);
    stream.raw(jsonrpc::resultPrefix(message.id));
    message.result->write(stream);
    stream.raw("}\n");
    if (Error err = stream.finish()) writeError = err;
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

json::Object Server::discoverResult() const {
  json::Object result{{"supportedVersions", supportedVersionList()},
                      {"capabilities", json::Object{{"tools", json::Object{}}}},
                      {"ttlMs", 0},
                      {"cacheScope", "private"}};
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
  // A client that wrote its requests and closed its input may still read
  // the answers, so running calls get a moment to finish; after that they
  // are cancelled: a call that never ends must not keep the program alive.
  if (!session->changed.wait_for(lock, drainTimeout_, [&] { return session->running == 0; })) {
    std::vector<Context> running;
    for (const auto& [key, callCtx] : session->calls) running.push_back(callCtx);
    // Cancelling runs the calls' wake-ups, which take the lock.
    lock.unlock();
    for (const auto& callCtx : running) callCtx.cancel();
    lock.lock();
    session->changed.wait(lock, [&] { return session->running == 0; });
  }
  std::vector<std::thread> tasks = std::move(session->tasks);
  lock.unlock();
  for (auto& task : tasks) task.join();
  lock.lock();
  if (readError) return readError;
  return session->writeError;
}

namespace {

jsonrpc::ErrorObject invalidParams(std::string message) {
  return {jsonrpc::kInvalidParams, "Invalid params: " + std::move(message), std::nullopt};
}

// What a stateless request is answered with: its kind and who answered.
ToolResult completeResult(ToolResult result, const Implementation& server) {
  if (!result.contains("resultType")) result.set("resultType", kResultComplete);
  json::Object meta;
  if (auto found = result.get("_meta"); found && found->isObject()) meta = std::move(found->asObject());
  meta[std::string(kMetaServerInfo)] = server.toValue();
  result.set("_meta", std::move(meta));
  return result;
}

}  // namespace

void Server::handleLine(const std::shared_ptr<Session>& session, std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
  auto first = line.find_first_not_of(" \t");
  if (first == std::string_view::npos) return;
  if (line[first] == '[') {
    handleBatch(session, line);
    return;
  }
  handleMessage(session, line, [session](Outgoing answer) {
    if (!answer.empty()) session->send(std::move(answer));
  });
}

void Server::handleBatch(const std::shared_ptr<Session>& session, std::string_view line) {
  std::string version;
  {
    std::lock_guard lock(session->mu);
    version = session->protocolVersion;
  }
  // Batches belong to one revision only; every other one gets one error.
  if (version != kBatchVersion) {
    if (!json::parse(line)) {
      session->send(jsonrpc::encodeError({}, {jsonrpc::kParseError, "Parse error", std::nullopt}));
      return;
    }
    session->send(jsonrpc::encodeError(
        {}, {jsonrpc::kInvalidRequest, "Invalid Request: batches are not supported", std::nullopt}));
    return;
  }
  auto members = jsonrpc::batchMembers(line);
  if (!members) {
    session->send(jsonrpc::encodeError({}, {jsonrpc::kParseError, "Parse error", std::nullopt}));
    return;
  }
  if (members->empty()) {
    session->send(
        jsonrpc::encodeError({}, {jsonrpc::kInvalidRequest, "Invalid Request: an empty batch", std::nullopt}));
    return;
  }
  // The answers are sent together once every request of the batch has one.
  struct Collected {
    std::mutex mu;
    std::size_t expected = 0;
    std::size_t arrived = 0;
    std::vector<std::string> answers;
  };
  auto collected = std::make_shared<Collected>();
  for (const auto& member : *members) {
    auto decoded = jsonrpc::decode(member);
    if (!decoded || decoded->isRequest()) collected->expected++;
  }
  if (collected->expected == 0) {
    for (const auto& member : *members) handleMessage(session, member, [](Outgoing) {});
    return;
  }
  Reply reply = [session, collected](Outgoing answer) {
    std::string whole;
    {
      std::lock_guard lock(collected->mu);
      if (!answer.empty()) collected->answers.push_back(std::move(answer).message());
      if (++collected->arrived < collected->expected || collected->answers.empty()) return;
      whole = "[";
      for (std::size_t i = 0; i < collected->answers.size(); ++i) {
        if (i) whole += ',';
        whole += collected->answers[i];
      }
      whole += ']';
    }
    session->send(std::move(whole));
  };
  for (const auto& member : *members) handleMessage(session, member, reply);
}

void Server::handleMessage(const std::shared_ptr<Session>& session, std::string_view line, const Reply& reply) {
  auto message = jsonrpc::decode(line);
  if (!message) {
    reply(jsonrpc::encodeError(message.error().id, message.error().error));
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
      handleRequest(session, line, *message, reply);
      return;
  }
}

void Server::handleRequest(const std::shared_ptr<Session>& session, std::string_view line,
                           const jsonrpc::Message& request, const Reply& reply) {
  const json::Value& params = request.params;
  auto answerError = [&](const jsonrpc::ErrorObject& e) { reply(jsonrpc::encodeError(request.id, e)); };
  if (!params.isNull() && !params.isObject()) {
    answerError(invalidParams("not an object"));
    return;
  }
  if (request.method == "initialize") {
    // The handshake speaks the older revisions only; one it does not know is
    // answered with the newest of them, for the client to accept or leave.
    std::string_view asked = params.stringAt("protocolVersion");
    std::string version = handshakeVersion(asked) ? std::string(asked) : std::string(kNewestHandshakeVersion);
    {
      std::lock_guard lock(session->mu);
      session->protocolVersion = version;
      const json::Value* capabilities = params.find("capabilities");
      session->capabilities = capabilities && capabilities->isObject() ? *capabilities : json::Value();
    }
    reply(jsonrpc::encodeResult(request.id, initializeResult(version)));
    return;
  }

  // A request that names its revision in its metadata is served at that
  // revision on its own; any other at the revision of the handshake.
  const json::Value* meta = params.find("_meta");
  const json::Value* metaVersion = meta ? meta->find(kMetaProtocolVersion) : nullptr;
  std::string version;
  json::Value capabilities;
  {
    std::lock_guard lock(session->mu);
    version = session->protocolVersion;
    capabilities = session->capabilities;
  }
  bool stateless = false;
  if (metaVersion || version.empty()) {
    if (request.method == "ping" && !metaVersion) {
      reply(jsonrpc::encodeResult(request.id, json::Object{}));  // allowed before the handshake
      return;
    }
    if (!metaVersion || !metaVersion->isString()) {
      answerError(invalidParams("_meta must name the protocol version (" + std::string(kMetaProtocolVersion) + ")"));
      return;
    }
    const std::string& asked = metaVersion->asString();
    if (statelessVersion(asked)) {
      const json::Value* sent = meta->find(kMetaClientCapabilities);
      if (!sent || !sent->isObject()) {
        answerError(
            invalidParams("_meta must hold the client's capabilities (" + std::string(kMetaClientCapabilities) + ")"));
        return;
      }
      stateless = true;
      version = asked;
      capabilities = *sent;
    } else if (asked != version) {
      answerError({kUnsupportedProtocolVersion, "Unsupported protocol version",
                   json::Object{{"supported", supportedVersionList()}, {"requested", asked}}});
      return;
    }
  }
  if (!stateless) {
    if (const json::Value* sent = meta ? meta->find(kMetaClientCapabilities) : nullptr; sent && sent->isObject())
      capabilities = *sent;
  }

  auto answer = [&](json::Object result) {
    if (stateless) {
      reply(Outgoing(request.id, completeResult(std::move(result), implementation_)));
    } else {
      reply(jsonrpc::encodeResult(request.id, result));
    }
  };
  if (request.method == "ping" && !stateless) {
    answer(json::Object{});
  } else if (request.method == "server/discover" && stateless) {
    answer(discoverResult());
  } else if (request.method == "tools/list") {
    // One page holds every tool, so the only cursor is none.
    if (!params.stringAt("cursor").empty()) {
      answerError(invalidParams("unknown cursor"));
      return;
    }
    json::Array tools;
    for (const auto& tool : tools_) tools.emplace_back(tool.description);
    json::Object result{{"tools", std::move(tools)}};
    if (stateless) {
      result["ttlMs"] = 0;
      result["cacheScope"] = "private";
    }
    answer(std::move(result));
  } else if (request.method == "tools/call") {
    startCall(session, line, request, version, capabilities, reply);
  } else {
    answerError({jsonrpc::kMethodNotFound, "Method not found: " + request.method, std::nullopt});
  }
}

void Server::startCall(const std::shared_ptr<Session>& session, std::string_view line, const jsonrpc::Message& request,
                       const std::string& version, const json::Value& capabilities, const Reply& reply) {
  const json::Value& params = request.params;
  const json::Value* name = params.find("name");
  if (!name || !name->isString()) {
    reply(jsonrpc::encodeError(request.id, invalidParams("the tool name is missing")));
    return;
  }
  const Tool* tool = nullptr;
  for (const auto& t : tools_) {
    if (t.description.find("name") != t.description.end() && t.description.at("name") == *name) tool = &t;
  }
  if (!tool) {
    reply(
        jsonrpc::encodeError(request.id, {jsonrpc::kInvalidParams, "Unknown tool: " + name->asString(), std::nullopt}));
    return;
  }

  ToolRequest call;
  call.name = name->asString();
  call.arguments = jsonrpc::rawArguments(line);
  if (!call.arguments && params.find("arguments")) {
    // Never run a tool without the arguments it was sent.
    reply(jsonrpc::encodeError(request.id, invalidParams("the arguments cannot be read")));
    return;
  }
  if (const json::Value* v = params.find("inputResponses")) call.inputResponses = *v;
  if (const json::Value* v = params.find("requestState")) call.requestState = *v;
  if (const json::Value* v = params.find("_meta")) call.meta = *v;
  call.capabilities = capabilities;
  call.protocolVersion = version;

  std::string key = idKey(request.id);
  std::string refused;
  {
    std::lock_guard lock(session->mu);
    if (session->calls.contains(key)) {
      refused = "a call with this id is still running";
    } else if (session->running >= kMaxRunningCalls) {
      refused = "too many calls are running";
    } else {
      call.ctx = session->ctx.withCancel();
      session->calls.emplace(key, call.ctx);
      session->running++;
    }
  }
  if (!refused.empty()) {
    reply(jsonrpc::encodeError(request.id, {jsonrpc::kInvalidRequest, "Invalid Request: " + refused, std::nullopt}));
    return;
  }
  Context callCtx = call.ctx;
  call.notify = [session, callCtx](std::string_view method, const json::Value& notificationParams) {
    if (!callCtx.done()) session->send(jsonrpc::encodeNotification(method, notificationParams));
  };

  std::thread task(
      [this, session, handler = tool->handler, call = std::move(call), id = request.id, key, reply]() mutable {
        ToolResult answer;
        std::optional<jsonrpc::ErrorObject> failure;
        const bool stateless = statelessVersion(call.protocolVersion);
        for (int round = 0;; ++round) {
          auto result = handler(call);
          if (!result) {
            failure = jsonrpc::errorObjectOf(result.error());
            break;
          }
          bool asks = hasInputRequests(*result) || result->get("resultType") == json::Value(kResultInputRequired);
          if (stateless) {
            if (asks) result->set("resultType", kResultInputRequired);
            answer = completeResult(std::move(*result), implementation_);
            break;
          }
          result->erase("resultType");
          if (!asks) {
            answer = std::move(*result);
            break;
          }
          // A client of an older revision is asked with one request per input,
          // and the call is repeated with its answers.
          if (round == kMaxInputRounds) {
            failure = jsonrpc::ErrorObject{jsonrpc::kInternalError, "the tool kept asking for input", std::nullopt};
            break;
          }
          json::Object responses;
          if (auto inputs = result->get("inputRequests"); inputs && inputs->isObject()) {
            for (const auto& [inputName, inputRequest] : inputs->asObject()) {
              const json::Value* inputParams = inputRequest.find("params");
              auto answered =
                  session->ask(call.ctx, inputRequest.stringAt("method"), inputParams ? *inputParams : json::Value());
              if (!answered) {
                failure = jsonrpc::errorObjectOf(answered.error());
                break;
              }
              responses[inputName] = std::move(*answered);
            }
          }
          if (failure) break;
          call.inputResponses = std::move(responses);
          call.requestState = result->get("requestState").value_or(json::Value());
        }
        // A cancelled call gets no answer.
        if (!call.ctx.done()) {
          reply(failure ? Outgoing(jsonrpc::encodeError(id, *failure)) : Outgoing(id, std::move(answer)));
        } else {
          reply(std::string());
        }
        std::lock_guard lock(session->mu);
        session->calls.erase(key);
        session->finished.push_back(std::this_thread::get_id());
        session->running--;
        session->changed.notify_all();
      });
  std::vector<std::thread> done;
  {
    std::lock_guard lock(session->mu);
    std::erase_if(session->tasks, [&](std::thread& t) {
      if (std::find(session->finished.begin(), session->finished.end(), t.get_id()) == session->finished.end())
        return false;
      std::erase(session->finished, t.get_id());
      done.push_back(std::move(t));
      return true;
    });
    session->tasks.push_back(std::move(task));
  }
  for (auto& t : done) t.join();
}

}  // namespace ferrovane::mcp
