#include "internal/platform/json/json.h"

#include "internal/platform/json/numbers.h"

namespace ferrovane::json {

bool Value::isNumber() const {
  const Kind k = kind();
  return k == Kind::Int || k == Kind::Double || k == Kind::Number;
}

double Value::toDouble() const {
  switch (kind()) {
    case Kind::Int:
      return static_cast<double>(asInt());
    case Kind::Double:
      return asDouble();
    case Kind::Number:
      return detail::textToDouble(numberText());
    default:
      return 0;
  }
}

const Value* Value::find(std::string_view key) const {
  if (!isObject()) return nullptr;
  const Object& members = asObject();
  auto it = members.find(key);
  return it == members.end() ? nullptr : &it->second;
}

std::string_view Value::stringAt(std::string_view key) const {
  const Value* member = find(key);
  return member != nullptr && member->isString() ? std::string_view(member->asString()) : std::string_view();
}

}  // namespace ferrovane::json
