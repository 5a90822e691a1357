#include "internal/platform/mcp/jsonrpc.h"

#include <gtest/gtest.h>

namespace ferrovane::jsonrpc {
namespace {

TEST(JsonRpc, DecodesTheFourKinds) {
  auto request = decode(R"({"jsonrpc":"2.0","id":7,"method":"tools/list","params":{"cursor":"x"}})");
  ASSERT_TRUE(request);
  EXPECT_EQ(request->kind, Message::Kind::Request);
  EXPECT_EQ(json::scalarString(request->id), "7");
  EXPECT_EQ(request->params.stringAt("cursor"), "x");

  auto notification = decode(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  ASSERT_TRUE(notification);
  EXPECT_EQ(notification->kind, Message::Kind::Notification);

  auto result = decode(R"({"jsonrpc":"2.0","id":"a","result":{}})");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->kind, Message::Kind::Result);

  auto error = decode(R"({"jsonrpc":"2.0","id":"a","error":{"code":-32601,"message":"no","data":[1]}})");
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind, Message::Kind::Error);
  EXPECT_EQ(error->error.code, kMethodNotFound);
  EXPECT_EQ(error->error.message, "no");
  ASSERT_TRUE(error->error.data);
}

TEST(JsonRpc, RefusesMalformedMessagesWithTheirCode) {
  struct Case {
    const char* text;
    int code;
    const char* id;  // the id answered with, as JSON
  };
  const Case cases[] = {
      {"not json", kParseError, "null"},
      {R"({"jsonrpc":"2.0","id":1,"method":"x")", kParseError, "null"},
      {R"([{"jsonrpc":"2.0","id":1,"method":"x"}])", kInvalidRequest, "null"},
      {R"("text")", kInvalidRequest, "null"},
      {R"({"id":1,"method":"x"})", kInvalidRequest, "1"},
      {R"({"jsonrpc":"1.0","id":1,"method":"x"})", kInvalidRequest, "1"},
      {R"({"jsonrpc":"2.0","id":{"a":1},"method":"x"})", kInvalidRequest, "null"},
      {R"({"jsonrpc":"2.0","id":null,"method":"x"})", kInvalidRequest, "null"},
      {R"({"jsonrpc":"2.0","id":2,"method":5})", kInvalidRequest, "2"},
      {R"({"jsonrpc":"2.0","id":2,"method":"x","params":"p"})", kInvalidRequest, "2"},
      {R"({"jsonrpc":"2.0","id":3})", kInvalidRequest, "3"},
      {R"({"jsonrpc":"2.0","id":3,"result":1,"error":{"code":1}})", kInvalidRequest, "3"},
      {R"({"jsonrpc":"2.0","id":3,"error":{"message":"m"}})", kInvalidRequest, "3"},
      // A code no int holds (its cast would be undefined).
      {R"({"jsonrpc":"2.0","id":3,"error":{"code":1e300,"message":"m"}})", kInvalidRequest, "3"},
      {R"({"jsonrpc":"2.0","id":3,"error":{"code":-2147483649,"message":"m"}})", kInvalidRequest, "3"},
      // Not UTF-8: nothing of it may reach a tool, not even repaired.
      {"{\"jsonrpc\":\"2.0\",\"id\":4,\"method\":\"tools/call\",\"params\":{\"name\":\"t\",\"arguments\":{\"q\":\"\xff\"}}}",
       kParseError, "null"},
      {"{\"jsonrpc\":\"2.0\",\"id\":4,\"method\":\"tools/call\",\"params\":{\"name\":\"t\",\"arguments\":{\"\xc3\":1}}}",
       kParseError, "null"},
      {"{\"jsonrpc\":\"2.0\",\"id\":4,\"method\":\"ping\",\"params\":{\"s\":\"\xed\xa0\x80\"}}", kParseError, "null"},
  };
  for (const auto& c : cases) {
    auto m = decode(c.text);
    ASSERT_FALSE(m) << c.text;
    EXPECT_EQ(m.error().error.code, c.code) << c.text;
    EXPECT_EQ(*json::write(m.error().id, {.indent = false}), c.id) << c.text;
  }
}

TEST(JsonRpc, AnswersOfARemoteServerMayHaveInvalidUTF8Repaired) {
  auto m = decode(
      "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"text\":\"a\xff"
      "b\"}}",
      InvalidUTF8::Repair);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->result.stringAt("text"),
            "a\xEF\xBF\xBD"
            "b");
}

TEST(JsonRpc, EncodesCompactMessages) {
  EXPECT_EQ(encodeRequest(1, "ping", {}), R"({"id":1,"jsonrpc":"2.0","method":"ping"})");
  EXPECT_EQ(encodeNotification("n", json::Object{{"a", "<b>"}}),
            R"({"jsonrpc":"2.0","method":"n","params":{"a":"<b>"}})");
  EXPECT_EQ(encodeResult("x", json::Object{}), R"({"id":"x","jsonrpc":"2.0","result":{}})");
  EXPECT_EQ(encodeError({}, {kParseError, "bad", std::nullopt}),
            R"({"error":{"code":-32700,"message":"bad"},"id":null,"jsonrpc":"2.0"})");
}

TEST(JsonRpc, ResultsAreEncodedAsTheWriterWritesTheWholeMessage) {
  const json::Value ids[] = {json::Value(0), json::Value(-12), json::Value("a\"b\u2028"),
                             json::Value(json::NumberText{"1e3"})};
  const json::Value results[] = {
      json::Object{},
      json::Value(nullptr),
      json::Array{1, "two", json::Object{{"z", true}, {"a", json::Array{}}}},
      json::Object{{"content", json::Array{json::Object{{"type", "text"}, {"text", "<\"\\\n\x01\u2029\xff>"}}}},
                   {"isError", false},
                   {"_meta", json::Object{{"k", json::NumberText{"0.10"}}}}},
  };
  for (const auto& id : ids) {
    for (const auto& result : results) {
      auto whole = json::write(json::Object{{"jsonrpc", "2.0"}, {"id", id}, {"result", result}},
                               {.indent = false, .escapeHTML = false});
      ASSERT_TRUE(whole);
      EXPECT_EQ(encodeResult(id, result), *whole);
    }
  }
}

TEST(JsonRpc, ReceivedMessagesAreReadAsDecodeReadsThem) {
  const std::string texts[] = {
      R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"a\"b\u00e9\ud800"}],"b":1,"a":2,"a":3}})",
      R"({"jsonrpc":"2.0","id":"x","error":{"code":-32602,"message":"no","data":{"k":"\n"}}})",
      "{\"jsonrpc\":\"2.0\",\"id\":2,\"result\":{\"text\":\"a\xff\"}}",
      R"({"jsonrpc":"2.0","id":3,"result":{}} {"more":1})",
      R"({"jsonrpc":"2.0","id":4,"result":{"open":)",
      R"({"jsonrpc":"2.0","id":5,"result":"r\u00e9"})",
      R"({"jsonrpc":"\u0032.0","id":"\u0036","result":[1.50]})",
      R"({"jsonrpc":"2.0","id":null,"result":{}})",
      R"({"jsonrpc":"2.0","result":{}})",
      R"({"jsonrpc":"1.0","id":1,"result":{}})",
      R"({"jsonrpc":"2.0","id":{"a":1},"result":{}})",
      R"({"jsonrpc":"2.0","id":1,"result":{},"error":{"code":1,"message":"both"}})",
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"\u0061"},"result":{}})",
      R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"progress":1}})",
      R"([{"jsonrpc":"2.0","id":1,"result":{}}])",
  };
  for (const auto& text : texts) {
    auto want = decode(text, InvalidUTF8::Repair);
    auto got = decodeReceived(text);
    ASSERT_EQ(bool(got), bool(want)) << text;
    if (!want) {
      EXPECT_EQ(got.error().error.code, want.error().error.code) << text;
      EXPECT_EQ(got.error().error.message, want.error().error.message) << text;
      EXPECT_EQ(got.error().id, want.error().id) << text;
      continue;
    }
    const Message& m = got->message;
    EXPECT_EQ(m.kind, want->kind) << text;
    EXPECT_EQ(m.id, want->id) << text;
    EXPECT_EQ(m.method, want->method) << text;
    EXPECT_EQ(m.params, want->params) << text;
    EXPECT_EQ(m.error.code, want->error.code) << text;
    EXPECT_EQ(m.error.data, want->error.data) << text;
    // A result stays in its document; nothing else does.
    ASSERT_EQ(got->result != nullptr, want->kind == Message::Kind::Result) << text;
    if (got->result) {
      EXPECT_EQ(json::toValue(*got->result), want->result) << text;
    }
  }
}

TEST(JsonRpc, RawArgumentsKeepTheirExactText) {
  // Key order, duplicates, blanks and number spelling survive.
  std::string args = R"({ "b": 1.50, "a": [1e3, "\u00e9"], "b": 2 })";
  auto raw =
      rawArguments(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"t","arguments":)" + args + "}}");
  ASSERT_TRUE(raw);
  EXPECT_EQ(*raw, args);
  EXPECT_EQ(rawArguments(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"t","arguments":12 }})"),
            "12");
  EXPECT_FALSE(rawArguments(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"t"}})"));
  // A repeated member counts by its last occurrence, as decode reads the rest of the call.
  EXPECT_EQ(rawArguments(R"({"params":{"arguments":1,"arguments":2},"id":1})"), "2");
  EXPECT_EQ(rawArguments(R"({"params":{"arguments":1},"par\u0061ms":{"arguments":[3]}})"), "[3]");
  EXPECT_FALSE(rawArguments(R"({"params":{"arguments":1},"params":{"name":"t"}})"));
}

TEST(JsonRpc, ErrorObjectOfKeepsAPeersError) {
  Error remote = withContext("tools/call", protocolError(kInvalidParams, "Unknown tool: x"));
  auto e = errorObjectOf(remote);
  EXPECT_EQ(e.code, kInvalidParams);
  EXPECT_EQ(e.message, "Unknown tool: x");
  auto internal = errorObjectOf(newError("boom"));
  EXPECT_EQ(internal.code, kInternalError);
  EXPECT_EQ(internal.message, "boom");
}

}  // namespace
}  // namespace ferrovane::jsonrpc
