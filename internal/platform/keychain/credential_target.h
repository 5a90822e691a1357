// The name under which Windows Credential Manager keeps the entry of a service
// and an account. Portable, so both systems test it.
#pragma once

#include <string>
#include <string_view>

namespace ferrovane::keychain {

// "<service>:<account>", each byte that is not printable ASCII written as
// "%xx" (lower-case hex), and so are '%', '\' and the capitals A-Z; in the
// service ':' too. Credential Manager compares names without regard to case:
// a name without capitals, whose every '%' starts an escape and whose first
// ':' ends the service, is one pair's only. Typical accounts stay readable:
// "ferrovane-cli:https://host.example (0123456789ab)". ('\' too because
// Wine keeps entries under registry keys, named with '_' in place of '\'.)
std::string credentialTarget(std::string_view service, std::string_view account);

}  // namespace ferrovane::keychain
