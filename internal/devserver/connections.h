// Connection handling of the HTTP and HTTPS servers. A request waits for
// its header block (and a small body), and over https for its TLS handshake
// first, on one thread that watches every open connection, so slow or
// half-sent requests hold no worker; only a request that has arrived goes to
// a worker. Each address holds a bounded number of connections, and a
// request that does not arrive in time is answered 408.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include <httplib.h>

namespace ferrovane::devserver {

struct ConnectionLimits {
  int workers = 32;                         // requests served at once
  int perClient = 64;                       // open connections from one address
  int total = 512;                          // open connections in all
  int requestTimeoutMs = 10000;             // for a header block (and a small body) to arrive, handshake included
  int keepAliveMs = 1000;                   // an idle connection is closed after this
  int keepAliveRequests = 100;              // requests on one connection
  int readTimeoutMs = 30000;                // a larger body: the longest pause between two reads
  int writeTimeoutMs = 30000;               // the longest pause of a client reading an answer
  std::size_t bufferedBodyBytes = 1 << 20;  // bodies up to this size arrive before a worker takes them
};

// When the request served on this thread began to arrive; unset between requests.
std::optional<std::chrono::steady_clock::time_point>& requestArrival();
// Set while answering when the answer ends its connection ("Connection: close").
bool& closeAfterAnswer();

struct Connection;
class ConnectionGate;

// Told of every request refused before it reached httplib (method and path
// as far as they arrived, raw), for the request log.
using RefusalLog = std::function<void(std::string_view method, std::string_view path, int status, double ms)>;

// Connections the kernel keeps waiting to be accepted: a burst of clients
// queues here instead of being dropped and retried a second later (the HTTP
// library listens with room for 5). The kernel caps it at net.core.somaxconn.
inline constexpr int kListenBacklog = 4096;

class GatedServer : public httplib::Server {
 public:
  GatedServer(ConnectionLimits limits, RefusalLog log);
  ~GatedServer() override;
  // After stop(): closes the waiting connections and waits for the requests under way.
  void finish();
  // After binding: lets kListenBacklog connections wait to be accepted.
  void widenBacklog();

 private:
  bool process_and_close_socket(socket_t sock) override;
  // Serves the request that has arrived; false when the connection is done.
  bool serve(Connection& connection);
  std::unique_ptr<ConnectionGate> gate_;
};

// The HTTPS server: the same gate, which also sees each TLS handshake
// through, within the deadline of the connection's first request.
class GatedTlsServer : public httplib::SSLServer {
 public:
  GatedTlsServer(const std::string& cert, const std::string& key, ConnectionLimits limits, RefusalLog log);
  ~GatedTlsServer() override;
  void finish();
  void widenBacklog();

 private:
  bool process_and_close_socket(socket_t sock) override;
  bool serve(Connection& connection);
  std::unique_ptr<ConnectionGate> gate_;
};

}  // namespace ferrovane::devserver
