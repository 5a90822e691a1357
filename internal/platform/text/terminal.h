// Terminal-safe text: outside text must not be able to move the cursor,
// rewrite lines, change colours, hide text or reverse its direction.
//
// Input is read as UTF-8; a byte that does not begin a valid sequence counts
// as one U+FFFD of one byte.
#pragma once

#include <string>
#include <string_view>

namespace ferrovane::text {

// U+202A..U+202E and U+2066..U+2069.
bool bidiControl(char32_t cp);
// True when the text holds a control character (Cc) or a bidi control.
bool needsSanitizing(std::string_view text);

// One line, safe to print: tab → blank; other controls and bidi controls →
// U+FFFD; invalid bytes → U+FFFD. Unchanged (byte for byte, invalid UTF-8
// included) when nothing needs sanitizing. The rvalue overload hands a clean
// text back without copying it.
std::string safeLine(std::string_view text);
std::string safeLine(std::string&& text);
inline std::string safeLine(const char* text) { return safeLine(std::string_view(text)); }

// Appends safeLine(text) to `out` without a copy of its own.
void appendSafeLine(std::string& out, std::string_view text);
// The code points of safeLine(text), counted as the bytes that do not
// continue a UTF-8 sequence, without building it.
std::size_t safeLineWidth(std::string_view text);

// The bytes of `text` that begin a code point (all but 10xxxxxx): its
// width in code points when it is well-formed.
std::size_t leadBytes(std::string_view text);

// True when nothing in `text` needs sanitizing (safeLine leaves it as it
// is); `width` is then its lead bytes. One pass for both.
bool cleanLineWidth(std::string_view text, std::size_t& width);

// For text known to be valid UTF-8 (the strings of a JSON document): appends
// safeLine of `text` up to its first `stop` byte and returns that byte's
// position (text.size() when there is none). Valid UTF-8 needs no look at the
// whole text first, so a text can be made safe piece by piece this way.
std::size_t appendSafeValidUntil(std::string& out, std::string_view text, char stop);
// Appends safeLine of the one character `cp` (a Unicode scalar value).
void appendSafeCodePoint(std::string& out, char32_t cp);

// safeLine applied line by line, line feeds kept.
std::string safeLines(std::string_view text);

// A JSON document with U+007F..U+009F and bidi controls written as \uXXXX;
// every other byte (invalid UTF-8 included) copied unchanged.
std::string jsonSafe(std::string_view json);
std::string jsonSafe(std::string&& json);
inline std::string jsonSafe(const char* json) { return jsonSafe(std::string_view(json)); }

}  // namespace ferrovane::text
