#include "internal/platform/mcp/jsonrpc.h"

#include <simdjson.h>

#include <climits>

#include <fmt/format.h>

namespace ferrovane::jsonrpc {

namespace {

namespace od = simdjson::ondemand;

bool validId(const json::Value& id) { return id.isString() || id.isNumber(); }

std::unexpected<DecodeFailure> invalid(std::string message, json::Value id = {}) {
  return std::unexpected(DecodeFailure{ErrorObject{kInvalidRequest, std::move(message), std::nullopt}, std::move(id)});
}

std::string_view trimBlank(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// The bytes of one value as they stand in the document.
std::optional<std::string_view> rawText(od::value& value) {
  od::json_type type;
  if (value.type().get(type)) return std::nullopt;
  std::string_view raw;
  if (type == od::json_type::object) {
    od::object o;
    if (value.get_object().get(o) || o.raw_json().get(raw)) return std::nullopt;
  } else if (type == od::json_type::array) {
    od::array a;
    if (value.get_array().get(a) || a.raw_json().get(raw)) return std::nullopt;
  } else {
    raw = trimBlank(value.raw_json_token());
  }
  return raw;
}

DecodeFailure parseFailure(const Error& err) {
  return DecodeFailure{ErrorObject{kParseError, "Parse error: " + err.text(), std::nullopt}, {}};
}

// The checks of decode on a parsed message.
std::expected<Message, DecodeFailure> decodeValue(json::Value parsed) {
  if (parsed.isArray()) return invalid("Invalid Request: batches are not supported");
  if (!parsed.isObject()) return invalid("Invalid Request: not a JSON object");
  const json::Object& object = parsed.asObject();

  Message m;
  const json::Value* id = parsed.find("id");
  if (id && !id->isNull() && !validId(*id)) return invalid("Invalid Request: id must be a string or a number");
  if (id && validId(*id)) m.id = *id;
  const json::Value* version = parsed.find("jsonrpc");
  if (!version || !version->isString() || version->asString() != "2.0")
    return invalid("Invalid Request: jsonrpc must be \"2.0\"", m.id);

  // The members are moved out of the parsed message, never copied: a result
  // may be as large as the whole answer.
  json::Object& members = parsed.asObject();
  if (const json::Value* method = parsed.find("method")) {
    if (!method->isString()) return invalid("Invalid Request: method must be a string", m.id);
    m.method = method->asString();
    if (const json::Value* params = parsed.find("params")) {
      if (!params->isObject() && !params->isArray())
        return invalid("Invalid Request: params must be an object or an array", m.id);
      m.params = std::move(members.find("params")->second);
    }
    if (object.contains("id")) {
      if (m.id.isNull()) return invalid("Invalid Request: id must be a string or a number");
      m.kind = Message::Kind::Request;
    } else {
      m.kind = Message::Kind::Notification;
    }
    return m;
  }

  const json::Value* result = parsed.find("result");
  const json::Value* error = parsed.find("error");
  if ((result == nullptr) == (error == nullptr))
    return invalid("Invalid Request: neither a request nor a response", m.id);
  if (result) {
    if (m.id.isNull()) return invalid("Invalid Request: a result without id");
    m.kind = Message::Kind::Result;
    m.result = std::move(members.find("result")->second);
    return m;
  }
  if (!error->isObject()) return invalid("Invalid Request: error must be an object", m.id);
  const json::Value* code = error->find("code");
  if (!code || !code->isNumber()) return invalid("Invalid Request: error code must be a number", m.id);
  // Beyond what an int holds no code is meant, and the cast would be undefined.
  double number = code->toDouble();
  if (!(number > INT_MIN - 1.0 && number < INT_MAX + 1.0))
    return invalid("Invalid Request: error code must be an integer", m.id);
  m.kind = Message::Kind::Error;
  m.error.code = static_cast<int>(number);
  m.error.message = std::string(error->stringAt("message"));
  if (const json::Value* data = error->find("data")) m.error.data = *data;
  return m;
}

}  // namespace

std::expected<Message, DecodeFailure> decode(std::string_view text, InvalidUTF8 badBytes) {
  if (badBytes == InvalidUTF8::Reject && !simdjson::validate_utf8(text.data(), text.size())) {
    return std::unexpected(
        DecodeFailure{ErrorObject{kParseError, "Parse error: the message is not valid UTF-8", std::nullopt}, {}});
  }
  auto parsed = json::parse(text);
  if (!parsed) return std::unexpected(parseFailure(parsed.error()));
  return decodeValue(std::move(*parsed));
}

std::expected<ReceivedMessage, DecodeFailure> decodeReceived(std::string text) {
  auto document = json::Document::readOwned(std::move(text), {.rawStrings = true});
  if (!document) return std::unexpected(parseFailure(document.error()));
  const json::Node& root = document->root();
  const json::Node* result = root.find("result");
  if (result && !root.find("method") && !root.find("error")) {
    const json::Node* id = root.find("id");
    const json::Node* version = root.find("jsonrpc");
    json::Value idValue = id ? json::toValue(*id) : json::Value();
    if (validId(idValue) && version && json::toValue(*version) == json::Value("2.0")) {
      ReceivedMessage received;
      received.message.kind = Message::Kind::Result;
      received.message.id = std::move(idValue);
      auto shared = std::make_shared<const json::Document>(std::move(*document));
      received.result = shared->root().find("result");
      received.document = std::move(shared);
      return received;
    }
  }
  // Anything else is decoded as a value: requests, notifications and errors
  // are small, and a malformed result is answered as decode answers it.
  auto message = decodeValue(json::toValue(root));
  if (!message) return std::unexpected(std::move(message.error()));
  return ReceivedMessage{std::move(*message), nullptr, nullptr};
}

std::string encodeRequest(const json::Value& id, std::string_view method, const json::Value& params) {
  json::Object m{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
  if (!params.isNull()) m["params"] = params;
  return json::compact(m);
}

std::string encodeNotification(std::string_view method, const json::Value& params) {
  json::Object m{{"jsonrpc", "2.0"}, {"method", method}};
  if (!params.isNull()) m["params"] = params;
  return json::compact(m);
}

std::string encodeResult(const json::Value& id, const json::Value& result) {
  // The members in the writer's key order (id, jsonrpc, result) around the
  // result's own text, so a large result is never copied into a message
  // object first.
  auto text = json::write(result, {.indent = false, .escapeHTML = false});
  if (!text) return json::compact(json::Object{{"jsonrpc", "2.0"}, {"id", id}, {"result", result}});
  text->insert(0, resultPrefix(id));
  *text += '}';
  return std::move(*text);
}

std::string resultPrefix(const json::Value& id) {
  return "{\"id\":" + json::compact(id) + ",\"jsonrpc\":\"2.0\",\"result\":";
}

std::string encodeError(const json::Value& id, const ErrorObject& error) {
  json::Object e{{"code", error.code}, {"message", error.message}};
  if (error.data) e["data"] = *error.data;
  return json::compact(json::Object{{"jsonrpc", "2.0"}, {"id", id}, {"error", std::move(e)}});
}

std::optional<std::string> rawArguments(std::string_view text) {
  simdjson::padded_string padded(text);
  od::parser parser;
  od::document doc;
  if (parser.iterate(padded).get(doc)) return std::nullopt;
  od::object root;
  if (doc.get_object().get(root)) return std::nullopt;
  std::optional<std::string> found;
  for (auto member : root) {
    std::string_view key;
    if (member.unescaped_key().get(key)) return std::nullopt;
    if (key != "params") continue;
    found.reset();
    od::object params;
    if (member.value().get_object().get(params)) continue;
    for (auto inner : params) {
      if (inner.unescaped_key().get(key)) return std::nullopt;
      if (key != "arguments") continue;
      od::value arguments;
      if (inner.value().get(arguments)) return std::nullopt;
      auto raw = rawText(arguments);
      if (!raw) return std::nullopt;
      found = std::string(*raw);
    }
  }
  return found;
}

std::optional<std::vector<std::string>> batchMembers(std::string_view text) {
  simdjson::padded_string padded(text);
  od::parser parser;
  od::document doc;
  if (parser.iterate(padded).get(doc)) return std::nullopt;
  od::array array;
  if (doc.get_array().get(array)) return std::nullopt;
  std::vector<std::string> members;
  for (auto element : array) {
    od::value value;
    if (element.get(value)) return std::nullopt;
    auto raw = rawText(value);
    if (!raw) return std::nullopt;
    members.emplace_back(*raw);
  }
  return members;
}

std::string ProtocolError::text() const { return fmt::format("{} (JSON-RPC error {})", error.message, error.code); }

Error protocolError(int code, std::string message) {
  return Error(std::make_shared<ProtocolError>(ErrorObject{code, std::move(message), std::nullopt}));
}

ErrorObject errorObjectOf(const Error& err) {
  if (const auto* p = err.as<ProtocolError>()) return p->error;
  return ErrorObject{kInternalError, err.text(), std::nullopt};
}

}  // namespace ferrovane::jsonrpc
