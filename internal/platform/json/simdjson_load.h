// simdjson is loaded when the first document is read, not at start (see
// simdjson_load.cpp); nothing needs to call anything for that.
#pragma once

namespace ferrovane::json::detail {

// The file name of the simdjson library this build uses (its soname).
extern const char kSimdjsonLibrary[];

}  // namespace ferrovane::json::detail
