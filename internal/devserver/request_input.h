// The input of a call to an operation of the catalog, read from its request
// and checked against the operation's input schema.
#pragma once

#include <cstddef>
#include <map>
#include <string>

#include "internal/devserver/catalog.h"
#include "internal/devserver/exchange.h"
#include "internal/platform/core/error.h"
#include "internal/platform/json/json.h"

namespace ferrovane::devserver {

struct InputLimits {
  std::size_t maxBodyBytes = 0;
  std::size_t maxUploadBytes = 0;
};

// The query for GET and DELETE (and uploads, whose body is raw bytes), a JSON
// object body otherwise, and the path's parameters over either. Refuses a body
// or upload over its limit, a body that is no JSON object, and input the
// schema does not allow.
Result<json::Object> requestInput(const Operation& op, const HttpRequest& request,
                                  const std::map<std::string, std::string>& pathParams, InputLimits limits);

}  // namespace ferrovane::devserver
