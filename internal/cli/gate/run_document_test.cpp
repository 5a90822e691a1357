#include "internal/cli/gate/run_document.h"

#include <gtest/gtest.h>

#include "internal/cli/gate/gate_fixture_test.h"

namespace ferrovane::cli {
namespace {

using namespace gatetest;
using namespace std::chrono_literals;

TEST(RunDoc, ReadsTimesAndRefusesWrongTypes) {
  auto doc = parseRunDoc(runJSON("finished", R"(,"runningAt":"2026-03-01T10:00:00.900+01:00","virtualUsers":null,
      "thresholds":[{"metric":"checks","value":0.95,"status":"fail"}],"preflight":{})"));
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ(*doc->RunningAt, std::chrono::sys_days(std::chrono::year(2026) / 3 / 1) + 9h + 900ms);
  EXPECT_FALSE(doc->VirtualUsers);
  EXPECT_EQ(doc->Thresholds.at(0).Value, 0.95);
  EXPECT_TRUE(doc->isPreflight());
  EXPECT_FALSE(parseRunDoc(runJSON("queued", R"(,"preflight":null)"))->isPreflight());
  for (std::string_view bad : {R"([])", R"({"number":"7"})", R"({"startedAt":"yesterday"})", R"({"holding":1})"}) {
    EXPECT_FALSE(parseRunDoc(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace ferrovane::cli
