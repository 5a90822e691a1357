// Values offered when a flag's value is completed in a shell: the output
// formats, the values an input schema enumerates, and the ids of the user's
// projects, runs, scenarios, test configurations, environments and reports
// as the server lists them.
#pragma once

#include <chrono>
#include <string_view>

namespace ferrovane::cli {

// A shell waits for the answer: the keychain and the server together get
// at most this long, and any failure offers nothing.
inline constexpr auto completionTimeout = std::chrono::seconds(1);

// A flag whose values are ids the server lists, and the operation that lists them.
struct liveIds {
  std::string_view flag;
  std::string_view listOperation;
};
inline constexpr liveIds liveIdFlags[] = {
    {"project-id", "project.list"},         {"run-id", "run.list"},
    {"scenario-id", "scenario.list"},       {"test-config-id", "test_config.list"},
    {"environment-id", "environment.list"}, {"report-id", "report.list"},
};

}  // namespace ferrovane::cli
