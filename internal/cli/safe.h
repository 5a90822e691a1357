// Terminal-safe text: outside text must not be able to move the cursor,
// rewrite lines, change colours, hide text or reverse its direction.
#pragma once

#include <string>
#include <string_view>

namespace ferrovane::cli {

// U+202A..U+202E and U+2066..U+2069.
bool bidiControl(char32_t cp);
// True when the text holds a control character (Cc) or a bidi control.
bool needsSanitizing(std::string_view text);
// One line, safe to print: tab → blank; other controls and bidi controls →
// U+FFFD; invalid bytes → U+FFFD. Unchanged when nothing needs sanitizing.
std::string safeLine(std::string_view text);
// safeLine applied line by line, line feeds kept.
std::string safeLines(std::string_view text);
// A JSON document with U+007F..U+009F and bidi controls written as \uXXXX.
std::string jsonSafe(std::string_view json);

}  // namespace ferrovane::cli
