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
#include "internal/devserver/encoding.h"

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
  SSL* ssl = nullptr;      // over https
  bool secured = true;     // the TLS handshake is done (from the start over http)
  short awaited = POLLIN;  // what the watcher waits for on `fd`
  int refusal = 0;         // over https: the status to answer once the request arrived, then close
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
  if (end > kLongestHead) return true;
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

// The answer to a request whose head did not arrive in time.
std::string requestTimeoutAnswer() {
  return rawAnswer(
      408, errs::New(errs::Kind::BadRequest, "request.timeout").withDetail("the request did not arrive in time"));
}

// The method and path of a request line, as far as they arrived.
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

// A TLS session over a non-blocking socket, so that every wait has its end.
class TlsChannel {
 public:
  TlsChannel(SSL* ssl, int fd, const std::atomic<socket_t>& listener) : ssl_(ssl), fd_(fd), listener_(listener) {}

  SSL* ssl() const { return ssl_; }
  int fd() const { return fd_; }

  // Up to `size` bytes, waiting until `until` at most; 0 at the end, -1 on failure or time-out.
  ssize_t receive(char* into, std::size_t size, Steady::time_point until) {
    for (;;) {
      ERR_clear_error();
      int n = SSL_read(ssl_, into, static_cast<int>(std::min<std::size_t>(size, 1 << 30)));
      if (n > 0) return n;
      int error = SSL_get_error(ssl_, n);
      if (error == SSL_ERROR_ZERO_RETURN) return 0;
      if (!await(error, until)) return -1;
    }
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

 private:
  // Waits for what the last call asked for, in short steps so that a stop is
  // seen; false when it cannot come (an error, the deadline, a stop).
  bool await(int error, Steady::time_point until) const {
    short events = error == SSL_ERROR_WANT_READ ? POLLIN : error == SSL_ERROR_WANT_WRITE ? POLLOUT : 0;
    if (events == 0) return false;
    for (;;) {
      if (listener_ == INVALID_SOCKET) return false;  // the server has stopped listening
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
    return channel_.receive(into, size, Steady::now() + std::chrono::milliseconds(limits_.readTimeoutMs));
  }
  ssize_t transmit(const char* data, std::size_t size) override {
    return channel_.send(data, size, Steady::now() + std::chrono::milliseconds(limits_.writeTimeoutMs));
  }
  bool hasPending() const override { return SSL_pending(channel_.ssl()) > 0; }

 private:
  TlsChannel& channel_;
};

// httplib hands each accepted socket to its task queue: this one admits it at once.
class AdmitAtOnce : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override { fn(); }
  void shutdown() override {}
};

std::string refusalAnswer(int status) {
  auto error = status == 429
                   ? errs::New(errs::Kind::RateLimited, "rate_limit.exceeded", {{"retryAfter", 1}})
                         .withDetail("too many connections from one address")
                   : errs::New(errs::Kind::Unavailable, "service.unavailable").withDetail("too many open connections");
  return rawAnswer(status, error, status == 429 ? "Retry-After: 1\r\n" : "");
}

// Records what the last TLS call is waiting for; false when it waits for nothing (a failure, the end).
bool awaits(Connection& connection, int error) {
  if (error == SSL_ERROR_WANT_READ)
    connection.awaited = POLLIN;
  else if (error == SSL_ERROR_WANT_WRITE)
    connection.awaited = POLLOUT;
  else
    return false;
  return true;
}

}  // namespace

// One thread watches every connection until its request has arrived (over
// https, after the handshake); workers serve the requests that have.
class ConnectionGate {
 public:
  using Serve = std::function<bool(Connection&)>;

  // `tls`: the context of the sessions over https; null over http.
  ConnectionGate(ConnectionLimits limits, RefusalLog log, Serve serve, SSL_CTX* tls)
      : limits_(limits), log_(std::move(log)), serve_(std::move(serve)), tls_(tls) {
    if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
    watcher_ = std::thread([this] { watch(); });
    for (int i = 0; i < std::max(1, limits_.workers); ++i) workers_.emplace_back([this] { serveArrived(); });
  }
  ~ConnectionGate() { finish(); }

  const ConnectionLimits& limits() const { return limits_; }

  bool stopping() {
    std::lock_guard lock(mutex_);
    return stopping_;
  }

  void admit(int fd) {
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length);
    auto connection = std::make_unique<Connection>();
    connection->fd = fd;
    connection->address = ipOf(peer);
    connection->deadline = Steady::now() + std::chrono::milliseconds(limits_.requestTimeoutMs);
    if (tls_) {
      connection->ssl = SSL_new(tls_);
      if (!connection->ssl) {
        ::close(fd);
        return;
      }
      SSL_set_fd(connection->ssl, fd);
      SSL_set_mode(connection->ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
      SSL_set_accept_state(connection->ssl);
      connection->secured = false;
    }
    std::unique_lock lock(mutex_);
    auto held = perAddress_.find(connection->address);
    int status = stopping_                                                        ? 503
                 : held != perAddress_.end() && held->second >= limits_.perClient ? 429
                 : open_ >= limits_.total                                         ? 503
                                                                                  : 0;
    if (!status) {
      ++perAddress_[connection->address];
      ++open_;
    } else if (connection->ssl) {
      // Over https a refusal can only be read after a handshake, which the
      // watcher sees through; past a bound of them, or when stopping, the
      // connection just closes.
      if (stopping_ || refusing_ >= limits_.total) {
        lock.unlock();
        release(std::move(connection), false);
        return;
      }
      ++refusing_;
      connection->refusal = status;
    } else {
      lock.unlock();
      refuse(fd, refusalAnswer(status));
      if (log_) log_("-", "-", status, 0);
      return;
    }
    inbox_.push_back(std::move(connection));
    lock.unlock();
    poke();
  }

  void finish() {
    {
      std::lock_guard lock(mutex_);
      if (finished_) return;
      finished_ = stopping_ = true;
    }
    work_.notify_all();
    poke();
    if (watcher_.joinable()) watcher_.join();
    for (auto& worker : workers_) worker.join();
    for (auto& connection : inbox_) release(std::move(connection));
    inbox_.clear();
    for (int fd : wake_)
      if (fd >= 0) ::close(fd);
  }

 private:
  void poke() {
    if (wake_[1] >= 0 && ::write(wake_[1], "x", 1) < 0) {
      // full: the watcher wakes anyway
    }
  }

  // Writes a refusal, reads what the client sent (so the close is not a reset) and closes.
  static void refuse(int fd, const std::string& answer) {
    [[maybe_unused]] auto sent = send(fd, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    shutdown(fd, SHUT_WR);
    char sink[4096];
    while (recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0) {}
    ::close(fd);
  }

  // Closes the connection; `counted`: it holds a place among the open ones.
  void release(std::unique_ptr<Connection> connection, bool counted = true) {
    if (connection->ssl) {
      // One try at a clean close; the client may have gone.
      ERR_clear_error();
      if (connection->secured && !(SSL_get_shutdown(connection->ssl) & SSL_SENT_SHUTDOWN))
        SSL_shutdown(connection->ssl);
      SSL_free(connection->ssl);
    }
    ::shutdown(connection->fd, SHUT_RDWR);
    ::close(connection->fd);
    if (!counted) return;
    std::lock_guard lock(mutex_);
    if (connection->refusal) {
      --refusing_;
      return;
    }
    if (--perAddress_[connection->address] <= 0) perAddress_.erase(connection->address);
    --open_;
  }

  // Writes `answer` as far as the connection takes it at once, then closes it.
  void answerAndRelease(std::unique_ptr<Connection> connection, std::string_view answer) {
    if (connection->ssl) {
      while (!answer.empty()) {
        ERR_clear_error();
        int n = SSL_write(connection->ssl, answer.data(), static_cast<int>(answer.size()));
        if (n <= 0) break;
        answer.remove_prefix(static_cast<std::size_t>(n));
      }
      ERR_clear_error();
      SSL_shutdown(connection->ssl);
    } else {
      [[maybe_unused]] auto sent = send(connection->fd, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    ::shutdown(connection->fd, SHUT_WR);
    char sink[4096];
    while (recv(connection->fd, sink, sizeof sink, MSG_DONTWAIT) > 0) {}
    release(std::move(connection));
  }

  // Reads what arrived; false when the client has gone.
  bool take(Connection& connection) const {
    connection.awaited = POLLIN;
    char chunk[16384];
    for (;;) {
      // Enough for `arrived` to be true; the rest is read by the worker.
      if (connection.buffer.size() > kLongestHead + limits_.bufferedBodyBytes) return true;
      if (connection.ssl) {
        ERR_clear_error();
        int n = SSL_read(connection.ssl, chunk, sizeof chunk);
        if (n <= 0) return awaits(connection, SSL_get_error(connection.ssl, n));
        connection.buffer.append(chunk, static_cast<std::size_t>(n));
        continue;
      }
      ssize_t n = recv(connection.fd, chunk, sizeof chunk, MSG_DONTWAIT);
      if (n > 0) {
        connection.buffer.append(chunk, static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
  }

  // Goes on with the TLS handshake as far as the client allows; false when it failed or the client has gone.
  static bool handshake(Connection& connection) {
    ERR_clear_error();
    int n = SSL_accept(connection.ssl);
    if (n != 1) return awaits(connection, SSL_get_error(connection.ssl, n));
    connection.secured = true;
    return true;
  }

  // Moves a connection on with what it can do now: the connection back
  // while it still waits, null once it went to a worker or was closed.
  std::unique_ptr<Connection> advance(std::unique_ptr<Connection> connection, Steady::time_point now) {
    bool alive = connection->secured || handshake(*connection);
    if (alive && connection->secured) alive = take(*connection);
    if (!connection->buffer.empty() && !connection->begun) {
      connection->begun = true;
      connection->arrived = now;
      // Over https the first request has the deadline that began with its handshake.
      if (!connection->ssl || connection->served > 0)
        connection->deadline = now + std::chrono::milliseconds(limits_.requestTimeoutMs);
    }
    if (!connection->buffer.empty() && arrived(connection->buffer, limits_.bufferedBodyBytes)) {
      if (connection->refusal)
        refused(std::move(connection), now);
      else
        handOver(std::move(connection));
      return nullptr;
    }
    if (!alive) {
      release(std::move(connection));
      return nullptr;
    }
    if (now >= connection->deadline) {
      expire(std::move(connection), now);
      return nullptr;
    }
    return connection;
  }

  // The deadline has passed: a request begun is answered 408, a refusal is
  // made if it can be read, anything else (idle, a handshake unfinished) closes without a word.
  void expire(std::unique_ptr<Connection> connection, Steady::time_point now) {
    if (connection->refusal && connection->secured) {
      refused(std::move(connection), now);
    } else if (connection->begun && !connection->refusal) {
      if (log_) {
        auto [method, path] = requestLine(connection->buffer);
        log_(method, path, 408, std::chrono::duration<double, std::milli>(now - connection->arrived).count());
      }
      answerAndRelease(std::move(connection), requestTimeoutAnswer());
    } else {
      release(std::move(connection));
    }
  }

  void refused(std::unique_ptr<Connection> connection, Steady::time_point now) {
    if (log_) {
      auto [method, path] = requestLine(connection->buffer);
      double ms = connection->begun ? std::chrono::duration<double, std::milli>(now - connection->arrived).count() : 0;
      log_(method, path, connection->refusal, ms);
    }
    std::string answer = refusalAnswer(connection->refusal);
    answerAndRelease(std::move(connection), answer);
  }

  void watch() {
    std::vector<std::unique_ptr<Connection>> waiting;
    std::vector<pollfd> fds;
    for (;;) {
      std::vector<std::unique_ptr<Connection>> fresh;
      {
        std::lock_guard lock(mutex_);
        if (stopping_) break;
        fresh.swap(inbox_);
      }
      auto now = Steady::now();
      // New connections, and those back from a worker, may hold a request
      // already (over https, inside the session where poll cannot see it).
      for (auto& connection : fresh)
        if (auto still = advance(std::move(connection), now)) waiting.push_back(std::move(still));
      fds.assign(1, pollfd{wake_[0], POLLIN, 0});
      auto next = Steady::time_point::max();
      for (const auto& connection : waiting) {
        fds.push_back(pollfd{connection->fd, connection->awaited, 0});
        next = std::min(next, connection->deadline);
      }
      long long ms = -1;
      if (next != Steady::time_point::max())
        ms = std::max<long long>(0, std::chrono::ceil<std::chrono::milliseconds>(next - now).count());
      int n = poll(fds.data(), fds.size(), static_cast<int>(std::min<long long>(ms, 60000)));
      if (n < 0 && errno != EINTR) break;
      char drain[64];
      while (::read(wake_[0], drain, sizeof drain) > 0) {}
      now = Steady::now();
      std::vector<std::unique_ptr<Connection>> still;
      for (std::size_t i = 0; i < waiting.size(); ++i) {
        auto& connection = waiting[i];
        if (n > 0 && fds[i + 1].revents)
          connection = advance(std::move(connection), now);
        else if (now >= connection->deadline)
          expire(std::move(connection), now);
        if (connection) still.push_back(std::move(connection));
      }
      waiting = std::move(still);
    }
    for (auto& connection : waiting) release(std::move(connection));
  }

  void handOver(std::unique_ptr<Connection> connection) {
    {
      std::lock_guard lock(mutex_);
      arrivedQueue_.push_back(std::move(connection));
    }
    work_.notify_one();
  }

  void serveArrived() {
    for (;;) {
      std::unique_ptr<Connection> connection;
      {
        std::unique_lock lock(mutex_);
        work_.wait(lock, [&] { return stopping_ || !arrivedQueue_.empty(); });
        if (arrivedQueue_.empty()) return;  // stopping, nothing left
        connection = std::move(arrivedQueue_.front());
        arrivedQueue_.pop_front();
      }
      if (!serve_(*connection)) {
        release(std::move(connection));
        continue;
      }
      connection->begun = !connection->buffer.empty();
      connection->arrived = Steady::now();
      connection->deadline =
          connection->arrived +
          std::chrono::milliseconds(connection->begun ? limits_.requestTimeoutMs : limits_.keepAliveMs);
      std::unique_lock lock(mutex_);
      if (stopping_) {
        lock.unlock();
        release(std::move(connection));
        continue;
      }
      inbox_.push_back(std::move(connection));
      lock.unlock();
      poke();
    }
  }

  ConnectionLimits limits_;
  RefusalLog log_;
  Serve serve_;
  SSL_CTX* tls_;
  std::mutex mutex_;
  std::condition_variable work_;
  std::deque<std::unique_ptr<Connection>> arrivedQueue_;  // for the workers
  std::vector<std::unique_ptr<Connection>> inbox_;        // for the watcher
  std::map<std::string, int> perAddress_;
  int open_ = 0;
  int refusing_ = 0;  // https connections waiting to be told they are refused
  bool stopping_ = false, finished_ = false;
  int wake_[2] = {-1, -1};
  std::thread watcher_;
  std::vector<std::thread> workers_;
};

GatedServer::GatedServer(ConnectionLimits limits, RefusalLog log)
    : gate_(std::make_unique<ConnectionGate>(
          limits, std::move(log), [this](Connection& connection) { return serve(connection); }, nullptr)) {
  new_task_queue = [] { return new AdmitAtOnce; };
}

GatedServer::~GatedServer() { finish(); }

void GatedServer::finish() { gate_->finish(); }

void GatedServer::widenBacklog() { ::listen(svr_sock_, kListenBacklog); }

bool GatedServer::process_and_close_socket(socket_t sock) {
  gate_->admit(sock);
  return true;
}

bool GatedServer::serve(Connection& connection) {
  requestArrival() = connection.arrived;
  closeAfterAnswer() = false;
  bool last = ++connection.served >= gate_->limits().keepAliveRequests || gate_->stopping();
  PlainStream stream(connection, gate_->limits());
  bool closed = false;
  bool ok = process_request(stream, last, closed, [](httplib::Request& req) { offerFastEncodingOnly(req); });
  stream.keepUnread();
  requestArrival().reset();
  return ok && !closed && !last && !closeAfterAnswer();
}

GatedTlsServer::GatedTlsServer(const std::string& cert, const std::string& key, ConnectionLimits limits, RefusalLog log)
    : httplib::SSLServer(cert.c_str(), key.c_str()) {
  gate_ = std::make_unique<ConnectionGate>(
      limits, std::move(log), [this](Connection& connection) { return serve(connection); },
      is_valid() ? ssl_context() : nullptr);
  new_task_queue = [] { return new AdmitAtOnce; };
}

GatedTlsServer::~GatedTlsServer() { finish(); }

void GatedTlsServer::finish() { gate_->finish(); }

void GatedTlsServer::widenBacklog() { ::listen(svr_sock_, kListenBacklog); }

bool GatedTlsServer::process_and_close_socket(socket_t sock) {
  if (!is_valid()) {
    ::close(sock);
    return false;
  }
  gate_->admit(sock);
  return true;
}

bool GatedTlsServer::serve(Connection& connection) {
  requestArrival() = connection.arrived;
  closeAfterAnswer() = false;
  bool last = ++connection.served >= gate_->limits().keepAliveRequests || gate_->stopping();
  TlsChannel channel(connection.ssl, connection.fd, svr_sock_);
  TlsStream stream(channel, connection.buffer, gate_->limits());
  bool closed = false;
  bool ok = process_request(stream, last, closed, [ssl = connection.ssl](httplib::Request& req) {
    req.ssl = ssl;
    offerFastEncodingOnly(req);
  });
  stream.keepUnread();
  requestArrival().reset();
  return ok && !closed && !last && !closeAfterAnswer();
}

}  // namespace ferrovane::devserver
