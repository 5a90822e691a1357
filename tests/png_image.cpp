#include "tests/png_image.h"

#include <cstdlib>
#include <cstring>

#include <zlib.h>

namespace ferrovane::testing {

namespace {

std::uint32_t bigEndian(const unsigned char* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

int paeth(int a, int b, int c) {
  int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  return pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
}

}  // namespace

std::optional<PngImage> decodePng(std::string_view file) {
  const auto* data = reinterpret_cast<const unsigned char*>(file.data());
  if (file.size() < 8 || std::memcmp(data, "\x89PNG\r\n\x1a\n", 8) != 0) return std::nullopt;
  PngImage image;
  int channels = 0;
  std::string compressed;
  for (std::size_t at = 8; at + 12 <= file.size();) {
    std::uint32_t length = bigEndian(data + at);
    std::string_view type(file.data() + at + 4, 4);
    if (at + 12 + length > file.size()) return std::nullopt;
    const unsigned char* body = data + at + 8;
    if (type == "IHDR") {
      image.width = static_cast<int>(bigEndian(body));
      image.height = static_cast<int>(bigEndian(body + 4));
      if (body[8] != 8 || (body[9] != 2 && body[9] != 6) || body[12] != 0) return std::nullopt;
      channels = body[9] == 2 ? 3 : 4;
    } else if (type == "IDAT") {
      compressed.append(reinterpret_cast<const char*>(body), length);
    } else if (type == "IEND") {
      break;
    }
    at += 12 + length;
  }
  if (!channels || image.width <= 0 || image.height <= 0 || image.width > 20000 || image.height > 20000)
    return std::nullopt;
  const std::size_t stride = static_cast<std::size_t>(image.width) * channels;
  std::vector<unsigned char> raw((stride + 1) * image.height);
  uLongf rawSize = raw.size();
  if (uncompress(raw.data(), &rawSize, reinterpret_cast<const Bytef*>(compressed.data()), compressed.size()) != Z_OK ||
      rawSize != raw.size())
    return std::nullopt;
  std::vector<unsigned char> previous(stride, 0), row(stride);
  image.pixels.reserve(static_cast<std::size_t>(image.width) * image.height);
  for (int y = 0; y < image.height; ++y) {
    const unsigned char* line = raw.data() + y * (stride + 1);
    unsigned char filter = line[0];
    for (std::size_t i = 0; i < stride; ++i) {
      int a = i >= static_cast<std::size_t>(channels) ? row[i - channels] : 0, b = previous[i],
          c = i >= static_cast<std::size_t>(channels) ? previous[i - channels] : 0;
      int predicted = filter == 0 ? 0 : filter == 1 ? a : filter == 2 ? b : filter == 3 ? (a + b) / 2 : paeth(a, b, c);
      if (filter > 4) return std::nullopt;
      row[i] = static_cast<unsigned char>(line[1 + i] + predicted);
    }
    for (int x = 0; x < image.width; ++x)
      image.pixels.push_back({row[x * channels], row[x * channels + 1], row[x * channels + 2]});
    previous = row;
  }
  return image;
}

}  // namespace ferrovane::testing
