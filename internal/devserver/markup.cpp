#include "internal/devserver/markup.h"

namespace ferrovane::devserver {

std::string markupEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";  // HTML 4 has no &apos;
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace ferrovane::devserver
