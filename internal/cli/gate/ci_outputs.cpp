#include "internal/cli/gate/ci_outputs.h"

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
#include "internal/cli/transfer/transfer.h"
#include "internal/platform/core/files.h"

namespace ferrovane::cli {

namespace {

std::string sysError(std::string_view what, const std::string& path) {
  return fmt::format("{} {}: {}", what, path, std::strerror(errno));
}

void print(app& a, std::string_view text) { (void)a.env.Stderr->write(text); }

}  // namespace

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

}  // namespace ferrovane::cli
