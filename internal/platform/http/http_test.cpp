#include "internal/platform/http/http.h"

#include <httplib.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>

namespace ferrovane::http {
namespace {

using namespace std::chrono_literals;

// A local server on a free port, served on a task of its own.
class LocalServer {
 public:
  explicit LocalServer(const std::function<void(httplib::Server&)>& routes) {
    routes(server);
    port_ = server.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(1ms);
  }
  ~LocalServer() {
    stopping = true;
    server.stop();
    thread_.join();
  }
  std::string url(std::string_view path) const { return fmt::format("http://127.0.0.1:{}{}", port_, path); }

  // Handlers that stall wait on this, so the server can shut down at once.
  void stall(std::chrono::milliseconds at_most) const {
    auto until = std::chrono::steady_clock::now() + at_most;
    while (!stopping && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  }

  httplib::Server server;
  std::atomic<bool> stopping{false};

 private:
  int port_ = 0;
  std::thread thread_;
};

HttpRequest get(std::string url) { return HttpRequest{.method = "GET", .url = std::move(url)}; }

TEST(HttpClient, SendsHeadersAndReadsTheAnswer) {
  LocalServer srv([](httplib::Server& s) {
    s.Get("/hello", [](const httplib::Request& req, httplib::Response& res) {
      res.set_header("X-Seen-Agent", req.get_header_value("User-Agent"));
      res.set_header("X-Seen-Token", req.get_header_value("Authorization"));
      res.set_header("Retry-After", "7");
      res.status = 503;
      res.set_content("busy", "text/plain");
    });
  });
  HttpClient client;
  auto req = get(srv.url("/hello"));
  req.headers = {{"User-Agent", "ferrovane-cli/dev"}, {"Authorization", "Bearer t0k"}};
  auto resp = client.send(Context::background(), req);
  ASSERT_TRUE(resp) << resp.error().text();
  EXPECT_EQ(resp->status, 503);
  EXPECT_EQ(resp->header("x-seen-agent"), "ferrovane-cli/dev");
  EXPECT_EQ(resp->header("X-SEEN-TOKEN"), "Bearer t0k");
  EXPECT_EQ(resp->header("retry-after"), "7");
  EXPECT_EQ(resp->header("absent"), "");
  EXPECT_EQ(resp->url, srv.url("/hello"));
  auto body = readAll(*resp->body);
  ASSERT_TRUE(body);
  EXPECT_EQ(*body, "busy");
}

TEST(HttpClient, RefusesHeaderInjection) {
  HttpClient client;
  auto req = get("http://127.0.0.1:1/");
  req.headers = {{"Authorization", "Bearer x\r\nX-Evil: 1"}};
  auto resp = client.send(Context::background(), req);
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().text(), "invalid value for header Authorization");
}

TEST(HttpClient, UploadsBodiesWithKnownLengthOrInChunks) {
  LocalServer srv([](httplib::Server& s) {
    s.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(
          fmt::format("{}|{}|{}|{}", req.get_header_value("Content-Length"), req.get_header_value("Transfer-Encoding"),
                      req.get_header_value("Content-Type"), req.body),
          "text/plain");
    });
  });
  std::string payload(300 * 1024, 'x');
  payload += "end";
  struct Case {
    std::int64_t length;
    std::string want;
  } cases[] = {
      {static_cast<std::int64_t>(payload.size()),
       fmt::format("{}||application/octet-stream|{}", payload.size(), payload)},
      {-1, fmt::format("|chunked|application/octet-stream|{}", payload)},
  };
  HttpClient client;
  for (const auto& c : cases) {
    StringReader body(payload);
    HttpRequest req{.method = "POST",
                    .url = srv.url("/echo"),
                    .headers = {{"Content-Type", "application/octet-stream"}},
                    .body = &body,
                    .bodyLength = c.length};
    auto resp = client.send(Context::background(), req);
    ASSERT_TRUE(resp) << resp.error().text();
    auto got = readAll(*resp->body);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.want) << "length " << c.length;
  }
}

// `total` bytes of 'x' (endless when negative), a few at a time.
class Bytes final : public Reader {
 public:
  explicit Bytes(std::int64_t total) : left_(total) {}
  Result<std::size_t> read(std::span<char> buffer) override {
    std::size_t n = std::min<std::size_t>(buffer.size(), 1000);
    if (left_ >= 0) n = std::min<std::size_t>(n, static_cast<std::size_t>(left_));
    std::fill_n(buffer.begin(), n, 'x');
    if (left_ >= 0) left_ -= static_cast<std::int64_t>(n);
    return n;
  }

 private:
  std::int64_t left_;
};

// A declared length holds both ways: a body that ends early fails at once
// (rather than both sides waiting for the rest), and one that goes on is cut.
TEST(HttpClient, AKnownBodyLengthIsExact) {
  LocalServer srv([](httplib::Server& s) {
    s.Post("/count", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(std::to_string(req.body.size()), "text/plain");
    });
  });
  HttpClient client;
  client.timeout = 10s;  // only a bound for a broken client

  Bytes shrunk(1000);
  HttpRequest shortReq{.method = "POST", .url = srv.url("/count"), .body = &shrunk, .bodyLength = 1 << 20};
  auto start = std::chrono::steady_clock::now();
  auto failed = client.send(Context::background(), shortReq);
  ASSERT_FALSE(failed);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_NE(failed.error().as<requestBodyFailed>(), nullptr) << failed.error().text();
  EXPECT_EQ(failed.error().text(), "read request body: the request body ended after 1000 of its 1048576 bytes");

  Bytes endless(-1);
  HttpRequest longReq{.method = "POST", .url = srv.url("/count"), .body = &endless, .bodyLength = 2500};
  auto cut = client.send(Context::background(), longReq);
  ASSERT_TRUE(cut) << cut.error().text();
  EXPECT_EQ(*readAll(*cut->body), "2500");
}

// Files must arrive as the server serves them: without compression asked for,
// an encoded answer stays encoded.
TEST(HttpClient, CompressionOnlyWhenAsked) {
  static constexpr char kGzip[] =
      "\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\x53\x0d\x70\x71\xd3\x2d\x4a\x2d\xc8\x2f\x2a\x51\x50\xc5"
      "\xce\x06\x00\x6f\xe9\xf4\x36\x23\x00\x00\x00";
  const std::string gzipped(kGzip, sizeof kGzip - 1);
  LocalServer srv([&](httplib::Server& s) {
    s.Get("/file", [&](const httplib::Request& req, httplib::Response& res) {
      res.set_header("X-Seen-Accept-Encoding", req.get_header_value("Accept-Encoding"));
      res.set_header("Content-Encoding", "gzip");
      res.set_content(gzipped, "application/pdf");
    });
  });
  HttpClient client;
  struct Case {
    bool compressed;
    std::string body;
  } cases[] = {{true, "%PDF-report %PDF-report %PDF-report"}, {false, gzipped}};
  for (const auto& c : cases) {
    auto req = get(srv.url("/file"));
    req.compressed = c.compressed;
    auto resp = client.send(Context::background(), req);
    ASSERT_TRUE(resp) << resp.error().text();
    EXPECT_EQ(*readAll(*resp->body), c.body) << c.compressed;
    std::string asked(resp->header("X-Seen-Accept-Encoding"));
    EXPECT_EQ(asked.find("gzip") != std::string::npos, c.compressed) << asked;
    if (!c.compressed) {
      EXPECT_EQ(asked, "identity");
    }
  }
}

// Stands in for a proxy: records the first line of every request it gets and
// answers 502, so a test sees which requests went through a proxy.
class FakeProxy {
 public:
  FakeProxy() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd_, 8) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      port_ = ntohs(addr.sin_port);
    }
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeProxy() {
    stopping_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::string url() const { return fmt::format("http://127.0.0.1:{}", port_); }
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return std::exchange(lines_, {});
  }

 private:
  void serve() {
    while (!stopping_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      int conn = ::accept(fd_, nullptr, nullptr);
      if (conn < 0) continue;
      timeval wait{2, 0};
      ::setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
      std::string head;
      char c;
      while (!head.ends_with("\r\n") && ::recv(conn, &c, 1, 0) == 1) head += c;
      {
        std::lock_guard lock(mu_);
        lines_.push_back(head.substr(0, head.find("\r\n")));
      }
      static constexpr std::string_view kReply =
          "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      ::send(conn, kReply.data(), kReply.size(), MSG_NOSIGNAL);
      ::close(conn);
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Sets the proxy variables the HTTP library reads (the others unset) and
// puts them back afterwards.
class ProxyVariables {
 public:
  explicit ProxyVariables(const std::vector<std::pair<std::string, std::string>>& vars) {
    for (const char* name : kNames) {
      if (const char* value = std::getenv(name)) saved_.emplace_back(name, value);
      ::unsetenv(name);
    }
    for (const auto& [name, value] : vars) ::setenv(name.c_str(), value.c_str(), 1);
  }
  ~ProxyVariables() {
    for (const char* name : kNames) ::unsetenv(name);
    for (const auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
  }

 private:
  static constexpr const char* kNames[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                                           "all_proxy",  "ALL_PROXY",  "no_proxy",    "NO_PROXY"};
  std::vector<std::pair<std::string, std::string>> saved_;
};

// What goes to this machine (a token over plain http) never goes to a proxy;
// everything else keeps the proxy settings as the HTTP library reads them.
TEST(HttpClient, LoopbackServersAreReachedDirectly) {
  LocalServer srv([](httplib::Server& s) {
    s.Get("/x", [](const httplib::Request&, httplib::Response& res) { res.set_content("direct", "text/plain"); });
  });
  FakeProxy proxy;
  const std::string local = srv.url("/x");
  const std::string port = local.substr(local.rfind(':') + 1, local.find('/', 8) - local.rfind(':') - 1);
  const std::string elsewhere = "ferrovane-proxy-test.invalid";
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> vars;
    std::string url;
    std::string proxyLine;  // empty: the proxy must not be asked
  } cases[] = {
      {"http_proxy", {{"http_proxy", proxy.url()}}, local, ""},
      {"ALL_PROXY", {{"ALL_PROXY", proxy.url()}}, local, ""},
      {"all_proxy, localhost in capitals", {{"all_proxy", proxy.url()}}, "http://LocalHost:" + port + "/x", ""},
      {"https loopback",
       {{"https_proxy", proxy.url()}, {"all_proxy", proxy.url()}},
       "https://127.0.0.1:" + port + "/x",
       ""},
      {"another host",
       {{"http_proxy", proxy.url()}},
       "http://" + elsewhere + "/x",
       "GET http://" + elsewhere + "/x HTTP/1.1"},
      {"https through CONNECT",
       {{"https_proxy", proxy.url()}},
       "https://" + elsewhere + "/x",
       "CONNECT " + elsewhere + ":443 HTTP/1.1"},
      {"NO_PROXY", {{"http_proxy", proxy.url()}, {"NO_PROXY", elsewhere}}, "http://" + elsewhere + "/x", ""},
      {"upper-case HTTP_PROXY is not read for http", {{"HTTP_PROXY", proxy.url()}}, "http://" + elsewhere + "/x", ""},
  };
  HttpClient client;
  client.timeout = 10s;
  for (const auto& c : cases) {
    ProxyVariables vars(c.vars);
    auto req = get(c.url);
    req.headers = {{"Authorization", "Bearer t0k"}};
    auto resp = client.send(Context::background(), req);
    if (c.url == local) {
      ASSERT_TRUE(resp) << c.name << ": " << resp.error().text();
      EXPECT_EQ(*readAll(*resp->body), "direct") << c.name;
    }
    auto lines = proxy.lines();
    if (c.proxyLine.empty()) {
      EXPECT_TRUE(lines.empty()) << c.name << ": " << lines.front();
    } else {
      EXPECT_EQ(lines, std::vector<std::string>{c.proxyLine}) << c.name;
    }
  }
}

TEST(HttpClient, EmptyPostDeclaresZeroLength) {
  LocalServer srv([](httplib::Server& s) {
    s.Post("/p", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(req.get_header_value("Content-Length"), "text/plain");
    });
  });
  HttpClient client;
  HttpRequest req{.method = "POST", .url = srv.url("/p")};
  auto resp = client.send(Context::background(), req);
  ASSERT_TRUE(resp) << resp.error().text();
  EXPECT_EQ(*readAll(*resp->body), "0");
}

TEST(HttpClient, RedirectPolicy) {
  std::atomic<int> loginHits{0};
  LocalServer srv([&](httplib::Server& s) {
    s.Get("/old", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/login", 302); });
    s.Get("/login", [&](const httplib::Request&, httplib::Response& res) {
      ++loginHits;
      res.set_content("login page", "text/plain");
    });
  });
  HttpClient client;
  client.redirects = RedirectPolicy::Refuse;
  auto req = get(srv.url("/old"));
  auto resp = client.send(Context::background(), req);
  ASSERT_TRUE(resp) << resp.error().text();
  EXPECT_EQ(resp->status, 302);
  EXPECT_EQ(resp->header("Location"), "/login");
  EXPECT_EQ(loginHits, 0);

  client.redirects = RedirectPolicy::Follow;
  auto followed = client.send(Context::background(), req);
  ASSERT_TRUE(followed) << followed.error().text();
  EXPECT_EQ(followed->status, 200);
  EXPECT_EQ(*readAll(*followed->body), "login page");
  EXPECT_EQ(loginHits, 1);
}

TEST(HttpClient, TransportFailuresCarryTheLibraryText) {
  // A port that was just free and is closed again: nothing listens there.
  int port = 0;
  {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    port = ntohs(addr.sin_port);
    ::close(fd);
  }
  HttpClient client;
  auto req = get(fmt::format("http://127.0.0.1:{}/", port));
  auto resp = client.send(Context::background(), req);
  ASSERT_FALSE(resp);
  // The library's detail, once: it already holds the summary of the code.
  std::string text = resp.error().text();
  EXPECT_TRUE(text.starts_with(fmt::format("Failed to connect to 127.0.0.1 port {} after ", port))) << text;
  EXPECT_EQ(text.find("Couldn't connect to server"), text.rfind("Couldn't connect to server")) << text;
}

TEST(HttpClient, TimeOutCoversTheWaitForTheAnswer) {
  LocalServer srv([&](httplib::Server& s) {
    s.Get("/slow", [&](const httplib::Request&, httplib::Response& res) {
      srv.stall(5s);
      res.set_content("late", "text/plain");
    });
  });
  HttpClient client;
  client.timeout = 200ms;
  auto req = get(srv.url("/slow"));
  auto start = std::chrono::steady_clock::now();
  auto resp = client.send(Context::background(), req);
  ASSERT_FALSE(resp);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_TRUE(resp.error().text().starts_with("Operation timed out after ")) << resp.error().text();
}

TEST(HttpClient, CancellingTheContextEndsAWaitingRequest) {
  LocalServer srv([&](httplib::Server& s) {
    s.Get("/slow", [&](const httplib::Request&, httplib::Response& res) {
      srv.stall(5s);
      res.set_content("late", "text/plain");
    });
  });
  HttpClient client;
  auto ctx = Context::background().withCancel();
  std::thread canceller([&] {
    std::this_thread::sleep_for(100ms);
    ctx.cancel();
  });
  auto req = get(srv.url("/slow"));
  auto start = std::chrono::steady_clock::now();
  auto resp = client.send(ctx, req);
  canceller.join();
  ASSERT_FALSE(resp);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_TRUE(resp.error().is(errCanceled()));
  EXPECT_EQ(resp.error().text(), "context canceled");
}

// The answer arrives piece by piece: the caller gets the first piece while
// the server still holds back the rest, then the stall ends the body read.
TEST(HttpClient, StreamsTheAnswerAndFailsAStalledBody) {
  struct Case {
    const char* name;
    bool cancel;  // else: time-out
    std::string want;
  } cases[] = {{"cancel", true, "context canceled"}, {"timeout", false, "Operation timed out after "}};
  for (const auto& c : cases) {
    std::atomic<bool> firstRead{false};
    LocalServer srv([&](httplib::Server& s) {
      s.Get("/stream", [&](const httplib::Request&, httplib::Response& res) {
        // Not text: the server would compress it and hold the pieces back.
        res.set_chunked_content_provider("application/octet-stream", [&](size_t offset, httplib::DataSink& sink) {
          if (offset == 0) return sink.write("first", 5);
          for (int i = 0; i < 500 && !firstRead; ++i) std::this_thread::sleep_for(5ms);
          if (offset == 5) return sink.write("second", 6);
          srv.stall(5s);
          sink.done();
          return true;
        });
      });
    });
    HttpClient client;
    client.timeout = c.cancel ? 0ns : 600ms;
    auto ctx = Context::background().withCancel();
    auto req = get(srv.url("/stream"));
    auto resp = client.send(ctx, req);
    ASSERT_TRUE(resp) << resp.error().text();
    char buf[64];
    auto n = resp->body->read(buf);
    ASSERT_TRUE(n);
    EXPECT_EQ(std::string_view(buf, *n), "first") << c.name;
    firstRead = true;
    n = resp->body->read(buf);
    ASSERT_TRUE(n);
    EXPECT_EQ(std::string_view(buf, *n), "second") << c.name;
    std::thread canceller;
    if (c.cancel)
      canceller = std::thread([&] {
        std::this_thread::sleep_for(100ms);
        ctx.cancel();
      });
    auto start = std::chrono::steady_clock::now();
    n = resp->body->read(buf);
    if (canceller.joinable()) canceller.join();
    ASSERT_FALSE(n) << c.name;
    EXPECT_TRUE(n.error().text().starts_with(c.want)) << n.error().text();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s) << c.name;
  }
}

// A reader that stops early neither holds the whole answer nor keeps the
// transfer going once it is dropped.
TEST(HttpClient, DroppingTheBodyAbortsALargeDownload) {
  constexpr std::size_t kTotal = 64u << 20;
  std::atomic<std::size_t> sent{0};
  std::atomic<bool> aborted{false};
  LocalServer srv([&](httplib::Server& s) {
    s.Get("/big", [&](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("application/octet-stream", [&](size_t offset, httplib::DataSink& sink) {
        static const std::string block(64 * 1024, 'b');
        if (offset >= kTotal) {
          sink.done();
          return true;
        }
        if (!sink.write(block.data(), block.size())) {
          aborted = true;
          return false;
        }
        sent += block.size();
        return true;
      });
    });
  });
  HttpClient client;
  auto req = get(srv.url("/big"));
  auto resp = client.send(Context::background(), req);
  ASSERT_TRUE(resp) << resp.error().text();
  char buf[4096];
  ASSERT_TRUE(resp->body->read(buf));
  std::this_thread::sleep_for(300ms);
  EXPECT_LT(sent.load(), kTotal / 2) << "the answer was read ahead without a reader";
  resp->body.reset();
  for (int i = 0; i < 400 && !aborted; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(aborted);
}

// What is left of a body after some reads goes straight to a writer, in
// order and whole; a writer that fails ends the transfer with its error.
TEST(HttpClient, WritesTheRestOfTheBodyToAWriter) {
  std::string answer(3u << 20, '\0');
  for (std::size_t i = 0; i < answer.size(); ++i) answer[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
  LocalServer srv([&](httplib::Server& s) {
    s.Get("/file", [&](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("application/octet-stream", [&](size_t offset, httplib::DataSink& sink) {
        if (offset >= answer.size()) {
          sink.done();
          return true;
        }
        return sink.write(answer.data() + offset, std::min<std::size_t>(100'000, answer.size() - offset));
      });
    });
  });
  class FailingWriter final : public Writer {
   public:
    Error write(std::string_view) override { return newError("disk full"); }
  };
  for (bool fails : {false, true}) {
    HttpClient client;
    auto req = get(srv.url("/file"));
    auto resp = client.send(Context::background(), req);
    ASSERT_TRUE(resp) << resp.error().text();
    auto* body = dynamic_cast<StreamedBody*>(resp->body.get());
    ASSERT_NE(body, nullptr);
    char first[10];
    auto n = body->read(first);
    ASSERT_TRUE(n);
    StringWriter rest;
    FailingWriter full;
    Error outFailure;
    auto written = body->writeTo(fails ? static_cast<Writer&>(full) : rest, outFailure);
    if (!fails) {
      ASSERT_TRUE(written) << written.error().text();
      EXPECT_FALSE(outFailure);
      EXPECT_EQ(*written, static_cast<std::int64_t>(answer.size() - *n));
      EXPECT_TRUE(std::string(first, *n) + rest.str() == answer);
      continue;
    }
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().text(), "disk full");
    EXPECT_EQ(outFailure.text(), "disk full");
    // The transfer has ended: nothing more can be read.
    EXPECT_FALSE(body->read(first));
  }
}

// Hands out `text` in pieces of at most `piece` bytes, whatever room a read
// offers, and records the largest room offered.
class PieceReader final : public Reader {
 public:
  PieceReader(std::string text, std::size_t piece) : text_(std::move(text)), piece_(piece) {}
  Result<std::size_t> read(std::span<char> buffer) override {
    largestRead = std::max(largestRead, buffer.size());
    const std::size_t n = std::min({buffer.size(), piece_, text_.size() - pos_});
    std::memcpy(buffer.data(), text_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  std::size_t largestRead = 0;

 private:
  std::string text_;
  std::size_t piece_;
  std::size_t pos_ = 0;
};

TEST(ReadBody, WholeAnswerWithItsPaddingWhateverItsAnnouncedLength) {
  std::string text(300 * 1024 + 17, 'x');
  for (std::size_t i = 0; i < text.size(); i += 4099) text[i] = static_cast<char>('a' + i % 26);
  struct Case {
    const char* name;
    Headers headers;
    std::size_t piece, limit;
  } cases[] = {
      {"exact length, large pieces", {{"Content-Length", std::to_string(text.size())}}, 256 * 1024, 1 << 20},
      {"exact length, odd pieces", {{"Content-Length", std::to_string(text.size())}}, 999, 1 << 20},
      {"announced too short", {{"Content-Length", "100"}}, 4096, 1 << 20},
      {"announced too long", {{"Content-Length", std::to_string(text.size() * 3)}}, 65536, 1 << 20},
      {"no length", {}, 7, 1 << 20},
      {"compressed: the length is not the text's",
       {{"Content-Length", "10"}, {"Content-Encoding", "br"}},
       8192,
       1 << 20},
      {"cut at the limit", {{"Content-Length", std::to_string(text.size())}}, 256 * 1024, 1000},
      {"cut at the limit, no length", {}, 333, 70000},
  };
  for (const auto& c : cases) {
    HttpResponse response;
    response.headers = c.headers;
    auto reader = std::make_unique<PieceReader>(text, c.piece);
    PieceReader* body = reader.get();
    response.body = std::move(reader);
    auto got = readBody(response, c.limit, 64);
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(*got, text.substr(0, std::min(text.size(), c.limit))) << c.name;
    EXPECT_GE(got->capacity() - got->size(), 64u) << c.name;
    EXPECT_LE(body->largestRead, c.limit) << c.name;
  }
}

TEST(ReadBody, AFailedReadIsTheError) {
  struct Failing final : Reader {
    int calls = 0;
    Result<std::size_t> read(std::span<char> buffer) override {
      if (calls++ == 0) {
        buffer[0] = '{';
        return 1;
      }
      return fail(errorf("connection reset"));
    }
  };
  for (const char* length : {"", "5000"}) {
    HttpResponse response;
    if (*length) response.headers = {{"Content-Length", length}};
    response.body = std::make_unique<Failing>();
    auto got = readBody(response, 1 << 20, 64);
    ASSERT_FALSE(got) << length;
    EXPECT_EQ(got.error().text(), "connection reset");
  }
}

TEST(WithoutUserinfo, DropsOnlyTheUserInformation) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"http://user:SECRET@127.0.0.1:8080/base", "http://127.0.0.1:8080/base"},
      {"https://a:b@c@host", "https://host"},
      {"https://host/path@x?q=a@b#f@g", "https://host/path@x?q=a@b#f@g"},
      {"https://host", "https://host"},
      {"not a url", "not a url"},
  };
  for (auto [url, want] : cases) EXPECT_EQ(withoutUserinfo(url), want) << url;
}

TEST(ParseRetryAfter, SecondsAndDates) {
  auto now = std::chrono::system_clock::from_time_t(784111777);  // Sun, 06 Nov 1994 08:49:37 GMT
  struct Case {
    std::string value;
    std::optional<std::chrono::nanoseconds> want;
  } cases[] = {
      {"30", 30s},
      {" 0 ", 0s},
      {"Sun, 06 Nov 1994 08:50:07 GMT", 30s},
      {"Sunday, 06-Nov-94 08:50:07 GMT", 30s},
      {"Sun Nov  6 08:50:07 1994", 30s},
      {"Sun, 06 Nov 1994 08:00:00 GMT", 0s},
      // Dates the clock cannot hold: far ahead is capped like a huge number
      // of seconds, far back is past.
      {"Mon, 01 Jan 2300 00:00:00 GMT", 365 * 24h},
      {"Thu, 01 Jan 2263 00:00:00 GMT", 365 * 24h},
      {"99999999999999999999", 365 * 24h},
      {"Sat, 01 Jan 1600 00:00:00 GMT", 0s},
      {"", std::nullopt},
      {"-5", std::nullopt},
      {"soon", std::nullopt},
      {"Sun, 06 Nov 1994 08:50:07 GMT trailing", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseRetryAfter(c.value, now), c.want) << c.value;
}

TEST(ContentDispositionFilename, Forms) {
  struct Case {
    std::string value;
    std::string want;
  } cases[] = {
      {"attachment; filename=run-12.pdf", "run-12.pdf"},
      {R"(attachment; filename="run 12 \"a\".pdf")", R"(run 12 "a".pdf)"},
      {"attachment; filename=\"plain.pdf\"; filename*=UTF-8''r%C3%A9sum%C3%A9.pdf", "résumé.pdf"},
      {"attachment; FILENAME*=iso-8859-1'en'caf%E9.txt", "café.txt"},
      {"attachment; filename*0=\"part\"; filename*1=\"two.csv\"", "parttwo.csv"},
      {"attachment; filename*=koi8-r''x; filename=fallback.bin", "fallback.bin"},
      {"inline", ""},
      {"", ""},
      {"attachment; filename=", ""},
      {"attachment; filename=\"unterminated", ""},
      {"attachment; filename=a.txt; filename=b.txt", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(contentDispositionFilename(c.value), c.want) << c.value;
}

}  // namespace
}  // namespace ferrovane::http
