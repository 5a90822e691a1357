// The metric series of a run as the live view and the job summary draw them,
// read best effort: any answer that does not fit is no data, never a failure.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>
#include <vector>

#include "internal/cli/gate/run_document.h"
#include "internal/platform/core/context.h"

namespace ferrovane::cli {

struct app;
struct client;

struct seriesPoint {
  timePoint at;
  double value = 0;
};

struct runSeries {
  std::vector<seriesPoint> vus;          // virtual users
  std::vector<seriesPoint> requestRate;  // requests per second
  std::vector<seriesPoint> p95;          // http_req_duration p95, ms
  std::vector<seriesPoint> errorRate;    // failed fraction, 0..1

  bool empty() const { return vus.empty() && requestRate.empty() && p95.empty() && errorRate.empty(); }
};

// The points of one metrics.query answer, in time order; none when the
// answer does not have the expected shape (a point with a time that cannot be
// read, a value that is not a finite number, points out of order).
std::optional<std::vector<seriesPoint>> parseSeriesAnswer(std::string_view body);

// Reads the series of the run, all within `limit` (a slow server gets no
// more; what arrived in time is kept). Refusals, unreadable answers and an
// operation this catalog lacks leave a series empty.
runSeries readRunSeries(app& a, const Context& ctx, const client& apiClient, std::string_view projectId,
                        std::string_view runId, std::chrono::nanoseconds limit);

}  // namespace ferrovane::cli
