#include "internal/cli/errors.h"

#include <gtest/gtest.h>

namespace ferrovane::cli {
namespace {

const std::string fffd = "\xEF\xBF\xBD";
constexpr std::string_view server = "https://lt.example.com";

std::string printed(const Error& err, bool asJSON) {
  StringWriter w;
  printError(w, err, asJSON);
  return w.str();
}

TEST(ExitCodes, StatusTable) {
  const std::pair<int, int> cases[] = {{400, 7}, {401, 3}, {402, 1}, {403, 4}, {404, 5}, {405, 1}, {409, 6}, {410, 1},
                                       {413, 7}, {422, 7}, {429, 8}, {499, 1}, {500, 9}, {502, 9}, {599, 9}, {302, 1}};
  for (const auto& [status, code] : cases) EXPECT_EQ(statusExit(status), code) << status;
}

TEST(ExitCodes, FoundThroughTheErrorChain) {
  EXPECT_EQ(exitCode(Error()), 0);
  EXPECT_EQ(exitCode(newError("boom")), 2);
  EXPECT_EQ(exitCode(withContext("saving", newError("disk full"))), 2);
  EXPECT_EQ(exitCode(makeExitError(10, "confirmation refused")), 10);
  EXPECT_EQ(exitCode(withContext("run start", wrapError("outer", makeExitError(11, "unreachable")))), 11);
  EXPECT_EQ(exitCode(quietExit(20)), 20);

  const Error usage = usageError("invalid value {:?} for --{}", "x", "output");
  EXPECT_EQ(exitCode(usage), 2);
  EXPECT_EQ(usage.text(), "invalid value \"x\" for --output");
  ASSERT_NE(usage.as<exitError>(), nullptr);
}

struct printCase {
  std::string name;
  int status;
  std::string body;
  int exit;
  std::string text;
  std::string json;  // empty: the same as text
};

TEST(PrintError, HTTPErrorAnswers) {
  const printCase cases[] = {
      {"quota exceeded, status filled in", 429, R"({"code":"quota.exceeded","params":{"limit":5}})", 8,
       "Error: quota.exceeded (HTTP 429)\n"
       "  limit: 5\n"
       "  hint: a quota of your plan is used up for now (params above): do not retry in a loop\n",
       "{\n  \"status\": 429,\n  \"code\": \"quota.exceeded\",\n  \"params\": {\n    \"limit\": 5\n  }\n}\n"},
      {"401 with a problem names the server", 401,
       R"({"status":401,"code":"auth.token_invalid","detail":"the token was revoked"})", 3,
       "Error: auth.token_invalid (HTTP 401)\n"
       "  detail: the token was revoked\n"
       "  server: https://lt.example.com\n"
       "  hint: create a new API token on that server, then run `ferrovane login` (--url for a server of your "
       "own)\n",
       "{\n  \"status\": 401,\n  \"code\": \"auth.token_invalid\",\n  \"detail\": \"the token was revoked\"\n}\n"},
      {"401 without a body", 401, "", 3, "Error: HTTP 401\n", ""},
      {"body that is not JSON", 502, "<html>Bad Gateway</html>", 9, "Error: HTTP 502\n", ""},
      {"JSON without a code", 404, R"({"status":404,"detail":"gone"})", 5, "Error: HTTP 404\n", ""},
      {"code of the wrong type", 400, R"({"code":7})", 7, "Error: HTTP 400\n", ""},
      {"status with a fraction", 400, R"({"status":400.5,"code":"bad"})", 7, "Error: HTTP 400\n", ""},
      {"params that are not an object", 400, R"({"code":"bad","params":[1]})", 7, "Error: HTTP 400\n", ""},
      {"errors that are not objects", 400, R"({"code":"bad","errors":["x"]})", 7, "Error: HTTP 400\n", ""},
      {"a document that is an array", 400, R"([{"code":"bad"}])", 7, "Error: HTTP 400\n", ""},
      {"trailing garbage", 400, R"({"code":"bad"} x)", 7, "Error: HTTP 400\n", ""},
      {"unknown status maps to 1", 402, R"({"code":"billing.overdue","extra":{"a":1},"detail":null})", 1,
       "Error: billing.overdue (HTTP 402)\n", "{\n  \"status\": 402,\n  \"code\": \"billing.overdue\"\n}\n"},
      {"the answer's status decides the exit code", 403, R"({"status":429,"code":"plan.feature_unavailable",
        "params":{"max":2000000,"min":200000,"names":["a",true,null],"tiny":0.00001}})",
       4,
       "Error: plan.feature_unavailable (HTTP 429)\n"
       "  max: 2e+06\n"
       "  min: 200000\n"
       "  names: [a true <nil>]\n"
       "  tiny: 1e-05\n"
       "  hint: your plan does not include this feature (params above)\n",
       "{\n  \"status\": 429,\n  \"code\": \"plan.feature_unavailable\",\n  \"params\": {\n    \"max\": 2000000,\n"
       "    \"min\": 200000,\n    \"names\": [\n      \"a\",\n      true,\n      null\n    ],\n"
       "    \"tiny\": 0.00001\n  }\n}\n"},
      {"field errors in document order", 422, R"({"status":422,"code":"validation.failed","detail":"invalid input",
        "errors":[{"location":"body","pointer":"/name","message":"must not be empty","code":"required"},
                  {"message":"too long","params":{"max":64,"actual":70}},{}]})",
       7,
       "Error: validation.failed (HTTP 422)\n"
       "  - body /name: must not be empty required\n"
       "  - : too long actual=70 max=64\n"
       "  - : \n"
       "  detail: invalid input\n",
       "{\n  \"status\": 422,\n  \"code\": \"validation.failed\",\n  \"detail\": \"invalid input\",\n"
       "  \"errors\": [\n"
       "    {\n      \"location\": \"body\",\n      \"message\": \"must not be empty\",\n"
       "      \"pointer\": \"/name\",\n      \"code\": \"required\"\n    },\n"
       "    {\n      \"message\": \"too long\",\n      \"params\": {\n        \"actual\": 70,\n"
       "        \"max\": 64\n      }\n    },\n"
       "    {}\n  ]\n}\n"},
      {"confirmation hint", 409, R"({"code":"confirmation.required"})", 6,
       "Error: confirmation.required (HTTP 409)\n  hint: run the command again with --yes to confirm\n",
       "{\n  \"status\": 409,\n  \"code\": \"confirmation.required\"\n}\n"},
      {"hostile server text stays inert", 400,
       R"({"code":"bad\u001b[2J","params":{"file\u202e":"a\nb"},"detail":"<b>&\u0085\t"})", 7,
       "Error: bad" + fffd + "[2J (HTTP 400)\n  file" + fffd + ": a" + fffd + "b\n  detail: <b>&" + fffd + " \n",
       "{\n  \"status\": 400,\n  \"code\": \"bad\\u001b[2J\",\n  \"params\": {\n    \"file\\u202e\": \"a\\nb\"\n"
       "  },\n  \"detail\": \"\\u003cb\\u003e\\u0026\\u0085\\t\"\n}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Error err = apiError(c.status, c.body, "", server);
    EXPECT_EQ(exitCode(err), c.exit);
    EXPECT_EQ(printed(err, false), c.text);
    EXPECT_EQ(printed(err, true), c.json.empty() ? c.text : c.json);
  }
}

TEST(PrintError, ProblemWithoutServerHasNoTokenHint) {
  const Error err = apiError(401, R"({"code":"auth.required"})", "", "");
  EXPECT_EQ(printed(err, false), "Error: auth.required (HTTP 401)\n");
}

TEST(PrintError, OtherErrors) {
  // The framework's suggestions span lines; a tab in them becomes a blank.
  const Error multiLine = newError("unknown command \"lst\" for \"ferrovane\"\n\nDid you mean this?\n\tlist");
  const std::string multiLineText = "Error: unknown command \"lst\" for \"ferrovane\"\n\nDid you mean this?\n list\n";
  EXPECT_EQ(printed(multiLine, false), multiLineText);
  EXPECT_EQ(printed(multiLine, true), multiLineText);

  const Error plain = makeExitError(11, "cannot reach https://x\r\x1b[1A: timeout");
  EXPECT_EQ(printed(plain, true), "Error: cannot reach https://x" + fffd + fffd + "[1A: timeout\n");

  EXPECT_EQ(printed(quietExit(20), false), "");
  EXPECT_EQ(printed(withContext("finishing", quietExit(21)), true), "");
  EXPECT_EQ(printed(Error(), false), "");

  // Context above an API error does not hide its problem.
  const Error wrapped = withContext("run start", apiError(429, R"({"code":"quota.tests_exhausted"})", "", server));
  EXPECT_EQ(printed(wrapped, false),
            "Error: quota.tests_exhausted (HTTP 429)\n  hint: the tests of your plan are used up: do not retry in a "
            "loop\n");
}

TEST(ErrText, OneLinePerError) {
  EXPECT_EQ(errText(apiError(503, R"({"code":"maintenance"})", "120", server)), "maintenance (HTTP 503)");
  EXPECT_EQ(errText(withContext("poll", apiError(503, R"({"code":"x"})", "", server))), "x (HTTP 503)");
  EXPECT_EQ(errText(apiError(503, "oops", "", server)), "HTTP 503");
  EXPECT_EQ(errText(newError("first\nsecond\tthird")), "first" + fffd + "second third");
}

TEST(FieldError, Line) {
  struct lineCase {
    fieldError fe;
    std::string want;
  };
  const lineCase cases[] = {
      {{"body", "must not be empty", "/name", "required", {}}, "body /name: must not be empty required"},
      {{"", "must be positive", "", "", {}}, ": must be positive"},
      {{"query", "", "", "", {}}, "query: "},
      {{"", "", " /limit ", "range", {{"min", json::Value(1.0)}, {"max", json::Value(2e6)}}},
       "/limit: range max=2e+06 min=1"},
      {{}, ": "},
  };
  for (const auto& c : cases) EXPECT_EQ(c.fe.line(), c.want);
}

TEST(DecodeProblem, ReadsTheKnownMembersOnly) {
  const auto p = decodeProblem(
      R"({"type":"about:blank","status":409,"code":"run.active","title":"x","params":{"runId":7},
          "detail":"a run is active","errors":[null,{"pointer":"/a","unknown":1}]})");
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->Status, 409);
  EXPECT_EQ(p->Code, "run.active");
  EXPECT_EQ(json::defaultText(p->Params.at("runId")), "7");
  EXPECT_EQ(p->Detail, "a run is active");
  ASSERT_EQ(p->Errors.size(), 2u);
  EXPECT_EQ(p->Errors[1].Pointer, "/a");

  for (std::string_view body : {"", "null", "\"quota.exceeded\"", R"({"code":""})", R"({"status":"429","code":"a"})",
                                R"({"status":1e2,"code":"a"})", R"({"code":"a","detail":5})",
                                R"({"code":"a","errors":{}})", R"({"code":"a","errors":[{"params":"x"}]})"}) {
    EXPECT_FALSE(decodeProblem(body).has_value()) << body;
  }
}

}  // namespace
}  // namespace ferrovane::cli
