// JSON-RPC decoding: a decoded message encodes and decodes back to itself,
// the raw arguments of a call are the arguments decode read, and a received
// message is the message decode reads.
#include <cstdint>
#include <string>

#include "internal/platform/core/fuzz.h"
#include "internal/platform/json/json.h"
#include "internal/platform/mcp/jsonrpc.h"

using namespace ferrovane;
using jsonrpc::Message;

namespace {

std::string encode(const Message& m) {
  switch (m.kind) {
    case Message::Kind::Request:
      return jsonrpc::encodeRequest(m.id, m.method, m.params);
    case Message::Kind::Notification:
      return jsonrpc::encodeNotification(m.method, m.params);
    case Message::Kind::Result:
      return jsonrpc::encodeResult(m.id, m.result);
    case Message::Kind::Error:
      return jsonrpc::encodeError(m.id, m.error);
  }
  return {};
}

bool same(const Message& a, const Message& b) {
  return a.kind == b.kind && a.id == b.id && a.method == b.method && a.params == b.params && a.result == b.result &&
         (a.kind != Message::Kind::Error ||
          (a.error.code == b.error.code && a.error.message == b.error.message && a.error.data == b.error.data));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto input = fuzz::text(data, size);
  for (auto badBytes : {jsonrpc::InvalidUTF8::Reject, jsonrpc::InvalidUTF8::Repair}) {
    auto message = jsonrpc::decode(input, badBytes);
    if (badBytes == jsonrpc::InvalidUTF8::Repair) {
      // A received message reads as decode reads it, a result kept in its document.
      auto received = jsonrpc::decodeReceived(std::string(input));
      FUZZ_CHECK(received.has_value() == message.has_value());
      if (received) {
        FUZZ_CHECK((received->result != nullptr) == (message->kind == Message::Kind::Result));
        Message whole = received->message;
        if (received->result) whole.result = json::toValue(*received->result);
        FUZZ_CHECK(same(whole, *message));
      } else {
        FUZZ_CHECK(received.error().error.code == message.error().error.code);
        FUZZ_CHECK(received.error().error.message == message.error().error.message);
        FUZZ_CHECK(received.error().id == message.error().id);
      }
    }
    if (!message) {
      // The id of a refused message is one a reply can carry.
      const auto& id = message.error().id;
      FUZZ_CHECK(id.isNull() || id.isString() || id.isNumber());
      continue;
    }
    FUZZ_CHECK(message->id.isNull() == (message->kind == Message::Kind::Notification) || message->isResponse());
    auto again = jsonrpc::decode(encode(*message), badBytes);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(same(*message, *again));
    // Calls only: an answer's params are not read.
    if (badBytes == jsonrpc::InvalidUTF8::Reject && !message->isResponse()) {
      const json::Value* arguments = message->params.find("arguments");
      auto raw = jsonrpc::rawArguments(input);
      FUZZ_CHECK(raw.has_value() == (arguments != nullptr));
      if (raw) {
        auto parsed = json::parse(*raw);
        FUZZ_CHECK(parsed && *parsed == *arguments);
      }
    }
  }
  return 0;
}
