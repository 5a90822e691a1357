#include "internal/devserver/connections.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/platform/errs/errs.h"
#include "internal/platform/text/text.h"

namespace ferrovane::devserver {

using Steady = std::chrono::steady_clock;

std::optional<Steady::time_point>& requestArrival() {
  thread_local std::optional<Steady::time_point> at;
  return at;
}

bool& closeAfterAnswer() {
  thread_local bool close = false;
  return close;
}

struct Connection {
  int fd = -1;
  std::string address;
  std::string buffer;  // arrived and not yet read
  bool begun = false;  // a request has begun to arrive
  Steady::time_point arrived, deadline;
  int served = 0;
};

namespace {

// A header block longer than this goes to httplib, which refuses it.
constexpr std::size_t kLongestHead = 64 * 1024;

std::string ipOf(const sockaddr_storage& address) {
  char text[INET6_ADDRSTRLEN] = "";
  if (address.ss_family == AF_INET)
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(address).sin_addr, text, sizeof text);
  else if (address.ss_family == AF_INET6)
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(address).sin6_addr, text, sizeof text);
  return text;
}

int portOf(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
  if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
  return 0;
}

// True once `events` can be done on `fd`, false after `ms` without.
bool waitFor(int fd, short events, int ms) {
  pollfd p{fd, events, 0};
  auto deadline = Steady::now() + std::chrono::milliseconds(ms);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Steady::now()).count();
    int n = poll(&p, 1, static_cast<int>(std::max<long long>(left, 0)));
    if (n > 0) return true;
    if (n == 0 || errno != EINTR) return false;
  }
}

// The end of the header block (after its blank line), or npos.
std::size_t headEnd(std::string_view buffer) {
  std::size_t crlf = buffer.find("\r\n\r\n"), lf = buffer.find("\n\n");
  if (crlf == std::string_view::npos && lf == std::string_view::npos) return std::string_view::npos;
  return crlf < lf ? crlf + 4 : lf + 2;
}

// Whether the request in `buffer` has arrived as far as a worker needs: its
// header block, and a body announced by Content-Length up to `bodyLimit`.
// Chunked bodies, larger ones and those awaiting "100 Continue" go on arriving in the worker.
bool arrived(std::string_view buffer, std::size_t bodyLimit) {
  std::size_t end = headEnd(buffer);
  if (end == std::string_view::npos) return buffer.size() > kLongestHead;
  std::size_t length = 0;
  std::string_view head = buffer.substr(0, end);
  for (std::size_t at = head.find('\n'); at != std::string_view::npos && at + 1 < head.size();
       at = head.find('\n', at + 1)) {
    std::string_view line = head.substr(at + 1, head.find('\n', at + 1) - at - 1);
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view name = text::trimSpace(line.substr(0, colon));
    std::string_view value = text::trimSpace(line.substr(colon + 1));
    if (text::equalFold(name, "expect") || text::equalFold(name, "transfer-encoding")) return true;
    if (text::equalFold(name, "content-length")) {
      length = 0;
      for (char c : value) {
        if (!text::isDigit(c) || length > bodyLimit) return true;  // httplib judges it
        length = length * 10 + static_cast<std::size_t>(c - '0');
      }
    }
  }
  return length > bodyLimit || buffer.size() >= end + length;
}

// An answer written without httplib: a problem document, then the connection ends.
std::string rawAnswer(int status, const errs::Error& error, std::string_view extraHeaders = "") {
  errs::Problem problem = errs::ToProblem(error);
  problem.status = status;
  problem.title = std::string(errs::StatusText(status));
  std::string body = errs::ToJSON(problem);
  return fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: application/problem+json\r\nContent-Length: {}\r\n{}Connection: close\r\n\r\n{}",
      status, errs::StatusText(status), body.size(), extraHeaders, body);
}

// The method and path of a request line, as far as they arrived.
// The answer to a request whose head did not arrive in time.
std::string requestTimeoutAnswer() {
  return rawAnswer(
      408, errs::New(errs::Kind::BadRequest, "request.timeout").withDetail("the request did not arrive in time"));
}

std::pair<std::string_view, std::string_view> requestLine(std::string_view buffer) {
  std::string_view line = buffer.substr(0, buffer.find_first_of("\r\n"));
  auto blank = line.find(' ');
  if (blank == std::string_view::npos) return {line.empty() ? "-" : line, "-"};
  std::string_view rest = line.substr(blank + 1);
  return {line.substr(0, blank), rest.substr(0, rest.find(' '))};
}

// The connection for httplib: first what has arrived already, then the
// connection itself (`receive` and `transmit`, each bounded in time).
class BufferedStream : public httplib::Stream {
 public:
  BufferedStream(std::string& buffer, int fd, const ConnectionLimits& limits)
      : fd_(fd), limits_(limits), buffer_(buffer) {}

  bool is_readable() const override {
    return offset_ < buffer_.size() || hasPending() || waitFor(fd_, POLLIN, limits_.readTimeoutMs);
  }
  bool is_writable() const override { return waitFor(fd_, POLLOUT, limits_.writeTimeoutMs); }

  ssize_t read(char* ptr, size_t size) override {
    if (offset_ == buffer_.size()) {
      buffer_.clear();
      offset_ = 0;
      char chunk[16384];
      ssize_t n = receive(chunk, sizeof chunk);
      if (n <= 0) return n;
      buffer_.assign(chunk, static_cast<std::size_t>(n));
    }
    std::size_t n = std::min(size, buffer_.size() - offset_);
    std::memcpy(ptr, buffer_.data() + offset_, n);
    offset_ += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override { return transmit(ptr, size); }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (getpeername(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) return;
    ip = ipOf(address);
    port = portOf(address);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) return;
    ip = ipOf(address);
    port = portOf(address);
  }
  socket_t socket() const override { return fd_; }

  // What the request left unread (the next one, sent ahead) stays with the connection.
  void keepUnread() {
    buffer_.erase(0, offset_);
    offset_ = 0;
  }

 protected:
  // Up to `size` bytes, waiting at most readTimeoutMs; 0 at the end, -1 on failure.
  virtual ssize_t receive(char* into, std::size_t size) = 0;
  virtual ssize_t transmit(const char* data, std::size_t size) = 0;
  // Bytes that arrived but wait elsewhere than the socket.
  virtual bool hasPending() const { return false; }

  int fd_;
  const ConnectionLimits& limits_;

 private:
  std::string& buffer_;
  std::size_t offset_ = 0;
};

class PlainStream : public BufferedStream {
 public:
  PlainStream(Connection& connection, const ConnectionLimits& limits)
      : BufferedStream(connection.buffer, connection.fd, limits) {}

 protected:
  ssize_t receive(char* into, std::size_t size) override {
    if (!waitFor(fd_, POLLIN, limits_.readTimeoutMs)) return -1;
    ssize_t n;
    do n = recv(fd_, into, size, 0);
    while (n < 0 && errno == EINTR);
    return n;
  }
  ssize_t transmit(const char* data, std::size_t size) override {
    if (!is_writable()) return -1;
    ssize_t n = send(fd_, data, size, MSG_NOSIGNAL);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return 0;
    return n;
  }
};

// httplib hands each accepted socket to its task queue: this one admits it at once.
class AdmitAtOnce : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override { fn(); }
  void shutdown() override {}
};

}  // namespace

struct GatedServer::Gate {
  GatedServer& server;
  ConnectionLimits limits;
  RefusalLog log;
  std::mutex mutex;
  std::condition_variable work;
  std::deque<std::unique_ptr<Connection>> arrivedQueue;  // for the workers
  std::vector<std::unique_ptr<Connection>> inbox;        // for the watcher
  std::map<std::string, int> perAddress;
  int open = 0;
  bool stopping = false, finished = false;
  int wake[2] = {-1, -1};
  std::thread watcher;
  std::vector<std::thread> workers;

  Gate(GatedServer& s, ConnectionLimits l, RefusalLog r) : server(s), limits(l), log(std::move(r)) {
    if (pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) wake[0] = wake[1] = -1;
    watcher = std::thread([this] { watch(); });
    for (int i = 0; i < std::max(1, limits.workers); ++i) workers.emplace_back([this] { serveArrived(); });
  }

  void poke() {
    if (wake[1] >= 0 && ::write(wake[1], "x", 1) < 0) {
      // full: the watcher wakes anyway
    }
  }

  // Writes a refusal, reads what the client sent (so the close is not a reset) and closes.
  void refuse(int fd, const std::string& answer) {
    [[maybe_unused]] auto sent = send(fd, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    shutdown(fd, SHUT_WR);
    char sink[4096];
    while (recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0) {}
    ::close(fd);
  }

  void admit(int fd) {
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length);
    auto connection = std::make_unique<Connection>();
    connection->fd = fd;
    connection->address = ipOf(peer);
    connection->deadline = Steady::now() + std::chrono::milliseconds(limits.requestTimeoutMs);
    std::unique_lock lock(mutex);
    int status = stopping                                              ? 503
                 : perAddress[connection->address] >= limits.perClient ? 429
                 : open >= limits.total                                ? 503
                                                                       : 0;
    if (status) {
      lock.unlock();
      auto error =
          status == 429
              ? errs::New(errs::Kind::RateLimited, "rate_limit.exceeded", {{"retryAfter", 1}})
                    .withDetail("too many connections from one address")
              : errs::New(errs::Kind::Unavailable, "service.unavailable").withDetail("too many open connections");
      refuse(fd, rawAnswer(status, error, status == 429 ? "Retry-After: 1\r\n" : ""));
      if (log) log("-", "-", status, 0);
      return;
    }
    ++perAddress[connection->address];
    ++open;
    inbox.push_back(std::move(connection));
    lock.unlock();
    poke();
  }

  void release(std::unique_ptr<Connection> connection) {
    ::shutdown(connection->fd, SHUT_RDWR);
    ::close(connection->fd);
    std::lock_guard lock(mutex);
    if (--perAddress[connection->address] <= 0) perAddress.erase(connection->address);
    --open;
  }

  // Reads what arrived; false when the client has gone.
  bool take(Connection& connection) const {
    char chunk[16384];
    for (;;) {
      ssize_t n = recv(connection.fd, chunk, sizeof chunk, MSG_DONTWAIT);
      if (n > 0) {
        connection.buffer.append(chunk, static_cast<std::size_t>(n));
        // Enough for `arrived` to be true; the rest is read by the worker.
        if (connection.buffer.size() > kLongestHead + limits.bufferedBodyBytes) return true;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
  }

  void watch() {
    std::vector<std::unique_ptr<Connection>> waiting;
    std::vector<pollfd> fds;
    for (;;) {
      std::size_t known = waiting.size();
      {
        std::lock_guard lock(mutex);
        if (stopping) break;
        for (auto& connection : inbox) waiting.push_back(std::move(connection));
        inbox.clear();
      }
      auto now = Steady::now();
      // Connections back from a worker may hold the next request already.
      for (std::size_t i = known; i < waiting.size();) {
        if (!waiting[i]->buffer.empty() && arrived(waiting[i]->buffer, limits.bufferedBodyBytes)) {
          handOver(std::move(waiting[i]));
          waiting.erase(waiting.begin() + static_cast<long>(i));
        } else {
          ++i;
        }
      }
      fds.assign(1, pollfd{wake[0], POLLIN, 0});
      auto next = Steady::time_point::max();
      for (const auto& connection : waiting) {
        fds.push_back(pollfd{connection->fd, POLLIN, 0});
        next = std::min(next, connection->deadline);
      }
      long long ms = -1;
      if (next != Steady::time_point::max())
        ms = std::max<long long>(0, std::chrono::ceil<std::chrono::milliseconds>(next - now).count());
      int n = poll(fds.data(), fds.size(), static_cast<int>(std::min<long long>(ms, 60000)));
      if (n < 0 && errno != EINTR) break;
      char drain[64];
      while (::read(wake[0], drain, sizeof drain) > 0) {}
      now = Steady::now();
      std::vector<std::unique_ptr<Connection>> still;
      for (std::size_t i = 0; i < waiting.size(); ++i) {
        auto& connection = waiting[i];
        if (n > 0 && fds[i + 1].revents) {
          bool alive = take(*connection);
          if (!connection->buffer.empty() && !connection->begun) {
            connection->begun = true;
            connection->arrived = now;
            connection->deadline = now + std::chrono::milliseconds(limits.requestTimeoutMs);
          }
          if (!connection->buffer.empty() && arrived(connection->buffer, limits.bufferedBodyBytes)) {
            handOver(std::move(connection));
            continue;
          }
          if (!alive) {
            release(std::move(connection));
            continue;
          }
        }
        if (now >= connection->deadline) {
          if (connection->begun)
            timedOut(std::move(connection), now);
          else
            release(std::move(connection));  // idle: closed without a word
          continue;
        }
        still.push_back(std::move(connection));
      }
      waiting = std::move(still);
    }
    for (auto& connection : waiting) release(std::move(connection));
  }

  void timedOut(std::unique_ptr<Connection> connection, Steady::time_point now) {
    std::string answer = requestTimeoutAnswer();
    [[maybe_unused]] auto sent = send(connection->fd, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (log) {
      auto [method, path] = requestLine(connection->buffer);
      log(method, path, 408, std::chrono::duration<double, std::milli>(now - connection->arrived).count());
    }
    release(std::move(connection));
  }

  void handOver(std::unique_ptr<Connection> connection) {
    {
      std::lock_guard lock(mutex);
      arrivedQueue.push_back(std::move(connection));
    }
    work.notify_one();
  }

  void serveArrived() {
    for (;;) {
      std::unique_ptr<Connection> connection;
      {
        std::unique_lock lock(mutex);
        work.wait(lock, [&] { return stopping || !arrivedQueue.empty(); });
        if (arrivedQueue.empty()) return;  // stopping, nothing left
        connection = std::move(arrivedQueue.front());
        arrivedQueue.pop_front();
      }
      if (!server.serve(*connection)) {
        release(std::move(connection));
        continue;
      }
      connection->begun = !connection->buffer.empty();
      connection->arrived = Steady::now();
      connection->deadline = connection->arrived + std::chrono::milliseconds(connection->begun ? limits.requestTimeoutMs
                                                                                               : limits.keepAliveMs);
      std::unique_lock lock(mutex);
      if (stopping) {
        lock.unlock();
        release(std::move(connection));
        continue;
      }
      inbox.push_back(std::move(connection));
      lock.unlock();
      poke();
    }
  }

  void finish() {
    {
      std::lock_guard lock(mutex);
      if (finished) return;
      finished = stopping = true;
    }
    work.notify_all();
    poke();
    if (watcher.joinable()) watcher.join();
    for (auto& worker : workers) worker.join();
    for (auto& connection : inbox) release(std::move(connection));
    inbox.clear();
    for (int fd : wake)
      if (fd >= 0) ::close(fd);
  }
};

GatedServer::GatedServer(ConnectionLimits limits, RefusalLog log)
    : gate_(std::make_unique<Gate>(*this, limits, std::move(log))) {
  new_task_queue = [] { return new AdmitAtOnce; };
}

GatedServer::~GatedServer() { finish(); }

void GatedServer::finish() { gate_->finish(); }

bool GatedServer::process_and_close_socket(socket_t sock) {
  gate_->admit(sock);
  return true;
}

bool GatedServer::serve(Connection& connection) {
  requestArrival() = connection.arrived;
  closeAfterAnswer() = false;
  bool last = ++connection.served >= gate_->limits.keepAliveRequests;
  {
    std::lock_guard lock(gate_->mutex);
    last = last || gate_->stopping;
  }
  PlainStream stream(connection, gate_->limits);
  bool closed = false;
  bool ok = process_request(stream, last, closed, [](httplib::Request&) {});
  stream.keepUnread();
  requestArrival().reset();
  return ok && !closed && !last && !closeAfterAnswer();
}

// --- HTTPS: a worker per connection (httplib's pool), the same deadlines -----------------

namespace {

enum class Received { Data, Ended, TimedOut };

// A TLS session over a non-blocking socket, so that every wait has its end.
class TlsChannel {
 public:
  TlsChannel(SSL* ssl, int fd, const std::atomic<socket_t>& listener) : ssl_(ssl), fd_(fd), listener_(listener) {}

  SSL* ssl() const { return ssl_; }
  int fd() const { return fd_; }

  // Completes the handshake by `until`.
  bool accept(Steady::time_point until) {
    for (;;) {
      ERR_clear_error();
      int n = SSL_accept(ssl_);
      if (n == 1) return true;
      if (!await(SSL_get_error(ssl_, n), until)) return false;
    }
  }

  // Up to `size` bytes into `into` (their count in `got`), waiting until `until` at most.
  Received receive(char* into, std::size_t size, std::size_t& got, Steady::time_point until) {
    for (;;) {
      ERR_clear_error();
      int n = SSL_read(ssl_, into, static_cast<int>(std::min<std::size_t>(size, 1 << 30)));
      if (n > 0) {
        got = static_cast<std::size_t>(n);
        return Received::Data;
      }
      int error = SSL_get_error(ssl_, n);
      if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) return Received::Ended;
      if (!await(error, until)) return stopping() || Steady::now() < until ? Received::Ended : Received::TimedOut;
    }
  }

  Received receive(std::string& buffer, Steady::time_point until) {
    char chunk[16384];
    std::size_t got = 0;
    Received received = receive(chunk, sizeof chunk, got, until);
    buffer.append(chunk, got);
    return received;
  }

  // Writes some of `data` by `until`; -1 on failure.
  ssize_t send(const char* data, std::size_t size, Steady::time_point until) {
    if (size == 0) return 0;
    for (;;) {
      ERR_clear_error();
      int n = SSL_write(ssl_, data, static_cast<int>(std::min<std::size_t>(size, 1 << 30)));
      if (n > 0) return n;
      if (!await(SSL_get_error(ssl_, n), until)) return -1;
    }
  }

  bool sendAll(std::string_view data, Steady::time_point until) {
    while (!data.empty()) {
      ssize_t n = send(data.data(), data.size(), until);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // The server has stopped listening: waits end early.
  bool stopping() const { return listener_ == INVALID_SOCKET; }

 private:
  // Waits for what the last call asked for, in short steps so that a stop is
  // seen; false when it cannot come (an error, the deadline, a stop).
  bool await(int error, Steady::time_point until) const {
    short events = error == SSL_ERROR_WANT_READ ? POLLIN : error == SSL_ERROR_WANT_WRITE ? POLLOUT : 0;
    if (events == 0) return false;
    for (;;) {
      if (stopping()) return false;
      auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Steady::now()).count();
      if (left <= 0) return false;
      pollfd p{fd_, events, 0};
      int n = poll(&p, 1, static_cast<int>(std::min<long long>(left, 200)));
      if (n > 0) return true;
      if (n < 0 && errno != EINTR) return false;
    }
  }

  SSL* ssl_;
  int fd_;
  const std::atomic<socket_t>& listener_;
};

class TlsStream : public BufferedStream {
 public:
  TlsStream(TlsChannel& channel, std::string& buffer, const ConnectionLimits& limits)
      : BufferedStream(buffer, channel.fd(), limits), channel_(channel) {}

 protected:
  ssize_t receive(char* into, std::size_t size) override {
    std::size_t got = 0;
    auto until = Steady::now() + std::chrono::milliseconds(limits_.readTimeoutMs);
    return channel_.receive(into, size, got, until) == Received::Data ? static_cast<ssize_t>(got) : -1;
  }
  ssize_t transmit(const char* data, std::size_t size) override {
    return channel_.send(data, size, Steady::now() + std::chrono::milliseconds(limits_.writeTimeoutMs));
  }
  bool hasPending() const override { return SSL_pending(channel_.ssl()) > 0; }

 private:
  TlsChannel& channel_;
};

}  // namespace

GatedTlsServer::GatedTlsServer(const std::string& cert, const std::string& key, ConnectionLimits limits, RefusalLog log)
    : httplib::SSLServer(cert.c_str(), key.c_str()), limits_(limits), log_(std::move(log)) {}

bool GatedTlsServer::process_and_close_socket(socket_t sock) {
  fcntl(sock, F_SETFL, fcntl(sock, F_GETFL) | O_NONBLOCK);
  SSL* ssl = is_valid() ? SSL_new(ssl_context()) : nullptr;
  if (!ssl) {
    ::close(sock);
    return false;
  }
  SSL_set_fd(ssl, sock);
  SSL_set_mode(ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  TlsChannel channel(ssl, sock, svr_sock_);
  auto after = [](int ms) { return Steady::now() + std::chrono::milliseconds(ms); };
  bool ok = channel.accept(after(limits_.requestTimeoutMs));
  std::string buffer;  // arrived and not yet read
  for (int served = 0; ok;) {
    // An idle connection (before its first request, or between two) ends without a word.
    if (buffer.empty() &&
        channel.receive(buffer, after(served == 0 ? limits_.requestTimeoutMs : limits_.keepAliveMs)) != Received::Data)
      break;
    auto begun = Steady::now();
    auto deadline = begun + std::chrono::milliseconds(limits_.requestTimeoutMs);
    Received received = Received::Data;
    while (!arrived(buffer, limits_.bufferedBodyBytes) && buffer.size() <= kLongestHead + limits_.bufferedBodyBytes) {
      received = channel.receive(buffer, deadline);
      if (received != Received::Data) break;
    }
    if (received == Received::TimedOut) {
      channel.sendAll(requestTimeoutAnswer(), after(limits_.writeTimeoutMs));
      if (log_) {
        auto [method, path] = requestLine(buffer);
        log_(method, path, 408, std::chrono::duration<double, std::milli>(Steady::now() - begun).count());
      }
      break;
    }
    if (received == Received::Ended) break;

    requestArrival() = begun;
    closeAfterAnswer() = false;
    bool last = ++served >= limits_.keepAliveRequests || channel.stopping();
    TlsStream stream(channel, buffer, limits_);
    bool closed = false;
    ok = process_request(stream, last, closed, [ssl](httplib::Request& req) { req.ssl = ssl; });
    stream.keepUnread();
    requestArrival().reset();
    ok = ok && !closed && !last && !closeAfterAnswer();
  }
  // One try at a clean close; the client may have gone.
  ERR_clear_error();
  SSL_shutdown(ssl);
  SSL_free(ssl);
  ::shutdown(sock, SHUT_RDWR);
  ::close(sock);
  return true;
}

}  // namespace ferrovane::devserver
