#include "internal/devserver/pages/views.h"

#include <fmt/format.h>

#include "internal/devserver/markup.h"
#include "internal/devserver/pages/html.h"
#include "internal/devserver/runs.h"

namespace ferrovane::devserver::pages {

namespace {

// A member of a stored document as page text: strings and numbers as they
// stand, anything else (absent, null, wrong kind) as `otherwise`.
std::string field(const json::Value& doc, std::string_view key, std::string_view otherwise = "-") {
  const json::Value* v = doc.find(key);
  if (!v || !(v->isString() || v->isNumber() || v->isBool()) || (v->isString() && v->asString().empty()))
    return std::string(otherwise);
  return text(json::scalarString(*v));
}

std::string idOf(const json::Value& doc) {
  const json::Value* v = doc.find("id");
  return v && v->isString() ? v->asString() : "";
}

const json::Array& items(const json::Value& list) {
  static const json::Array none;
  const json::Value* v = list.isArray() ? &list : list.find("items");
  return v && v->isArray() ? v->asArray() : none;
}

std::string projectName(const json::Value& project) {
  std::string name = field(project, "name", "");
  return name.empty() ? "Project " + text(idOf(project)) : name;
}

std::string verdictBadge(const json::Value& run) {
  std::string verdict(run.stringAt("verdict"));
  std::string status(run.stringAt("status"));
  bool ended = status == "finished" || status == "failed" || status == "aborted";
  if (verdict == "pass") return R"(<span class="badge pass" id="verdict" data-verdict="pass">Passed</span>)";
  if (verdict == "fail") return R"(<span class="badge fail" id="verdict" data-verdict="fail">Failed</span>)";
  if (verdict == "inconclusive")
    return R"(<span class="badge inconclusive" id="verdict" data-verdict="inconclusive">Inconclusive</span>)";
  if (!verdict.empty())
    return fmt::format(R"(<span class="badge none" id="verdict" data-verdict="{0}">{0}</span>)", text(verdict));
  return ended ? R"(<span class="badge none" id="verdict" data-verdict="none">No verdict</span>)"
               : R"(<span class="badge none" id="verdict" data-verdict="pending">Verdict pending</span>)";
}

std::string reasons(const json::Value& run) {
  const json::Value* list = run.find("verdictReasons");
  if (!list || !list->isArray() || list->asArray().empty()) return "";
  std::string out = R"(<h2>Reasons</h2><ul id="reasons">)";
  for (const auto& reason : list->asArray()) {
    std::string params;
    if (const json::Value* p = reason.find("params"); p && p->isObject())
      for (const auto& [name, value] : p->asObject())
        params += fmt::format(" <span class=\"muted\">{}:</span> {}", text(name),
                              text(value.isString() ? value.asString() : json::compact(value)));
    out += fmt::format("<li><code>{}</code>{}</li>", field(reason, "code"), params);
  }
  return out + "</ul>";
}

std::string thresholds(const json::Value& run) {
  const json::Value* list = run.find("thresholds");
  if (!list || !list->isArray() || list->asArray().empty())
    return R"(<h2>Thresholds</h2><p class="muted">This run has no thresholds.</p>)";
  std::string out =
      R"(<h2>Thresholds</h2><table id="thresholds"><thead><tr><th>Metric</th><th>Threshold</th><th>Status</th>)"
      R"(<th>Value</th></tr></thead><tbody>)";
  for (const auto& t : list->asArray()) {
    std::string status(t.stringAt("status"));
    std::string cls = status == "pass" ? "pass" : status == "fail" ? "fail" : "none";
    out += fmt::format(
        R"(<tr class="threshold"><td class="name">{}</td><td><code>{}</code></td><td><span class="{}">{}</span></td>)"
        R"(<td class="num">{}</td></tr>)",
        field(t, "metric"), field(t, "expression"), cls, field(t, "status"), field(t, "value"));
  }
  return out + "</tbody></table>";
}

std::string fact(std::string_view name, const std::string& value) {
  return fmt::format("<dt>{}</dt><dd>{}</dd>", name, value);
}

std::string duration(const json::Value& run) {
  double from = parseTime(run.stringAt("runningAt"));
  if (from == 0) from = parseTime(run.stringAt("startedAt"));
  double to = parseTime(run.stringAt("finishedAt"));
  if (from == 0 || to < from) return "-";
  return fmt::format("{:.0f} s", to - from);
}

std::string locations(const json::Value& run) {
  const json::Value* list = run.find("locations");
  if (!list || !list->isArray() || list->asArray().empty()) return "-";
  std::string out;
  for (const auto& l : list->asArray())
    out += fmt::format("{}{} {}%", out.empty() ? "" : ", ", field(l, "country"), field(l, "percent"));
  return out;
}

}  // namespace

std::string routeHref(std::string_view id, const routes::Values& values) {
  const auto& manifest = routes::Load();
  if (!manifest) return "";
  auto route = manifest->Route(id);
  if (!route) return "";
  auto path = route->Href(values);
  return path ? *path : "";
}

std::string projectsPage(const json::Value& projects) {
  std::string rows;
  for (const auto& p : items(projects)) {
    std::string href = routeHref("app.project", {{"projectId", idOf(p)}});
    rows += fmt::format(R"(<tr><td class="name"><a href="{}">{}</a></td><td><code>{}</code></td><td>{}</td></tr>)",
                        markupEscape(href), projectName(p), text(idOf(p)), field(p, "createdAt"));
  }
  if (rows.empty()) rows = R"(<tr><td colspan="3" class="muted">No projects yet.</td></tr>)";
  std::string body =
      "<h1>Projects</h1><table id=\"projects\"><thead><tr><th>Name</th><th>Id</th><th>Created</th></tr></thead>"
      "<tbody>" +
      rows + "</tbody></table>";
  return document("Projects", {}, body);
}

std::string projectPage(const json::Value& project, const json::Value& runs) {
  std::string projectId = idOf(project);
  std::string rows;
  for (const auto& r : items(runs)) {
    std::string href = routeHref("app.project.run", {{"projectId", projectId}, {"runId", idOf(r)}});
    std::string verdict(r.stringAt("verdict"));
    std::string cls = verdict == "pass" ? "pass" : verdict == "fail" ? "fail" : verdict.empty() ? "none" : "warn";
    rows += fmt::format(
        R"(<tr class="run"><td><a href="{}">Run #{}</a></td><td>{}</td><td><span class="{}">{}</span></td>)"
        R"(<td>{}</td><td>{}</td></tr>)",
        markupEscape(href), field(r, "number"), field(r, "status"), cls, field(r, "verdict", "none"),
        field(r, "startedAt"), field(r, "finishedAt"));
  }
  if (rows.empty()) rows = R"(<tr><td colspan="5" class="muted">No runs yet.</td></tr>)";
  std::string name = projectName(project);
  std::string body = fmt::format(
      R"(<h1 class="name">{}</h1><p class="muted">Project <code>{}</code></p><p class="name">{}</p>)"
      R"(<h2>Runs</h2><p class="muted">Newest first.</p><table id="runs"><thead><tr><th>Run</th><th>Status</th>)"
      R"(<th>Verdict</th><th>Started</th><th>Finished</th></tr></thead><tbody>{}</tbody></table>)",
      name, text(projectId), field(project, "description", ""), rows);
  return document(name, {{"/app/projects", "Projects"}}, body);
}

std::string runPage(const json::Value& project, const json::Value& run, const std::vector<ChartSeries>& series) {
  std::string projectId = idOf(project), runId = idOf(run);
  routes::Values ids{{"projectId", projectId}, {"runId", runId}};
  std::string projectHref = routeHref("app.project", {{"projectId", projectId}});
  std::string reportHref = routeHref("app.project.run.report", ids);
  std::string number = field(run, "number", "?");
  std::string facts = fact("Status", fmt::format(R"(<span id="status">{}</span>)", field(run, "status"))) +
                      fact("Virtual users", fmt::format("{} planned, {} at most", field(run, "virtualUsers"),
                                                        field(run, "maxVUs"))) +
                      fact("Locations", locations(run)) + fact("Created", field(run, "createdAt")) +
                      fact("Started", field(run, "startedAt")) + fact("Load from", field(run, "runningAt")) +
                      fact("Finished", field(run, "finishedAt")) + fact("From load to end", duration(run));
  if (run.find("errorCode")) facts += fact("Error", fmt::format("<code>{}</code>", field(run, "errorCode")));
  if (run.find("stopReason")) facts += fact("Stop reason", field(run, "stopReason"));

  double from = parseTime(run.stringAt("runningAt"));
  if (from == 0) from = parseTime(run.stringAt("startedAt"));
  double to = parseTime(run.stringAt("finishedAt"));
  if (from > 0 && to == 0) {
    // A run under way: the span it plans.
    if (const json::Value* planned = run.find("durationSeconds"); planned && planned->isNumber())
      to = from + planned->toDouble();
  }

  std::string body = fmt::format(
      R"(<p class="muted name"><a href="{}">{}</a></p><h1>Run #{} {}</h1>)"
      R"(<p class="muted">Run <code>{}</code> · <a href="{}">Report</a></p><dl class="facts">{}</dl>{}{})"
      R"(<h2>Over the run</h2>{})",
      markupEscape(projectHref), projectName(project), number, verdictBadge(run), text(runId),
      markupEscape(reportHref), facts, reasons(run), thresholds(run), chartFigure(series, from, to));
  return document("Run #" + number, {{"/app/projects", "Projects"}, {projectHref, projectName(project)}}, body);
}

std::string reportPage(const json::Value& project, const json::Value& run, const json::Value& report,
                       const std::vector<ReportDownload>& files) {
  std::string projectId = idOf(project), runId = idOf(run);
  std::string projectHref = routeHref("app.project", {{"projectId", projectId}});
  std::string runHref = routeHref("app.project.run", {{"projectId", projectId}, {"runId", runId}});
  std::string number = field(run, "number", "?");
  std::string body = fmt::format(R"(<p class="muted name"><a href="{}">{}</a> · <a href="{}">Run #{}</a></p>)",
                                 markupEscape(projectHref), projectName(project), markupEscape(runHref), number);
  if (report.isNull()) {
    body += fmt::format(
        R"(<h1>Report of run #{}</h1><p id="no-report">No report has been generated for this run yet: )"
        R"(<code>ferrovane report generate --project-id {} --run-id {}</code> makes one.</p>)",
        number, text(projectId), text(runId));
  } else {
    std::string rows;
    for (const auto& f : files)
      rows += fmt::format(
          R"(<tr class="format"><td>{}</td><td class="num">{}</td><td><a href="{}" download>{}</a></td></tr>)",
          markupEscape(f.format), f.bytes, markupEscape(f.href), text(f.fileName));
    body += fmt::format(
        R"(<h1 class="name">{}</h1><dl class="facts">{}{}{}</dl><h2>Download</h2><table id="formats"><thead><tr>)"
        R"(<th>Format</th><th>Size (bytes)</th><th>File</th></tr></thead><tbody>{}</tbody></table>)",
        field(report, "title", "Report of run #" + number), fact("Report", "<code>" + field(report, "id") + "</code>"),
        fact("Status", field(report, "status")), fact("Created", field(report, "createdAt")), rows);
  }
  return document("Report of run #" + number,
                  {{"/app/projects", "Projects"}, {projectHref, projectName(project)}, {runHref, "Run #" + number}},
                  body);
}

std::string placeholderPage(const routes::Route& route, std::string_view path) {
  // "app.project.scenario.configs" speaks of "project scenario configs".
  std::string words;
  std::string_view id = route.ID;
  if (auto dot = id.find('.'); dot != std::string_view::npos) id.remove_prefix(dot + 1);
  for (char c : id) words += c == '.' || c == '_' ? ' ' : c;
  std::string body = fmt::format(
      R"(<h1>{}</h1><p id="placeholder">On the platform, this page (<code>{}</code>) shows the {}. )"
      R"(The development server does not draw it; the same objects are at its API, for example through )"
      R"(<code>ferrovane --help</code>.</p><dl class="facts">{}{}{}</dl>)"
      R"(<p><a href="/app/projects">The projects and their runs</a> are drawn here.</p>)",
      markupEscape(words), markupEscape(route.ID), markupEscape(words), fact("Path", "<code>" + text(path) + "</code>"),
      fact("Who may open it", markupEscape(route.Guard)),
      fact("Permission", route.Permission.empty() ? "none" : "<code>" + markupEscape(route.Permission) + "</code>"));
  return document(markupEscape(words), {{"/app/projects", "Projects"}}, body);
}

std::string signInPage(std::string_view next, std::string_view notice) {
  std::string body = fmt::format(
      R"(<h1>Sign in</h1>{}<p>This page needs a session. Open the sign-in link the development server printed )"
      R"(at its start ("Pages: ..."), or sign in with one of its API tokens.</p>)"
      R"(<form class="signin" id="signin" method="post" action="/auth/login">)"
      R"(<input type="hidden" name="next" value="{}"><label for="token">API token</label>)"
      R"(<input type="password" id="token" name="token" autocomplete="off" required>)"
      R"(<button type="submit">Sign in</button></form>)",
      notice.empty() ? "" : fmt::format(R"(<p class="notice" id="notice">{}</p>)", markupEscape(notice)),
      markupEscape(next));
  return document("Sign in", {}, body);
}

std::string failurePage(std::string_view title, std::string_view sentence) {
  return document(markupEscape(title), {{"/app/projects", "Projects"}},
                  fmt::format(R"(<h1>{}</h1><p id="failure">{}</p>)", markupEscape(title), markupEscape(sentence)));
}

}  // namespace ferrovane::devserver::pages
