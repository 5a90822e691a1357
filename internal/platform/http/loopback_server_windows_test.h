// A small HTTP/1.1 server on 127.0.0.1 for the Windows tests of the client
// (Winsock; cpp-httplib has no Windows build here). One task per connection,
// one request per connection ("Connection: close"); handlers answer with
// canned bytes and may hold an answer back until the server stops.
#pragma once

// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
// clang-format on

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "internal/platform/http/http.h"
#include "internal/platform/text/text.h"

namespace ferrovane::http::testing {

struct ReceivedRequest {
  std::string method;
  std::string target;  // as in the request line
  Headers headers;
  std::string body;  // chunks joined
  std::string header(std::string_view name) const { return std::string(headerValue(headers, name)); }
};

class LoopbackServer;

// One accepted connection, for the handler to answer on.
class Connection {
 public:
  Connection(SOCKET socket, const LoopbackServer& server) : socket_(socket), server_(server) {}

  // Sends raw bytes; false once the client has gone.
  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      int n = ::send(socket_, bytes.data(), static_cast<int>(std::min<std::size_t>(bytes.size(), 1 << 20)), 0);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // A status line and headers (with "Connection: close"), without a body.
  bool head(int status, const Headers& headers) {
    std::string text = fmt::format("HTTP/1.1 {} {}\r\n", status, status == 200 ? "OK" : "Status");
    for (const auto& [name, value] : headers) text += name + ": " + value + "\r\n";
    text += "Connection: close\r\n\r\n";
    return send(text);
  }

  // A whole answer with its Content-Length.
  bool answer(int status, Headers headers, std::string_view body) {
    headers.emplace_back("Content-Length", std::to_string(body.size()));
    return head(status, headers) && send(body);
  }

  bool chunk(std::string_view bytes) { return send(fmt::format("{:x}\r\n", bytes.size())) && send(bytes) && send("\r\n"); }
  bool lastChunk() { return send("0\r\n\r\n"); }

  const LoopbackServer& server() const { return server_; }

 private:
  SOCKET socket_;
  const LoopbackServer& server_;
};

using Handler = std::function<void(const ReceivedRequest&, Connection&)>;

class LoopbackServer {
 public:
  explicit LoopbackServer(Handler handler) : handler_(std::move(handler)) {
    WSADATA data;
    ::WSAStartup(MAKEWORD(2, 2), &data);
    listener_ = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int length = sizeof addr;
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &length);
    port_ = ntohs(addr.sin_port);
    ::listen(listener_, 16);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }

  ~LoopbackServer() {
    stopping_ = true;
    ::closesocket(listener_);
    acceptor_.join();
    std::vector<std::thread> workers;
    {
      std::lock_guard lock(mu_);
      workers.swap(workers_);
    }
    for (auto& worker : workers) worker.join();
    ::WSACleanup();
  }

  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  int port() const { return port_; }
  std::string url(std::string_view path) const { return fmt::format("http://127.0.0.1:{}{}", port_, path); }

  std::vector<ReceivedRequest> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

  // Holds an answer back for at most `atMost`, less when the server stops.
  void hold(std::chrono::milliseconds atMost) const {
    auto until = std::chrono::steady_clock::now() + atMost;
    while (!stopping_ && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

 private:
  void acceptLoop() {
    for (;;) {
      SOCKET client = ::accept(listener_, nullptr, nullptr);
      if (client == INVALID_SOCKET) return;  // closed: the server stops
      // A client that stops sending does not keep the server from stopping.
      DWORD timeoutMs = 10'000;
      ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeoutMs), sizeof timeoutMs);
      std::lock_guard lock(mu_);
      workers_.emplace_back([this, client] {
        serve(client);
        ::shutdown(client, SD_SEND);
        ::closesocket(client);
      });
    }
  }

  void serve(SOCKET client) {
    std::string data;
    auto fill = [&] {
      char buffer[65536];
      int n = ::recv(client, buffer, sizeof buffer, 0);
      if (n <= 0) return false;
      data.append(buffer, static_cast<std::size_t>(n));
      return true;
    };
    std::size_t end;
    while ((end = data.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return;
    }
    ReceivedRequest request;
    std::string_view head(data.data(), end);
    bool first = true;
    while (!head.empty()) {
      auto lineEnd = head.find("\r\n");
      std::string_view line = head.substr(0, lineEnd);
      head = lineEnd == std::string_view::npos ? std::string_view() : head.substr(lineEnd + 2);
      if (first) {
        first = false;
        auto blank = line.find(' ');
        request.method = std::string(line.substr(0, blank));
        auto rest = line.substr(blank + 1);
        request.target = std::string(rest.substr(0, rest.find(' ')));
        continue;
      }
      auto colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      request.headers.emplace_back(std::string(line.substr(0, colon)),
                                   std::string(text::trimLeft(line.substr(colon + 1), " \t")));
    }
    data.erase(0, end + 4);
    if (text::equalFold(request.header("Transfer-Encoding"), "chunked")) {
      for (;;) {
        std::size_t lineEnd;
        while ((lineEnd = data.find("\r\n")) == std::string::npos) {
          if (!fill()) return;
        }
        const std::size_t size = std::stoul(data.substr(0, lineEnd), nullptr, 16);
        while (data.size() < lineEnd + 2 + size + 2) {
          if (!fill()) return;
        }
        request.body += data.substr(lineEnd + 2, size);
        data.erase(0, lineEnd + 2 + size + 2);
        if (size == 0) break;
      }
    } else if (auto length = request.header("Content-Length"); !length.empty()) {
      const std::size_t size = std::stoull(length);
      while (data.size() < size) {
        if (!fill()) return;
      }
      request.body = data.substr(0, size);
    }
    {
      std::lock_guard lock(mu_);
      requests_.push_back(request);
    }
    Connection connection(client, *this);
    handler_(request, connection);
  }

  Handler handler_;
  SOCKET listener_ = INVALID_SOCKET;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  mutable std::mutex mu_;
  std::vector<std::thread> workers_;
  std::vector<ReceivedRequest> requests_;
};

}  // namespace ferrovane::http::testing
