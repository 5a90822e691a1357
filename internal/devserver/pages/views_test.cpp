#include "internal/devserver/pages/views.h"

#include <gtest/gtest.h>

namespace ferrovane::devserver::pages {
namespace {

const char* const kHostile = "<script>alert(1)</script>\xE2\x80\xAE<img src=x>";
const char* const kShown = "&lt;script&gt;alert(1)&lt;/script&gt;&lt;U+202E&gt;&lt;img src=x&gt;";

void expectOnlyText(const std::string& page) {
  for (const char* raw : {"<script", "<img", "\xE2\x80\xAE"}) EXPECT_EQ(page.find(raw), std::string::npos) << raw;
}

TEST(PageViews, StoredTextsShowAsText) {
  json::Object project{{"id", "p-1"}, {"name", kHostile}, {"description", kHostile}};
  json::Object run{{"id", "r-1"},
                   {"number", 3},
                   {"status", kHostile},
                   {"verdict", kHostile},
                   {"errorCode", kHostile},
                   {"locations", json::Array{json::Object{{"country", kHostile}, {"percent", 100}}}},
                   {"verdictReasons", json::Array{json::Object{{"code", kHostile},
                                                               {"params", json::Object{{kHostile, kHostile}}}}}},
                   {"thresholds", json::Array{json::Object{{"metric", kHostile}, {"expression", kHostile},
                                                           {"status", kHostile}, {"value", kHostile}}}}};
  json::Object report{{"id", "rep-1"}, {"title", kHostile}, {"status", "ready"}};
  json::Value runs = json::Object{{"items", json::Array{run}}};
  std::vector<std::string> pages{
      projectsPage(json::Object{{"items", json::Array{project}}}),
      projectPage(project, runs),
      runPage(project, run, {}),
      reportPage(project, run, report, {{"html", "/x?download=html", kHostile, 10}}),
  };
  for (const auto& page : pages) {
    expectOnlyText(page);
    EXPECT_NE(page.find(kShown), std::string::npos) << page;
  }
}

TEST(PageViews, IdsThatMakeNoPathGiveNoLink) {
  // An id a route cannot carry (a slash, a quote) leaves its link empty, never a path elsewhere.
  json::Object project{{"id", "p-1"}, {"name", "P"}};
  json::Value runs = json::Object{{"items", json::Array{json::Object{{"id", "../../x\"y"}, {"number", 1}}}}};
  std::string page = projectPage(project, runs);
  EXPECT_NE(page.find(R"(<a href="">Run #1</a>)"), std::string::npos) << page;
  EXPECT_EQ(routeHref("app.project.run", {{"projectId", "p-1"}, {"runId", "r_2"}}), "/app/projects/p-1/runs/r_2");
  EXPECT_EQ(routeHref("app.project.run", {{"projectId", "p-1"}, {"runId", "a/b"}}), "");
}

TEST(PageViews, PlaceholderSaysWhatThePlatformShows) {
  routes::Route route{"app.project.scenario.configs", "/app/projects/[projectId]/scenarios/[scenarioId]/configs",
                      "app", "org-member", "scenario.read", "", {"projectId", "scenarioId"}};
  std::string page = placeholderPage(route, "/app/projects/p/scenarios/s/configs<x>");
  EXPECT_NE(page.find("shows the project scenario configs"), std::string::npos);
  EXPECT_NE(page.find("<code>scenario.read</code>"), std::string::npos);
  EXPECT_NE(page.find("configs&lt;x&gt;"), std::string::npos);
}

TEST(PageViews, SignInFormKeepsWhereItGoesOn) {
  std::string page = signInPage("/app/projects/p?a=1&b=\"2\"", "That API token is not one this server accepts.");
  EXPECT_NE(page.find(R"(action="/auth/login")"), std::string::npos);
  EXPECT_NE(page.find(R"(name="next" value="/app/projects/p?a=1&amp;b=&quot;2&quot;")"), std::string::npos);
  EXPECT_NE(page.find(R"(type="password")"), std::string::npos);
  EXPECT_NE(page.find(R"(id="notice")"), std::string::npos);
}

}  // namespace
}  // namespace ferrovane::devserver::pages
