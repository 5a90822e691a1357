// The run environment, the application record and Run.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/http/http.h"
#include "internal/cli/credentials/config_access.h"
#include "internal/cli/credentials/keychain.h"
#include "internal/cli/output.h"
#include "internal/platform/core/context.h"
#include "internal/platform/core/error.h"
#include "internal/platform/core/io.h"

namespace ferrovane::cmdline {
class Command;
struct CompletionScripts;
struct Flag;
struct FlagOutline;
struct FlagValues;
}  // namespace ferrovane::cmdline

namespace ferrovane::cli {

// The command line is built on the platform's command framework and HTTP
// transport.
using namespace cmdline;
using namespace http;

class catalogIndex;
struct catalogOp;
struct client;
struct runDoc;
struct saved;
struct serverCredentials;
struct waitOptions;

using NowFunc = std::function<std::chrono::system_clock::time_point()>;
using SleepFunc = std::function<Error(const Context& ctx, std::chrono::nanoseconds duration)>;

// What the entry point hands to Run. Everything outside the program reaches
// the commands through these fields only.
struct Env {
  Reader* Stdin = nullptr;
  Writer* Stdout = nullptr;
  Writer* Stderr = nullptr;
  cli::Getenv Getenv;        // empty: every variable reads as ""
  bool Interactive = false;  // standard input is a console
  // Standard error is a console: long transfers draw a progress line there.
  bool StderrTerminal = false;
  // The width in columns of that console, asked at each drawing of the line
  // so that it follows a resized window; 0 when unknown. Empty: unknown.
  std::function<int()> StderrColumns;
  // Turns off the echo of the console input and returns what turns it back
  // on (empty when it could not). Empty: the echo stays as it is.
  std::function<std::function<void()>()> HideInput;
  std::string ConfigPath;                        // empty: FERROVANE_CONFIG, else the default path
  std::shared_ptr<const HttpClient> HTTPClient;  // empty: 90 s time-out
  std::string Version;                           // empty: "dev"
  std::string Commit;
  std::string_view Catalog;  // followed by at least 64 readable bytes, or copied
  // The completion scripts of the compiled-in catalog's tree, written by the
  // build (compiledCompletionScripts); used only while Catalog is that one.
  const cmdline::CompletionScripts* CompletionScripts = nullptr;
  // Called before a command's action runs (help and completion scripts
  // aside): from then on SIGINT and SIGTERM cancel the run's context instead
  // of ending the process. Empty: signals keep their disposition.
  std::function<void()> WatchSignals;
  NowFunc Now;                                  // empty: the system clock
  SleepFunc Sleep;                              // empty: sleep()
  std::shared_ptr<cli::Keychain> Keychain;      // empty: "no system keychain in this program"
  std::chrono::nanoseconds KeychainTimeout{0};  // zero or less: 10 s
};

// The one read of the stored token per run.
struct storedToken {
  std::string token;
  Error err;
};

// The application record every command works on.
struct app {
  Env env;
  Context ctx;
  std::shared_ptr<const catalogIndex> cat;
  std::string url;
  std::string token;
  std::string outputFlag = "table";  // --output as given; checked before a command runs
  bool yes = false;
  std::shared_ptr<struct storedToken> stored;  // the record; storedToken() reads through it

  // The format --output names; table for a name that is not known (an
  // error reported before it mattered).
  outputFormat output() const { return parseOutputFormat(outputFlag).value_or(outputFormat::table); }

  explicit app(Env e, Context c) : env(std::move(e)), ctx(std::move(c)) {}

  // Builds the command tree.
  Result<std::unique_ptr<Command>> root();
  // login, logout, mcp, version and upload, in that order.
  std::vector<std::unique_ptr<Command>> fixedCommands();
  // One group per catalog domain with a command per tool operation, sorted.
  // A group makes its commands, and a command its flags and long help, only
  // when the arguments reach it.
  std::vector<std::unique_ptr<Command>> operationCommands();
  // The command of the catalog's operation `index`.
  std::unique_ptr<Command> operationCommand(std::size_t index);
  // Gives the command of operation `index` its long help, flags and action.
  void completeOperationCommand(Command& cmd, std::size_t index);
  // The flags completeOperationCommand declares for operation `index`, without building it.
  std::vector<FlagOutline> operationFlags(std::size_t index) const;
  // Values for a flag's value in a shell's completion (complete.cpp).
  FlagValues completeValue(Command& cmd, const Flag& flag, std::string_view toComplete);
  // The ids the list operation gives, for the project on the line where it
  // needs one; nothing on any failure, within completionTimeout.
  FlagValues listedIds(Command& cmd, std::string_view listOperation);
  std::unique_ptr<Command> versionCommand();
  std::unique_ptr<Command> loginCommand();
  std::unique_ptr<Command> logoutCommand();
  // mcp --stdio: the local MCP server that forwards to the server's /mcp.
  std::unique_ptr<Command> mcpCommand();

  // Asks before a destructive or costly operation; an error with code 10
  // when it is not confirmed.
  Error confirm(const catalogOp& op);
  // Uploads the file (name and media type: empty for their defaults) and
  // returns the answer.
  Result<std::string> upload(const Context& c, const cli::client& apiClient, const std::string& path,
                             std::string_view name, std::string_view mediaType);
  // Uploads the file and returns its upload id.
  Result<std::string> uploadID(const Context& c, const cli::client& apiClient, const std::string& path);
  std::unique_ptr<Command> uploadCommand();
  // Saves a report to `destination` ("" : the server's file name, "-": standard output).
  Result<saved> downloadReportTable(const Context& c, const cli::client& apiClient, std::string_view projectId,
                                    std::string_view reportId, std::string_view format, std::string_view table,
                                    std::string_view destination);
  Result<saved> downloadReport(const Context& c, const cli::client& apiClient, std::string_view projectId,
                               std::string_view reportId, std::string_view format, std::string_view destination);
  std::unique_ptr<Command> reportDownloadCommand();

  // The run gate: follows a run to its end and returns its verdict as a quiet
  // exit error (nothing for exit code 0). run: the run as known before it is
  // read (unreadRun). started: this command started the run, so an interrupt
  // may stop it.
  Error follow(const Context& c, const cli::client& apiClient, const runDoc& run, bool started, waitOptions opts);
  // Follows the run of a run.start answer; without --wait (a start that was
  // interrupted) it stops that run instead.
  Error startAndWait(Command& cmd, const cli::client& apiClient, std::string_view answer, waitOptions opts);
  std::unique_ptr<Command> runWaitCommand();

  // The catalog operation `name` (a copy), or an error naming it.
  Result<catalogOp> op(std::string_view name) const;
  // A client of the resolved server URL and token.
  Result<cli::client> client();
  // The server URL and token of every request, from the flags, Env and the
  // configuration file.
  Result<serverCredentials> credentials();
  // The stored token of `cfg`, read at most once per process: the first
  // answer, error included, stays in `stored`.
  Result<std::string> storedToken(const Config& cfg);
  // What the keychain calls of this run use: Env's keychain, time-out and
  // standard error, and the run's context.
  keychainAccess keychain() const;

  // The build's commit, "unknown" when empty.
  std::string commit() const;

  // Server version check (never fails, prints a notice when the server is newer).
  bool checksVersion() const;
  void notice(std::string_view serverURL, std::string_view serverVersion);
  void checkServer(const Context& c, const cli::client* apiClient);
  void checkLoggedInServer(const Context& c);
};

// Runs the command line `args` (without the program name); returns the exit code.
int Run(const Context& ctx, const std::vector<std::string>& args, Env env);

// True when the error's text begins with "unknown command ".
bool isUnknownCommand(const Error& err);

}  // namespace ferrovane::cli
