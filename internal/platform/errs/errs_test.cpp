#include "internal/platform/errs/errs.h"

#include <gtest/gtest.h>

namespace ferrovane::errs {
namespace {

TEST(ErrsStatus, KindsMapToStatusesAndUnknownKindsAreInternal) {
  const std::pair<int, int> cases[] = {{0, 500},  {1, 422},  {2, 400},  {3, 401},  {4, 403},  {5, 404},
                                       {6, 405},  {7, 409},  {8, 413},  {9, 429},  {10, 501}, {11, 503},
                                       {12, 402}, {13, 410}, {14, 502}, {15, 500}, {-1, 500}};
  for (auto [kind, status] : cases) EXPECT_EQ(Status(static_cast<Kind>(kind)), status) << kind;
}

TEST(ErrsError, TextJoinsCodeDetailAndCause) {
  auto cause = newError("disk full");
  EXPECT_EQ(New(Kind::Invalid, "a.b").withDetail("bad").withCause(cause).text(), "a.b: bad: disk full");
  EXPECT_EQ(New(Kind::Invalid, "a.b").withCause(cause).text(), "a.b: disk full");
  EXPECT_EQ(New(Kind::Invalid, "a.b").text(), "a.b");
  ferrovane::Error chained = Internal(cause);
  EXPECT_TRUE(chained.is(cause));
  EXPECT_EQ(As(chained)->unwrap(), cause);
}

TEST(ErrsError, FromFindsTheTypedErrorThroughTheChain) {
  EXPECT_FALSE(From(ferrovane::Error()).has_value());
  ferrovane::Error typed = Conflict("run.ended", {{"runId", "r1"}}).withDetail("already over");
  auto wrapped = withContext("stopping", withContext("outer", typed));
  auto found = From(wrapped);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->kind, Kind::Conflict);
  EXPECT_EQ(found->code, "run.ended");
  EXPECT_EQ(found->detail, "already over");
  EXPECT_EQ(found->params.at("runId"), json::Value("r1"));

  auto plain = From(newError("boom"));
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->kind, Kind::Internal);
  EXPECT_EQ(plain->code, "internal");
  EXPECT_EQ(plain->cause.text(), "boom");
}

TEST(ErrsProblem, DocumentsOfTypicalErrors) {
  auto plain = ToProblem(newError("secret path /etc/x"));
  EXPECT_EQ(ToJSON(plain), R"({"type":"about:blank","title":"Internal Server Error","status":500,"code":"internal"})");

  auto conflict = ToProblem(withContext("ctx", Conflict("confirmation.unavailable", {{"tool", "run_start"}})));
  EXPECT_EQ(ToJSON(conflict),
            R"({"type":"about:blank","title":"Conflict","status":409,"code":"confirmation.unavailable",)"
            R"("params":{"tool":"run_start"}})");

  auto internal = ToProblem(New(Kind::Internal, "db.down").withDetail("host db1 refused"));
  EXPECT_EQ(internal.code, "db.down");
  EXPECT_EQ(internal.detail, "");

  auto noCode = ToProblem(New(Kind::NotFound, "").withDetail("no such run"));
  EXPECT_EQ(noCode.code, "internal");
  EXPECT_EQ(noCode.status, 404);
  EXPECT_EQ(noCode.title, "Not Found");
  EXPECT_EQ(noCode.detail, "no such run");
}

TEST(ErrsProblem, FieldErrorsKeepDeclarationOrderAndDropEmptyMembers) {
  FieldError f{.location = "body",
               .message = "is required",
               .pointer = "/name",
               .code = "required",
               .params = {{"property", "name"}}};
  auto p = ToProblem(New(Kind::Invalid, "request.invalid", {{"b", 2}, {"a", 1}})
                         .withFields({f, FieldError{.location = "query.limit"}}));
  EXPECT_EQ(ToJSON(p),
            R"({"type":"about:blank","title":"Unprocessable Entity","status":422,"code":"request.invalid",)"
            R"("params":{"a":1,"b":2},"errors":[{"location":"body","message":"is required","pointer":"/name",)"
            R"("code":"required","params":{"property":"name"}},{"location":"query.limit"}]})");
  auto v = ToValue(p);
  EXPECT_EQ(v.find("errors")->asArray().size(), 2u);
  EXPECT_EQ(v.stringAt("title"), "Unprocessable Entity");
}

}  // namespace
}  // namespace ferrovane::errs
