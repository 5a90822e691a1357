// One page of the answer of a list operation over a collection of the store.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "internal/devserver/catalog.h"
#include "internal/platform/core/error.h"
#include "internal/platform/json/json.h"

namespace ferrovane::devserver {

// The answer of `op` over `items` (kept in creation order): under "items", in
// the order listOrder gives, from after the input's "cursor" on, at most its
// "limit" (50 by default), each with the members the output schema allows its
// items; "nextCursor" when more follow. The other members of the input filter,
// but for "sort" and the path's own: "search" by a part of the name, a list by
// any of its values, anything else by being equal. A cursor that is no item of
// the list is refused.
Result<json::Object> listPage(const Operation& op, const json::Object& input,
                              const std::map<std::string, std::string>& pathParams,
                              const std::vector<json::Object>& items);

}  // namespace ferrovane::devserver
