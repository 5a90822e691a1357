#include "internal/devserver/connections.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdio>
#include <filesystem>

#include "internal/devserver/server.h"
#include "internal/platform/core/scratch_dir_test.h"

namespace ferrovane::devserver {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// A raw TCP connection to the server, for clients that misbehave; `from`: the
// loopback address it comes from.
struct Raw {
  explicit Raw(int port, const char* from = nullptr) {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    if (from) {
      sockaddr_in source{};
      source.sin_family = AF_INET;
      inet_pton(AF_INET, from, &source.sin_addr);
      EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source), 0) << from;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~Raw() { close(fd); }
  Raw(const Raw&) = delete;
  Raw& operator=(const Raw&) = delete;
  bool send(std::string_view text) const { return ::send(fd, text.data(), text.size(), MSG_NOSIGNAL) >= 0; }
  // Everything until the server closes (then `closed`), or what came within `ms`.
  std::string readAll(int ms) {
    std::string out;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{fd, POLLIN, 0};
      if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) return out;
      char buf[4096];
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      closed = n == 0;
      if (n <= 0) return out;
      out.append(buf, static_cast<std::size_t>(n));
    }
  }
  int fd = -1;
  bool connected = false;
  bool closed = false;
};

// A self-signed certificate for "localhost" and its key, in files of their own.
struct Certificate {
  Certificate() {
    dir = scratch.path();
    cert = dir + "/cert.pem";
    key = dir + "/key.pem";
    EVP_PKEY* pkey = EVP_EC_gen("P-256");
    X509* x509 = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(x509), 1);
    X509_gmtime_adj(X509_getm_notBefore(x509), 0);
    X509_gmtime_adj(X509_getm_notAfter(x509), 3600);
    X509_set_pubkey(x509, pkey);
    X509_NAME* name = X509_get_subject_name(x509);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1,
                               0);
    X509_set_issuer_name(x509, name);
    X509_sign(x509, pkey, EVP_sha256());
    FILE* f = std::fopen(key.c_str(), "w");
    PEM_write_PrivateKey(f, pkey, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(f);
    f = std::fopen(cert.c_str(), "w");
    PEM_write_X509(f, x509);
    std::fclose(f);
    X509_free(x509);
    EVP_PKEY_free(pkey);
  }
  testsupport::ScratchDir scratch{"ferrovane-tls"};
  std::string dir, cert, key;
};

// A TLS connection that sends what the test says, when it says.
struct RawTls {
  explicit RawTls(int port, const char* from = nullptr) : raw(port, from) {
    ctx = SSL_CTX_new(TLS_client_method());
    // TLS 1.2: nothing arrives after the handshake unless the server answers.
    SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
    ssl = SSL_new(ctx);
    SSL_set_fd(ssl, raw.fd);
    // A handshake the server never takes up ends the test's wait, not the test.
    timeval limit{5, 0};
    setsockopt(raw.fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    connected = raw.connected && SSL_connect(ssl) == 1;
  }
  ~RawTls() {
    SSL_free(ssl);
    SSL_CTX_free(ctx);
  }
  RawTls(const RawTls&) = delete;
  RawTls& operator=(const RawTls&) = delete;
  bool send(std::string_view text) const { return SSL_write(ssl, text.data(), static_cast<int>(text.size())) > 0; }
  // Everything until the server closes, or what came within `ms`.
  std::string readAll(int ms) const {
    timeval limit{ms / 1000, (ms % 1000) * 1000};
    setsockopt(raw.fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::string out;
    char buf[4096];
    for (int n; (n = SSL_read(ssl, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    return out;
  }
  Raw raw;
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  bool connected = false;
};

class ConnectionsTest : public ::testing::Test {
 protected:
  void start(ConnectionLimits limits = {}, const Certificate* tls = nullptr) {
    ServerOptions options;
    if (tls) {
      options.tlsCert = tls->cert;
      options.tlsKey = tls->key;
    }
    options.port = 0;
    options.log = &log;
    options.connections = limits;
    options.service.tokens = {{"fv_pat_owner", "owner"}};
    auto started = Server::Start(std::move(options));
    ASSERT_TRUE(started) << started.error().text();
    server = std::move(*started);
  }
  void TearDown() override { server.reset(); }
  std::string logged() {
    server->stop();
    return log.str();
  }

  std::ostringstream log;
  std::unique_ptr<Server> server;
};

TEST_F(ConnectionsTest, ClientsTricklingTheirHeadersStarveNoOne) {
  start();
  std::vector<std::unique_ptr<Raw>> slow;
  for (int i = 0; i < 32; ++i) {
    slow.push_back(std::make_unique<Raw>(server->port()));
    ASSERT_TRUE(slow.back()->connected);
    slow.back()->send("GET /api/v1/projects HTTP/1.1\r\nHost: x\r\n");
  }
  std::atomic<bool> done = false;
  std::thread trickle([&] {
    while (!done) {
      for (auto& s : slow) s->send("X");
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  // Each answered while all 32 still hold their connections (a generous bound, not a speed target).
  for (int i = 0; i < 10; ++i) {
    httplib::Client client("127.0.0.1", server->port());
    client.set_read_timeout(5);
    auto res = client.Get("/api/v1/projects", {{"Authorization", "Bearer fv_pat_owner"}});
    ASSERT_TRUE(res) << "request " << i << ": " << httplib::to_string(res.error());
    EXPECT_EQ(res->status, 200);
  }
  done = true;
  trickle.join();
}

TEST_F(ConnectionsTest, BoundsConnectionsPerClientAndAnswersLateRequests408) {
  start({.perClient = 4, .requestTimeoutMs = 300});
  std::vector<std::unique_ptr<Raw>> partial;
  for (int i = 0; i < 4; ++i) {
    partial.push_back(std::make_unique<Raw>(server->port()));
    partial.back()->send("GET /api/v1/projects HTTP/1.1\r\nHost: x\r\n");
  }
  Raw fifth(server->port());
  std::string refused = fifth.readAll(5000);
  EXPECT_THAT(refused, StartsWith("HTTP/1.1 429 Too Many Requests\r\n"));
  EXPECT_THAT(refused, HasSubstr("Retry-After: 1\r\n"));
  EXPECT_THAT(refused, HasSubstr(R"("code":"rate_limit.exceeded")"));
  for (auto& p : partial) {
    std::string late = p->readAll(5000);
    EXPECT_THAT(late, StartsWith("HTTP/1.1 408 Request Timeout\r\n"));
    EXPECT_THAT(late, HasSubstr(R"("code":"request.timeout")"));
  }
  // The bound counts open connections: with those closed, a request is served again.
  httplib::Client client("127.0.0.1", server->port());
  auto res = client.Get("/api/v1/projects", {{"Authorization", "Bearer fv_pat_owner"}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  std::string lines = logged();
  EXPECT_THAT(lines, HasSubstr("- - 429 "));
  EXPECT_THAT(lines, HasSubstr("GET /api/v1/projects 408 "));
}

TEST_F(ConnectionsTest, TheLogIsTerminalSafeAndTimesEachRequestByItself) {
  start({.workers = 1});  // one worker: a request refused while parsing follows its neighbour on the same thread
  httplib::Client client("127.0.0.1", server->port());
  client.set_keep_alive(false);
  ASSERT_TRUE(client.Get("/api/v1/%1b[2J%e2%80%aeevil", {{"Authorization", "Bearer fv_pat_owner"}}));
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  Raw malformed(server->port());
  malformed.send("NONSENSE\r\n\r\n");
  EXPECT_THAT(malformed.readAll(5000), StartsWith("HTTP/1.1 400 "));
  EXPECT_TRUE(malformed.closed) << "a connection whose request could not be read stays open";
  std::string lines = logged();
  EXPECT_THAT(lines, Not(HasSubstr("\x1b"))) << lines;
  EXPECT_THAT(lines, Not(HasSubstr("\u202e"))) << lines;
  EXPECT_THAT(lines, HasSubstr("GET /api/v1/\uFFFD[2J\uFFFDevil 404 ")) << lines;
  // The refused request's own duration, far below the pause since its neighbour.
  auto at = lines.find(" 400 ");
  ASSERT_NE(at, std::string::npos) << lines;
  EXPECT_LT(std::stod(lines.substr(at + 5)), 1000) << lines;
}

TEST_F(ConnectionsTest, HttpsAnswersRequestsAndGivesSlowOnesTheSameDeadline) {
  Certificate certificate;
  start({.requestTimeoutMs = 500}, &certificate);
  // Requests that arrive are served, several on one connection.
  httplib::SSLClient client("127.0.0.1", server->port());
  client.enable_server_certificate_verification(false);
  for (int i = 0; i < 2; ++i) {
    auto res = client.Get("/api/v1/projects", {{"Authorization", "Bearer fv_pat_owner"}});
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->status, 200);
  }
  // A client that keeps sending a byte at a time never lets a single read wait
  // long; its request still ends when its time is up.
  RawTls slow(server->port());
  ASSERT_TRUE(slow.connected);
  slow.send("GET /api/v1/projects HTTP/1.1\r\nHost: x\r\n");
  pollfd answered{slow.raw.fd, POLLIN, 0};
  for (int i = 0; i < 160 && poll(&answered, 1, 50) == 0; ++i) slow.send("X");  // 8 s: a generous bound
  std::string late = slow.readAll(1000);
  EXPECT_THAT(late, StartsWith("HTTP/1.1 408 Request Timeout\r\n"));
  EXPECT_THAT(late, HasSubstr(R"("code":"request.timeout")"));
  // A connection that never finishes its handshake is closed in the same time.
  Raw silent(server->port());
  EXPECT_EQ(silent.readAll(8000), "");
  EXPECT_TRUE(silent.closed);
  std::string lines = logged();
  EXPECT_THAT(lines, HasSubstr("GET /api/v1/projects 200 "));
  EXPECT_THAT(lines, HasSubstr("GET /api/v1/projects 408 "));
}

TEST_F(ConnectionsTest, HttpsSlowClientsHoldNoWorkerAndOneConnectionTooManyIsRefusedAtOnce) {
  Certificate certificate;
  start({}, &certificate);  // the defaults: 64 connections an address, 10 seconds to arrive
  // From one address, 64 connections that stall: silent, a TLS hello cut
  // short, a request whose headers never end.
  const char* slowAddress = "127.0.0.2";
  constexpr std::string_view cutHello("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11);
  std::vector<std::unique_ptr<Raw>> raw;
  std::vector<std::unique_ptr<RawTls>> secured;
  for (int i = 0; i < 64; ++i) {
    if (i % 3 == 2) {
      secured.push_back(std::make_unique<RawTls>(server->port(), slowAddress));
      ASSERT_TRUE(secured.back()->connected) << "connection " << i;
      secured.back()->send("GET /api/v1/projects HTTP/1.1\r\nHost: x\r\n");
      continue;
    }
    raw.push_back(std::make_unique<Raw>(server->port(), slowAddress));
    ASSERT_TRUE(raw.back()->connected) << "connection " << i;
    if (i % 3 == 1) raw.back()->send(cutHello);
  }
  // Another client is served while they wait, well before their time is up
  // (five seconds: a generous bound, not a speed target).
  httplib::SSLClient client("127.0.0.1", server->port());
  client.enable_server_certificate_verification(false);
  client.set_connection_timeout(5);
  client.set_read_timeout(5);
  auto res = client.Get("/api/v1/projects", {{"Authorization", "Bearer fv_pat_owner"}});
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  EXPECT_EQ(res->status, 200);
  // One more from the slow address is told so over TLS, at once.
  RawTls extra(server->port(), slowAddress);
  ASSERT_TRUE(extra.connected);
  extra.send("GET /api/v1/projects HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string refused = extra.readAll(5000);
  EXPECT_THAT(refused, StartsWith("HTTP/1.1 429 Too Many Requests\r\n"));
  EXPECT_THAT(refused, HasSubstr("Retry-After: 1\r\n"));
  EXPECT_THAT(refused, HasSubstr(R"("code":"rate_limit.exceeded")"));
  EXPECT_THAT(logged(), HasSubstr("GET /api/v1/projects 429 "));
}

}  // namespace
}  // namespace ferrovane::devserver
