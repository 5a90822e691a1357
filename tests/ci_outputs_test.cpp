// The run gate's CI outputs read by the programs that consume them in CI: the
// JUnit file by junitparser and the common JUnit schema (xmllint), the job
// summary by a GitHub-flavoured Markdown renderer (cmark-gfm), the summary
// document by its published JSON Schema (python3-jsonschema). And the CI jobs
// of docs/ci, whose shell steps run here against the development server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "internal/devserver/server.h"
#include "internal/platform/json/json.h"
#include "tests/process.h"
#include "internal/platform/core/scratch_dir_test.h"

namespace ferrovane::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

const std::string kSource = FERROVANE_SOURCE_DIR;
const std::string kToken = "fv_pat_ci";
const std::string kCommit = "0123456789abcdef0123456789abcdef01234567";

std::string slurp(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void spit(const std::string& file, const std::string& text) { std::ofstream(file, std::ios::binary) << text; }

json::Value parsed(const std::string& text) {
  auto v = json::parse(text);
  return v ? *v : json::Value();
}

// An attribute value as cmark-gfm writes it.
std::string htmlAttr(const std::string& text) {
  std::string out;
  for (char c : text) out += c == '&' ? std::string("&amp;") : std::string(1, c);
  return out;
}

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// --- The consumers --------------------------------------------------------------------

ProcessResult validateJUnit(const std::string& file) {
  return runProcess("/usr/bin/xmllint", {"--noout", "--schema", kSource + "/tests/ci/junit.xsd", file});
}

// What junitparser understood (see read_junit.py), or why it could not read it.
ProcessResult readJUnit(const std::string& file) {
  return runProcess("/usr/bin/python3", {kSource + "/tests/ci/read_junit.py", file});
}

ProcessResult renderMarkdown(const std::string& file) {
  return runProcess("/usr/bin/cmark-gfm", {"--extension", "table", "--extension", "autolink", file});
}

ProcessResult validateSummaries(const std::vector<std::string>& files) {
  std::vector<std::string> args{kSource + "/tests/ci/check_json_schema.py", kSource + "/docs/run-wait.v1.schema.json"};
  args.insert(args.end(), files.begin(), files.end());
  return runProcess("/usr/bin/python3", args);
}

// The JUnit file of a gate: valid against the common schema, read by junitparser
// with counts that match its cases, and one failed threshold case per failed
// threshold of the summary document.
void expectReadableJUnit(const std::string& file, std::size_t failedThresholds) {
  auto valid = validateJUnit(file);
  EXPECT_EQ(valid.exitCode, 0) << valid.err << slurp(file);
  auto read = readJUnit(file);
  ASSERT_EQ(read.exitCode, 0) << read.err << slurp(file);
  auto junit = parsed(read.out);
  ASSERT_TRUE(junit.find("suites")) << read.out;
  std::size_t failedThresholdCases = 0, cases = 0;
  for (const auto& suite : junit.find("suites")->asArray())
    for (const auto& c : suite.find("cases")->asArray()) {
      ++cases;
      if (c.find("failed")->asBool() && std::string(suite.stringAt("name")).ends_with("thresholds"))
        ++failedThresholdCases;
    }
  EXPECT_GT(cases, 0u) << read.out;
  EXPECT_EQ(failedThresholdCases, failedThresholds) << read.out;
}

// --- The development server, sped up so that a run ends within one poll ----------------

class CiAgainstDevServer : public ::testing::Test {
 protected:
  void SetUp() override { start({}); }

  // A fresh server that accepts kToken (owner) and `more`.
  void start(std::vector<devserver::Token> more) {
    server.reset();
    devserver::ServerOptions options;
    options.port = 0;
    options.service.tokens = {{kToken, "owner"}};
    options.service.tokens.insert(options.service.tokens.end(), more.begin(), more.end());
    options.service.version = "v5.1.1";
    options.service.speed = 1000;
    auto started = devserver::Server::Start(std::move(options));
    ASSERT_TRUE(started) << started.error().text();
    server = std::move(*started);
    project = server->service().demoProjectId();
    scenario = server->service().demoScenarioId();
  }

  void admin(const std::string& path, const std::string& body) {
    devserver::HttpRequest req{.method = "PUT",
                               .path = path,
                               .authorization = "Bearer " + kToken,
                               .contentType = "application/json",
                               .body = body};
    auto res = server->service().handle(req);
    ASSERT_EQ(res.status, 200) << path << " " << res.body;
  }

  std::map<std::string, std::string> env() const {
    return {{"FERROVANE_URL", server->url()},
            {"FERROVANE_TOKEN", kToken},
            {"FERROVANE_ALLOW_HTTP", "1"},
            {"FERROVANE_CONFIG", "/nonexistent/ferrovane/config.json"}};
  }

  ProcessResult ferrovane(const std::vector<std::string>& args, const std::map<std::string, std::string>& more) {
    ProcessOptions options;
    options.env = env();
    options.env.insert(more.begin(), more.end());
    return runProcess(FERROVANE_BINARY, args, options);
  }

  std::unique_ptr<devserver::Server> server;
  std::string project, scenario;
};

TEST_F(CiAgainstDevServer, GateOutputsAreReadByTheirConsumers) {
  struct Case {
    std::string name;
    std::string adminPath, adminBody;  // how the run ends
    std::vector<std::string> flags;
    bool preflight;  // a preflight, followed with run wait
    int code;
    std::string outcome;  // as the job summary's heading shows it
    std::size_t failedThresholds;
  };
  const std::vector<Case> cases = {
      {"pass", "/_devserver/outcome", R"({"outcome":"pass"})", {"--report"}, false, 0, "pass", 0},
      {"fail", "/_devserver/outcome", R"({"outcome":"fail"})", {"--report"}, false, 20, "fail", 1},
      {"stopped by a user",
       "/_devserver/outcome",
       R"({"outcome":"aborted","stopReason":"user"})",
       {},
       false,
       23,
       "stopped (by a user)",
       0},
      {"technical failure",
       "/_devserver/outcome",
       R"({"outcome":"failed","errorCode":"run.engine_failed"})",
       {},
       false,
       24,
       "technical failure (run.engine_failed)",
       0},
      {"time-out",
       "/_devserver/outcome",
       R"({"outcome":"never"})",
       {"--timeout", "3s", "--stop-on-timeout"},
       false,
       25,
       "wait timeout",
       0},
      {"failed preflight",
       "/_devserver/preflight-outcome",
       R"({"outcome":"fail"})",
       {},
       true,
       26,
       "preflight failed",
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::ScratchDir dir{"ferrovane-ci"};
    admin(c.adminPath, c.adminBody);
    std::vector<std::string> args{"run", "start", "--project-id", project, "--scenario-id", scenario, "-y", "--wait"};
    if (c.preflight) {
      auto started =
          ferrovane({"run", "preflight", "--project-id", project, "--scenario-id", scenario, "-y", "-o", "json"}, {});
      ASSERT_EQ(started.exitCode, 0) << started.err;
      args = {"run", "wait", "--project-id", project, "--run-id", std::string(parsed(started.out).stringAt("id"))};
    }
    args.insert(args.end(), {"--poll", "2s", "--junit", dir / "junit.xml", "--summary-json", dir / "summary.json"});
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    auto gate = ferrovane(args, {{"GITHUB_STEP_SUMMARY", dir / "summary.md"}});
    ASSERT_EQ(gate.exitCode, c.code) << gate.err;

    auto checked = validateSummaries({dir / "summary.json"});
    EXPECT_EQ(checked.exitCode, 0) << checked.out << checked.err;
    auto summary = parsed(slurp(dir / "summary.json"));
    ASSERT_TRUE(summary.isObject());
    EXPECT_EQ(summary.find("exitCode")->toDouble(), c.code);
    ASSERT_EQ(summary.find("failedThresholds")->asArray().size(), c.failedThresholds);
    std::string number = json::scalarString(*summary.find("number"));
    std::string runLink(summary.find("links")->stringAt("run")), reportLink(summary.find("links")->stringAt("report"));
    ASSERT_NE(runLink, "");
    EXPECT_EQ(reportLink.empty(), std::ranges::find(c.flags, "--report") == c.flags.end());

    expectReadableJUnit(dir / "junit.xml", c.failedThresholds);

    auto html = renderMarkdown(dir / "summary.md");
    ASSERT_EQ(html.exitCode, 0) << html.err;
    EXPECT_THAT(html.out, HasSubstr("<h3>Ferrovane run #" + number + ": " + c.outcome + "</h3>"));
    if (c.failedThresholds > 0) {
      EXPECT_THAT(html.out, HasSubstr("<th>Failed threshold</th>\n<th>Condition</th>\n<th>Observed</th>\n"
                                      "<th>Judged by</th>"));
      EXPECT_EQ(count(html.out, "<tr>"), c.failedThresholds + 1) << html.out;  // the head and one row each
      EXPECT_THAT(html.out, HasSubstr("<td><code>http_req_duration</code></td>")) << html.out;
    } else {
      EXPECT_THAT(html.out, Not(HasSubstr("<table>")));
    }
    std::string links = "<a href=\"" + htmlAttr(runLink) + "\">Open the run</a>";
    if (!reportLink.empty()) links += " · <a href=\"" + htmlAttr(reportLink) + "\">Open the report</a>";
    EXPECT_THAT(html.out, HasSubstr("<p>" + links + "</p>")) << html.out;
  }
}

// The published schema is no formality: it refuses documents the gate never writes.
TEST(SummarySchema, RefusesDocumentsTheGateNeverWrites) {
  const std::string valid = R"({
    "schema": "ferrovane.run-wait.v1", "runId": "r1", "projectId": "p1", "number": 42, "status": "finished",
    "verdict": "fail",
    "verdictReasons": [{"code": "threshold_failed", "params": {"metric": "http_req_duration"}}],
    "failedThresholds": [{"metric": "http_req_duration", "key": "http_req_duration", "expression": "p(95)<500",
                          "observed": 523.4, "judgedBy": "server"}],
    "warnings": [{"code": "w"}],
    "links": {"run": "https://app.example/p1/runs/r1", "report": "https://app.example/p1/runs/r1/report"},
    "startedAt": "2026-03-01T14:05:09Z", "finishedAt": "2026-03-01T14:06:09Z", "durationSeconds": 60,
    "exitCode": 20,
    "preflight": {"status": "failed", "findings": [{"severity": "error", "code": "step.failed", "step": "s1",
                                                    "vu": 1, "iteration": 0}]}
  })";
  struct Case {
    std::string name;
    std::function<void(json::Object&)> spoil;
  };
  auto threshold = [](json::Object& d) -> json::Object& { return d["failedThresholds"].asArray()[0].asObject(); };
  const std::vector<Case> cases = {
      {"no exit code", [](json::Object& d) { d.erase("exitCode"); }},
      {"an exit code no gate gives", [](json::Object& d) { d["exitCode"] = 3; }},
      {"another schema", [](json::Object& d) { d["schema"] = "ferrovane.run-wait.v2"; }},
      {"an empty verdict text", [](json::Object& d) { d["verdict"] = ""; }},
      {"a member of its own", [](json::Object& d) { d["verdictText"] = "fail"; }},
      {"a time with fractions", [](json::Object& d) { d["startedAt"] = "2026-03-01T14:05:09.5Z"; }},
      {"a time with an offset", [](json::Object& d) { d["finishedAt"] = "2026-03-01T15:06:09+01:00"; }},
      {"no run link", [](json::Object& d) { d["links"].asObject().erase("run"); }},
      {"a threshold without expression", [&](json::Object& d) { threshold(d).erase("expression"); }},
      {"an observed text", [&](json::Object& d) { threshold(d)["observed"] = "523 ms"; }},
      {"empty reason params",
       [](json::Object& d) { d["verdictReasons"].asArray()[0].asObject()["params"] = json::Object{}; }},
      {"no findings list", [](json::Object& d) { d["preflight"].asObject().erase("findings"); }},
      {"a number as text", [](json::Object& d) { d["number"] = "42"; }},
  };
  testsupport::ScratchDir dir{"ferrovane-ci"};
  spit(dir / "valid.json", valid);
  std::vector<std::string> files{dir / "valid.json"};
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto doc = parsed(valid);
    cases[i].spoil(doc.asObject());
    files.push_back(dir / ("spoilt-" + std::to_string(i) + ".json"));
    spit(files.back(), *json::write(doc));
  }
  auto checked = validateSummaries(files);
  EXPECT_EQ(checked.exitCode, 1) << checked.err;
  EXPECT_THAT(checked.out, Not(HasSubstr(files[0] + ":"))) << "the valid document is refused";
  for (std::size_t i = 0; i < cases.size(); ++i)
    EXPECT_THAT(checked.out, HasSubstr(files[i + 1] + ":")) << cases[i].name << " is accepted";
}

// --- The CI jobs of docs/ci -----------------------------------------------------------

json::Value readJob(const std::string& kind, const std::string& file) {
  auto read = runProcess("/usr/bin/python3", {kSource + "/tests/ci/job_steps.py", kind, kSource + "/" + file});
  EXPECT_EQ(read.exitCode, 0) << read.err;
  return parsed(read.out);
}

// The permissions the help of a command names for what it does and for the
// given flags (and the flags they imply).
std::set<std::string> permissionsInHelp(const std::vector<std::string>& words, std::set<std::string> flags) {
  std::vector<std::string> args = words;
  args.push_back("--help");
  auto help = runProcess(FERROVANE_BINARY, args);
  EXPECT_EQ(help.exitCode, 0) << help.err;
  std::string text = help.out.substr(0, help.out.find("\nUsage:"));
  std::map<std::string, std::string> flagLines;
  static const std::regex flagLine(R"(^\s+(?:-\w, )?--([a-z][a-z-]*)\b.*$)");
  std::istringstream lines(help.out.substr(std::min(help.out.find("\nFlags:"), help.out.size())));
  for (std::string line; std::getline(lines, line);)
    if (std::smatch m; std::regex_match(line, m, flagLine)) flagLines[m[1]] = line;
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& flag : std::set<std::string>(flags)) {
      static const std::regex implies(R"(implies --([a-z][a-z-]*))");
      for (std::sregex_iterator m(flagLines[flag].begin(), flagLines[flag].end(), implies), end; m != end; ++m)
        grew |= flags.insert((*m)[1]).second;
    }
  }
  for (const auto& flag : flags) text += "\n" + flagLines[flag];
  std::set<std::string> named;
  static const std::regex permission(R"(permission ([a-z][a-z_]*\.[a-z][a-z_]*))");
  for (std::sregex_iterator m(text.begin(), text.end(), permission), end; m != end; ++m) named.insert((*m)[1]);
  return named;
}

// A job file asks for the permissions its commands need, no more and no less,
// as the help of each command names them.
TEST(CiJobs, AskForThePermissionsTheirCommandsNeed) {
  for (const auto& [kind, file] :
       {std::pair{"github", "docs/ci/github-actions.yml"}, {"gitlab", "docs/ci/gitlab-ci.yml"}}) {
    SCOPED_TRACE(file);
    auto job = readJob(kind, file);
    ASSERT_TRUE(job.isObject());
    std::set<std::string> asked, needed;
    for (const auto& p : job.find("permissions")->asArray()) asked.insert(p.asString());
    EXPECT_FALSE(asked.empty()) << "the job does not say which permissions its token needs";
    const auto& commands = job.find("commands")->asArray();
    ASSERT_FALSE(commands.empty());
    for (const auto& command : commands) {
      std::vector<std::string> words;
      std::set<std::string> flags;
      for (const auto& w : command.find("words")->asArray()) words.push_back(w.asString());
      for (const auto& f : command.find("flags")->asArray()) flags.insert(f.asString());
      needed.merge(permissionsInHelp(words, flags));
    }
    EXPECT_EQ(asked, needed);
  }
}

// The job's shell steps (job_steps.py), run the way the CI runner runs them,
// with the built programs on the PATH in place of the install step, and a
// token holding exactly the permissions the job asks for.
TEST_F(CiAgainstDevServer, CiJobsRunTheirStepsAgainstTheDevServer) {
  struct Case {
    std::string kind, file;
    std::string outcome;
    int code;
    bool testConfig;  // the project's settings name a test configuration
  };
  const std::vector<Case> cases = {
      {"github", "docs/ci/github-actions.yml", "pass", 0, true},
      {"github", "docs/ci/github-actions.yml", "fail", 20, true},
      {"github", "docs/ci/github-actions.yml", "pass", 0, false},
      {"gitlab", "docs/ci/gitlab-ci.yml", "pass", 0, true},
      {"gitlab", "docs/ci/gitlab-ci.yml", "fail", 20, true},
      {"gitlab", "docs/ci/gitlab-ci.yml", "pass", 0, false},
  };
  const std::string bin = std::filesystem::path(FERROVANE_BINARY).parent_path().string();
  const char* path = ::getenv("PATH");
  const std::string ciToken = "fv_sat_ci";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file + ", run outcome " + c.outcome + (c.testConfig ? "" : ", no test configuration"));
    auto job = readJob(c.kind, c.file);
    ASSERT_TRUE(job.isObject());
    devserver::Token token{.token = ciToken, .role = std::string(devserver::kCustomRole)};
    for (const auto& p : job.find("permissions")->asArray()) token.permissions.insert(p.asString());
    start({token});
    EXPECT_FALSE(job.find("install")->asArray().empty()) << "the job does not say how ferrovane gets installed";
    const auto& steps = job.find("steps")->asArray();
    ASSERT_FALSE(steps.empty());
    const auto& artifacts = *job.find("artifacts");
    EXPECT_TRUE(artifacts.find("always")->asBool()) << "a failed gate must still publish its results";
    ASSERT_FALSE(artifacts.find("paths")->asArray().empty());

    testsupport::ScratchDir workspace{"ferrovane-ci"};
    // What the CI system and the project's settings provide.
    std::map<std::string, std::string> provided = env();
    provided["FERROVANE_TOKEN"] = ciToken;
    provided.insert({{"FERROVANE_PROJECT_ID", project},
                     {"FERROVANE_SCENARIO_ID", scenario},
                     {"FERROVANE_DEB_URL", "http://127.0.0.1:9/unused.deb"},
                     {"PATH", bin + ":" + (path ? path : "/usr/bin:/bin")}});
    // A setting left out: GitHub fills its expression in as an empty text,
    // GitLab leaves the variable unset.
    if (c.testConfig)
      provided["FERROVANE_TEST_CONFIG_ID"] = server->service().demoTestConfigId();
    else if (c.kind == "github")
      provided["FERROVANE_TEST_CONFIG_ID"] = "";
    if (c.kind == "github")
      provided.insert({{"GITHUB_SHA", kCommit},
                       {"GITHUB_REF_NAME", "main"},
                       {"GITHUB_WORKSPACE", workspace.path()},
                       {"GITHUB_STEP_SUMMARY", workspace / "step-summary.md"},
                       {"RUNNER_TEMP", workspace.path()}});
    else
      provided.insert({{"CI_COMMIT_SHA", kCommit}, {"CI_COMMIT_REF_NAME", "main"}});
    for (const auto& [name, value] : job.find("variables")->asObject()) {
      if (value.isString())
        provided[name] = value.asString();  // the job's own setting
      else
        EXPECT_TRUE(provided.count(name)) << "the job reads " << name << ", which this test does not provide";
    }
    ProcessOptions options;
    if (!c.testConfig && c.kind == "gitlab") options.unset = {"FERROVANE_TEST_CONFIG_ID"};

    admin("/_devserver/outcome", R"({"outcome":")" + c.outcome + "\"}");
    options.env = provided;
    options.timeoutSeconds = 60;
    ProcessResult last;
    for (std::size_t i = 0; i < steps.size(); ++i) {
      last = runProcess("/bin/bash",
                        {"--noprofile", "--norc", "-eo", "pipefail", "-c",
                         "cd '" + workspace.path() + "'\n" + steps[i].asString()},
                        options);
      if (i + 1 < steps.size()) {
        ASSERT_EQ(last.exitCode, 0) << steps[i].asString() << last.err;
      }
    }
    EXPECT_EQ(last.exitCode, c.code) << last.err;
    if (last.exitCode != c.code) continue;  // the results would only repeat the failure

    // The published results: the summary document, the JUnit file, the report.
    for (const auto& published : artifacts.find("paths")->asArray()) {
      std::string at = workspace / published.asString();
      ASSERT_TRUE(std::filesystem::is_directory(at)) << published.asString();
      auto checked = validateSummaries({at + "/summary.json"});
      EXPECT_EQ(checked.exitCode, 0) << checked.out << checked.err;
      EXPECT_EQ(parsed(slurp(at + "/summary.json")).find("exitCode")->toDouble(), c.code);
      EXPECT_THAT(slurp(at + "/report.html"), HasSubstr("<html"));
      expectReadableJUnit(at + "/junit.xml", c.code == 0 ? 0 : 1);
    }
    if (const auto* junit = artifacts.find("junit"); junit && junit->isString())
      expectReadableJUnit(workspace / junit->asString(), c.code == 0 ? 0 : 1);
    std::string stepSummary =
        c.kind == "github" ? provided["GITHUB_STEP_SUMMARY"] : workspace / provided["GITHUB_STEP_SUMMARY"];
    EXPECT_THAT(slurp(stepSummary), HasSubstr("### Ferrovane run #"));
  }
}

}  // namespace
}  // namespace ferrovane::testing
