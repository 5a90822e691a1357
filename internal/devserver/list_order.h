// The order in which a list answers its items.
#pragma once

#include <cstddef>
#include <vector>

#include "internal/platform/json/json.h"

namespace ferrovane::devserver {

// The positions of `items` (kept in creation order) in the order the list's
// input asks for: its "sort" ("name" ascending, "-name" descending), else the
// default its input schema gives for "sort", else creation order. Items
// without the member come after every value, so first when descending; items
// alike keep creation order, reversed when descending (so "-createdAt" is the
// newest first even within one millisecond).
std::vector<std::size_t> listOrder(const json::Value& inputSchema, const json::Object& input,
                                   const std::vector<json::Object>& items);

}  // namespace ferrovane::devserver
