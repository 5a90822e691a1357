// ferrovane-devserver: a local stand-in for the ferrovane platform.
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "internal/devserver/options.h"
#include "internal/devserver/server.h"

using namespace ferrovane;
using namespace ferrovane::devserver;

namespace {

Result<void> loadState(Service& service, const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};  // a first start: nothing saved yet
  std::stringstream text;
  text << in.rdbuf();
  auto doc = json::parse(text.str());
  if (!doc) return fail(withContext("state file " + path, doc.error()));
  if (auto ok = service.loadState(*doc); !ok) return fail(withContext("state file " + path, ok.error()));
  return {};
}

// Written through a temporary file and a rename, so a crash never leaves half a file.
Result<void> saveState(const Service& service, const std::string& path) {
  auto text = json::write(service.saveState());
  if (!text) return fail(text.error());
  std::string temp = path + ".tmp";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << *text << '\n';
    if (!out.flush()) return fail(errorf("cannot write {}", temp));
  }
  std::error_code ec;
  std::filesystem::rename(temp, path, ec);
  if (ec) return fail(errorf("cannot replace {}: {}", path, ec.message()));
  return {};
}

bool isLoopback(const std::string& host) { return host == "localhost" || host == "::1" || host.starts_with("127."); }

}  // namespace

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
  // A token given on the command line is known to its owner; only a generated one is shown.
  std::string generated;
  if (opts.server.service.tokens.empty()) {
    generated = generateToken();
    opts.server.service.tokens.push_back(Token{generated, "owner"});
  }
  if (!isLoopback(opts.server.host))
    std::cerr << "Warning: listening on " << opts.server.host << ", reachable from other machines\n";

  auto server = Server::Start(opts.server);
  if (!server) {
    std::cerr << "ferrovane-devserver: " << server.error().text() << "\n";
    return 1;
  }
  if (!opts.stateFile.empty()) {
    if (auto ok = loadState((*server)->service(), opts.stateFile); !ok) {
      std::cerr << "ferrovane-devserver: " << ok.error().text() << "\n";
      return 1;
    }
  }
  std::cout << "ferrovane-devserver listening on " << (*server)->url();
  if (!generated.empty()) std::cout << " with token " << generated;
  std::cout << std::endl;

  int received = 0;
  sigwait(&signals, &received);
  std::cerr << "Stopping\n";
  (*server)->stop();
  if (!opts.stateFile.empty()) {
    if (auto ok = saveState((*server)->service(), opts.stateFile); !ok) {
      std::cerr << "ferrovane-devserver: " << ok.error().text() << "\n";
      return 1;
    }
  }
  return 0;
}
