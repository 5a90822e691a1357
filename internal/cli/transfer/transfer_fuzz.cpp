// File names from and for the server: a Content-Disposition value gives back
// the name it was built from in each of its forms, and a name taken from the
// server is always one the command line could upload and save beside others.
#include <limits.h>

#include <cstdint>
#include <string>

#include "internal/cli/transfer/transfer.h"
#include "internal/platform/core/fuzz.h"
#include "internal/platform/http/http.h"

using namespace ferrovane;

namespace {

std::string percentEncoded(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + '"';
}

void checkServerName(std::string_view disposition) {
  constexpr std::string_view fallback = "report.pdf";
  std::string name = cli::serverFileName(disposition, fallback);
  if (name == fallback) return;
  FUZZ_CHECK(!name.empty() && name.size() <= NAME_MAX);
  FUZZ_CHECK(name.find_first_of("/\\:") == std::string::npos);
  FUZZ_CHECK(!name.starts_with('.'));
  FUZZ_CHECK(!cli::uploadName(name));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto input = fuzz::text(data, size);
  (void)http::contentDispositionFilename(input);
  checkServerName(input);
  (void)cli::uploadName(input);
  (void)cli::uploadType(input, "");

  // The input as a name, in every form a server may send it.
  std::string name(input);
  auto extended = "attachment; filename*=UTF-8''" + percentEncoded(name);
  FUZZ_CHECK(http::contentDispositionFilename(extended) == name);
  checkServerName(extended);
  if (name.find('\0') == std::string::npos) {
    auto plain = "attachment; filename=" + quoted(name);
    FUZZ_CHECK(http::contentDispositionFilename(plain) == name);
    auto both = "attachment; filename=\"fallback\"; filename*=utf-8''" + percentEncoded(name);
    FUZZ_CHECK(name.empty() || http::contentDispositionFilename(both) == name);
  }
  if (!name.empty()) {
    std::string parts = "attachment";
    for (std::size_t at = 0, n = 0; at < name.size(); at += 7, ++n) {
      parts += "; filename*" + std::to_string(n) + "*=" + (n == 0 ? "UTF-8''" : "") +
               percentEncoded(std::string_view(name).substr(at, 7));
    }
    FUZZ_CHECK(http::contentDispositionFilename(parts) == name);
  }
  return 0;
}
