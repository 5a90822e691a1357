// UTF-8 <-> UTF-16, for the system interfaces that take UTF-16 text (Windows'
// wide-character functions). Portable: char16_t, whatever the size of wchar_t.
#pragma once

#include <string>
#include <string_view>

#include "internal/platform/core/error.h"

namespace ferrovane::text {

// `utf8` in UTF-16. Fails on bytes that are not UTF-8 (stray or missing
// continuation bytes, overlong forms, surrogates, values past U+10FFFF),
// naming the offset of the first: text that names something (a file, an
// entry) must never turn into another, valid name.
Result<std::u16string> utf16FromUtf8(std::string_view utf8);

// `utf16` in UTF-8. Fails on a surrogate without its other half.
Result<std::string> utf8FromUtf16(std::u16string_view utf16);

// `utf16` in UTF-8 with each lone surrogate written as U+FFFD: for text that
// is only shown (system messages), never for names.
std::string utf8FromUtf16Lossy(std::u16string_view utf16);

}  // namespace ferrovane::text
