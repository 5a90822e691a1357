#include "internal/devserver/list_order.h"

#include <algorithm>
#include <numeric>
#include <string>

namespace ferrovane::devserver {

namespace {

// The kinds of values in the order they sort: numbers, then texts, then booleans.
int rank(const json::Value& value) {
  if (value.isNumber()) return 0;
  if (value.isString()) return 1;
  if (value.isBool()) return 2;
  return 3;  // lists and objects: no order among themselves
}

// Negative, zero or positive as `a` sorts before, with or after `b`; a
// missing or null member after every value.
int compare(const json::Value* a, const json::Value* b) {
  bool hasA = a && !a->isNull(), hasB = b && !b->isNull();
  if (!hasA || !hasB) return hasA == hasB ? 0 : (hasA ? -1 : 1);
  if (int byKind = rank(*a) - rank(*b); byKind != 0) return byKind;
  if (a->isNumber()) {
    double x = a->toDouble(), y = b->toDouble();
    return x < y ? -1 : (x > y ? 1 : 0);
  }
  if (a->isString()) return a->asString().compare(b->asString());
  if (a->isBool()) return static_cast<int>(a->asBool()) - static_cast<int>(b->asBool());
  return 0;
}

std::string sortOf(const json::Value& inputSchema, const json::Object& input) {
  if (auto given = input.find("sort"); given != input.end() && given->second.isString())
    return given->second.asString();
  const json::Value* properties = inputSchema.find("properties");
  const json::Value* sort = properties ? properties->find("sort") : nullptr;
  return sort ? std::string(sort->stringAt("default")) : std::string();
}

}  // namespace

std::vector<std::size_t> listOrder(const json::Value& inputSchema, const json::Object& input,
                                   const std::vector<json::Object>& items) {
  std::vector<std::size_t> order(items.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::string sort = sortOf(inputSchema, input);
  bool descending = sort.starts_with('-');
  std::string member = descending ? sort.substr(1) : sort;
  if (member.empty()) return order;
  std::vector<const json::Value*> keys(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    auto found = items[i].find(member);
    keys[i] = found == items[i].end() ? nullptr : &found->second;
  }
  std::sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) {
    int c = compare(keys[x], keys[y]);
    if (c == 0) c = x < y ? -1 : (x > y ? 1 : 0);
    return descending ? c > 0 : c < 0;
  });
  return order;
}

}  // namespace ferrovane::devserver
