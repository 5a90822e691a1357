#include "internal/devserver/list_page.h"

#include <algorithm>
#include <cstdint>

#include "internal/devserver/list_order.h"
#include "internal/devserver/numbers.h"
#include "internal/devserver/runs.h"
#include "internal/devserver/shapes.h"
#include "internal/platform/errs/errs.h"

namespace ferrovane::devserver {

namespace {

bool kept(const json::Object& object, const json::Object& input, const std::map<std::string, std::string>& pathParams) {
  bool keep = true;
  for (const auto& [k, v] : input) {
    if (k == "limit" || k == "cursor" || k == "sort" || pathParams.contains(k)) continue;
    if (k == "search" && v.isString()) {
      auto name = object.find("name");
      keep = keep && name != object.end() && name->second.isString() &&
             name->second.asString().find(v.asString()) != std::string::npos;
      continue;
    }
    auto member = object.find(k);
    if (member == object.end()) continue;
    if (v.isArray())
      keep = keep && std::find(v.asArray().begin(), v.asArray().end(), member->second) != v.asArray().end();
    else
      keep = keep && member->second == v;
  }
  return keep;
}

}  // namespace

Result<json::Object> listPage(const Operation& op, const json::Object& input,
                              const std::map<std::string, std::string>& pathParams,
                              const std::vector<json::Object>& all) {
  const std::vector<std::size_t> order = listOrder(op.inputSchema, input, all);
  std::size_t limit = 50;
  if (auto it = input.find("limit"); it != input.end() && it->second.isNumber())
    limit = static_cast<std::size_t>(boundedNumber(it->second, 1, INT64_MAX));
  std::size_t start = 0;
  if (auto it = input.find("cursor"); it != input.end() && it->second.isString() && !it->second.asString().empty()) {
    auto at = std::find_if(order.begin(), order.end(),
                           [&](std::size_t i) { return json::Value(all[i].at("id")) == it->second; });
    if (at == order.end()) {
      errs::FieldError f{.location = "query.cursor",
                         .message = "is not a cursor of this list",
                         .pointer = "/cursor",
                         .code = "validation.cursor"};
      return fail(errs::New(errs::Kind::Invalid, "request.invalid").withFields({f}));
    }
    start = static_cast<std::size_t>(at - order.begin()) + 1;
  }
  const json::Value* itemSchema = nullptr;
  if (const json::Value* items = propertyOf(op.outputSchema, "items")) itemSchema = items->find("items");
  json::Array items;
  std::string next;
  for (std::size_t at = start; at < order.size(); ++at) {
    const auto& object = all[order[at]];
    if (!kept(object, input, pathParams)) continue;
    if (items.size() == limit) {
      next = json::Value(items.back()).stringAt("id");
      break;
    }
    json::Object item = visible(object);
    items.push_back(itemSchema ? conform(*itemSchema, item) : item);
  }
  json::Object answer{{"items", std::move(items)}};
  if (!next.empty()) answer["nextCursor"] = next;
  return answer;
}

}  // namespace ferrovane::devserver
