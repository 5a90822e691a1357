#include "internal/cli/cli.h"

#include <mutex>
#include <string_view>
#include <utility>

#include "api/embedded.h"
#include "internal/cli/client.h"
#include "internal/platform/cmdline/command.h"
#include "internal/cli/catalog/catalog.h"
#include "internal/cli/catalog/catalog_index.h"
#include "internal/cli/credentials/credentials.h"
#include "internal/cli/errors.h"
#include "internal/cli/exit_codes.h"
#include "internal/platform/text/text.h"

namespace ferrovane::cli {

namespace {

constexpr std::string_view kRootShort =
    "Ferrovane command line (ferrovane): every operation of the platform, from your terminal or CI";
constexpr std::string_view kRootLong =
    "Ferrovane command line (ferrovane). Sign in once with 'ferrovane login --token-stdin' and paste an API token "
    "(create it in the web interface), then run 'ferrovane <domain> <operation> --help'.\n"
    "Environment: FERROVANE_URL, FERROVANE_TOKEN and FERROVANE_CONFIG override the configuration file.";
constexpr std::string_view kTokenWarning =
    "Warning: --token shows the API token to the other programs of this computer and leaves it in your shell "
    "history: use 'ferrovane login --token-stdin' or the FERROVANE_TOKEN variable instead.\n";

// The HTTP client every request uses unless the caller gave one.
constexpr auto kRequestTimeout = std::chrono::seconds(90);

Error flagErrors(Command& cmd, Error err) {
  const std::string message = err.text();
  return usageError("{}\nRun '{} --help' for usage.", text::trimSpace(message, " \t\r\n"), cmd.commandPath());
}

// Help and completion scripts only print what the tree holds and end at
// once: an interrupt may end them the default way.
bool printsOnly(Command& cmd) {
  Command* top = &cmd;
  while (top->parent() != nullptr && top->parent()->parent() != nullptr) top = top->parent();
  const std::string name = top->name();
  return top->parent() != nullptr && (name == "help" || name == "completion");
}

// Keeps a run's command tree until the next run: a process with one run
// exits without tearing down what it built, and tests that run many times
// hold one tree at a time.
void keepUntilNextRun(std::unique_ptr<Command> tree) {
  static std::mutex mu;
  static std::unique_ptr<Command> kept;
  std::unique_ptr<Command> previous;
  std::lock_guard lock(mu);
  previous = std::exchange(kept, std::move(tree));
}

}  // namespace

bool isUnknownCommand(const Error& err) { return err && err.text().starts_with("unknown command "); }

Result<catalogOp> app::op(std::string_view name) const {
  if (cat) {
    if (const catalogOp* operation = cat->find(name)) return *operation;
  }
  return fail(makeExitError(
      exitFailure, "this command line lacks the operation " + std::string(name) + ": download the CLI of your server"));
}

Result<cli::client> app::client() {
  auto creds = credentials();
  if (!creds) return fail(creds.error());
  return newClient(creds->url, creds->token, env.HTTPClient, env.Version);
}

Result<serverCredentials> app::credentials() {
  return cli::credentials(credentialSources{.url = url,
                                            .token = token,
                                            .configPath = env.ConfigPath,
                                            .getenv = env.Getenv,
                                            .stored = [this](const Config& cfg) { return storedToken(cfg); }});
}

Result<std::string> app::storedToken(const Config& cfg) {
  if (!stored) {
    auto result = readStoredToken(keychain(), cfg);
    auto record = std::make_shared<struct storedToken>();
    if (result) {
      record->token = std::move(*result);
    } else {
      record->err = result.error();
    }
    stored = std::move(record);
  }
  if (stored->err) return fail(stored->err);
  return stored->token;
}

keychainAccess app::keychain() const {
  return keychainAccess{.keychain = env.Keychain, .timeout = env.KeychainTimeout, .ctx = ctx, .notices = env.Stderr};
}

std::string app::commit() const { return env.Commit.empty() ? "unknown" : env.Commit; }

Result<std::unique_ptr<Command>> app::root() {
  // The compiled-in catalog was checked and turned into tables by the build;
  // any other document is read now.
  const bool compiledCatalog =
      env.Catalog.data() == embedded::catalog().data() && env.Catalog.size() == embedded::catalog().size();
  if (compiledCatalog) {
    cat = catalogIndex::compiled();
  } else {
    auto parsed = parseCatalog(env.Catalog);
    if (!parsed) return fail(withContext("embedded catalog", parsed.error()));
    cat = std::make_shared<const catalogIndex>(std::move(*parsed));
  }

  auto root = std::make_unique<Command>("ferrovane", std::string(kRootShort), std::string(kRootLong));
  root->version = env.Version;
  root->out = env.Stdout;
  root->flagErrorFunc = flagErrors;
  // Scripts written by the build describe the compiled-in catalog's tree only.
  if (compiledCatalog) root->completionScripts = env.CompletionScripts;
  root->valueCompleter = [this](Command& cmd, const Flag& flag, std::string_view toComplete) {
    return completeValue(cmd, flag, toComplete);
  };

  auto& global = root->persistentFlags();
  global.addString("url", 0, &url, "",
                   "Server URL, for a self-hosted server (default: FERROVANE_URL, the logged-in server, then " +
                       std::string(FERROVANE_PUBLIC_URL) + ")");
  global.addString("token", 0, &token, "",
                   "API token (default: FERROVANE_TOKEN or the logged-in token); hidden: other programs and the "
                   "shell history see it");
  global.addString("output", 'o', &outputFlag, "table", "Output format: table or json");
  global.addBool("yes", 'y', &yes, false, "Confirm destructive and costly operations without asking");
  if (Error err = global.markHidden("token")) return fail(err);

  root->persistentPreRun = [this](Command& cmd, const Args&) -> Error {
    if (!parseOutputFormat(outputFlag)) return usageError("--output must be table or json");
    if (cmd.flagChanged("token")) (void)env.Stderr->write(kTokenWarning);
    if (env.WatchSignals && !printsOnly(cmd)) env.WatchSignals();
    return {};
  };

  for (auto& command : fixedCommands()) root->add(std::move(command));
  for (auto& group : operationCommands()) root->add(std::move(group));
  return root;
}

std::vector<std::unique_ptr<Command>> app::fixedCommands() {
  std::vector<std::unique_ptr<Command>> commands;

  commands.push_back(loginCommand());
  commands.push_back(logoutCommand());

  commands.push_back(mcpCommand());

  commands.push_back(versionCommand());

  commands.push_back(uploadCommand());
  return commands;
}

int Run(const Context& ctx, const std::vector<std::string>& args, Env env) {
  if (!env.Getenv) env.Getenv = [](std::string_view) { return std::string(); };
  if (!env.HTTPClient) {
    auto client = std::make_shared<HttpClient>();
    client->timeout = kRequestTimeout;
    env.HTTPClient = client;
  }
  // Our own copy refuses redirects, so the token never follows one; the
  // caller's client keeps its policy.
  auto refusing = std::make_shared<HttpClient>(*env.HTTPClient);
  refusing->redirects = RedirectPolicy::Refuse;
  env.HTTPClient = refusing;
  if (env.Version.empty()) env.Version = "dev";
  if (!env.Now) env.Now = [] { return std::chrono::system_clock::now(); };
  if (!env.Sleep) env.Sleep = [](const Context& c, std::chrono::nanoseconds d) { return sleep(c, d); };

  app a(std::move(env), ctx);
  auto root = a.root();
  if (!root) {
    (void)a.env.Stderr->write("Error: " + root.error().text() + "\n");
    return exitFailure;
  }

  Error err = (*root)->execute(ctx, args);
  if (isUnknownCommand(err)) {
    // The check may ask the keychain and the server: an interrupt ends the
    // check, and the error is still printed.
    if (a.env.WatchSignals) a.env.WatchSignals();
    a.checkLoggedInServer(ctx);
  }
  if (err) printError(*a.env.Stderr, err, a.output() == outputFormat::json);
  keepUntilNextRun(std::move(*root));
  return exitCode(err);
}

}  // namespace ferrovane::cli
