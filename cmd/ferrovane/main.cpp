// The ferrovane command line: collects what the process received and hands
// it to Run.
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "api/embedded.h"
#include "internal/cli/cli.h"
#include "internal/cli/catalog/completion_scripts.h"
#include "internal/cli/credentials/keychain.h"
#include "internal/platform/buildinfo/buildinfo.h"
#include "internal/platform/console/console.h"
#include "internal/platform/core/context.h"
#include "internal/platform/core/io.h"

int main(int argc, char** argv) {
  using namespace ferrovane;
  FdReader in(console::standardInput);
  FdWriter out(console::standardOutput);
  FdWriter err(console::standardError);

  // Started from the file manager, the console window would close with the
  // usage text before anyone could read it.
  if (console::startedWithoutConsole()) {
    (void)out.write("This is a command line tool.\n\nYou need to open cmd.exe and run it from there.\n");
    std::this_thread::sleep_for(std::chrono::seconds(5));
    std::_Exit(1);
  }

  Context ctx = Context::background().withCancel();
  std::vector<std::string> args = console::processArguments(argc, argv);
  std::function<void()> restoreConsole = console::prepareConsole();

  cli::Env env;
  env.Stdin = &in;
  env.Stdout = &out;
  env.Stderr = &err;
  env.Getenv = console::environmentValue;
  env.Interactive = console::isTerminal(console::standardInput);
  env.StderrTerminal = console::isTerminal(console::standardError);
  env.StderrColumns = [] { return console::terminalColumns(console::standardError); };
  env.HideInput = [] { return console::hideTerminalInput(console::standardInput); };
  env.Version = FERROVANE_VERSION;
  env.Commit = buildinfo::CommitOrVCS();
  env.Catalog = embedded::catalog();
  env.CompletionScripts = &cli::compiledCompletionScripts();
  env.Keychain = cli::SystemKeychain();
  // Run asks for it before a command's action, from the main task, so no
  // task started earlier misses the signal mask; printing help or the
  // version starts no task at all. The first interrupt cancels the run's
  // context; later ones are swallowed until Run has returned, so a command
  // can finish its clean-up.
  env.WatchSignals = [ctx] { console::watchInterrupts([ctx] { ctx.cancel(); }); };

  int code = cli::Run(ctx, args, std::move(env));
  if (restoreConsole) restoreConsole();
  console::workDone();
  // A task waiting for interrupts stays blocked; ending the process ends it.
  std::_Exit(code);
}
