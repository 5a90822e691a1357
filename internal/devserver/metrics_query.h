// The answers of the metrics operations of a run: the metrics it records, a
// series of one of them, and the whole run in figures.
#pragma once

#include <string_view>

#include "internal/platform/core/error.h"
#include "internal/platform/json/json.h"

namespace ferrovane::devserver {

// The most points one series answers; a finer resolution is coarsened to fit.
inline constexpr double kMostPoints = 5000;
// Without a resolution, the points of a run's planned life.
inline constexpr double kDefaultPoints = 120;

// The answer of `operation` (metrics.list, metrics.query or metrics.summary) for
// the stored document of `run` at the simulated time `now`, from the call's
// checked `input`. An input the series cannot answer is a request.invalid error
// with field errors.
Result<json::Object> metricsAnswer(std::string_view operation, const json::Object& run, const json::Object& input,
                                   double now);

}  // namespace ferrovane::devserver
