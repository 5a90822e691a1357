// The JSON layer: whatever parses writes and parses back to the same value,
// in both layouts, and writing is stable; the in-place document reads the
// same texts and writes what the value writes, with its strings unescaped or
// kept as written.
#include <cstdint>

#include "internal/platform/core/fuzz.h"
#include "internal/platform/json/document.h"
#include "internal/platform/json/json.h"
#include "internal/platform/text/terminal.h"

using namespace ferrovane;

namespace {

template <class F>
void eachString(const json::Node& node, const F& f) {
  if (node.isString()) f(node);
  if (node.isArray()) {
    for (const auto& item : node.items()) eachString(item, f);
  }
  if (node.isObject()) {
    for (const auto& m : node.members()) eachString(m.value(), f);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto input = fuzz::text(data, size);
  auto value = json::parse(input);
  auto first = json::parseFirst(input);
  for (bool rawStrings : {false, true}) {
    for (bool firstValueOnly : {false, true}) {
      auto document = json::Document::read(input, {.firstValueOnly = firstValueOnly, .rawStrings = rawStrings});
      const auto& expected = firstValueOnly ? first : value;
      FUZZ_CHECK(document.has_value() == expected.has_value());
      if (!document) continue;
      FUZZ_CHECK(json::toValue(document->root()) == *expected);
      for (bool escapeHTML : {true, false}) {
        std::string written;
        json::append(written, document->root(), {.indent = true, .escapeHTML = escapeHTML});
        auto reference = json::write(*expected, {.indent = true, .escapeHTML = escapeHTML});
        FUZZ_CHECK(reference && written == *reference);
      }
      // Written through the stream, in pieces, as appended whole.
      StringWriter streamed;
      json::StreamWriter stream(streamed, {.indent = false, .escapeHTML = false});
      stream.node(document->root());
      FUZZ_CHECK(!stream.finish());
      FUZZ_CHECK(streamed.str() == json::write(*expected, {.indent = false, .escapeHTML = false}).value_or("?"));
      // Made safe as it is unescaped, each string is the safe line of its unescaped text.
      eachString(document->root(), [](const json::Node& node) {
        std::string scratch, safe;
        json::appendSafeText(safe, node);
        FUZZ_CHECK(safe == text::safeLine(json::unescapedText(node, scratch)));
      });
    }
  }
  if (!value) return 0;
  // A whole document is also its own first value.
  FUZZ_CHECK(first && *first == *value);
  (void)json::defaultText(*value);
  (void)json::scalarString(*value);
  for (bool indent : {true, false}) {
    for (bool escapeHTML : {true, false}) {
      auto written = json::write(*value, {.indent = indent, .escapeHTML = escapeHTML});
      FUZZ_CHECK(written.has_value());
      auto again = json::parse(*written);
      FUZZ_CHECK(again && *again == *value);
      auto rewritten = json::write(*again, {.indent = indent, .escapeHTML = escapeHTML});
      FUZZ_CHECK(rewritten && *rewritten == *written);
    }
  }
  return 0;
}
