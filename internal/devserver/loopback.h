// Which hosts can only mean this machine, for a server meant for it alone.
#pragma once

#include <string_view>

namespace ferrovane::devserver {

// True for "localhost" in any case, an IPv4 address of 127.0.0.0/8 written
// as four decimal parts (each 0-255), and ::1 (with or without brackets).
// Anything else, such as "127.0.0.1.example.com", is a name that DNS may
// point anywhere.
bool loopbackHost(std::string_view host);

// The same for "host[:port]", as a Host header or an origin carries it
// (an IPv6 address in brackets there).
bool loopbackAuthority(std::string_view authority);

}  // namespace ferrovane::devserver
