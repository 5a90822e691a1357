#include "internal/cli/credentials/login.h"

#include <unistd.h>

#include <cerrno>
#include <span>

#include <fmt/format.h>

#include "internal/cli/cli.h"
#include "internal/cli/client.h"
#include "internal/platform/cmdline/command.h"
#include "internal/cli/credentials/config_access.h"
#include "internal/cli/credentials/credentials.h"
#include "internal/cli/errors.h"
#include "internal/platform/json/json.h"
#include "internal/platform/text/text.h"
#include "internal/cli/credentials/keychain.h"
#include "internal/cli/safe.h"
#include "internal/cli/credentials/token_store.h"
#include "internal/cli/exit_codes.h"

namespace ferrovane::cli {

namespace {

using text::equalFold;
using text::trimSpace;

// The member `name` of an object, matched without regard to case (an exact
// match preferred); nullptr when absent or not an object.
const json::Value* member(const json::Value* object, std::string_view name) {
  if (!object || !object->isObject()) return nullptr;
  if (const json::Value* exact = object->find(name)) return exact;
  for (const auto& [key, value] : object->asObject()) {
    if (equalFold(key, name)) return &value;
  }
  return nullptr;
}

std::string stringMember(const json::Value* object, std::string_view name) {
  const json::Value* v = member(object, name);
  return v && v->isString() ? v->asString() : std::string();
}

}  // namespace

sessionInfo parseSession(std::string_view body) {
  sessionInfo info;
  auto doc = json::parse(body);
  if (!doc) return info;  // the identity is only shown; the status decided
  const json::Value* root = &*doc;
  info.email = stringMember(member(root, "user"), "email");
  if (const json::Value* org = member(root, "organization"); org && org->isObject()) {
    info.hasOrganization = true;
    info.organizationSlug = stringMember(org, "slug");
  }
  if (const json::Value* account = member(root, "serviceAccount"); account && account->isObject()) {
    info.hasServiceAccount = true;
    info.serviceAccountName = stringMember(account, "name");
  }
  return info;
}

std::string loginConfirmation(std::string_view url, const sessionInfo& session) {
  std::string who =
      session.hasServiceAccount ? "service account " + safeLine(session.serviceAccountName) : safeLine(session.email);
  std::string org =
      session.hasOrganization ? "organization " + safeLine(session.organizationSlug) : std::string("no organization");
  return fmt::format("Logged in to {} as {} ({}).\n", safeLine(url), who, org);
}

namespace {

// The first line of standard input, trimmed; an error only when nothing at
// all could be read. An interrupt ends the wait for it.
Result<std::string> readTokenLine(const Context& ctx, Reader* in) {
  std::string line;
  Error readErr;
  if (in) {
    // Byte by byte, so nothing after the first line is consumed.
    char c = 0;
    for (;;) {
      auto n = readUntilDone(ctx, *in, std::span<char>(&c, 1));
      if (!n) {
        readErr = n.error();
        break;
      }
      if (*n == 0) {
        readErr = newError("EOF");
        break;
      }
      line += c;
      if (c == '\n') break;
    }
  } else {
    readErr = newError("EOF");
  }
  if (line.empty() && readErr) {
    return fail(makeExitError(exitUsage, fmt::format("read the token from stdin: {}", readErr.text())));
  }
  return std::string(trimSpace(line));
}

Error login(app& a, Command& c, bool tokenStdin, bool insecure) {
  auto path = configPath(a.env.ConfigPath, a.env.Getenv);
  if (!path) return makeExitError(exitFailure, path.error().text());
  auto loaded = loadConfig(*path);
  if (!loaded) return makeExitError(exitFailure, loaded.error().text());
  const Config& earlier = *loaded;

  std::string server = serverURL(a.url, a.env.Getenv, earlier);
  std::string token = firstNonEmpty({a.token, a.env.Getenv("FERROVANE_TOKEN")});
  if (tokenStdin) {
    // Typed or pasted on a console, the token must not stay on the screen.
    std::function<void()> restore;
    if (a.env.Interactive) {
      if (a.env.HideInput) restore = a.env.HideInput();
      (void)a.env.Stderr->write("API token: ");
    }
    auto line = readTokenLine(c.context(), a.env.Stdin);
    if (restore) restore();
    if (!line) return line.error();
    token = std::move(*line);
  }

  bool moving = false;
  if (token.empty() && !earlier.Token.empty() && earlier.KeychainAccount.empty()) {
    if (Error err = sameServer(server, earlier)) return err;
    if (Error err = earlier.checkPrivate()) return err;
    token = earlier.Token;
    moving = true;
  }
  if (token.empty()) return makeExitError(exitUsage, "login needs a token (--token-stdin or FERROVANE_TOKEN)");

  if (serverFromFile(a.url, a.env.Getenv, earlier)) {
    if (Error err = earlier.checkServerSource()) return err;
  }
  auto url = normalizeURL(server, a.env.Getenv("FERROVANE_ALLOW_HTTP") == "1");
  if (!url) return makeExitError(exitUsage, url.error().text());

  client apiClient = newClient(*url, token, a.env.HTTPClient, a.env.Version);
  auto answer = apiClient.doRequest(c.context(), "GET", *url + "/api/v1/session", nullptr);
  if (!answer) return answer.error();
  if (answer->status != 200) return apiError(answer->status, answer->body, answer->retryAfter, answer->server);
  sessionInfo session = parseSession(answer->body);

  auto inKeychain = storeToken(a.keychain(), *path, *url, token, insecure, earlier);
  if (!inKeychain) return makeExitError(exitFailure, fmt::format("save configuration: {}", inKeychain.error().text()));

  std::string confirmation = loginConfirmation(apiClient.baseURL, session);
  if (moving && *inKeychain) {
    confirmation += fmt::format("The token was moved from {} to the system keychain.\n", *path);
  }
  (void)c.outStream().write(confirmation);

  a.checkServer(c.context(), &apiClient);
  return {};
}

Error logout(app& a, Command& c) {
  auto path = configPath(a.env.ConfigPath, a.env.Getenv);
  if (!path) return makeExitError(exitFailure, path.error().text());

  Error kept;
  // An unreadable or invalid file names no entry we could trust; it is
  // removed all the same.
  if (auto cfg = loadConfig(*path); cfg && !cfg->KeychainAccount.empty()) {
    if (Error err = keychainDelete(a.keychain(), cfg->KeychainAccount)) {
      kept = wrapError(
          fmt::format("{}; delete the entry {}, {} there", err.text(), keychainService, safeLine(cfg->KeychainAccount)),
          err);
    }
  }

  if (::unlink(path->c_str()) != 0 && errno != ENOENT) {
    return makeExitError(exitFailure, makePathError("remove", *path, errno).text());
  }
  removeSaveLeftovers(*path);
  if (kept) {
    return makeExitError(exitFailure, fmt::format("the configuration file was deleted, but the token stays in the "
                                                  "system keychain ({})",
                                                  safeLine(kept.text())));
  }
  (void)c.outStream().write("Logged out.\n");
  return {};
}

}  // namespace

std::unique_ptr<Command> app::loginCommand() {
  auto cmd = std::make_unique<Command>(
      "login", "Check an API token and store it with the server URL",
      fmt::format("Checks the API token against the server (session.current), keeps it in the system keychain "
                  "(macOS Keychain, Windows Credential Manager, the Secret Service on Linux) and writes the URL and a "
                  "reference to it in the configuration file (mode 0600). Without a keychain, or with "
                  "--insecure-storage, the token is written in the file itself. The token comes from --token-stdin "
                  "or FERROVANE_TOKEN; without either, a token kept in the file by an earlier version is checked "
                  "again and moved to the keychain. The server is {} unless --url, FERROVANE_URL or the "
                  "configuration file gives another one (a self-hosted server).",
                  publicServiceURL()));
  cmd->args = noArgs();
  struct loginFlags {
    bool tokenStdin = false;
    bool insecureStorage = false;
  };
  auto flags = std::make_shared<loginFlags>();
  cmd->flags().addBool("token-stdin", 0, &flags->tokenStdin, false, "Read the token from the first line of stdin");
  cmd->flags().addBool("insecure-storage", 0, &flags->insecureStorage, false,
                       "Write the token in the configuration file (mode 0600) instead of the system keychain");
  cmd->run = [this, flags](Command& c, const Args&) {
    return login(*this, c, flags->tokenStdin, flags->insecureStorage);
  };
  return cmd;
}

std::unique_ptr<Command> app::logoutCommand() {
  auto cmd = std::make_unique<Command>(
      "logout", "Forget the stored server URL and API token",
      "Deletes the token from the system keychain and the configuration file. The token stays valid on the "
      "server: revoke it with 'ferrovane api-token revoke'.");
  cmd->args = noArgs();
  cmd->run = [this](Command& c, const Args&) { return logout(*this, c); };
  return cmd;
}

}  // namespace ferrovane::cli
