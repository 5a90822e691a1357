// JSON-RPC 2.0 messages: decoding one message, encoding requests, results,
// errors and notifications, and the error a peer answered with.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/json/document.h"
#include "internal/platform/json/json.h"
#include "internal/platform/core/error.h"

namespace ferrovane::jsonrpc {

inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kInternalError = -32603;

// The error member of an error response.
struct ErrorObject {
  int code = kInternalError;
  std::string message;
  std::optional<json::Value> data;
};

struct Message {
  enum class Kind { Request, Notification, Result, Error };
  Kind kind = Kind::Notification;
  json::Value id;      // string or number; null for notifications
  std::string method;  // requests and notifications
  json::Value params;  // null when absent
  json::Value result;  // Kind::Result
  ErrorObject error;   // Kind::Error

  bool isRequest() const { return kind == Kind::Request; }
  bool isResponse() const { return kind == Kind::Result || kind == Kind::Error; }
};

// Why a text is no message: the error to answer with and the id, when one
// could be read (null otherwise).
struct DecodeFailure {
  ErrorObject error;
  json::Value id;
};

// What decode does with bytes that are not UTF-8.
enum class InvalidUTF8 {
  Reject,  // a parse error: what a peer sent must reach the tools as sent, or not at all
  Repair,  // each bad byte becomes U+FFFD: for answers that are only shown
};

// Decodes one message (a JSON object; batches are not accepted).
std::expected<Message, DecodeFailure> decode(std::string_view text, InvalidUTF8 badBytes = InvalidUTF8::Reject);
// The room after a text's end that lets decodeReceived read it in place
// when it cannot be read without the parser's index.
inline constexpr std::size_t kReadPadding = json::kReadPadding;

// A message as received from a peer. A result stays in the document it was
// read into (its strings still escaped, see json::Document::Options): a
// result may be as large as the whole answer, and is written on from there
// without a value tree of it.
struct ReceivedMessage {
  Message message;  // of a result, everything but the result itself
  std::shared_ptr<const json::Document> document;
  const json::Node* result = nullptr;  // in `document`; null for every other kind
};

// Decodes one message like decode with InvalidUTF8::Repair, taking the text
// over (the document of a result points into it).
std::expected<ReceivedMessage, DecodeFailure> decodeReceived(std::string text);

// Compact encodings, without a line end.
std::string encodeRequest(const json::Value& id, std::string_view method, const json::Value& params);
std::string encodeNotification(std::string_view method, const json::Value& params);
std::string encodeResult(const json::Value& id, const json::Value& result);
// What a result response has before its result: the result and "}" follow.
std::string resultPrefix(const json::Value& id);
std::string encodeError(const json::Value& id, const ErrorObject& error);

// The exact text of params.arguments of a message (its bytes as sent), or
// nullopt when the message has none. A repeated member counts by its last
// occurrence, as decode reads it.
std::optional<std::string> rawArguments(std::string_view text);

// The exact texts of the members of a batch (a JSON array), in order;
// nullopt when the text is no array or cannot be read.
std::optional<std::vector<std::string>> batchMembers(std::string_view text);

// An error answer of the peer to one of our requests, or one we answer with.
class ProtocolError final : public ErrorValue {
 public:
  explicit ProtocolError(ErrorObject e) : error(std::move(e)) {}
  ErrorObject error;
  std::string text() const override;
};
Error protocolError(int code, std::string message);

// The ErrorObject to answer a failed request with: the ProtocolError in the
// chain, otherwise an internal error with the error's text.
ErrorObject errorObjectOf(const Error& err);

}  // namespace ferrovane::jsonrpc
