#include "internal/platform/json/json.h"

#include <simdjson.h>

#include "internal/platform/json/ondemand.h"
#include "internal/platform/json/utf8.h"
#include "internal/platform/json/walk.h"

namespace ferrovane::json {

namespace {

using detail::error_code;

// Builds values for the walk: every string is copied out of the buffer.
class ValueBuilder {
 public:
  using Slot = Value;
  static constexpr bool kMayKeepEscapes = false;

  error_code number(std::string_view token, Value& out) {
    out = Value(NumberText{std::string(token)});
    return simdjson::SUCCESS;
  }
  error_code string(std::string_view text, bool /*inBuffer*/, Value& out) {
    out = Value(text);
    return simdjson::SUCCESS;
  }
  error_code boolean(bool b, Value& out) {
    out = Value(b);
    return simdjson::SUCCESS;
  }
  error_code null(Value& out) {
    out = Value();
    return simdjson::SUCCESS;
  }

  Array* beginArray(Value& out) {
    out = Value(Array{});
    return &out.asArray();
  }
  template <class Read>
  error_code item(Array* items, Read&& read) {
    return read(items->emplace_back());
  }
  error_code endArray(Array*, Value&) { return simdjson::SUCCESS; }

  Object* beginObject(Value& out) {
    out = Value(Object{});
    return &out.asObject();
  }
  // A repeated key replaces the earlier member. Keys often come sorted, so
  // the end of the map is the first place tried.
  template <class Read>
  error_code member(Object* members, std::string_view key, bool /*inBuffer*/, Read&& read) {
    return read(members->try_emplace(members->end(), std::string(key))->second);
  }
  error_code endObject(Object*, Value&) { return simdjson::SUCCESS; }
};

// `readable`: bytes readable from text.data() on (at least text.size()).
Result<Value> parseText(std::string_view text, std::size_t readable, bool allowTrailing) {
  if (text.empty()) return fail(detail::readError(simdjson::EMPTY));
  std::string copy;
  simdjson::padded_string_view buffer;
  if (!simdjson::validate_utf8(text.data(), text.size())) {
    copy = detail::repairedUTF8(text);
    const std::size_t size = copy.size();
    copy.reserve(size + simdjson::SIMDJSON_PADDING);
    buffer = simdjson::padded_string_view(copy.data(), size, copy.capacity());
  } else if (readable >= text.size() + simdjson::SIMDJSON_PADDING) {
    buffer = simdjson::padded_string_view(text.data(), text.size(), readable);
  } else {
    copy.reserve(text.size() + simdjson::SIMDJSON_PADDING);
    copy.assign(text);
    buffer = simdjson::padded_string_view(copy.data(), text.size(), copy.capacity());
  }
  ValueBuilder builder;
  Value out;
  if (auto e = detail::readDocument(buffer, allowTrailing, builder, out)) return fail(detail::readError(e));
  return out;
}

Result<Value> parseWhole(std::string_view text, std::size_t readable, bool allowTrailing) {
  return detail::readWhole(text, readable, allowTrailing, parseText);
}

}  // namespace

static_assert(kReadPadding == simdjson::SIMDJSON_PADDING);

Result<Value> parse(std::string_view text) { return parseWhole(text, text.size(), false); }

Result<Value> parsePadded(std::string_view text) { return parseWhole(text, text.size() + kReadPadding, false); }

Result<Value> parseFirst(std::string_view text) { return parseWhole(text, text.size(), true); }

simdjson::error_code readMembers(simdjson::ondemand::object object, Object& members) {
  ValueBuilder builder;
  detail::Walk<ValueBuilder> walk(builder);
  Value out;
  if (auto e = walk.object(object, out, 1)) return e;
  members = std::move(out.asObject());
  return simdjson::SUCCESS;
}

}  // namespace ferrovane::json
