// The ferrovane command line: collects what the process received and hands
// it to Run.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/embedded.h"
#include "internal/cli/cli.h"
#include "internal/cli/catalog/completion_scripts.h"
#include "internal/cli/credentials/keychain.h"
#include "internal/platform/buildinfo/buildinfo.h"
#include "internal/platform/core/context.h"
#include "internal/platform/core/io.h"

namespace {

// Blocks SIGINT and SIGTERM in this task, and so in every task started after
// it, and waits for them on a task of its own: the first one cancels the
// run's context; later ones are swallowed until Run has returned, so a
// command can finish its clean-up. Run asks for it before a command's action,
// from the main task, so no task started earlier misses the mask; printing
// help or the version starts no task at all.
void watchSignals(const ferrovane::Context& ctx) {
  static std::once_flag started;
  std::call_once(started, [&ctx] {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread([set, ctx] {
      for (;;) {
        int sig = 0;
        if (sigwait(&set, &sig) == 0) ctx.cancel();
      }
    }).detach();
  });
}

}  // namespace

int main(int argc, char** argv) {
  using namespace ferrovane;
  Context ctx = Context::background().withCancel();

  std::vector<std::string> args(argv + 1, argv + argc);
  FdReader in(STDIN_FILENO);
  FdWriter out(STDOUT_FILENO);
  FdWriter err(STDERR_FILENO);

  cli::Env env;
  env.Stdin = &in;
  env.Stdout = &out;
  env.Stderr = &err;
  env.Getenv = [](std::string_view name) {
    const char* value = ::getenv(std::string(name).c_str());
    return value ? std::string(value) : std::string();
  };
  env.Interactive = cli::isTerminal(STDIN_FILENO);
  env.StderrTerminal = cli::isTerminal(STDERR_FILENO);
  env.StderrColumns = [] { return cli::terminalColumns(STDERR_FILENO); };
  env.HideInput = [] { return cli::hideTerminalInput(STDIN_FILENO); };
  env.Version = FERROVANE_VERSION;
  env.Commit = buildinfo::CommitOrVCS();
  env.Catalog = embedded::catalog();
  env.CompletionScripts = &cli::compiledCompletionScripts();
  env.Keychain = cli::SystemKeychain();
  env.WatchSignals = [ctx] { watchSignals(ctx); };

  int code = cli::Run(ctx, args, std::move(env));
  // The signal task stays blocked in sigwait; ending the process ends it.
  std::_Exit(code);
}
