// Helpers of the libFuzzer targets (*_fuzz.cpp): a property that does not
// hold ends the run like a crash, so libFuzzer keeps the input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <utility>

namespace ferrovane::fuzz {

[[noreturn]] inline void broken(const char* what, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: property does not hold: %s\n", file, line, what);
  std::fflush(stderr);
  std::abort();
}

inline std::string_view text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Splits the input at its first NUL: two texts from one input.
inline std::pair<std::string_view, std::string_view> split(std::string_view input) {
  auto cut = input.find('\0');
  if (cut == std::string_view::npos) return {input, {}};
  return {input.substr(0, cut), input.substr(cut + 1)};
}

}  // namespace ferrovane::fuzz

#define FUZZ_CHECK(condition)                                                    \
  do {                                                                           \
    if (!(condition)) ::ferrovane::fuzz::broken(#condition, __FILE__, __LINE__); \
  } while (0)
