#include "internal/cli/gate/job_summary.h"

#include <fmt/format.h>

#include "internal/cli/safe.h"

namespace ferrovane::cli {

namespace {

const sanitizer kCode = [](std::string_view text) { return mdCode(text); };

}  // namespace

std::string mdEscape(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c > ' ' && c < 0x7F && !std::isalnum(static_cast<unsigned char>(c))) out += '\\';
    out += c;
  }
  return out;
}

std::string mdCode(std::string_view text) {
  std::string clean = safeLine(text);
  if (clean.empty()) return "-";
  std::size_t longest = 0, run = 0;
  for (char c : clean) {
    run = c == '`' ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  std::string fence(longest + 1, '`');
  if (clean.front() == '`' || clean.back() == '`') clean = " " + clean + " ";
  return fence + clean + fence;
}

std::string mdCell(std::string_view text) {
  std::string out;
  for (char c : mdCode(text)) {
    if (c == '|') out += '\\';
    out += c;
  }
  return out;
}

std::string mdURL(std::string_view link) {
  std::string out;
  for (char c : safeLine(link)) {
    switch (c) {
      case ' ':
        out += "%20";
        break;
      case '(':
        out += "%28";
        break;
      case ')':
        out += "%29";
        break;
      case '<':
        out += "%3C";
        break;
      case '>':
        out += "%3E";
        break;
      case '[':
        out += "%5B";
        break;
      case ']':
        out += "%5D";
        break;
      case '`':
        out += "%60";
        break;
      case '\\':
        out += "%5C";
        break;
      case '"':
        out += "%22";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string markdownSummary(endState state, const Summary& s) {
  // A run never read is named by its id when its number is not known.
  const std::string name = s.NeverRead && s.Number == 0 ? "run " + mdCode(s.RunID) : fmt::format("run #{}", s.Number);
  std::string out = fmt::format("### Ferrovane {}: {}\n\n", name, mdEscape(outcome(state, s)));
  out += fmt::format("Status: {}, exit code {}\n\n", s.NeverRead ? "never read" : mdEscape(safeLine(s.Status)),
                     s.ExitCode);
  if (!s.FailedThresholds.empty()) {
    out += "| Failed threshold | Condition | Observed | Judged by |\n| --- | --- | --- | --- |\n";
    for (const auto& t : s.FailedThresholds) {
      std::string judged = judgedText(t.JudgedBy);
      if (judged.starts_with("judged by ")) judged.erase(0, 10);
      out +=
          fmt::format("| {} | {} | {} | {} |\n", mdCell(thresholdName(t)), mdCell(t.Expression), observed(t), judged);
    }
    out += "\n";
  }
  bool listed = false;
  if (s.Preflight) {
    for (const auto& line : preflightLines(*s.Preflight, kCode)) {
      out += "- " + line + "\n";
      listed = true;
    }
  }
  for (const auto& r : s.VerdictReasons) {
    out += "- " + reasonText(r.Code, r.Params, kCode) + "\n";
    listed = true;
  }
  // An empty line ends the list: the link line right after it would be read as
  // part of its last item.
  if (listed) out += "\n";
  if (!s.Links.Run.empty()) {
    out += fmt::format("[Open the run]({})", mdURL(s.Links.Run));
    if (!s.Links.Report.empty()) out += fmt::format(" \u00B7 [Open the report]({})", mdURL(s.Links.Report));
    out += "\n\n";
  }
  return out;
}

}  // namespace ferrovane::cli
