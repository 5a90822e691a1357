#include "internal/platform/core/error.h"

namespace ferrovane {

Error ErrorValue::unwrap() const { return {}; }

bool Error::is(const Error& target) const {
  if (!target) return !*this;
  for (Error e = *this; e; e = e.value_->unwrap()) {
    if (e.value_ == target.value_) return true;
  }
  return false;
}

namespace {

class MessageError final : public ErrorValue {
 public:
  MessageError(std::string message, Error cause) : message_(std::move(message)), cause_(std::move(cause)) {}
  std::string text() const override { return message_; }
  Error unwrap() const override { return cause_; }

 private:
  std::string message_;
  Error cause_;
};

}  // namespace

Error newError(std::string message) { return Error(std::make_shared<MessageError>(std::move(message), Error())); }

Error wrapError(std::string message, Error cause) {
  return Error(std::make_shared<MessageError>(std::move(message), std::move(cause)));
}

Error withContext(std::string_view context, Error cause) {
  std::string message(context);
  message += ": ";
  message += cause.text();
  return wrapError(std::move(message), std::move(cause));
}

}  // namespace ferrovane
