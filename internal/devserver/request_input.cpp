#include "internal/devserver/request_input.h"

#include <algorithm>
#include <cstdint>

#include "internal/devserver/schema.h"
#include "internal/platform/errs/errs.h"

namespace ferrovane::devserver {

using errs::Kind;

Result<json::Object> requestInput(const Operation& op, const HttpRequest& req,
                                  const std::map<std::string, std::string>& pathParams, InputLimits limits) {
  json::Object input;
  Origins origins;
  bool queryIn = req.method == "GET" || req.method == "DELETE" || op.streamBody;
  if (queryIn) {
    input = queryInput(op.inputSchema, req.query);
    for (const auto& [k, v] : input) origins[k] = "query";
  } else if (!req.body.empty() && req.body.find_first_not_of(" \t\r\n") != std::string::npos) {
    if (req.body.size() > limits.maxBodyBytes)
      return fail(
          errs::New(Kind::TooLarge, "request.too_large", {{"limit", static_cast<std::int64_t>(limits.maxBodyBytes)}}));
    auto parsed = json::parse(req.body);
    if (!parsed) return fail(errs::New(Kind::BadRequest, "request.malformed").withDetail(parsed.error().text()));
    if (!parsed->isObject())
      return fail(errs::New(Kind::BadRequest, "request.malformed").withDetail("the body is not a JSON object"));
    input = std::move(parsed->asObject());
  }
  if (op.streamBody && std::max<std::uint64_t>(req.body.size(), req.bodySize) > limits.maxUploadBytes)
    return fail(errs::New(Kind::TooLarge, "upload.too_large",
                          {{"maxBytes", static_cast<std::int64_t>(limits.maxUploadBytes)}}));
  for (const auto& [name, value] : pathParams) {
    input[name] = convertScalar(op.inputSchema, name, value);
    origins[name] = "path";
  }
  if (auto fields = validate(op.inputSchema, input, origins); !fields.empty())
    return fail(errs::New(Kind::Invalid, "request.invalid").withFields(std::move(fields)));
  return input;
}

}  // namespace ferrovane::devserver
