// Errors that decide the exit code, problem documents of HTTP error answers,
// and how `Run` prints an error.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "internal/platform/json/json.h"
#include "internal/platform/core/error.h"
#include "internal/platform/core/io.h"

namespace ferrovane::cli {

// One entry of a problem's "errors".
struct fieldError {
  std::string Location;
  std::string Message;
  std::string Pointer;
  std::string Code;
  json::Object Params;

  // "<location> <pointer>: <message> <code> k=v ...", params in key order.
  std::string line() const;
};

// The problem document of an HTTP error answer, as the command line reads it.
struct problem {
  int Status = 0;
  std::string Code;
  json::Object Params;
  std::string Detail;
  std::vector<fieldError> Errors;
};

// An error that carries the process exit code.
class exitError final : public ErrorValue {
 public:
  int code = 1;
  std::string msg;
  std::shared_ptr<const problem> prob;  // absent unless an HTTP error answer
  std::string server;                   // set together with `prob`
  bool quiet = false;                   // already reported: print nothing

  std::string text() const override { return msg; }
};

Error makeExitError(int code, std::string msg);
Error quietExit(int code);

// An exitError with code 2.
Error usageMessage(std::string msg);
template <typename... Args>
Error usageError(fmt::format_string<Args...> format, Args&&... args) {
  return usageMessage(fmt::format(format, std::forward<Args>(args)...));
}

// 0 for no error; the code of the first exitError in the chain; 2 otherwise.
int exitCode(const Error& err);
// The exit code of an HTTP status: 401→3, 403→4, 404→5, 409→6, 400/413/422→7,
// 429→8, ≥500→9, any other→1.
int statusExit(int status);

// Decodes a problem document; nullopt when the body is not a JSON object of
// the problem's shape or has no code. Unknown members are ignored.
std::optional<problem> decodeProblem(std::string_view body);

// The error of an HTTP answer whose status the caller does not accept: an
// exitError with statusExit(status), carrying the problem when the body is one
// (its missing status filled in), else the message "HTTP <status>".
// retryAfter is read by the run gate, not here.
Error apiError(int status, std::string_view body, std::string_view retryAfter, std::string_view server);

// Prints `err` as `Run` does, in text or JSON form.
void printError(Writer& w, const Error& err, bool asJSON);

// One line for an error inside a longer message.
std::string errText(const Error& err);

// The JSON form of a problem (members in document order, escaped HTML
// characters, passed through jsonSafe), without the final line end.
std::string problemJSON(const problem& p);

}  // namespace ferrovane::cli
