#include "internal/cli/wait_text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "internal/cli/cli.h"
#include "internal/cli/client.h"
#include "internal/cli/errors.h"
#include "internal/cli/pages.h"
#include "internal/cli/safe.h"
#include "internal/cli/transfer.h"
#include "internal/platform/core/files.h"

namespace ferrovane::cli {

namespace {

std::string sysError(std::string_view what, const std::string& path) {
  return fmt::format("{} {}: {}", what, path, std::strerror(errno));
}

// Width in characters (code points) of a UTF-8 text.
std::size_t width(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

std::string pad(std::string text, std::size_t to) {
  std::size_t w = width(text);
  if (w < to) text.append(to - w, ' ');
  return text;
}

std::string findingText(std::string_view code) {
  static constexpr std::pair<std::string_view, std::string_view> kTexts[] = {
      {"preflight.step_failed", "A step failed for every virtual user"},
      {"preflight.second_iteration_failed", "A step failed from the second iteration on: a value works only once"},
      {"preflight.second_vu_failed",
       "A step failed for the second virtual user only: two virtual users share what they cannot share"},
      {"preflight.intermittent", "A step failed now and then"},
      {"preflight.script_error", "The script stopped with an error"},
      {"preflight.dataset_exhausted", "A dataset ran out of rows"},
      {"preflight.no_iteration", "No iteration ran"},
  };
  for (auto [c, text] : kTexts) {
    if (c == code) return std::string(text);
  }
  return {};
}

const sanitizer kSafe = [](std::string_view text) { return safeLine(text); };
const sanitizer kCode = [](std::string_view text) { return mdCode(text); };

void print(app& a, std::string_view text) { (void)a.env.Stderr->write(text); }

}  // namespace

std::vector<std::string> preflightLines(const preflightSummary& p, const sanitizer& clean) {
  std::vector<std::string> lines;
  for (const auto& f : p.Findings) {
    if (f.Code == "preflight.passed") continue;
    if (lines.size() == 10) {
      lines.push_back(fmt::format("and {} more on the page of the run", p.Findings.size() - 10));
      break;
    }
    std::string text = findingText(f.Code);
    if (text.empty()) text = clean(f.Code);
    std::vector<std::string> details;
    if (!f.Flow.empty()) details.push_back("flow " + clean(f.Flow));
    const std::string& step = f.Label.empty() ? f.Step : f.Label;
    if (!step.empty()) details.push_back("step " + clean(step));
    if (!details.empty()) text += " (" + fmt::format("{}", fmt::join(details, ", ")) + ")";
    lines.push_back(std::move(text));
  }
  return lines;
}

std::string tableSummary(endState state, const Summary& s) {
  std::string out = headline(state, s) + "\n";
  if (!s.FailedThresholds.empty()) {
    out += "Failed thresholds:\n";
    std::size_t nameWidth = 0;
    for (const auto& t : s.FailedThresholds) nameWidth = std::max(nameWidth, width(safeLine(thresholdName(t))));
    for (const auto& t : s.FailedThresholds) {
      out += fmt::format("  {}  {}  {}  ({})\n", pad(safeLine(thresholdName(t)), nameWidth),
                         pad(safeLine(t.Expression), 12), observed(t), judgedText(t.JudgedBy));
    }
  }
  if (s.Preflight) {
    for (const auto& line : preflightLines(*s.Preflight, kSafe)) out += "Found:  " + line + "\n";
    if (s.ExitCode == 26) {
      out +=
          "The preflight did not pass: fix the scenario (findings above, details on the page of the run), then run "
          "it again.\n";
    }
  }
  for (std::size_t i = 0; i < s.VerdictReasons.size(); ++i) {
    out += (i == 0 ? "Why:    " : "        ") +
           reasonText(s.VerdictReasons[i].Code, s.VerdictReasons[i].Params, kSafe) + "\n";
  }
  if (!s.Links.Run.empty()) out += "Run:    " + safeLine(s.Links.Run) + "\n";
  if (!s.Links.Report.empty()) out += "Report: " + safeLine(s.Links.Report) + "\n";
  return out;
}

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

Error appendFile(const std::string& name, std::string_view text) {
  // A new file gets the mode the user's umask gives (0666 less it).
  int fd = ::open(name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return newError(sysError("open", name));
  FdWriter out(fd);
  if (Error err = out.write(text)) {
    ::close(fd);
    return err;
  }
  if (::close(fd) != 0) return newError(sysError("close", name));
  return {};
}

Error writeFile(const std::string& name, std::string_view data) {
  // Beside the destination and renamed over it once complete: a reader never
  // sees half a file, and a process killed on the way leaves none. Private
  // (0600) while it is written; once complete it gets the mode of any new
  // file of the user's (0666 less the umask), as readers such as CI artefact
  // steps expect.
  int code = 0;
  auto file = ReplacingFile::open(name, ".ferrovane-write-", code);
  if (!file) {
    errno = code;
    return newError(sysError("open", name));
  }
  FdWriter out(file->fd());
  if (Error err = out.write(data)) return err;
  if (auto failure = file->commit(newFileMode())) {
    errno = failure->code;
    return newError(sysError(failure->step == "rename" ? "rename to" : failure->step, name));
  }
  return {};
}

void writeJUnit(app& a, const Context& ctx, const client& apiClient, const std::string& name, const runDoc& doc) {
  auto attempt = [&]() -> Error {
    auto operation = a.op("report.run_export");
    if (!operation) return operation.error();
    json::Object input = runInput(doc.ProjectID, doc.ID);
    input["format"] = json::Value("junit");
    auto answer = apiClient.call(ctx, input, *operation);
    if (!answer) return answer.error();
    if (answer->status != 200) {
      return newError(errText(apiError(answer->status, answer->body, answer->retryAfter, answer->server)));
    }
    return writeFile(name, answer->body);
  };
  if (Error err = attempt()) {
    print(a, fmt::format("Could not write the JUnit file {}: {}\n", safeLine(name), safeLine(errText(err))));
  }
}

std::string generateReport(app& a, const Context& ctx, const client& apiClient, const runDoc& doc,
                           const waitOptions& opts) {
  auto generated = [&]() -> Result<std::string> {
    auto operation = a.op("report.generate");
    if (!operation) return fail(operation.error());
    auto answer = apiClient.call(ctx, runInput(doc.ProjectID, doc.ID), *operation);
    if (!answer) return fail(answer.error());
    if (answer->status != 200) {
      return fail(newError(errText(apiError(answer->status, answer->body, answer->retryAfter, answer->server))));
    }
    return std::move(answer->body);
  }();
  if (!generated) {
    print(a, fmt::format("Could not generate the report: {}\n", safeLine(errText(generated.error()))));
    return {};
  }
  if (!opts.reportFile.empty()) {
    auto parsed = json::parse(*generated);
    std::string reportId = parsed ? std::string(parsed->stringAt("id")) : std::string();
    if (reportId.empty()) {
      print(a, "Could not save the report: report.generate gave no report id\n");
    } else if (auto saved =
                   a.downloadReport(ctx, apiClient, doc.ProjectID, reportId, opts.reportFormat, opts.reportFile)) {
      print(a, fmt::format("Report saved to {} ({} bytes)\n", safeLine(saved->Path), saved->Bytes));
    } else {
      print(a, fmt::format("Could not save the report to {}: {}\n", safeLine(opts.reportFile),
                           safeLine(errText(saved.error()))));
    }
  }
  return pageURL(apiClient.baseURL, "app.project.run.report", doc.ProjectID, doc.ID);
}

Error finish(app& a, const Context& ctx, const client& apiClient, endState state, const runDoc& doc,
             const waitOptions& opts) {
  const int code = exitOf(state, opts.allowNoVerdict, doc);
  Summary s = summary(apiClient, code, doc);
  if (terminal(doc.Status)) {
    if (!opts.junit.empty()) writeJUnit(a, ctx, apiClient, opts.junit, doc);
    if ((opts.report || !opts.reportFile.empty()) && state == endState::ended && doc.Status != "failed" &&
        !doc.isPreflight()) {
      s.Links.Report = generateReport(a, ctx, apiClient, doc, opts);
    }
  }
  if (!opts.summary.empty()) {
    if (Error err = writeFile(opts.summary, summaryJSON(s))) {
      print(a, fmt::format("Could not write {}: {}\n", safeLine(opts.summary), safeLine(err.text())));
    }
  }
  if (std::string step = a.env.Getenv("GITHUB_STEP_SUMMARY"); !step.empty() && !opts.noCISummary) {
    if (Error err = appendFile(step, markdownSummary(state, s))) {
      print(a, fmt::format("Could not write the job summary: {}\n", safeLine(err.text())));
    }
  }
  if (a.output() == outputFormat::json) {
    (void)a.env.Stdout->write(summaryJSON(s));
  } else {
    (void)a.env.Stdout->write(tableSummary(state, s));
  }
  if (code == 0) return {};
  auto err = std::make_shared<exitError>();
  err->code = code;
  err->msg = headline(state, s);
  err->quiet = true;
  return Error(std::move(err));
}

}  // namespace ferrovane::cli
