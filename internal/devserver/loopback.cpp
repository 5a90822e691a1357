#include "internal/devserver/loopback.h"

#include "internal/platform/text/text.h"

namespace ferrovane::devserver {

namespace {

// Four decimal parts of one to three digits, each at most 255, the first 127.
bool loopbackIPv4(std::string_view host) {
  int parts = 0;
  while (parts < 4) {
    std::size_t digits = 0;
    int value = 0;
    while (digits < host.size() && digits < 4 && text::isDigit(host[digits]))
      value = value * 10 + (host[digits++] - '0');
    if (digits == 0 || digits > 3 || value > 255 || (parts == 0 && value != 127)) return false;
    host.remove_prefix(digits);
    if (++parts < 4) {
      if (!host.starts_with('.')) return false;
      host.remove_prefix(1);
    }
  }
  return host.empty();
}

}  // namespace

bool loopbackHost(std::string_view host) {
  return text::equalFold(host, "localhost") || host == "::1" || host == "[::1]" || loopbackIPv4(host);
}

bool loopbackAuthority(std::string_view authority) {
  std::size_t hostEnd = authority.starts_with('[') ? authority.find(']') : authority.find(':');
  if (hostEnd == std::string_view::npos) return loopbackHost(authority);
  if (authority.starts_with('[')) ++hostEnd;
  std::string_view host = authority.substr(0, hostEnd), port = authority.substr(hostEnd);
  if (!port.empty()) {
    if (!port.starts_with(':') || port.size() > 6) return false;
    for (char c : port.substr(1))
      if (!text::isDigit(c)) return false;
  }
  return loopbackHost(host);
}

}  // namespace ferrovane::devserver
