// ferrovane-devserver: a local stand-in for the ferrovane platform.
#include <csignal>
#include <cstdio>
#include <iostream>

#include "internal/devserver/loopback.h"
#include "internal/devserver/options.h"
#include "internal/devserver/server.h"

using namespace ferrovane;
using namespace ferrovane::devserver;

int main(int argc, char** argv) {
  // Signals are taken by sigwait below; block them before any thread starts.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  auto parsed = parseArgs(std::vector<std::string>(argv + 1, argv + argc));
  if (!parsed) {
    std::cerr << "ferrovane-devserver: " << parsed.error().text() << "\n\n" << kUsage;
    return 2;
  }
  MainOptions opts = std::move(*parsed);
  if (opts.help) {
    std::cout << kUsage;
    return 0;
  }
  opts.server.log = opts.quiet ? nullptr : &std::cerr;
  opts.server.notices = &std::cerr;
  opts.server.stateFile = opts.stateFile;
  // A token given on the command line is known to its owner; only a generated one is shown.
  std::string generated;
  if (opts.server.service.tokens.empty()) {
    generated = generateToken();
    opts.server.service.tokens.push_back(Token{generated, "owner"});
  }
  if (!loopbackHost(opts.server.host))
    std::cerr << "Warning: listening on " << opts.server.host << ", reachable from other machines\n";

  auto server = Server::Start(opts.server);
  if (!server) {
    std::cerr << "ferrovane-devserver: " << server.error().text() << "\n";
    return 1;
  }
  std::cout << "ferrovane-devserver listening on " << (*server)->url();
  if (!generated.empty()) std::cout << " with token " << generated;
  std::cout << std::endl;
  // The web pages need a session: this link opens one, once.
  std::cout << "Pages: " << (*server)->signInLink() << " (signs in once)" << std::endl;

  int received = 0;
  sigwait(&signals, &received);
  std::cerr << "Stopping\n";
  (*server)->stop();
  return 0;
}
