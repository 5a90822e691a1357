#include "internal/cli/exit_codes.h"

#include <string_view>

#include <fmt/format.h>

namespace ferrovane::cli {
namespace {

struct followExit {
  int code;
  std::string_view help;   // in a command's help; empty: not listed there
  std::string_view brief;  // in a flag's usage
};

constexpr followExit kFollowExits[] = {
    {exitOK, "pass", "pass"},
    {exitVerdictFail, "fail", "fail"},
    {exitInconclusive, "inconclusive", "inconclusive"},
    {exitNoVerdict, "finished without thresholds (0 with --allow-no-verdict)", "no threshold"},
    {exitStopped, "stopped", "stopped"},
    {exitTechnicalFailure, "technical failure", "technical failure"},
    {exitTimeout, "--timeout reached", "timeout"},
    {exitPreflightNotPassed, "", "preflight not passed"},
    {exitInterrupted, "interrupted", "interrupted"},
};

}  // namespace

std::string followExits(bool brief) {
  std::string out;
  for (const followExit& e : kFollowExits) {
    const std::string_view text = brief ? e.brief : e.help;
    if (text.empty()) continue;
    if (!out.empty()) out += ", ";
    out += fmt::format("{} {}", e.code, text);
  }
  return out;
}

}  // namespace ferrovane::cli
