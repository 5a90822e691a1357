#include "internal/devserver/settings.h"

#include <gtest/gtest.h>

namespace ferrovane::devserver {
namespace {

TEST(Settings, KeptSettingsComeBackWhole) {
  Settings before;
  before.runNumbers = {{"p1", 3}, {"p2", 9}};
  before.outcome.kind = "fail";
  before.preflightOutcome.kind = "never";
  before.features = {"a", "b"};
  before.runPolicy = {{"requirePreflight", true}};
  before.demoProject = "dp";
  before.demoScenario = "ds";
  before.demoTestConfig = "dt";
  before.orgId = "o";
  before.userId = "u";

  Settings after;
  after.runNumbers = {{"gone", 1}};
  after.apply(json::Value(before.kept()));
  EXPECT_EQ(after.kept(), before.kept());
  EXPECT_EQ(after.runNumbers, before.runNumbers);

  // What the admin call shows leaves out the counters and the identities.
  json::Object shown = before.shown();
  for (const char* hidden : {"runNumbers", "organizationId", "userId"}) EXPECT_FALSE(shown.contains(hidden));
  EXPECT_EQ(shown.at("demoProjectId"), json::Value("dp"));
}

TEST(Settings, ApplyKeepsWhatTheDocumentLacks) {
  Settings settings;
  settings.orgId = "o";
  settings.features = {"a"};
  settings.apply(json::Object{{"features", "not a list"}, {"outcome", json::Object{{"outcome", "nonsense"}}}});
  EXPECT_EQ(settings.orgId, "o");
  EXPECT_EQ(settings.features, (std::set<std::string>{"a"}));
  EXPECT_EQ(settings.outcome.kind, "pass");
}

}  // namespace
}  // namespace ferrovane::devserver
