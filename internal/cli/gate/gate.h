// The run gate: its options, their flags and checks, and the two entrances
// (run start --wait and run wait).
#pragma once

#include <chrono>
#include <string>

#include "internal/platform/core/error.h"

namespace ferrovane::cmdline {
class Command;
}  // namespace ferrovane::cmdline

namespace ferrovane::cli {

using cmdline::Command;

// How the follow of a run ended.
enum class endState { ended = 0, timedOut = 1, interrupted = 2 };

// The options of one gate, filled by the flag parser and copied into the gate.
struct waitOptions {
  bool follow = false;  // --wait
  std::chrono::nanoseconds timeout = std::chrono::hours(6);
  std::chrono::nanoseconds poll = std::chrono::seconds(5);
  std::string junit;
  std::string summary;
  bool report = false;
  std::string reportFile;
  std::string reportFormat = "pdf";
  bool allowNoVerdict = false;
  bool stopOnTimeout = false;
  bool noStopOnInterrupt = false;
  bool noCISummary = false;
  bool noLiveView = false;  // --no-live-view
  bool preflightIfRequired = false;

  // A usage error when the options cannot be used; `cmd` tells which flags
  // were given. forStart: the options of run start.
  Error check(Command& cmd, bool forStart) const;
};

inline constexpr std::chrono::nanoseconds kDefaultTimeout = std::chrono::hours(6);
inline constexpr std::chrono::nanoseconds kDefaultPoll = std::chrono::seconds(5);
inline constexpr std::chrono::nanoseconds kMinPoll = std::chrono::seconds(2);

// Registers the gate's flags on `cmd`, bound to `opts` (which must outlive
// the command). forStart adds --wait, --no-stop-on-interrupt and
// --preflight-if-required.
void addWaitFlags(Command& cmd, waitOptions& opts, bool forStart);

}  // namespace ferrovane::cli
