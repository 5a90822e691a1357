#include "internal/platform/keychain/credential_target.h"

namespace ferrovane::keychain {

namespace {

void appendEscaped(std::string& out, std::string_view part, bool inService) {
  static constexpr char hex[] = "0123456789abcdef";
  for (char ch : part) {
    const auto byte = static_cast<unsigned char>(ch);
    const bool plain = byte >= 0x20 && byte < 0x7F && !(byte >= 'A' && byte <= 'Z') && byte != '%' &&
                       byte != '\\' && !(inService && byte == ':');
    if (plain) {
      out += ch;
    } else {
      out += '%';
      out += hex[byte >> 4];
      out += hex[byte & 0xF];
    }
  }
}

}  // namespace

std::string credentialTarget(std::string_view service, std::string_view account) {
  std::string target;
  target.reserve(service.size() + 1 + account.size());
  appendEscaped(target, service, true);
  target += ':';
  appendEscaped(target, account, false);
  return target;
}

}  // namespace ferrovane::keychain
