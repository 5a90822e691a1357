// The terminal-safe helpers: no control or bidi control character survives
// them (line feeds only where lines are kept), they change nothing twice, and
// the copying, moving, appending and measuring forms agree.
#include <cstdint>
#include <string>

#include "internal/cli/safe.h"
#include "internal/platform/core/fuzz.h"

using namespace ferrovane;

namespace {

// Code points of `text` as a terminal would read them; a byte that begins no
// valid sequence counts as U+FFFD (written independently of the helpers).
template <class F>
void eachCodePoint(std::string_view text, F f) {
  for (std::size_t i = 0; i < text.size();) {
    auto b = static_cast<unsigned char>(text[i]);
    int length = b < 0x80                 ? 1
                 : b >= 0xC2 && b <= 0xDF ? 2
                 : b >= 0xE0 && b <= 0xEF ? 3
                 : b >= 0xF0 && b <= 0xF4 ? 4
                                          : 0;
    char32_t cp = length == 1 ? b : length == 2 ? b & 0x1F : length == 3 ? b & 0x0F : b & 0x07;
    bool valid = length > 0 && i + length <= text.size();
    for (int k = 1; valid && k < length; ++k) {
      auto c = static_cast<unsigned char>(text[i + k]);
      if ((c & 0xC0) != 0x80) valid = false;
      cp = (cp << 6) | (c & 0x3F);
    }
    if (valid && ((length == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
                  (length == 4 && (cp < 0x10000 || cp > 0x10FFFF))))
      valid = false;
    if (!valid) {
      f(char32_t(0xFFFD));
      ++i;
      continue;
    }
    f(cp);
    i += length;
  }
}

bool control(char32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }
bool bidi(char32_t cp) { return (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto input = fuzz::text(data, size);

  auto line = cli::safeLine(input);
  eachCodePoint(line, [](char32_t cp) { FUZZ_CHECK(!control(cp) && !bidi(cp)); });
  FUZZ_CHECK(!cli::needsSanitizing(line));
  FUZZ_CHECK(cli::safeLine(line) == line);
  FUZZ_CHECK(cli::safeLine(std::string(input)) == line);
  if (!cli::needsSanitizing(input)) FUZZ_CHECK(line == input);
  // The forms tables use: appending in place, and the width without a copy.
  std::string appended = "|";
  cli::appendSafeLine(appended, input);
  FUZZ_CHECK(appended == "|" + line);
  std::size_t leads = 0;
  for (char c : line) leads += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  FUZZ_CHECK(cli::safeLineWidth(input) == leads);
  std::size_t clean = 0;
  const bool isClean = cli::cleanLineWidth(input, clean);
  FUZZ_CHECK(isClean == !cli::needsSanitizing(input));
  if (isClean) FUZZ_CHECK(clean == leads);

  auto lines = cli::safeLines(input);
  eachCodePoint(lines, [](char32_t cp) { FUZZ_CHECK((!control(cp) || cp == '\n') && !bidi(cp)); });
  FUZZ_CHECK(cli::safeLines(lines) == lines);

  // JSON output: C1 controls, DEL and bidi controls never stand raw in it.
  auto json = cli::jsonSafe(input);
  eachCodePoint(json, [](char32_t cp) { FUZZ_CHECK(!(cp >= 0x7F && cp <= 0x9F) && !bidi(cp)); });
  FUZZ_CHECK(cli::jsonSafe(std::string(input)) == json);
  FUZZ_CHECK(cli::jsonSafe(json) == json);
  return 0;
}
