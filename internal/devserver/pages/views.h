// The pages themselves, made from the documents the API answers with: the
// projects, a project and its runs, a run with its chart, a run's report, the
// sign-in form, and what stands at the routes this server does not model.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "api/routes/routes.h"
#include "internal/devserver/pages/chart.h"
#include "internal/platform/json/json.h"

namespace ferrovane::devserver::pages {

// The path of route `id` filled with `values`; empty when it cannot be made.
std::string routeHref(std::string_view id, const routes::Values& values);

std::string projectsPage(const json::Value& projects);
std::string projectPage(const json::Value& project, const json::Value& runs);
std::string runPage(const json::Value& project, const json::Value& run, const std::vector<ChartSeries>& series);

// One downloadable file of a report.
struct ReportDownload {
  std::string format;  // program text
  std::string href;
  std::string fileName;  // as the server names it
  std::size_t bytes = 0;
};
// `report` is null when the run has none yet.
std::string reportPage(const json::Value& project, const json::Value& run, const json::Value& report,
                       const std::vector<ReportDownload>& files);

// What the platform shows at `route`, which this server does not model.
std::string placeholderPage(const routes::Route& route, std::string_view path);
// The form that takes an API token; `next` is where it goes on (a checked path).
std::string signInPage(std::string_view next, std::string_view notice);
// A page for a failure: a title and a sentence, both program text.
std::string failurePage(std::string_view title, std::string_view sentence);

}  // namespace ferrovane::devserver::pages
