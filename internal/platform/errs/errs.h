// Typed platform errors and their JSON form, the problem document.
//
// An errs::Error carries a kind (which decides the HTTP status), a stable code
// that user interfaces translate ("errors.<code>" with ICU parameters), and
// optional detail and field errors. It is a ferrovane::ErrorValue, so it can sit
// anywhere in an error chain and still be found with As/From.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/json/json.h"
#include "internal/platform/core/error.h"

namespace ferrovane::errs {

// The class of an error. Values outside Internal..BadGateway count as internal.
enum class Kind : int {
  Internal = 0,
  Invalid = 1,
  BadRequest = 2,
  Unauthenticated = 3,
  Forbidden = 4,
  NotFound = 5,
  MethodNotAllowed = 6,
  Conflict = 7,
  TooLarge = 8,
  RateLimited = 9,
  NotImplemented = 10,
  Unavailable = 11,
  PaymentRequired = 12,
  Gone = 13,
  BadGateway = 14,
};

// The HTTP status of a kind.
int Status(Kind kind);
// The standard reason phrase of an HTTP status ("Not Found"); "" when unknown.
std::string_view StatusText(int status);

// ICU parameters of a code.
using Params = json::Object;

struct FieldError {
  std::string location;              // where: "body.name", "query.limit"
  std::string message;               // developer-oriented, not translated
  std::optional<json::Value> value;  // the offending value, when safe to echo
  std::string pointer;               // JSON pointer inside the document at location
  std::string code;                  // stable code of a document issue
  Params params;                     // ICU parameters of the issue code
};

struct Problem {
  std::string type = "about:blank";
  std::string title;
  int status = 0;
  std::string code;
  Params params;
  std::string detail;
  std::vector<FieldError> errors;
};

class Error final : public ErrorValue {
 public:
  Kind kind = Kind::Internal;
  std::string code;
  Params params;
  std::string detail;
  std::vector<FieldError> fields;
  ferrovane::Error cause;

  Error() = default;
  Error(Kind k, std::string c, Params p = {}) : kind(k), code(std::move(c)), params(std::move(p)) {}

  // "<code>[: <detail>][: <cause text>]"
  std::string text() const override;
  ferrovane::Error unwrap() const override { return cause; }

  Error withDetail(std::string d) const {
    Error e = *this;
    e.detail = std::move(d);
    return e;
  }
  Error withFields(std::vector<FieldError> f) const {
    Error e = *this;
    e.fields = std::move(f);
    return e;
  }
  Error withCause(ferrovane::Error c) const {
    Error e = *this;
    e.cause = std::move(c);
    return e;
  }

  // This error as a link of the common error chain.
  operator ferrovane::Error() const { return ferrovane::Error(std::make_shared<Error>(*this)); }
};

Error New(Kind kind, std::string code, Params params = {});
// Kind Conflict (409).
Error Conflict(std::string code, Params params = {});
// Wraps a foreign error: kind Internal, code "internal", the error as cause.
Error Internal(ferrovane::Error cause);
// The first errs::Error in the chain of `err`, or nullptr.
const Error* As(const ferrovane::Error& err);
// Nothing for no error; the errs::Error in the chain; otherwise Internal(err).
std::optional<Error> From(const ferrovane::Error& err);
// The problem document of an error (never pass an empty one). The detail of an
// internal error and every cause stay out of the document.
Problem ToProblem(const ferrovane::Error& err);

// JSON forms: members in declaration order, empty optional members left out,
// keys of params in byte order, compact.
std::string ToJSON(const Problem& problem);
json::Value ToValue(const Problem& problem);
json::Value ToValue(const FieldError& field);

}  // namespace ferrovane::errs
