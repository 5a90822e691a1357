// What the sixteen-byte scans for unsafe text share: the terminal-safe
// helpers and the JSON writer look for the same three-byte characters.
#pragma once

#ifdef __SSE2__
#include <emmintrin.h>

namespace ferrovane::text {

// The lanes of `v` that begin a character of U+2000 to U+207F (E2 then 80 or
// 81), where the line separators and the bidi controls are; `after` is the
// same sixteen bytes moved on by one. Other characters beginning with E2
// (arrows, check marks, box drawing) are left alone.
inline __m128i generalPunctuationLeads(__m128i v, __m128i after) {
  const __m128i isE2 = _mm_cmpeq_epi8(v, _mm_set1_epi8(static_cast<char>(0xE2)));
  const __m128i next80or81 = _mm_or_si128(_mm_cmpeq_epi8(after, _mm_set1_epi8(static_cast<char>(0x80))),
                                          _mm_cmpeq_epi8(after, _mm_set1_epi8(static_cast<char>(0x81))));
  return _mm_and_si128(isE2, next80or81);
}

}  // namespace ferrovane::text
#endif
