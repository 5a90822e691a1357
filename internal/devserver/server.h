// The development server over HTTP (or HTTPS): a Service behind cpp-httplib.
#pragma once

#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "internal/devserver/connections.h"
#include "internal/devserver/service.h"
#include "internal/platform/core/error.h"

namespace ferrovane::devserver {

struct ServerOptions {
  std::string host = "127.0.0.1";
  int port = 8787;  // 0: any free port
  std::string tlsCert, tlsKey;
  std::string catalogText;      // empty: the compiled-in catalog
  std::ostream* log = nullptr;  // one line per request; null: quiet
  int keepAliveSeconds = 1;     // an idle connection holds stop() up this long
  // Workers, bounds and time-outs of connections (keep-alive from keepAliveSeconds).
  ConnectionLimits connections;
  // Objects, runs and settings kept in this SQLite file, every change committed
  // before its answer; empty: in memory only. A JSON state file of an older
  // server is imported once.
  std::string stateFile;
  std::ostream* notices = nullptr;       // start-up notices (a state file imported)
  std::vector<std::string> mcpVersions;  // MCP revisions of "/mcp", newest first; empty: every one
  ServiceConfig service;
};

class Server {
 public:
  // Binds and starts serving on a thread of its own.
  static Result<std::unique_ptr<Server>> Start(ServerOptions options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  int port() const;
  std::string url() const;
  Service& service();
  // The one-time link that signs a browser in to the web pages.
  std::string signInLink() const;
  // Where raw upload bodies wait for their use; removed by stop().
  std::string uploadDir() const;
  // Stops accepting, finishes the requests under way and joins the thread.
  void stop();

 private:
  struct Impl;
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace ferrovane::devserver
