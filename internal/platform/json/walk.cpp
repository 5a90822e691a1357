#include "internal/platform/json/walk.h"

#include <cstring>

#include "internal/platform/json/ondemand.h"

namespace ferrovane::json {

std::string errorText(simdjson::error_code code, std::span<const ErrorWording> wording) {
  for (const ErrorWording& w : wording) {
    if (w.code == code) return std::string(w.text);
  }
  std::string text = simdjson::error_message(code);
  if (!text.empty() && text.back() == '.') text.pop_back();
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

}  // namespace ferrovane::json

namespace ferrovane::json::detail {

namespace {

// Documents up to this size share one parser per thread; bigger ones get a
// parser of their own so that its buffers do not outlive the call.
constexpr std::size_t kSharedParserLimit = 1 << 20;

constexpr ErrorWording kWording[] = {
    {simdjson::EMPTY, "no value found"},
    {simdjson::TAPE_ERROR, "malformed structure: missing or extra comma, colon, brace or bracket"},
    {simdjson::INCOMPLETE_ARRAY_OR_OBJECT, "unexpected end of input"},
    {simdjson::STRING_ERROR, "invalid string"},
    {simdjson::T_ATOM_ERROR, "invalid literal"},
    {simdjson::F_ATOM_ERROR, "invalid literal"},
    {simdjson::N_ATOM_ERROR, "invalid literal"},
    {simdjson::NUMBER_ERROR, "invalid number"},
    {simdjson::UNESCAPED_CHARS, "control character in string"},
    {simdjson::UNCLOSED_STRING, "unclosed string"},
    {simdjson::TRAILING_CONTENT, "unexpected content after the value"},
    {simdjson::INCORRECT_TYPE, "unexpected value"},
    {simdjson::CAPACITY, "document too large"},
};

bool isJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

od::parser& parserFor(std::size_t size, std::unique_ptr<od::parser>& own) {
  thread_local od::parser shared;
  if (size <= kSharedParserLimit) return shared;
  own = std::make_unique<od::parser>();
  return *own;
}

Error readError(error_code code) {
  if (code == simdjson::DEPTH_ERROR) return errorf("invalid JSON: nesting deeper than {} levels", kMaxDepth);
  return errorf("invalid JSON: {}", errorText(code, kWording));
}

std::size_t firstValueEnd(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && isJSONSpace(text[i])) ++i;
  if (i == text.size()) return std::string_view::npos;
  const auto skipString = [&](std::size_t at) {  // at: opening quote; returns past the closing one
    std::size_t k = at + 1;
    while (k < text.size() && text[k] != '"') k += text[k] == '\\' ? 2 : 1;
    return k < text.size() ? k + 1 : std::string_view::npos;
  };
  const char c = text[i];
  if (c == '"') return skipString(i);
  if (c != '[' && c != '{') {
    while (i < text.size() && !isJSONSpace(text[i]) && std::strchr(",:[]{}\"", text[i]) == nullptr) ++i;
    return i;
  }
  std::size_t depth = 0;
  while (i < text.size()) {
    const char ch = text[i];
    if (ch == '"') {
      i = skipString(i);
      if (i == std::string_view::npos) return i;
      continue;
    }
    if (ch == '[' || ch == '{') ++depth;
    if (ch == ']' || ch == '}') {
      if (--depth == 0) return i + 1;
    }
    ++i;
  }
  return std::string_view::npos;
}

}  // namespace ferrovane::json::detail
