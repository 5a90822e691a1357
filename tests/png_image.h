// The pixels of a PNG file (8-bit RGB or RGBA, not interlaced: what a
// browser's screenshot is), for tests that look at what a page drew.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ferrovane::testing {

struct Rgb {
  std::uint8_t r = 0, g = 0, b = 0;
  friend bool operator==(const Rgb&, const Rgb&) = default;
};

struct PngImage {
  int width = 0, height = 0;
  std::vector<Rgb> pixels;  // row by row
  Rgb at(int x, int y) const { return pixels[static_cast<std::size_t>(y) * width + x]; }
};

// None when the file is not a PNG of that kind.
std::optional<PngImage> decodePng(std::string_view file);

}  // namespace ferrovane::testing
