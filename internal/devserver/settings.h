// The development server's settings: what its admin calls set, the run numbers
// it handed out and the identities it made at start. The state file keeps them
// beside the objects. Not synchronised: the service holds its lock around every use.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "internal/devserver/runs.h"
#include "internal/platform/json/json.h"

namespace ferrovane::devserver {

struct Settings {
  std::map<std::string, std::int64_t> runNumbers;  // project id → last run number
  Outcome outcome, preflightOutcome;
  std::set<std::string> features;
  json::Object runPolicy;
  std::string demoProject, demoScenario, demoTestConfig;
  std::string orgId, userId;

  // What the admin call /_devserver/settings answers.
  json::Object shown() const;
  // Everything the state file keeps: what is shown, the run numbers and the
  // ids of the organization and the user.
  json::Object kept() const;
  // Takes what a document of kept's form holds. Run numbers it lacks are
  // gone; any other member it lacks, or holds unreadable, stays as it was.
  void apply(const json::Value& state);
};

}  // namespace ferrovane::devserver
