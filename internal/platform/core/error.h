// Errors as values: a small, immutable error chain.
//
// An Error is either empty (no error) or points at an ErrorValue. Values may
// wrap a cause; `as<T>()` and `is()` look through the whole chain, so a typed
// error stays findable however many layers of context were added above it.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace ferrovane {

class Error;

class ErrorValue {
 public:
  virtual ~ErrorValue() = default;
  virtual std::string text() const = 0;
  // The error this one wraps, or an empty Error.
  virtual Error unwrap() const;
};

class Error {
 public:
  Error() = default;
  explicit Error(std::shared_ptr<const ErrorValue> value) : value_(std::move(value)) {}

  explicit operator bool() const { return value_ != nullptr; }
  const ErrorValue* get() const { return value_.get(); }
  std::string text() const { return value_ ? value_->text() : std::string(); }

  // The first value of type T in the chain, or nullptr.
  template <class T>
  const T* as() const;
  // True when `target` (compared by identity) is this error or one it wraps.
  bool is(const Error& target) const;

  friend bool operator==(const Error& a, const Error& b) { return a.value_ == b.value_; }

 private:
  std::shared_ptr<const ErrorValue> value_;
};

template <class T>
const T* Error::as() const {
  for (Error e = *this; e; e = e.value_->unwrap()) {
    if (auto* typed = dynamic_cast<const T*>(e.value_.get())) return typed;
  }
  return nullptr;
}

template <class T>
using Result = std::expected<T, Error>;

// Plain error with a message.
Error newError(std::string message);
// An error whose text is `message` and that wraps `cause` (the cause's text is
// not repeated: callers that want it put it into the message themselves).
Error wrapError(std::string message, Error cause);

template <typename... Args>
Error errorf(fmt::format_string<Args...> format, Args&&... args) {
  return newError(fmt::format(format, std::forward<Args>(args)...));
}

// Error with context prepended: "<context>: <cause text>", wrapping cause.
Error withContext(std::string_view context, Error cause);

inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }

}  // namespace ferrovane
