// Every operation of the compiled-in catalog, called once with a minimal valid input.
#include <algorithm>
#include <set>

#include <gtest/gtest.h>
#include <httplib.h>

#include "internal/devserver/catalog.h"
#include "internal/devserver/schema.h"
#include "internal/devserver/server.h"

namespace ferrovane::devserver {
namespace {

bool isParam(const std::string& segment) { return segment.size() > 2 && segment.front() == '{'; }
std::string paramName(const std::string& segment) { return segment.substr(1, segment.size() - 2); }

std::string prefix(const std::vector<std::string>& segments, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += "/" + segments[i];
  return out;
}

std::string formEncode(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~')
      out += static_cast<char>(c);
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

class CatalogWalk : public ::testing::Test {
 protected:
  void SetUp() override {
    auto parsed = embeddedCatalog();
    ASSERT_TRUE(parsed) << parsed.error().text();
    catalog = *parsed;
    ServerOptions options;
    options.port = 0;
    options.service.tokens = {{"fv_pat_owner", "owner"}};
    options.service.seed = 3;
    auto started = Server::Start(std::move(options));
    ASSERT_TRUE(started) << started.error().text();
    server = std::move(*started);
    client = std::make_unique<httplib::Client>("127.0.0.1", server->port());
    client->set_keep_alive(true);
    client->set_tcp_nodelay(true);
    std::string project = server->service().demoProjectId();
    ids["/api/v1/projects"] = project;
    ids["/api/v1/projects/{projectId}/scenarios"] = byName["scenarioId"] = server->service().demoScenarioId();
    ids["/api/v1/projects/{projectId}/test-configs"] = byName["testConfigId"] = server->service().demoTestConfigId();
    // A run to begin with: reports and run analyses come before run.start in the walk.
    auto run = client->Post("/api/v1/projects/" + project + "/runs", {{"Authorization", "Bearer fv_pat_owner"}},
                            R"({"holdBeforeLoad":true,"scenarioId":")" + server->service().demoScenarioId() + R"("})",
                            "application/json");
    ASSERT_TRUE(run && run->status == 201) << (run ? run->body : "no answer");
    auto doc = json::parse(run->body);
    ASSERT_TRUE(doc);
    ids["/api/v1/projects/{projectId}/runs"] = byName["runId"] = std::string(doc->stringAt("id"));
  }

  // An id for the path parameter at `index`: the object made for its collection, else a made-up one.
  std::string pathValue(const Operation& op, std::size_t index) {
    std::string name = paramName(op.segments[index]);
    if (op.name == "run.preflight_result" && name == "runId" && !preflightId.empty()) return preflightId;
    if (auto it = ids.find(prefix(op.segments, index)); it != ids.end()) return it->second;
    return json::scalarString(valueFor(op, name));
  }

  json::Value valueFor(const Operation& op, const std::string& name) {
    if (auto it = byName.find(name); it != byName.end()) return json::Value(it->second);
    // An upload is used once: each operation that reads one gets a fresh one.
    if (name == "uploadId") {
      auto res = client->Post("/api/v1/uploads?filename=rows.csv", {{"Authorization", "Bearer fv_pat_owner"}},
                              "a,b\n1,2\n", "text/csv");
      if (res && res->status == 201)
        if (auto doc = json::parse(res->body)) return json::Value(std::string(doc->stringAt("id")));
    }
    const json::Value* props = op.inputSchema.find("properties");
    const json::Value* prop = props ? props->find(name) : nullptr;
    SampleContext ctx{[] { return std::string("5a6e8f3c-0000-4000-8000-000000000001"); }, "2026-03-01T14:05:09Z"};
    return prop ? sample(*prop, ctx) : json::Value("x");
  }

  // One request; returns a failure text, empty when the answer keeps the contract.
  std::string call(const Operation& op) {
    std::string path;
    std::set<std::string> inPath;
    for (std::size_t i = 0; i < op.segments.size(); ++i) {
      const auto& seg = op.segments[i];
      if (!isParam(seg)) {
        path += "/" + seg;
        continue;
      }
      inPath.insert(paramName(seg));
      path += "/" + formEncode(pathValue(op, i));
    }
    json::Object input;
    if (const json::Value* required = op.inputSchema.find("required"); required && required->isArray())
      for (const auto& name : required->asArray())
        if (name.isString() && !inPath.contains(name.asString()))
          input[name.asString()] = valueFor(op, name.asString());
    if (op.name == "run.start") input["holdBeforeLoad"] = true;  // so that run.start_load has a run to release

    httplib::Headers headers{{"Authorization", "Bearer fv_pat_owner"}};
    httplib::Result res(nullptr, httplib::Error::Unknown);
    bool queryIn = op.method == "GET" || op.method == "DELETE" || op.streamBody;
    if (queryIn) {
      std::string query;
      for (const auto& [k, v] : input)
        query += (query.empty() ? "?" : "&") + k + "=" + formEncode(json::scalarString(v));
      path += query;
    }
    std::string body = queryIn ? (op.streamBody ? "a,b\n1,2\n" : "") : json::write(input).value_or("{}");
    std::string type = op.streamBody ? "text/csv" : "application/json";
    if (op.method == "GET")
      res = client->Get(path, headers);
    else if (op.method == "DELETE")
      res = client->Delete(path, headers);
    else if (op.method == "POST")
      res = client->Post(path, headers, body, type);
    else if (op.method == "PUT")
      res = client->Put(path, headers, body, type);
    else if (op.method == "PATCH")
      res = client->Patch(path, headers, body, type);
    if (!res) return "no answer";
    std::string where = op.name + " " + op.method + " " + path + " -> " + std::to_string(res->status) + " ";
    auto doc = json::parse(res->body);
    if (res->status >= 500) return where + res->body;
    if (res->status == 404) {
      bool itemCall = isParam(op.segments.back()) && op.method != "POST";
      bool routeKnown = !(doc && doc->stringAt("detail").starts_with("no operation"));
      if (itemCall && routeKnown && doc && doc->stringAt("code") == "resource.not_found") return "";
      return where + res->body;
    }
    if (res->status < 200 || res->status > 299) return where + res->body;
    if (res->status == 204 || res->get_header_value("Content-Type").find("json") == std::string::npos) return "";
    if (!doc) return where + "unreadable JSON: " + res->body;
    if (auto fields = validate(op.outputSchema, *doc); !fields.empty())
      return where + "answer does not fit the schema at " + fields[0].pointer + ": " + fields[0].message + " in " +
             res->body.substr(0, 400);
    // Remember what was made, for the calls that need it.
    if (std::string id(doc->stringAt("id")); !id.empty() && op.method == "POST") {
      if (op.name == "run.preflight") {
        preflightId = id;
      } else {
        // The first object of a collection stays the one used, so that children land in the same parent.
        if (!ids.emplace(op.path, id).second) return "";
        for (const auto& other : catalog->operations)
          if (other.path.starts_with(op.path + "/{") && other.segments.size() > op.segments.size())
            byName.emplace(paramName(other.segments[op.segments.size()]), id);
      }
    }
    return "";
  }

  std::shared_ptr<const Catalog> catalog;
  std::unique_ptr<Server> server;
  std::unique_ptr<httplib::Client> client;
  std::map<std::string, std::string> ids;     // collection path template -> an object in it
  std::map<std::string, std::string> byName;  // id input name -> an object's id
  std::string preflightId;
};

TEST_F(CatalogWalk, EveryOperationAnswersWithinItsContract) {
  std::vector<const Operation*> creates, others, deletes;
  std::set<std::string> collections;
  for (const auto& op : catalog->operations)
    for (std::size_t i = 1; i < op.segments.size(); ++i)
      if (isParam(op.segments[i])) collections.insert(prefix(op.segments, i));
  for (const auto& op : catalog->operations) {
    if (op.method.empty()) continue;
    if (op.method == "POST" && collections.contains(op.path))
      creates.push_back(&op);
    else if (op.method == "DELETE")
      deletes.push_back(&op);
    else
      others.push_back(&op);
  }
  // Parents before children; deletes of children before their parents.
  auto depth = [](const Operation* op) { return op->segments.size(); };
  std::stable_sort(creates.begin(), creates.end(), [&](auto a, auto b) { return depth(a) < depth(b); });
  std::stable_sort(deletes.begin(), deletes.end(), [&](auto a, auto b) { return depth(a) > depth(b); });

  std::vector<std::string> failures;
  std::size_t called = 0;
  for (const auto* list : {&creates, &others, &deletes}) {
    for (const Operation* op : *list) {
      ++called;
      if (auto failure = call(*op); !failure.empty()) failures.push_back(failure);
    }
  }
  EXPECT_EQ(called, 436u);
  for (const auto& f : failures) ADD_FAILURE() << f;
}

// A name in the route table that the catalog lacks would leave its operation to the generic handling.
TEST(RouteTable, EveryRoutedOperationIsInTheCatalog) {
  auto catalog = embeddedCatalog();
  ASSERT_TRUE(catalog) << catalog.error().text();
  auto names = Service::routedOperations();
  EXPECT_GE(names.size(), 10u);
  for (auto name : names) EXPECT_NE((*catalog)->find(name), nullptr) << name;
}

}  // namespace
}  // namespace ferrovane::devserver
