// Signing in and out: the session answer and the confirmation line of login.
// The commands themselves are app::loginCommand and app::logoutCommand.
#pragma once

#include <string>
#include <string_view>

namespace ferrovane::cli {

// Who a token belongs to, as far as login shows it.
struct sessionInfo {
  std::string email;  // user.email
  bool hasOrganization = false;
  std::string organizationSlug;
  bool hasServiceAccount = false;
  std::string serviceAccountName;
};

// Reads the session answer leniently (member names without regard to case,
// unknown members ignored); a body that cannot be read leaves it empty.
sessionInfo parseSession(std::string_view body);

// "Logged in to <url> as <who> (<organization>).\n", outside text made safe.
std::string loginConfirmation(std::string_view url, const sessionInfo& session);

}  // namespace ferrovane::cli
