// The one walk over a document read with simdjson On-Demand, for everything
// that is built from one: values (read.cpp) and the nodes of a read-only
// document (document.cpp). It checks what simdjson leaves unchecked (number
// tokens, the nesting limit, strings simdjson refuses) so that every builder
// reads exactly the same texts.
//
// A builder is a template argument (the walk runs for every node of large
// answers); it provides, with Slot the type of what one value is read into:
//   error_code number(std::string_view token, Slot&)       a checked number token
//   error_code string(std::string_view text, bool inBuffer, Slot&)
//       the unescaped text; inBuffer: a view of the document's own bytes,
//       which outlive the read (else it has to be copied)
//   error_code boolean(bool, Slot&), error_code null(Slot&)
//   List beginArray(Slot&), error_code item(List&, Read), error_code endArray(List&, Slot&)
//   Members beginObject(Slot&), error_code member(Members&, std::string_view key, bool inBuffer, Read),
//   error_code endObject(Members&, Slot&)
//       item and member call read(Slot&) once to read the value into a slot of their choice
//   static constexpr bool kMayKeepEscapes; when true, also bool keepEscapes() and
//   error_code escapedString(std::string_view body, Slot&): a string with escapes kept as written
#pragma once

#include <simdjson.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "internal/platform/core/error.h"
#include "internal/platform/json/json.h"
#include "internal/platform/json/literals.h"
#include "internal/platform/text/text.h"

namespace ferrovane::json::detail {

namespace od = simdjson::ondemand;
using simdjson::error_code;

template <class Builder>
class Walk {
 public:
  using Slot = typename Builder::Slot;

  explicit Walk(Builder& builder) : b_(builder) {}

  error_code value(od::value v, Slot& out, int depth) {
    od::json_type type;
    if (auto e = v.type().get(type)) return e;
    switch (type) {
      case od::json_type::array: {
        od::array a;
        if (auto e = v.get_array().get(a)) return e;
        return array(a, out, depth + 1);
      }
      case od::json_type::object: {
        od::object o;
        if (auto e = v.get_object().get(o)) return e;
        return object(o, out, depth + 1);
      }
      case od::json_type::number: {
        // The number is not consumed: the next step skips it.
        const std::string_view token = text::trimRight(v.raw_json_token(), kSpace);
        if (!validNumber(token)) return simdjson::NUMBER_ERROR;
        return b_.number(token, out);
      }
      case od::json_type::string: {
        const std::string_view token = text::trimRight(v.raw_json_token(), kSpace);
        if (token.size() < 2) return simdjson::STRING_ERROR;
        const std::string_view body = token.substr(1, token.size() - 2);
        const bool plain = body.find('\\') == std::string_view::npos;
        if (plain || keepEscapes()) {
          // Consumed: skipping an unread string would let a colon after it
          // pass for a comma.
          od::raw_json_string raw;
          if (auto e = v.get_raw_json_string().get(raw)) return e;
          return plain ? b_.string(body, true, out) : kept(body, out);
        }
        std::string_view s;
        if (v.get_string().get(s) == simdjson::SUCCESS) return b_.string(s, false, out);
        return unescaped(body, out);
      }
      case od::json_type::boolean: {
        bool b;
        if (auto e = v.get_bool().get(b)) return e;
        return b_.boolean(b, out);
      }
      case od::json_type::null: {
        bool isNull;
        if (auto e = v.is_null().get(isNull)) return e;
        if (!isNull) return simdjson::N_ATOM_ERROR;
        return b_.null(out);
      }
    }
    return simdjson::TAPE_ERROR;
  }

  error_code array(od::array a, Slot& out, int depth) {
    if (depth > kMaxDepth) return simdjson::DEPTH_ERROR;
    auto items = b_.beginArray(out);
    for (auto element : a) {
      od::value v;
      if (auto e = std::move(element).get(v)) return e;
      if (auto e = b_.item(items, [&](Slot& slot) { return value(v, slot, depth); })) return e;
    }
    return b_.endArray(items, out);
  }

  error_code object(od::object o, Slot& out, int depth) {
    if (depth > kMaxDepth) return simdjson::DEPTH_ERROR;
    auto members = b_.beginObject(out);
    for (auto field : o) {
      od::field f;
      if (auto e = std::move(field).get(f)) return e;
      std::string_view key;
      bool inBuffer = false;
      if (auto e = readKey(f, key, inBuffer)) return e;
      if (auto e = b_.member(members, key, inBuffer, [&](Slot& slot) { return value(f.value(), slot, depth); })) {
        return e;
      }
    }
    return b_.endObject(members, out);
  }

  // A scalar document: simdjson cannot hand it out as a value, so the token
  // is read here. `rest` receives what follows the token.
  error_code rootScalar(od::document& doc, od::json_type type, Slot& out, std::string_view& rest, const char* end) {
    std::string_view raw;
    if (auto e = doc.raw_json_token().get(raw)) return e;
    const std::string_view token = text::trimRight(raw, kSpace);
    rest = std::string_view(raw.data() + raw.size(), static_cast<std::size_t>(end - (raw.data() + raw.size())));
    switch (type) {
      case od::json_type::number:
        if (!validNumber(token)) return simdjson::NUMBER_ERROR;
        return b_.number(token, out);
      case od::json_type::string: {
        if (token.size() < 2 || token.back() != '"') return simdjson::STRING_ERROR;
        const std::string_view body = token.substr(1, token.size() - 2);
        if (body.find('\\') == std::string_view::npos) return b_.string(body, true, out);
        if (keepEscapes()) return kept(body, out);
        std::string_view s;
        if (doc.get_string().get(s) == simdjson::SUCCESS) return b_.string(s, false, out);
        return unescaped(body, out);
      }
      case od::json_type::boolean:
        if (token == "true" || token == "false") return b_.boolean(token == "true", out);
        return token.front() == 't' ? simdjson::T_ATOM_ERROR : simdjson::F_ATOM_ERROR;
      case od::json_type::null:
        if (token != "null") return simdjson::N_ATOM_ERROR;
        return b_.null(out);
      default:
        return simdjson::TAPE_ERROR;
    }
  }

 private:
  bool keepEscapes() const {
    if constexpr (Builder::kMayKeepEscapes) {
      return b_.keepEscapes();
    } else {
      return false;
    }
  }

  error_code kept(std::string_view body, Slot& out) {
    if constexpr (Builder::kMayKeepEscapes) {
      return b_.escapedString(body, out);
    } else {
      return simdjson::STRING_ERROR;  // not reached
    }
  }

  // The strings simdjson refuses (an escaped surrogate without its other half).
  error_code unescaped(std::string_view body, Slot& out) {
    if (!unescapeString(body, scratch_)) return simdjson::STRING_ERROR;
    return b_.string(scratch_, false, out);
  }

  error_code readKey(od::field& f, std::string_view& out, bool& inBuffer) {
    // The key's body: the structural pass has already found where it ends.
    const char* start = f.key().raw();
    const char* p = start;
    bool escaped = false;
    while (*p != '"') {
      if (*p == '\\') {
        escaped = true;
        ++p;
      }
      ++p;
    }
    out = std::string_view(start, static_cast<std::size_t>(p - start));
    inBuffer = !escaped;
    if (!escaped) return simdjson::SUCCESS;
    std::string_view unescaped;
    if (f.unescaped_key().get(unescaped) == simdjson::SUCCESS) {
      out = unescaped;
    } else if (unescapeString(out, scratch_)) {
      out = scratch_;
    } else {
      return simdjson::STRING_ERROR;
    }
    return simdjson::SUCCESS;
  }

  Builder& b_;
  std::string scratch_;
};

// The parser for a buffer of `size` bytes: one per thread for the usual
// sizes, or a parser of its own in `own` for large ones, so that its buffers
// do not outlive the read.
od::parser& parserFor(std::size_t size, std::unique_ptr<od::parser>& own);

// Walks the document in `buffer` into `out`; with `allowTrailing`, whatever
// follows the first value is ignored, otherwise only white space may.
template <class Builder>
error_code readDocument(simdjson::padded_string_view buffer, bool allowTrailing, Builder& builder,
                        typename Builder::Slot& out) {
  std::unique_ptr<od::parser> own;
  od::parser& parser = parserFor(buffer.size(), own);
  od::document doc;
  if (auto e = parser.iterate(buffer).get(doc)) return e;
  od::json_type type;
  if (auto e = doc.type().get(type)) return e;

  Walk<Builder> walk(builder);
  if (type == od::json_type::array || type == od::json_type::object) {
    error_code e;
    if (type == od::json_type::array) {
      od::array a;
      e = doc.get_array().get(a);
      if (!e) e = walk.array(a, out, 1);
    } else {
      od::object o;
      e = doc.get_object().get(o);
      if (!e) e = walk.object(o, out, 1);
    }
    if (e) return e;
    // current_location fails only once every token has been read.
    if (!allowTrailing && !doc.current_location().error()) return simdjson::TRAILING_CONTENT;
    return simdjson::SUCCESS;
  }

  std::string_view rest;
  if (auto e = walk.rootScalar(doc, type, out, rest, buffer.data() + buffer.size())) return e;
  if (!allowTrailing && !text::trimRight(rest, kSpace).empty()) return simdjson::TRAILING_CONTENT;
  return simdjson::SUCCESS;
}

// The error json::parse reports for `code`.
Error readError(error_code code);

// Where the first value of `text` ends by a plain bracket count, or npos.
// Used when the whole buffer cannot be indexed (say an unclosed string after
// the value).
std::size_t firstValueEnd(std::string_view text);

// Reads `text` whole with read(text, readable, allowTrailing). simdjson checks
// the brackets of the whole buffer before reading the first value, so content
// after a value can fail it with a misleading error: the first value is then
// read on its own, to keep it (allowTrailing) or to name the real fault.
// `readable`: bytes readable from text.data() on (at least text.size()).
template <class Read>
auto readWhole(std::string_view text, std::size_t readable, bool allowTrailing, Read&& read)
    -> decltype(read(text, readable, allowTrailing)) {
  auto whole = read(text, readable, allowTrailing);
  if (whole) return whole;
  const std::size_t end = firstValueEnd(text);
  if (end == std::string_view::npos || end >= text.size()) return whole;
  auto first = read(text.substr(0, end), end, false);
  if (!first) return whole;
  if (allowTrailing) return first;
  if (text::trimRight(text.substr(end), kSpace).empty()) return whole;
  return fail(readError(simdjson::TRAILING_CONTENT));
}

}  // namespace ferrovane::json::detail
