#include "internal/platform/mcp/server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

namespace ferrovane::mcp {
namespace {

using ::testing::HasSubstr;

// Standard input of a client that writes while the server runs.
class Pipe final : public Reader {
 public:
  void write(std::string text) {
    std::lock_guard lock(mu_);
    data_ += text;
    cv_.notify_all();
  }
  void close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  Result<std::size_t> read(std::span<char> buffer) override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !data_.empty() || closed_; });
    std::size_t n = std::min(buffer.size(), data_.size());
    std::copy_n(data_.begin(), n, buffer.begin());
    data_.erase(0, n);
    return n;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string data_;
  bool closed_ = false;
};

std::vector<json::Value> lines(const std::string& out) {
  std::vector<json::Value> messages;
  std::size_t start = 0;
  while (start < out.size()) {
    auto end = out.find('\n', start);
    auto m = json::parse(out.substr(start, end - start));
    EXPECT_TRUE(m) << out.substr(start, end - start);
    if (m) messages.push_back(*m);
    start = end + 1;
  }
  return messages;
}

// Waits until the output holds `count` messages.
std::vector<json::Value> await(const StringWriter& out, std::size_t count) {
  for (int i = 0; i < 500; ++i) {
    auto messages = lines(out.str());
    if (messages.size() >= count) return messages;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ADD_FAILURE() << "only got: " << out.str();
  return lines(out.str());
}

const json::Value* byId(const std::vector<json::Value>& messages, int id) {
  for (const auto& m : messages) {
    if (const json::Value* v = m.find("id"); v && v->isNumber() && v->toDouble() == id && !m.find("method")) return &m;
  }
  return nullptr;
}

struct Fixture {
  Server server{{"ferrovane", "Ferrovane", "v1"}, "Use the tools."};
  Pipe in;
  StringWriter out;
  std::future<Error> served;
  std::vector<ToolRequest> seen;
  std::mutex seenMu;

  void start() {
    served = std::async(std::launch::async, [this] { return server.serve(Context::background(), in, out); });
  }
  void record(const ToolRequest& r) {
    std::lock_guard lock(seenMu);
    seen.push_back(r);
  }
};

TEST(McpServer, ServesInitializeListAndCallsUntilTheInputEnds) {
  Fixture f;
  f.server.addTool(
      json::Object{{"name", "echo"}, {"inputSchema", json::Object{{"type", "object"}}}},
      [&](const ToolRequest& r) -> Result<json::Object> {
        f.record(r);
        return json::Object{{"content", json::Array{json::Object{{"type", "text"}, {"text", *r.arguments}}}}};
      });
  f.server.addTool(json::Object{{"name", "fails"}},
                   [](const ToolRequest&) -> Result<json::Object> { return fail(newError("remote went away")); });
  StringReader input(
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{"elicitation":{}},"clientInfo":{"name":"c","version":"1"}}})"
      "\n"
      R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
      "\n\r\n"
      R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})"
      "\r\n"
      R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"echo","arguments":{ "z":1.0, "a":2 }}})"
      "\n"
      R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"echo","arguments":{},"_meta":{"io.modelcontextprotocol/clientCapabilities":{}}}})"
      "\n"
      R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"nosuch"}})"
      "\n"
      R"({"jsonrpc":"2.0","id":6,"method":"resources/list"})"
      "\n"
      R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"fails"}})"
      "\n"
      "{broken\n"
      R"({"jsonrpc":"2.0","id":8,"method":"ping"})");  // the last line has no line end
  Error err = f.server.serve(Context::background(), input, f.out);
  EXPECT_FALSE(err) << err.text();

  auto messages = lines(f.out.str());
  ASSERT_EQ(messages.size(), 9u) << f.out.str();  // the notification gets no answer
  const json::Value* init = byId(messages, 1);
  ASSERT_TRUE(init);
  EXPECT_EQ(init->find("result")->stringAt("protocolVersion"), "2025-06-18");
  EXPECT_EQ(init->find("result")->stringAt("instructions"), "Use the tools.");
  EXPECT_EQ(init->find("result")->find("serverInfo")->stringAt("title"), "Ferrovane");
  EXPECT_TRUE(init->find("result")->find("capabilities")->find("tools"));

  const json::Value* list = byId(messages, 2);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->find("result")->find("tools")->asArray().size(), 2u);
  EXPECT_EQ(list->find("result")->find("tools")->asArray()[0].stringAt("name"), "echo");

  EXPECT_EQ(byId(messages, 3)->find("result")->find("content")->asArray()[0].stringAt("text"), R"({ "z":1.0, "a":2 })");
  EXPECT_EQ(byId(messages, 5)->find("error")->find("code")->toDouble(), -32602);
  EXPECT_EQ(byId(messages, 6)->find("error")->find("code")->toDouble(), -32601);
  EXPECT_EQ(byId(messages, 7)->find("error")->stringAt("message"), "remote went away");
  EXPECT_TRUE(byId(messages, 8)->find("result"));
  int parseErrors = 0;
  for (const auto& m : messages) {
    if (const json::Value* e = m.find("error"); e && e->find("code")->toDouble() == -32700) ++parseErrors;
  }
  EXPECT_EQ(parseErrors, 1);

  // Capabilities: those of the request's metadata win over the declared ones.
  ASSERT_EQ(f.seen.size(), 2u);
  for (const auto& r : f.seen) {
    if (r.arguments == "{}") {
      EXPECT_EQ(r.capabilities, json::Value(json::Object{}));
    } else {
      EXPECT_TRUE(r.capabilities.find("elicitation"));
    }
  }
}

TEST(McpServer, ACallThatIsNotUTF8IsAParseErrorAndRunsNoTool) {
  Fixture f;
  f.server.addTool(json::Object{{"name", "echo"}}, [&](const ToolRequest& r) -> Result<json::Object> {
    f.record(r);
    return json::Object{{"content", json::Array{}}};
  });
  StringReader input(
      "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"tools/call\",\"params\":{\"name\":\"echo\",\"arguments\":{\"q\":\"\xff\"}}}\n"
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"echo","arguments":{"q":"ok"}}})"
      "\n");
  Error err = f.server.serve(Context::background(), input, f.out);
  EXPECT_FALSE(err) << err.text();
  auto messages = lines(f.out.str());
  ASSERT_EQ(messages.size(), 2u) << f.out.str();
  const json::Value* refused = nullptr;
  for (const auto& m : messages) {
    if (m.find("error")) refused = &m;
  }
  ASSERT_TRUE(refused) << f.out.str();
  EXPECT_EQ(refused->find("error")->find("code")->toDouble(), -32700);
  EXPECT_TRUE(byId(messages, 2)->find("result"));
  ASSERT_EQ(f.seen.size(), 1u);
  EXPECT_EQ(f.seen[0].arguments, R"({"q":"ok"})");
}

TEST(McpServer, TheEndOfInputWaitsForRunningCalls) {
  Fixture f;
  std::promise<void> release;
  auto released = release.get_future().share();
  f.server.addTool(json::Object{{"name", "slow"}}, [released](const ToolRequest&) -> Result<json::Object> {
    released.wait();
    return json::Object{{"content", json::Array{}}};
  });
  f.start();
  f.in.write(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"slow"}})"
             "\n");
  f.in.close();
  EXPECT_EQ(f.served.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  release.set_value();
  EXPECT_FALSE(f.served.get());
  auto messages = lines(f.out.str());
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_TRUE(byId(messages, 1)->find("result"));
}

const char* kAsk =
    R"({"inputRequests":{"confirm":{"method":"elicitation/create","params":{"message":"Sure?"}}},"requestState":"s1"})";

ToolHandler asksOnce(Fixture& f) {
  return [&f](const ToolRequest& r) -> Result<json::Object> {
    f.record(r);
    if (r.inputResponses.isNull()) return json::parse(kAsk)->asObject();
    return json::Object{{"content", json::Array{}}, {"structuredContent", r.inputResponses}};
  };
}

TEST(McpServer, InputRequestsReachANewClientAsAnInputRequiredResult) {
  Fixture f;
  f.server.addTool(json::Object{{"name", "delete"}}, asksOnce(f));
  StringReader input(
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2026-07-28","capabilities":{"elicitation":{}}}})"
      "\n"
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"delete","arguments":{}}})"
      "\n");
  ASSERT_FALSE(f.server.serve(Context::background(), input, f.out));
  auto messages = lines(f.out.str());
  const json::Value* result = byId(messages, 2)->find("result");
  EXPECT_EQ(result->stringAt("resultType"), "input_required");
  EXPECT_EQ(result->stringAt("requestState"), "s1");
  EXPECT_TRUE(result->find("inputRequests")->find("confirm"));
}

TEST(McpServer, AnOlderClientIsAskedWithARequestAndTheCallRepeated) {
  Fixture f;
  f.server.addTool(json::Object{{"name", "delete"}}, asksOnce(f));
  f.start();
  f.in.write(
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{"elicitation":{}}}})"
      "\n");
  f.in.write(R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"delete","arguments":{}}})"
             "\n");
  auto messages = await(f.out, 2);
  const json::Value& ask = messages[1];
  ASSERT_EQ(ask.stringAt("method"), "elicitation/create") << f.out.str();
  EXPECT_EQ(ask.find("params")->stringAt("message"), "Sure?");
  std::string id = *json::write(*ask.find("id"), {.indent = false});
  f.in.write(R"({"jsonrpc":"2.0","id":)" + id +
             R"(,"result":{"action":"accept","content":{"confirm":true}}})"
             "\n");
  messages = await(f.out, 3);
  f.in.close();
  ASSERT_FALSE(f.served.get());
  const json::Value* result = byId(messages, 2)->find("result");
  ASSERT_TRUE(result) << f.out.str();
  EXPECT_EQ(result->find("structuredContent")->find("confirm")->stringAt("action"), "accept");
  ASSERT_EQ(f.seen.size(), 2u);
  EXPECT_EQ(f.seen[1].requestState, json::Value("s1"));
}

TEST(McpServer, AnOverlongLineIsRefusedAndServingGoesOn) {
  Fixture f;
  std::string input = std::string(kMaxMessageBytes + 10, 'x') + "\n" +
                      R"({"jsonrpc":"2.0","id":1,"method":"ping"})"
                      "\n";
  StringReader in(input);
  ASSERT_FALSE(f.server.serve(Context::background(), in, f.out));
  auto messages = lines(f.out.str());
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].find("error")->find("code")->toDouble(), -32700);
  EXPECT_TRUE(byId(messages, 1));
}

}  // namespace
}  // namespace ferrovane::mcp
