#include "internal/cli/version.h"

#include <charconv>
#include <optional>

#include "internal/cli/cli.h"
#include "internal/cli/client.h"
#include "internal/platform/cmdline/command.h"
#include "internal/cli/errors.h"
#include "internal/platform/json/json.h"
#include "internal/platform/json/ordered.h"
#include "internal/cli/safe.h"
#include "internal/cli/exit_codes.h"

namespace ferrovane::cli {

namespace {

std::string_view dropV(std::string_view s) {
  if (s.starts_with('v')) s.remove_prefix(1);
  return s;
}

// A decimal whole number of zero or more, a leading "+" accepted.
std::optional<unsigned long long> parseNumber(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  unsigned long long n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return n;
}

}  // namespace

std::optional<version> parseVersion(std::string_view text) {
  text = dropV(text);
  version v;
  std::string_view core = text;
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    core = text.substr(0, dash);
    std::string_view rest = text.substr(dash + 1);
    auto second = rest.find('-');
    if (second == std::string_view::npos) return std::nullopt;
    auto commits = parseNumber(rest.substr(0, second));
    std::string_view hash = rest.substr(second + 1);
    if (!commits || hash.size() < 2 || hash[0] != 'g' || hash.find('-') != std::string_view::npos) {
      return std::nullopt;
    }
    v.parts[3] = *commits;
  }
  for (int i = 0; i < 3; ++i) {
    auto dot = core.find('.');
    if ((i < 2) == (dot == std::string_view::npos)) return std::nullopt;
    auto n = parseNumber(core.substr(0, dot));
    if (!n) return std::nullopt;
    v.parts[i] = *n;
    core = dot == std::string_view::npos ? std::string_view() : core.substr(dot + 1);
  }
  return v;
}

bool ServerNewer(std::string_view cliVersion, std::string_view serverVersion) {
  cliVersion = dropV(cliVersion);
  serverVersion = dropV(serverVersion);
  if (cliVersion == serverVersion || serverVersion.empty()) return false;
  auto cli = parseVersion(cliVersion);
  auto server = parseVersion(serverVersion);
  if (!cli || !server) return true;
  return *server > *cli;
}

bool app::checksVersion() const { return env.Getenv("FERROVANE_NO_VERSION_CHECK") != "1"; }

void app::notice(std::string_view serverURL, std::string_view serverVersion) {
  if (!checksVersion() || !ServerNewer(env.Version, serverVersion)) return;
  while (serverURL.ends_with('/')) serverURL.remove_suffix(1);
  (void)env.Stderr->write(fmt::format("The server runs {} and this CLI is {}: download the matching CLI from {}{}\n",
                                      safeLine(serverVersion), env.Version, safeLine(serverURL), "/app/developer"));
}

namespace {

constexpr auto kVersionCheckTimeout = std::chrono::seconds(5);

struct versionInfo {
  std::string Version;
  std::string Commit;
};

// system.info of the client's server.
Result<versionInfo> serverVersion(const Context& ctx, const cli::client& apiClient) {
  auto answer = apiClient.doRequest(ctx, "GET", apiClient.baseURL + "/api/v1/system/info", nullptr);
  if (!answer) return fail(answer.error());
  if (answer->status != 200) {
    return fail(apiError(answer->status, answer->body, answer->retryAfter, answer->server));
  }
  auto doc = json::parse(answer->body);
  const json::Value* version = doc && doc->isObject() ? doc->find("version") : nullptr;
  if (!version || !version->isString() || version->asString().empty()) {
    return fail(makeExitError(exitFailure, "system.info: unexpected answer"));
  }
  const json::Value* commit = doc->find("commit");
  return versionInfo{version->asString(), commit && commit->isString() ? commit->asString() : std::string()};
}

// The JSON text of one side of the version output, at the given indent.
std::string versionInfoJSON(const versionInfo& info) {
  json::OrderedObject doc;
  doc.text("version", info.Version);
  doc.text("commit", info.Commit);
  return doc.str();
}

}  // namespace

void app::checkServer(const Context& c, const cli::client* apiClient) {
  if (!apiClient || !checksVersion()) return;
  auto info = serverVersion(c.withTimeout(kVersionCheckTimeout), *apiClient);
  if (info) notice(apiClient->baseURL, info->Version);
}

void app::checkLoggedInServer(const Context& c) {
  auto apiClient = client();
  if (apiClient) checkServer(c, &*apiClient);
}

std::unique_ptr<Command> app::versionCommand() {
  auto cmd = std::make_unique<Command>(
      "version", "Show the version of this command line and of the server",
      "Shows the version and commit of this command line and, when you are logged in, those of the server "
      "(system.info). When the server is newer, download the matching command line from <server>/app/developer. "
      "'ferrovane --version' prints the version of this command line only, without a request.");
  cmd->args = noArgs();
  cmd->run = [this](Command& c, const Args&) -> Error {
    versionInfo cliSide{env.Version, commit()};
    auto apiClient = client();
    std::optional<versionInfo> serverSide;
    if (apiClient) {
      auto info = serverVersion(c.context().withTimeout(kVersionCheckTimeout), *apiClient);
      if (info) {
        serverSide = std::move(*info);
      } else {
        (void)env.Stderr->write(fmt::format("Server {}: version not available ({})\n", safeLine(apiClient->baseURL),
                                            errText(info.error())));
      }
    }

    if (output() == outputFormat::json) {
      json::OrderedObject doc;
      doc.add("cli", versionInfoJSON(cliSide));
      doc.add("server", serverSide ? versionInfoJSON(*serverSide) : std::string("null"));
      (void)c.outStream().write(jsonSafe(doc.str()) + "\n");
    } else {
      std::string text = fmt::format("Command line  {} (commit {})\n", cliSide.Version, cliSide.Commit);
      if (serverSide) {
        text += fmt::format("Server        {} (commit {}) at {}\n", safeLine(serverSide->Version),
                            safeLine(serverSide->Commit), safeLine(apiClient->baseURL));
      } else if (!apiClient) {
        text += "Server        not logged in (ferrovane login --token-stdin)\n";
      }
      (void)c.outStream().write(text);
    }
    if (serverSide) notice(apiClient->baseURL, serverSide->Version);
    return {};
  };
  return cmd;
}

}  // namespace ferrovane::cli
