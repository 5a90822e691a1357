#include "internal/devserver/settings.h"

#include <utility>

#include "internal/devserver/numbers.h"

namespace ferrovane::devserver {

json::Object Settings::shown() const {
  json::Array featureList;
  for (const auto& f : features) featureList.emplace_back(f);
  return json::Object{{"outcome", outcomeValue(outcome)},
                      {"preflightOutcome", outcomeValue(preflightOutcome)},
                      {"runPolicy", runPolicy},
                      {"features", std::move(featureList)},
                      {"demoProjectId", demoProject},
                      {"demoScenarioId", demoScenario},
                      {"demoTestConfigId", demoTestConfig}};
}

json::Object Settings::kept() const {
  json::Object all = shown();
  json::Object numbers;
  for (const auto& [project, n] : runNumbers) numbers[project] = n;
  all["runNumbers"] = std::move(numbers);
  all["organizationId"] = orgId;
  all["userId"] = userId;
  return all;
}

void Settings::apply(const json::Value& state) {
  runNumbers.clear();
  if (const auto* numbers = state.find("runNumbers"); numbers && numbers->isObject())
    for (const auto& [project, n] : numbers->asObject()) runNumbers[project] = boundedNumber(n, INT64_MIN, INT64_MAX);
  if (const auto* o = state.find("outcome")) {
    if (auto parsed = parseOutcome(*o)) outcome = *parsed;
  }
  if (const auto* o = state.find("preflightOutcome")) {
    if (auto parsed = parseOutcome(*o)) preflightOutcome = *parsed;
  }
  if (const auto* list = state.find("features"); list && list->isArray()) {
    features.clear();
    for (const auto& f : list->asArray())
      if (f.isString()) features.insert(f.asString());
  }
  if (const auto* policy = state.find("runPolicy"); policy && policy->isObject()) runPolicy = policy->asObject();
  for (auto [key, field] :
       {std::pair{"organizationId", &orgId}, std::pair{"userId", &userId}, std::pair{"demoProjectId", &demoProject},
        std::pair{"demoScenarioId", &demoScenario}, std::pair{"demoTestConfigId", &demoTestConfig}})
    if (auto text = state.stringAt(key); !text.empty()) *field = std::string(text);
}

}  // namespace ferrovane::devserver
