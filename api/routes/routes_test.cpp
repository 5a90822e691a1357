#include "api/routes/routes.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace ferrovane::routes {
namespace {

const Manifest& manifest() {
  const auto& loaded = Load();
  EXPECT_TRUE(loaded.has_value()) << loaded.error().text();
  static const Manifest empty;
  return loaded ? *loaded : empty;
}

std::vector<std::string> ids(const auto& list) {
  std::vector<std::string> out;
  for (const auto& item : list) out.push_back(item.ID);
  return out;
}

// Every figure the web interface's manifest is known to have; a failure names
// the figure and how far off it is.
TEST(RouteManifest, Figures) {
  const Manifest& m = manifest();
  std::map<std::string, long long> bySpace;
  long long withParams = 0, maxParams = 0, catchAll = 0, withPermission = 0, withFeature = 0, signedIn = 0;
  for (const auto& r : m.Routes) {
    ++bySpace[r.Space];
    withParams += !r.Params.empty();
    maxParams = std::max<long long>(maxParams, static_cast<long long>(r.Params.size()));
    catchAll += r.Pattern.find("[...") != std::string::npos;
    withPermission += !r.Permission.empty();
    withFeature += !r.Feature.empty();
    signedIn += r.Space == "app" && r.Guard == "signed-in";
  }
  struct Figure {
    const char* name;
    long long expected, actual;
  } figures[] = {
      {"version", 1, m.Version},
      {"spaces", 5, static_cast<long long>(m.Spaces.size())},
      {"routes", 131, static_cast<long long>(m.Routes.size())},
      {"app routes", 49, bySpace["app"]},
      {"platform routes", 46, bySpace["platform"]},
      {"admin routes", 27, bySpace["admin"]},
      {"auth routes", 8, bySpace["auth"]},
      {"share routes", 1, bySpace["share"]},
      {"routes with parameters", 56, withParams},
      {"most parameters of a route", 3, maxParams},
      {"catch-all parameters", 0, catchAll},
      {"routes with a permission", 109, withPermission},
      {"routes with a feature", 0, withFeature},
      {"app routes guarded signed-in", 2, signedIn},
      {"panels", 3, static_cast<long long>(m.Panels.size())},
      {"highlights", 23, static_cast<long long>(m.Highlights.size())},
  };
  for (const auto& f : figures) {
    EXPECT_EQ(f.actual, f.expected) << f.name << ": expected " << f.expected << ", got " << f.actual << " (off by "
                                    << f.actual - f.expected << ")";
  }
}

TEST(RouteManifest, Spaces) {
  struct Want {
    std::string id, prefix, guard;
    bool session;
  };
  const std::vector<Want> want = {{"auth", "/auth", "guest", false},
                                  {"app", "/app", "org-member", true},
                                  {"admin", "/admin", "org-admin", true},
                                  {"platform", "/platform", "platform-admin", true},
                                  {"share", "/share", "share-token", false}};
  const Manifest& m = manifest();
  ASSERT_EQ(m.Spaces.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(m.Spaces[i].ID, want[i].id);
    EXPECT_EQ(m.Spaces[i].Prefix, want[i].prefix) << want[i].id;
    EXPECT_EQ(m.Spaces[i].Guard, want[i].guard) << want[i].id;
    EXPECT_EQ(m.Spaces[i].RequiresSession, want[i].session) << want[i].id;
  }
}

TEST(RouteManifest, RoutesInOrderAndConsistent) {
  const std::vector<std::string> want = {"auth.login",
                                         "app.home",
                                         "admin.home",
                                         "platform.home",
                                         "app.projects",
                                         "app.project",
                                         "app.project.settings",
                                         "app.project.members",
                                         "app.project.targets",
                                         "app.project.environments",
                                         "app.project.environment",
                                         "app.project.secrets",
                                         "app.project.datasets",
                                         "app.project.dataset",
                                         "auth.invitation",
                                         "auth.reset_password",
                                         "auth.oidc_callback",
                                         "auth.signup",
                                         "auth.signup_check",
                                         "auth.signup_verify",
                                         "auth.unsubscribe",
                                         "app.settings.security",
                                         "app.settings.tokens",
                                         "admin.users",
                                         "admin.user",
                                         "admin.sessions",
                                         "admin.groups",
                                         "admin.group",
                                         "admin.roles",
                                         "admin.service_accounts",
                                         "admin.service_account",
                                         "admin.policies",
                                         "admin.audit",
                                         "platform.organizations",
                                         "platform.organization",
                                         "platform.users",
                                         "app.project.scenarios",
                                         "app.project.scenario",
                                         "app.project.scenario.script",
                                         "app.project.scenario.diff",
                                         "app.project.scenario.configs",
                                         "app.project.scenario.config",
                                         "app.settings.privacy",
                                         "app.expert",
                                         "app.organization_new",
                                         "app.help",
                                         "app.help.page",
                                         "app.developer",
                                         "app.developer.api",
                                         "app.developer.api_domain",
                                         "admin.domains",
                                         "admin.approvals",
                                         "admin.quotas",
                                         "admin.plan",
                                         "admin.billing",
                                         "admin.usage",
                                         "admin.expert",
                                         "admin.privacy",
                                         "platform.health",
                                         "platform.settings",
                                         "platform.flags",
                                         "platform.domains",
                                         "platform.audit",
                                         "platform.quotas",
                                         "platform.plans",
                                         "platform.plan",
                                         "platform.addons",
                                         "platform.addon",
                                         "platform.currencies",
                                         "platform.billing",
                                         "platform.billingInvoice",
                                         "platform.billingCoupon",
                                         "platform.billingFinances",
                                         "platform.expert",
                                         "platform.expertRequest",
                                         "platform.site",
                                         "platform.legal",
                                         "platform.legalDocument",
                                         "platform.leads",
                                         "platform.lead",
                                         "platform.articles",
                                         "platform.articleNew",
                                         "platform.articleCategories",
                                         "platform.article",
                                         "platform.usage",
                                         "app.project.scenario.workflow",
                                         "app.project.runs",
                                         "app.project.run",
                                         "app.project.schedules",
                                         "app.project.monitoring",
                                         "app.project.check",
                                         "app.project.execution",
                                         "app.project.incidents",
                                         "app.project.incident",
                                         "app.project.maintenance",
                                         "app.project.recordings",
                                         "app.project.recording",
                                         "app.project.recording.review",
                                         "admin.assistant",
                                         "admin.extensions",
                                         "platform.ai",
                                         "platform.infrastructure",
                                         "platform.infrastructure.providers",
                                         "platform.infrastructure.provider",
                                         "platform.infrastructure.countries",
                                         "platform.infrastructure.offers",
                                         "platform.infrastructure.pools",
                                         "platform.infrastructure.pool",
                                         "platform.infrastructure.profiles",
                                         "platform.infrastructure.policies",
                                         "platform.infrastructure.policy",
                                         "platform.infrastructure.explain",
                                         "platform.infrastructure.machines",
                                         "platform.infrastructure.costs",
                                         "app.project.run.analysis",
                                         "app.project.runs.compare",
                                         "app.project.reports",
                                         "app.project.run.report",
                                         "share.report",
                                         "app.project.observability",
                                         "app.project.trace",
                                         "app.notifications",
                                         "app.settings.notifications",
                                         "app.project.notifications",
                                         "admin.notifications",
                                         "admin.notification_destination",
                                         "admin.notification_deliveries",
                                         "admin.notification_delivery",
                                         "platform.notifications",
                                         "admin.status_pages",
                                         "admin.status_page"};
  const Manifest& m = manifest();
  EXPECT_EQ(ids(m.Routes), want);

  std::map<std::string, const Space*> spaces;
  for (const auto& s : m.Spaces) spaces[s.ID] = &s;
  static const RE2 parameter(R"(\[(?:\.\.\.)?([^\]]+)\])");
  for (const auto& r : m.Routes) {
    SCOPED_TRACE(r.ID);
    ASSERT_TRUE(spaces.contains(r.Space));
    const Space& space = *spaces[r.Space];
    EXPECT_EQ(r.ID.substr(0, r.ID.find('.')), r.Space);
    EXPECT_TRUE(r.Pattern == space.Prefix || r.Pattern.starts_with(space.Prefix + "/")) << r.Pattern;
    if (r.Guard == "signed-in") {
      EXPECT_EQ(r.Space, "app");
    } else {
      EXPECT_EQ(r.Guard, space.Guard);
    }
    std::vector<std::string> names;
    re2::StringPiece input(r.Pattern);
    std::string name;
    while (RE2::FindAndConsume(&input, parameter, &name)) names.push_back(name);
    EXPECT_EQ(r.Params, names) << r.Pattern;
  }
}

TEST(RouteManifest, RoutesTheCommandLineUses) {
  const Manifest& m = manifest();
  struct Want {
    std::string id, pattern, permission;
  } const want[] = {
      {"app.project.run", "/app/projects/[projectId]/runs/[runId]", "run.read"},
      {"app.project.run.report", "/app/projects/[projectId]/runs/[runId]/report", "report.read"},
  };
  for (const auto& w : want) {
    auto r = m.Route(w.id);
    ASSERT_TRUE(r) << w.id;
    EXPECT_EQ(r->Pattern, w.pattern);
    EXPECT_EQ(r->Params, (std::vector<std::string>{"projectId", "runId"}));
    EXPECT_EQ(r->Permission, w.permission);
    EXPECT_EQ(r->Guard, "org-member");
  }
  EXPECT_FALSE(m.Route("app.project.nothing"));
}

TEST(RouteManifest, PanelsAndHighlights) {
  const Manifest& m = manifest();
  EXPECT_EQ(ids(m.Panels),
            (std::vector<std::string>{"assistant.conversations", "projects.create", "environments.create"}));
  EXPECT_EQ(ids(m.Highlights),
            (std::vector<std::string>{"shell.nav.projects", "shell.organization",  "shell.language", "shell.theme",
                                      "projects.create",    "projects.table",      "project.tabs",   "members.add",
                                      "targets.add",        "environments.create", "secrets.create", "datasets.upload",
                                      "scenarios.import",   "workflow.palette",    "workflow.node",  "workflow.save",
                                      "config.stages",      "config.thresholds",   "secrets.row",    "schedules.row",
                                      "integrations.row",   "apm-connections.row", "members.row"}));
  for (const auto* list : {&m.Panels, &m.Highlights}) {
    for (const auto& t : *list) {
      EXPECT_TRUE(t.Route == "*" || m.Route(t.Route)) << t.ID << " on " << t.Route;
      EXPECT_FALSE(t.Description.empty()) << t.ID;
    }
  }
}

TEST(RouteManifest, LoadDecodesOnceForConcurrentCallers) {
  std::vector<const Result<Manifest>*> seen(4);
  std::vector<std::thread> threads;
  for (auto& slot : seen) threads.emplace_back([&slot] { slot = &Load(); });
  for (auto& t : threads) t.join();
  for (const auto* s : seen) EXPECT_EQ(s, &Load());
}

TEST(RouteManifest, Decode) {
  auto doc = decodeManifest(
      R"({"version":1,"extra":[1,{"a":null}],"spaces":[{"id":"app","prefix":"/app","guard":"g","requiresSession":true}],)"
      R"("routes":[{"id":"a.b","pattern":"/app/[x]","space":"app","guard":"g","feature":"f","params":["x"]}],)"
      R"("panels":null,"highlights":[{"id":"h","route":"*","description":"d","key":"k"}]} )");
  ASSERT_TRUE(doc) << doc.error().text();
  EXPECT_EQ(doc->Version, 1);
  ASSERT_EQ(doc->Spaces.size(), 1u);
  EXPECT_TRUE(doc->Spaces[0].RequiresSession);
  ASSERT_EQ(doc->Routes.size(), 1u);
  EXPECT_EQ(doc->Routes[0].Feature, "f");
  EXPECT_EQ(doc->Routes[0].Params, std::vector<std::string>{"x"});
  EXPECT_TRUE(doc->Panels.empty());
  ASSERT_EQ(doc->Highlights.size(), 1u);
  EXPECT_EQ(doc->Highlights[0].Key, "k");

  for (const char* bad : {"", "{", R"({"version":"1"})", R"({"routes":[{"params":"x"}]})", "{} {}", "[]"}) {
    EXPECT_FALSE(decodeManifest(bad)) << bad;
  }
}

TEST(Href, FillsOrRejectsParameters) {
  auto run = manifest().Route("app.project.run");
  ASSERT_TRUE(run);
  const std::string long200(200, 'a');
  struct Case {
    const char* name;
    Values values;
    std::string path;    // when no error
    std::string param;   // ParamError.Param
    std::string reason;  // ParamError.Reason
  } const cases[] = {
      {"plain", {{"projectId", "p-1"}, {"runId", "r_2"}}, "/app/projects/p-1/runs/r_2", "", ""},
      {"every allowed character",
       {{"projectId", "aZ09._~-"}, {"runId", long200}},
       "/app/projects/aZ09._~-/runs/" + long200,
       "",
       ""},
      {"unknown name", {{"projectId", "p"}, {"runId", "r"}, {"tab", "x"}}, "", "tab", "unknown"},
      {"missing", {{"projectId", "p"}}, "", "runId", "missing"},
      {"empty", {{"projectId", "p"}, {"runId", ""}}, "", "runId", "missing"},
      {"slash", {{"projectId", "p"}, {"runId", "a/b"}}, "", "runId", "invalid"},
      {"space", {{"projectId", "p"}, {"runId", "a b"}}, "", "runId", "invalid"},
      {"percent", {{"projectId", "p"}, {"runId", "a%2F"}}, "", "runId", "invalid"},
      {"non-ascii", {{"projectId", "p"}, {"runId", "\xc3\xa9"}}, "", "runId", "invalid"},
      {"201 characters", {{"projectId", "p"}, {"runId", long200 + "a"}}, "", "runId", "invalid"},
      {"last failure wins", {{"projectId", "a b"}}, "", "runId", "missing"},
      {"first fails alone", {{"projectId", ""}, {"runId", "r"}}, "", "projectId", "missing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = run->Href(c.values);
    if (c.param.empty()) {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(*got, c.path);
      continue;
    }
    ASSERT_FALSE(got) << *got;
    const auto* pe = got.error().as<ParamError>();
    ASSERT_NE(pe, nullptr) << got.error().text();
    EXPECT_EQ(pe->Param, c.param);
    EXPECT_EQ(pe->Reason, c.reason);
    EXPECT_EQ(got.error().text(), "routes: parameter " + c.param + " " + c.reason);
  }
}

TEST(Href, PatternShapes) {
  struct Case {
    std::string pattern;
    std::vector<std::string> params;
    Values values;
    std::string path;
  } const cases[] = {
      {"/app", {}, {}, "/app"},
      {"/docs/[...slug]", {"slug"}, {{"slug", "intro"}}, "/docs/intro"},
      {"/a/[x]-[y]/z", {"x", "y"}, {{"x", "1"}, {"y", "2"}}, "/a/1-2/z"},
      {"/a/[x]/b/[x]", {"x"}, {{"x", "v"}}, "/a/v/b/v"},
  };
  for (const auto& c : cases) {
    Route r{.ID = "t", .Pattern = c.pattern, .Params = c.params};
    auto got = r.Href(c.values);
    ASSERT_TRUE(got) << c.pattern << ": " << got.error().text();
    EXPECT_EQ(*got, c.path);
  }
  Route catchAll{.ID = "t", .Pattern = "/docs/[...slug]", .Params = {"slug"}};
  auto nested = catchAll.Href({{"slug", "a/b"}});
  ASSERT_FALSE(nested);
  EXPECT_EQ(nested.error().text(), "routes: parameter slug invalid");
}

}  // namespace
}  // namespace ferrovane::routes
