// For the generators that write C++ sources: text as a string literal.
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>

namespace ferrovane::tools {

// A string literal in lines of about 100 characters; bytes outside printable
// ASCII, quotes, backslashes and question marks (trigraphs) are escaped.
inline std::string cppStringLiteral(std::string_view text) {
  std::string out = "\"";
  std::size_t line = 0;
  for (unsigned char c : text) {
    if (line >= 100) {
      out += "\"\n    \"";
      line = 0;
    }
    if (c == '"' || c == '\\' || c == '?') {
      out += '\\';
      out += static_cast<char>(c);
      line += 2;
    } else if (c < 0x20 || c >= 0x7F) {
      out += fmt::format("\\{:03o}", c);
      line += 4;
    } else {
      out += static_cast<char>(c);
      ++line;
    }
  }
  return out + "\"";
}

}  // namespace ferrovane::tools
