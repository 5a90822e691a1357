// The compiled-in catalog against the figures the command line is built for.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "api/embedded.h"
#include "internal/cli/catalog/catalog.h"
#include "internal/cli/catalog/flags.h"

namespace ferrovane::cli {
namespace {

std::string typeOf(const json::Value* schema) {
  if (!schema) return "";
  const json::Value* type = schema->find("type");
  if (!type) return "";
  if (type->isString()) return type->asString();
  if (type->isArray()) {
    for (const json::Value& t : type->asArray()) {
      if (t.isString() && t.asString() != "null") return t.asString();
    }
  }
  return "";
}

// Collects every figure that does not hold, so that one run names them all.
class Figures {
 public:
  void expect(std::string_view what, long long got, long long want) {
    if (got != want) failures_.push_back(fmt::format("{}: {}, want {} ({:+d})", what, got, want, got - want));
  }
  void expect(std::string_view what, bool ok) {
    if (!ok) failures_.push_back(std::string(what));
  }
  template <class Map>
  void expectCounts(std::string_view what, const Map& got, const Map& want) {
    std::set<typename Map::key_type> keys;
    for (const auto& [k, v] : got) keys.insert(k);
    for (const auto& [k, v] : want) keys.insert(k);
    for (const auto& k : keys) {
      const auto g = got.find(k), w = want.find(k);
      expect(fmt::format("{} {}", what, k), g == got.end() ? 0 : g->second, w == want.end() ? 0 : w->second);
    }
  }
  std::string report() const {
    std::string out;
    for (const std::string& f : failures_) out += f + "\n";
    return out;
  }
  bool empty() const { return failures_.empty(); }

 private:
  std::vector<std::string> failures_;
};

using Counts = std::map<std::string, long long>;

class CompiledCatalogTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto parsed = parseCatalog(embedded::catalog(), true);
    ASSERT_TRUE(parsed) << "embedded catalog: " << parsed.error().text();
    cat_ = new catalog(std::move(*parsed));
  }
  static void TearDownTestSuite() {
    delete cat_;
    cat_ = nullptr;
  }
  static bool isCommand(const catalogOp& op) { return op.Tool && !op.AIOnly; }
  static catalog* cat_;
};

catalog* CompiledCatalogTest::cat_ = nullptr;

TEST_F(CompiledCatalogTest, OperationsScopesEffectsAndBindings) {
  ASSERT_NE(cat_, nullptr);
  Figures f;
  const auto& ops = cat_->Operations;
  f.expect("version", cat_->Version, 1);
  f.expect("operations", static_cast<long long>(ops.size()), 447);

  std::set<std::string> domains, commandDomains, names;
  Counts scope, effect, method, status;
  long long tools = 0, aiOnly = 0, commands = 0, permission = 0, feature = 0;
  std::string previous;
  for (const catalogOp& op : ops) {
    f.expect(fmt::format("{} follows {} out of byte order", op.Name, previous), previous < op.Name);
    previous = op.Name;
    f.expect(fmt::format("{} is not unique", op.Name), names.insert(op.Name).second);
    domains.insert(std::string(op.domain()));
    tools += op.Tool;
    aiOnly += op.Tool && op.AIOnly;
    if (isCommand(op)) {
      ++commands;
      commandDomains.insert(std::string(op.domain()));
    }
    ++scope[op.Scope];
    ++effect[op.Effect];
    ++method[op.HTTP.Method.empty() ? "none" : op.HTTP.Method];
    ++status[std::to_string(op.HTTP.Status)];
    permission += !op.Permission.empty();
    feature += !op.Feature.empty();
    if (op.HTTP.Method.empty()) f.expect(fmt::format("{} is a command without binding", op.Name), !isCommand(op));
  }
  f.expect("domains", static_cast<long long>(domains.size()), 79);
  f.expect("tools", tools, 374);
  f.expect("assistant-only tools", aiOnly, 7);
  f.expect("commands", commands, 367);
  f.expect("command domains", static_cast<long long>(commandDomains.size()), 70);
  f.expectCounts("scope", scope, Counts{{"project", 205}, {"org", 184}, {"public", 36}, {"user", 22}});
  f.expectCounts("effect", effect, Counts{{"read", 211}, {"write", 171}, {"destructive", 54}, {"costly", 11}});
  f.expectCounts("method", method,
                 Counts{{"GET", 178}, {"POST", 169}, {"DELETE", 44}, {"PATCH", 31}, {"PUT", 14}, {"none", 11}});
  f.expectCounts("status", status, Counts{{"200", 363}, {"204", 49}, {"201", 22}, {"202", 2}, {"0", 11}});
  f.expect("permission given", permission, 389);
  f.expect("feature given", feature, 81);
  EXPECT_TRUE(f.empty()) << f.report();
}

TEST_F(CompiledCatalogTest, ConfirmedCommands) {
  ASSERT_NE(cat_, nullptr);
  long long destructive = 0, costly = 0;
  for (const catalogOp& op : cat_->Operations) {
    if (!isCommand(op)) continue;
    destructive += op.Effect == "destructive";
    costly += op.Effect == "costly";
  }
  EXPECT_EQ(destructive, 50);
  EXPECT_EQ(costly, 10);
  for (const char* name : {"project.delete", "run.start", "run.preflight", "subscription.pause", "user.suspend"}) {
    const catalogOp* op = cat_->find(name);
    ASSERT_NE(op, nullptr) << name;
    EXPECT_TRUE(op->Effect == "destructive" || op->Effect == "costly") << name;
  }
}

TEST_F(CompiledCatalogTest, InputSchemasAndFlags) {
  ASSERT_NE(cat_, nullptr);
  Figures f;
  Counts types, items, formats;
  long long flags = 0, structured = 0, withoutInputs = 0;
  std::set<std::string> withURL, toolsWithUpload;
  const std::set<std::string> waitFlags = {"timeout",
                                           "poll",
                                           "junit",
                                           "summary-json",
                                           "report",
                                           "report-file",
                                           "report-format",
                                           "allow-no-verdict",
                                           "stop-on-timeout",
                                           "no-ci-summary",
                                           "no-live-view",
                                           "wait",
                                           "no-stop-on-interrupt",
                                           "preflight-if-required"};
  for (const catalogOp& op : cat_->Operations) {
    const json::Object& schema = *op.InputSchema;
    f.expect(fmt::format("{}: input schema is not a closed object", op.Name),
             schema.contains("type") && schema.at("type") == json::Value("object") &&
                 schema.contains("additionalProperties") && schema.at("additionalProperties") == json::Value(false));
    const json::Value* props = schema.contains("properties") ? &schema.at("properties") : nullptr;
    const bool hasProps = props && props->isObject() && !props->asObject().empty();
    if (isCommand(op) && !hasProps) ++withoutInputs;
    if (!hasProps) continue;
    if (isCommand(op)) {
      // The flags as the command line names them.
      std::set<std::string> seen;
      for (const field& input : fieldsOf(schema).fields) {
        f.expect(fmt::format("{}: two properties give --{}", op.Name, input.flag), seen.insert(input.flag).second);
        if (op.Name == "run.start") {
          f.expect(fmt::format("run.start: --{} is a wait flag", input.flag), !waitFlags.contains(input.flag));
        }
      }
    }
    for (const auto& [name, prop] : props->asObject()) {
      const std::string kind = typeOf(&prop);
      ++types[kind];
      if (const json::Value* format = prop.find("format"); format && format->isString()) ++formats[format->asString()];
      const std::string item = kind == "array" ? typeOf(prop.find("items")) : "";
      if (kind == "array") ++items[item];
      if (name == "url") withURL.insert(op.Name);
      if (name == "uploadId" && op.Tool) toolsWithUpload.insert(op.Name);
      if (!isCommand(op)) continue;
      if (kind.empty() || kind == "object" ||
          (kind == "array" && (item.empty() || item == "array" || item == "object"))) {
        ++structured;
        continue;
      }
      ++flags;
    }
  }
  f.expectCounts(
      "type", types,
      Counts{{"string", 1098}, {"integer", 164}, {"array", 82}, {"object", 64}, {"boolean", 55}, {"number", 9}});
  f.expectCounts("items", items, Counts{{"string", 47}, {"object", 34}, {"number", 1}});
  f.expectCounts(
      "format", formats,
      Counts{{"uuid", 517}, {"int64", 163}, {"date-time", 53}, {"double", 9}, {"email", 3}, {"uri", 2}, {"int32", 1}});
  f.expect("property flags", flags, 1159);
  f.expect("structured fields", structured, 81);
  f.expect("commands without input properties", withoutInputs, 33);
  f.expect("operations with a url property",
           withURL == std::set<std::string>{"apm_connection.create", "apm_connection.update", "domain.check_target",
                                            "recording.browser_navigate"});
  f.expect("tools with uploadId", toolsWithUpload == std::set<std::string>{"dataset.create", "scenario.import"});
  EXPECT_TRUE(f.empty()) << f.report();
}

TEST_F(CompiledCatalogTest, OperationsTheProgramCalls) {
  ASSERT_NE(cat_, nullptr);
  struct Binding {
    const char* name;
    const char* method;
    const char* path;
    std::vector<const char*> inputs;
  };
  const Binding bindings[] = {
      {"run.start",
       "POST",
       "/api/v1/projects/{projectId}/runs",
       {"projectId", "scenarioId", "version", "testConfigId", "environmentId", "preflightRunId", "preflightOverride",
        "virtualUsers", "locations", "durationOverride"}},
      {"run.get", "GET", "/api/v1/projects/{projectId}/runs/{runId}", {"projectId", "runId"}},
      {"run.stop", "POST", "/api/v1/projects/{projectId}/runs/{runId}/stop", {"projectId", "runId", "mode"}},
      {"run.preflight",
       "POST",
       "/api/v1/projects/{projectId}/runs/preflight",
       {"projectId", "scenarioId", "version", "testConfigId", "environmentId"}},
      {"run.preflight_result", "GET", "/api/v1/projects/{projectId}/runs/{runId}/preflight", {"projectId", "runId"}},
      {"report.generate", "POST", "/api/v1/projects/{projectId}/reports", {"projectId", "runId"}},
      {"report.download",
       "GET",
       "/api/v1/projects/{projectId}/reports/{reportId}/download",
       {"projectId", "reportId", "format", "table"}},
      {"report.run_export",
       "GET",
       "/api/v1/projects/{projectId}/runs/{runId}/export",
       {"projectId", "runId", "format"}},
      {"upload.create", "POST", "/api/v1/uploads", {"filename"}},
      {"system.info", "GET", "/api/v1/system/info", {}},
      {"session.current", "GET", "/api/v1/session", {}},
  };
  for (const Binding& b : bindings) {
    const catalogOp* op = cat_->find(b.name);
    ASSERT_NE(op, nullptr) << b.name;
    EXPECT_EQ(op->HTTP.Method, b.method) << b.name;
    EXPECT_EQ(op->HTTP.Path, b.path) << b.name;
    const auto props = op->InputSchema->find("properties");
    for (const char* input : b.inputs) {
      EXPECT_TRUE(props != op->InputSchema->end() && props->second.find(input)) << b.name << " lacks " << input;
    }
  }
  const json::Value* mode = cat_->find("run.stop")->InputSchema->at("properties").find("mode");
  ASSERT_NE(mode, nullptr);
  EXPECT_EQ(mode->stringAt("description"), "Stop mode");
  EXPECT_EQ(mode->stringAt("default"), "graceful");
  EXPECT_EQ(*mode->find("enum"), json::Value(json::Array{"graceful", "immediate"}));
  for (const char* name : {"system.info", "session.current"}) EXPECT_TRUE(isCommand(*cat_->find(name))) << name;
  for (const char* name : {"upload.create", "report.download", "report.run_export"}) {
    EXPECT_FALSE(cat_->find(name)->Tool) << name;
  }
}

}  // namespace
}  // namespace ferrovane::cli
