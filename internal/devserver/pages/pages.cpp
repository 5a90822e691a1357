#include "internal/devserver/pages/pages.h"

#include <optional>

#include <fmt/format.h>
#include <re2/re2.h>

#include "api/routes/routes.h"
#include "internal/devserver/catalog.h"
#include "internal/devserver/pages/html.h"
#include "internal/devserver/pages/views.h"
#include "internal/devserver/runs.h"

namespace ferrovane::devserver::pages {

namespace {

struct Matched {
  routes::Route route;
  routes::Values values;
};

// A value the manifest's routes accept for a parameter.
bool validValue(std::string_view value) {
  static const RE2 valid("^[A-Za-z0-9._~-]{1,200}$");
  return RE2::FullMatch(value, valid);
}

// The route of the manifest whose pattern `path` fills, and its values.
std::optional<Matched> matchRoute(std::string_view path) {
  const auto& manifest = routes::Load();
  if (!manifest) return std::nullopt;
  if (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  auto actual = splitPath(path);
  for (const auto& route : manifest->Routes) {
    auto pattern = splitPath(route.Pattern);
    if (pattern.size() != actual.size()) continue;
    Matched m{route, {}};
    bool fits = true;
    for (std::size_t i = 0; i < pattern.size() && fits; ++i) {
      const std::string& want = pattern[i];
      if (want.size() > 2 && want.front() == '[' && want.back() == ']') {
        std::string name = want.substr(1, want.size() - 2);
        if (name.starts_with("...")) name.erase(0, 3);
        fits = validValue(actual[i]);
        m.values[name] = actual[i];
      } else {
        fits = want == actual[i];
      }
    }
    if (fits) return m;
  }
  return std::nullopt;
}

// The members of a form body (application/x-www-form-urlencoded).
std::map<std::string, std::string> formFields(std::string_view body) {
  std::map<std::string, std::string> fields;
  while (!body.empty()) {
    std::size_t end = body.find('&');
    std::string pair(body.substr(0, end));
    body = end == std::string_view::npos ? std::string_view() : body.substr(end + 1);
    for (char& c : pair)
      if (c == '+') c = ' ';
    std::size_t eq = pair.find('=');
    std::string name = decodeSegment(pair.substr(0, eq));
    std::string value = eq == std::string::npos ? "" : decodeSegment(pair.substr(eq + 1));
    fields.emplace(std::move(name), std::move(value));
  }
  return fields;
}

std::string queryValue(const std::multimap<std::string, std::string>& query, const std::string& name) {
  auto it = query.find(name);
  return it == query.end() ? "" : it->second;
}

HttpResponse redirect(const std::string& location, const std::string& cookie = "") {
  HttpResponse r = pageResponse(303, "");
  r.headers.emplace_back("Location", location);
  if (!cookie.empty()) r.headers.emplace_back("Set-Cookie", cookie);
  return r;
}

// Points of one series drawn at most (the server answers at most 120 unasked).
constexpr std::size_t kMostPointsDrawn = 200;

// The series of `metric` a metrics.query answer holds, as the chart draws
// them; anything that does not fit gives no points.
std::vector<ChartPoint> seriesPoints(const HttpResponse& answer) {
  std::vector<ChartPoint> points;
  if (answer.status != 200) return points;
  auto doc = json::parse(answer.body);
  if (!doc) return points;
  const json::Value* series = doc->find("series");
  if (!series || !series->isArray() || series->asArray().empty()) return points;
  const json::Value* list = series->asArray().front().find("points");
  if (!list || !list->isArray()) return points;
  for (const auto& p : list->asArray()) {
    const json::Value* value = p.find("value");
    double at = parseTime(p.stringAt("at"));
    if (!value || !value->isNumber() || at == 0) return {};
    points.push_back({at, value->toDouble()});
  }
  // A page stays small: a longer series is thinned evenly.
  if (points.size() > kMostPointsDrawn) {
    std::vector<ChartPoint> thinned;
    std::size_t step = (points.size() + kMostPointsDrawn - 1) / kMostPointsDrawn;
    for (std::size_t i = 0; i < points.size(); i += step) thinned.push_back(points[i]);
    points = std::move(thinned);
  }
  return points;
}

// The limit of a threshold "p(95)<500" on `metric`, when the run has one.
std::optional<std::pair<double, std::string>> limitOf(const json::Value& run, std::string_view metric,
                                                      std::string_view aggregate) {
  const json::Value* list = run.find("thresholds");
  if (!list || !list->isArray()) return std::nullopt;
  static const RE2 bound(R"(^\s*([a-z0-9()]+)\s*<=?\s*([0-9]+(?:\.[0-9]+)?)\s*$)");
  for (const auto& t : list->asArray()) {
    if (t.stringAt("metric") != metric) continue;
    std::string expression(t.stringAt("expression")), name;
    double limit = 0;
    if (RE2::FullMatch(expression, bound, &name, &limit) && name == aggregate)
      return std::pair{limit, text(expression)};
  }
  return std::nullopt;
}

}  // namespace

struct Pages::Visit {
  const PageRequest& request;
  Matched matched;
  Token token;
};

Pages::Pages(Service& service, Token codeToken, bool https)
    : service_(service), access_(std::move(codeToken)), https_(https) {}

std::string Pages::pathPattern() {
  std::string alternatives;
  if (const auto& manifest = routes::Load(); manifest)
    for (const auto& space : manifest->Spaces)
      if (space.Prefix.size() > 1 && RE2::FullMatch(space.Prefix, "/[a-z]+"))
        alternatives += (alternatives.empty() ? "" : "|") + space.Prefix.substr(1);
  return alternatives.empty() ? "/auth(/.*)?" : "/(" + alternatives + ")(/.*)?";
}

std::string Pages::signInPath() const {
  return "/auth/login?code=" + access_.code();
}

HttpResponse Pages::serve(const PageRequest& request) {
  auto matched = matchRoute(request.path);
  if (matched && matched->route.ID == "auth.login") return signIn(request);
  if (request.method != "GET" && request.method != "HEAD")
    return pageResponse(405, failurePage("Not here", "Pages are read with GET."));
  if (!matched)
    return pageResponse(404, failurePage("No page here", "The web interface has no page at this path."));

  Visit visit{request, *matched, {}};
  const auto& manifest = routes::Load();
  bool needsSession = true;
  if (manifest)
    for (const auto& space : manifest->Spaces)
      if (space.ID == matched->route.Space) needsSession = space.RequiresSession;
  std::string next = localPath(request.path).value_or(std::string(kDefaultPage));
  if (!request.authorization.empty()) {
    // A script's bearer header is checked like the API's, and is all it is judged by.
    const Token* presented = presentedToken(service_.config().tokens, request.authorization);
    if (!presented)
      return pageResponse(401, signInPage(next, "The bearer token of this request is not one this server accepts."));
    visit.token = *presented;
  } else if (auto session = access_.session(cookieValue(request.cookie, kSessionCookie))) {
    visit.token = *session;
  } else if (needsSession) {
    return pageResponse(401, signInPage(next, ""));
  }
  return page(visit);
}

HttpResponse Pages::signIn(const PageRequest& request) {
  if (request.method == "POST") {
    // A form posted from another site must not sign anyone in: the browser
    // names the page it came from in Origin.
    if (!sameOrigin(request.origin, request.host, https_))
      return pageResponse(403, failurePage("Sign-in refused", "The sign-in form was not sent from this server's page."));
    auto fields = formFields(request.body);
    std::string next = localPath(fields["next"]).value_or(std::string(kDefaultPage));
    const Token* token = presentedToken(service_.config().tokens, "Bearer " + fields["token"]);
    if (!token || fields["token"].empty())
      return pageResponse(401, signInPage(next, "That API token is not one this server accepts."));
    return redirect(next, sessionCookie(access_.open(*token), https_));
  }
  if (request.method != "GET" && request.method != "HEAD")
    return pageResponse(405, failurePage("Not here", "Sign in with GET or the sign-in form."));
  std::string next = localPath(queryValue(request.query, "next")).value_or(std::string(kDefaultPage));
  // Only a GET spends the code: a HEAD (a link preview) leaves it for the browser.
  if (request.query.count("code") && request.method == "GET") {
    if (auto session = access_.redeem(queryValue(request.query, "code")))
      return redirect(next, sessionCookie(*session, https_));
    return pageResponse(401, signInPage(next, "This sign-in link has been used already or is not valid: "
                                              "sign in with an API token."));
  }
  return pageResponse(200, signInPage(next, ""));
}

HttpResponse Pages::page(Visit& visit) {
  const std::string& id = visit.matched.route.ID;
  if (id == "app.home") return redirect(std::string(kDefaultPage));
  if (id == "app.projects") return projectsPage(visit);
  if (id == "app.project" || id == "app.project.runs") return projectPage(visit);
  if (id == "app.project.run") return runPage(visit);
  if (id == "app.project.run.report") return reportPage(visit);
  return pageResponse(200, placeholderPage(visit.matched.route, visit.request.path));
}

HttpResponse Pages::api(const Visit& visit, std::string method, std::string path,
                        std::multimap<std::string, std::string> query, std::string body) {
  HttpRequest call;
  call.method = std::move(method);
  call.path = std::move(path);
  call.query = std::move(query);
  call.authorization = "Bearer " + visit.token.token;
  call.body = std::move(body);
  if (!call.body.empty()) call.contentType = "application/json";
  return service_.handle(call);
}

HttpResponse Pages::failed(const Visit& visit, const HttpResponse& answer) {
  std::string code;
  if (auto doc = json::parse(answer.body); doc) code = doc->stringAt("code");
  if (answer.status == 401)
    return pageResponse(401, signInPage(localPath(visit.request.path).value_or(std::string(kDefaultPage)),
                                        "Your session's token is no longer accepted: sign in again."));
  if (answer.status == 403)
    return pageResponse(403, failurePage("Not allowed", "Your token's role may not see this (" + code + ")."));
  if (answer.status == 404)
    return pageResponse(404, failurePage("Not found", "There is no such object on this server."));
  return pageResponse(answer.status >= 500 ? 502 : answer.status,
                      failurePage("Not available", fmt::format("The server answered {} ({}).", answer.status, code)));
}

HttpResponse Pages::projectsPage(Visit& visit) {
  auto projects = api(visit, "GET", "/api/v1/projects", {{"limit", "200"}});
  if (projects.status != 200) return failed(visit, projects);
  return pageResponse(200, pages::projectsPage(json::parse(projects.body).value_or(json::Value())));
}

HttpResponse Pages::projectPage(Visit& visit) {
  std::string base = "/api/v1/projects/" + visit.matched.values["projectId"];
  auto project = api(visit, "GET", base);
  if (project.status != 200) return failed(visit, project);
  auto runs = api(visit, "GET", base + "/runs", {{"limit", "200"}});
  if (runs.status != 200) return failed(visit, runs);
  return pageResponse(200, pages::projectPage(json::parse(project.body).value_or(json::Value()),
                                              json::parse(runs.body).value_or(json::Value())));
}

HttpResponse Pages::runPage(Visit& visit) {
  std::string base = "/api/v1/projects/" + visit.matched.values["projectId"];
  std::string runPath = base + "/runs/" + visit.matched.values["runId"];
  auto project = api(visit, "GET", base);
  if (project.status != 200) return failed(visit, project);
  auto run = api(visit, "GET", runPath);
  if (run.status != 200) return failed(visit, run);
  json::Value runDoc = json::parse(run.body).value_or(json::Value());

  struct Wanted {
    const char* metric;
    const char* aggregation;
    const char* label;
    const char* unit;
    const char* cssClass;
  };
  static constexpr Wanted kWanted[] = {
      {"http_req_duration", "p95", "p95 response time", "ms", "s-p95"},
      {"http_reqs", "rate", "Request rate", "req/s", "s-rate"},
      {"vus", "max", "Virtual users", "VUs", "s-vus"},
  };
  std::vector<ChartSeries> series;
  for (const auto& w : kWanted) {
    json::Object query{{"metric", w.metric}, {"aggregation", w.aggregation}};
    auto answer = api(visit, "POST", runPath + "/metrics/query", {}, json::compact(query));
    ChartSeries s{w.metric, w.label, w.unit, w.cssClass, seriesPoints(answer), std::nullopt, ""};
    if (std::string_view(w.metric) == "http_req_duration")
      if (auto limit = limitOf(runDoc, w.metric, "p(95)")) {
        s.limit = limit->first;
        s.limitLabel = limit->second;
      }
    series.push_back(std::move(s));
  }
  return pageResponse(200, pages::runPage(json::parse(project.body).value_or(json::Value()), runDoc, series));
}

HttpResponse Pages::reportPage(Visit& visit) {
  std::string base = "/api/v1/projects/" + visit.matched.values["projectId"];
  const std::string& runId = visit.matched.values["runId"];
  auto project = api(visit, "GET", base);
  if (project.status != 200) return failed(visit, project);
  auto run = api(visit, "GET", base + "/runs/" + runId);
  if (run.status != 200) return failed(visit, run);
  auto reports = api(visit, "GET", base + "/reports", {{"runId", runId}, {"limit", "1"}});
  if (reports.status != 200) return failed(visit, reports);

  json::Value report;
  if (auto doc = json::parse(reports.body); doc)
    if (const json::Value* list = doc->find("items"); list && list->isArray())
      for (const auto& item : list->asArray())
        if (item.stringAt("runId") == runId && validValue(item.stringAt("id"))) {
          report = item;
          break;
        }
  std::vector<ReportDownload> files;
  if (!report.isNull()) {
    std::string download = base + "/reports/" + std::string(report.stringAt("id")) + "/download";
    std::string wanted = queryValue(visit.request.query, "download");
    const json::Value* formats = report.find("formats");
    for (const auto& format : formats && formats->isArray() ? formats->asArray() : json::Array{}) {
      if (!format.isString() || !validValue(format.asString())) continue;
      auto file = api(visit, "GET", download, {{"format", format.asString()}});
      if (file.status != 200) continue;
      if (wanted == format.asString()) {
        // The file itself, as the API hands it over.
        HttpResponse r = file;
        r.headers.emplace_back("X-Content-Type-Options", "nosniff");
        r.headers.emplace_back("Content-Security-Policy", "default-src 'none'; sandbox");
        return r;
      }
      std::string name;
      for (const auto& [header, value] : file.headers)
        if (header == "Content-Disposition") RE2::PartialMatch(value, R"re(filename="([^"]*)")re", &name);
      files.push_back({format.asString(), visit.request.path + "?download=" + format.asString(), name,
                       file.body.size()});
    }
    if (!wanted.empty())
      return pageResponse(404, failurePage("Not found", "This report has no file in that format."));
  }
  return pageResponse(200, pages::reportPage(json::parse(project.body).value_or(json::Value()),
                                             json::parse(run.body).value_or(json::Value()), report, files));
}

}  // namespace ferrovane::devserver::pages
