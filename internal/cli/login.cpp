#include "internal/cli/cli.h"
#include "internal/cli/command.h"
#include "internal/cli/errors.h"

namespace ferrovane::cli {

std::unique_ptr<Command> app::loginCommand() {
  auto login = std::make_unique<Command>("login", "Check an API token and store it with the server URL");
  login->args = noArgs();
  login->run = [](Command& c, const Args&) { return makeExitError(1, c.commandPath() + ": not implemented yet"); };
  return login;
}

std::unique_ptr<Command> app::logoutCommand() {
  auto logout = std::make_unique<Command>(
      "logout", "Forget the stored server URL and API token",
      "Deletes the token from the system keychain and the configuration file. The token stays valid on the "
      "server: revoke it with 'ferrovane api-token revoke'.");
  logout->args = noArgs();
  logout->run = [](Command& c, const Args&) { return makeExitError(1, c.commandPath() + ": not implemented yet"); };
  return logout;
}

}  // namespace ferrovane::cli
