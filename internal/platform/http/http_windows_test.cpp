// The client over WinHTTP, against a loopback server (run under Wine).
#include "internal/platform/http/http.h"

#include "internal/platform/http/loopback_server_windows_test.h"

#include <gtest/gtest.h>

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <thread>

namespace ferrovane::http {
namespace {

using namespace std::chrono_literals;
using testing::Connection;
using testing::LoopbackServer;
using testing::ReceivedRequest;

// Wine's WinHTTP (8.0) cannot send a body in chunks: it adds
// "Content-Length: 0" beside "Transfer-Encoding: chunked" and the pieces
// never reach the server.
bool underWine() {
  // GetModuleHandleW only looks up a module that is already mapped, and ntdll is mapped into every
  // Windows process, so there is nothing to load or free here. Wine's ntdll exports
  // wine_get_version and the one in Windows does not, so finding the export is the answer.
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll && ::GetProcAddress(ntdll, "wine_get_version");
}

// Fields not named here keep their defaults, so these requests carry no body, and they ask for
// compression unless a test changes `compressed`.
HttpRequest get(std::string url) { return HttpRequest{.method = "GET", .url = std::move(url)}; }

// What a body reader returns until its end (core/io's readAll is not part of
// this build yet).
Result<std::string> readRest(Reader& reader) {
  // Collects across reads, because one read may return any part of the body. If a later read
  // fails, the bytes gathered so far are dropped and the caller gets just the error.
  std::string out;
  char buffer[16384];
  for (;;) {
    auto n = reader.read(buffer);
    if (!n) return fail(n.error());
    // A count of zero marks the end of the body, so a reader must not return it while bytes are
    // still to come.
    if (*n == 0) return out;
    out.append(buffer, *n);
  }
}

// Hands out its text once, as much per call as the buffer takes. When the text is used up, n
// becomes 0, which is the end signal. It cannot be rewound, so each request needs a fresh one.
class TextReader final : public Reader {
 public:
  explicit TextReader(std::string text) : text_(std::move(text)) {}
  Result<std::size_t> read(std::span<char> buffer) override {
    // The unsigned subtraction cannot wrap: pos_ grows only by n, and n is never more than what
    // remains.
    const std::size_t n = std::min(buffer.size(), text_.size() - pos_);
    std::memcpy(buffer.data(), text_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::string text_;
  std::size_t pos_ = 0;
};

// `total` bytes of 'x' (endless when negative), a few at a time.
class Bytes final : public Reader {
 public:
  explicit Bytes(std::int64_t total) : left_(total) {}
  Result<std::size_t> read(std::span<char> buffer) override {
    // At most 1000 bytes per call, whatever the buffer size, so a larger body makes the client
    // come back for more. Bytes(1000) can give 1000 and then 0, which ends it.
    std::size_t n = std::min<std::size_t>(buffer.size(), 1000);
    if (left_ >= 0) n = std::min<std::size_t>(n, static_cast<std::size_t>(left_));
    std::fill_n(buffer.begin(), n, 'x');
    // A negative total is left untouched, so it goes on meaning "endless" for every later read.
    if (left_ >= 0) left_ -= static_cast<std::int64_t>(n);
    return n;
  }

 private:
  std::int64_t left_;
};

// Gathers what it is given, in order, and never reports a failure. The text is public so that a
// test can compare it afterwards.
class TextWriter final : public Writer {
 public:
  Error write(std::string_view bytes) override {
    text.append(bytes);
    return {};
  }
  std::string text;
};

std::string gzip(std::string_view text) {
  z_stream stream{};
  // Window bits of 15 plus 16 make zlib write a gzip header and trailer instead of its own format,
  // which is what "Content-Encoding: gzip" promises.
  deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  // Sized for the worst case up front, so that the single Z_FINISH call below can write the whole
  // stream without a loop for more output room.
  std::string out(deflateBound(&stream, static_cast<uLong>(text.size())) + 32, '\0');
  // next_in is not const in zlib's default declaration, hence the cast; deflate only reads from
  // it.
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  stream.avail_in = static_cast<uInt>(text.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  deflate(&stream, Z_FINISH);
  // Cut to the bytes really written, or the padding zeros would be served as part of the body.
  // total_out has to be read while the stream is still open.
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

// Sets process environment variables for one case and restores them after.
class Variables {
 public:
  // Clears all four names before setting the case's own, so proxy settings of the machine running
  // the tests cannot leak in. Windows ignores case in variable names, so clearing "http_proxy"
  // also clears "HTTP_PROXY". A case may set only these four, in any case, since no others are
  // restored.
  explicit Variables(std::vector<std::pair<std::string, std::string>> vars) {
    for (const char* name : {"http_proxy", "https_proxy", "all_proxy", "no_proxy"}) {
      const char* old = std::getenv(name);
      // The value is copied before _putenv_s changes it, as getenv's pointer need not survive
      // that. Unset is saved as an empty string, which loses nothing: _putenv_s with an empty
      // value removes the variable.
      saved_.emplace_back(name, old ? old : "");
      _putenv_s(name, "");
    }
    for (const auto& [name, value] : vars) _putenv_s(name.c_str(), value.c_str());
  }
  ~Variables() {
    for (const auto& [name, value] : saved_) _putenv_s(name.c_str(), value.c_str());
  }

 private:
  std::vector<std::pair<std::string, std::string>> saved_;
};

TEST(WinHttpClient, SendsHeadersAndReadsTheAnswer) {
  // The server reflects the request headers as answer headers, so one exchange checks both what
  // was sent and how an answer's headers are read.
  LoopbackServer srv([](const ReceivedRequest& req, Connection& c) {
    c.answer(200,
             {{"X-Seen-Agent", req.header("User-Agent")},
              {"X-Seen-Token", req.header("Authorization")},
              {"X-Seen-Encoding", req.header("Accept-Encoding")},
              {"X-Folded", "one"}},
             "hello " + req.target);
  });
  HttpClient client;
  auto req = get(srv.url("/hello?x=1&y=a%20b"));
  req.headers = {{"User-Agent", "ferrovane-cli/dev"}, {"Authorization", "Bearer t0k"}, {"X-Empty-Not", "v"}};
  auto resp = client.send(Context::background(), req);
  ASSERT_TRUE(resp) << resp.error().text();
  EXPECT_EQ(resp->status, 200);
  // This lookup and the next spell the names in other cases than the server did: header names
  // match without regard to case.
  EXPECT_EQ(resp->header("x-seen-agent"), "ferrovane-cli/dev");
  EXPECT_EQ(resp->header("X-SEEN-TOKEN"), "Bearer t0k");
  EXPECT_NE(resp->header("X-Seen-Encoding").find("gzip"), std::string_view::npos);
  // A header that is absent reads as an empty string, not as an error.
  EXPECT_EQ(resp->header("absent"), "");
  // The escape %20 must come through as it was written, here and in the target the server saw.
  EXPECT_EQ(resp->url, srv.url("/hello?x=1&y=a%20b"));
  auto body = readRest(*resp->body);
  ASSERT_TRUE(body) << body.error().text();
  EXPECT_EQ(*body, "hello /hello?x=1&y=a%20b");
  ASSERT_EQ(srv.requests().size(), 1u);
  const ReceivedRequest seen = srv.requests()[0];
  EXPECT_EQ(seen.method, "GET");
  EXPECT_EQ(seen.header("X-Empty-Not"), "v");
  // What libcurl sends unasked too; no cookies or other additions.
  EXPECT_EQ(seen.header("Accept"), "*/*");
  EXPECT_EQ(seen.header("Cookie"), "");
}

TEST(WinHttpClient, ErrorStatusesAreAnswersNotErrors) {
  struct Case {
    int status;
    Headers headers;
  } cases[] = {{404, {{"Content-Type", "application/problem+json"}}}, {503, {{"Retry-After", "7"}}}};
  for (const auto& c : cases) {
    // A failing status still gives a successful Result with status, headers and body; an error is
    // kept for exchanges that yield no answer.
    LoopbackServer srv([&](const ReceivedRequest&, Connection& conn) { conn.answer(c.status, c.headers, "{\"e\":1}"); });
    HttpClient client;
    auto req = get(srv.url("/x"));
    auto resp = client.send(Context::background(), req);
    ASSERT_TRUE(resp) << c.status << ": " << resp.error().text();
    EXPECT_EQ(resp->status, c.status);
    EXPECT_EQ(resp->header(c.headers[0].first), c.headers[0].second);
    EXPECT_EQ(*readRest(*resp->body), "{\"e\":1}");
  }
}

TEST(WinHttpClient, RefusesHeaderInjection) {
  HttpClient client;
  // No server is started for this case. The error expected is the header check's, so the refusal
  // has to come before any attempt to connect. The text names the header but leaves out its value,
  // which for Authorization would be a credential.
  auto req = get("http://127.0.0.1:1/");
  req.headers = {{"Authorization", "Bearer x\r\nX-Evil: 1"}};
  auto resp = client.send(Context::background(), req);
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().text(), "invalid value for header Authorization");
}

TEST(WinHttpClient, RedirectPolicy) {
  // Atomic because send blocks the test's thread until the answer comes, so the handler must be
  // counting on another one.
  std::atomic<int> loginHits{0};
  LoopbackServer srv([&](const ReceivedRequest& req, Connection& c) {
    if (req.target == "/old") {
      c.answer(302, {{"Location", "/login"}}, "moved");
      return;
    }
    ++loginHits;
    c.answer(200, {}, "login page");
  });
  HttpClient client;
  client.redirects = RedirectPolicy::Refuse;
  auto req = get(srv.url("/old"));
  // With Refuse the 302 itself is the answer, with its Location and body intact, and the target is
  // never requested.
  auto resp = client.send(Context::background(), req);
  ASSERT_TRUE(resp) << resp.error().text();
  EXPECT_EQ(resp->status, 302);
  EXPECT_EQ(resp->header("Location"), "/login");
  EXPECT_EQ(*readRest(*resp->body), "moved");
  EXPECT_EQ(loginHits, 0);

  // The policy is changed on the same client, so it has to take effect on the next send and not be
  // fixed by the first.
  client.redirects = RedirectPolicy::Follow;
  auto followed = client.send(Context::background(), req);
  ASSERT_TRUE(followed) << followed.error().text();
  EXPECT_EQ(followed->status, 200);
  // The answer's url is where the redirect led, with the relative "/login" resolved against the
  // first URL.
  EXPECT_EQ(followed->url, srv.url("/login"));
  EXPECT_EQ(*readRest(*followed->body), "login page");
  EXPECT_EQ(loginHits, 1);
}

TEST(WinHttpClient, UploadsBodiesWithKnownLengthOrInChunks) {
  // Echoes length, transfer encoding, content type and body, split by "|", so one string shows how
  // the body was framed and whether it arrived whole.
  LoopbackServer srv([](const ReceivedRequest& req, Connection& c) {
    c.answer(200, {},
             fmt::format("{}|{}|{}|{}", req.header("Content-Length"), req.header("Transfer-Encoding"),
                         req.header("Content-Type"), req.body));
  });
  // 300 KiB plus "end" is 307203 bytes. The distinct tail makes the last bytes recognisable among
  // the x's.
  std::string payload(300 * 1024, 'x');
  payload += "end";
  struct Case {
    // A length of zero or more is sent as Content-Length; -1 means unknown and selects chunks.
    // Exactly one of the two framing headers may appear, so the other field in `want` is empty.
    std::int64_t length;
    std::string want;
  } cases[] = {
      {static_cast<std::int64_t>(payload.size()),
       fmt::format("{}||application/octet-stream|{}", payload.size(), payload)},
      {-1, fmt::format("|chunked|application/octet-stream|{}", payload)},
  };
  HttpClient client;
  for (const auto& c : cases) {
    if (c.length < 0 && underWine()) {
      std::cout << "[  SKIPPED ] a body in chunks: Wine's WinHTTP cannot send one\n";
      continue;
    }
    // A new reader for each case, since the previous one has been read to its end.
    TextReader body(payload);
    HttpRequest req{.method = "POST",
                    .url = srv.url("/echo"),
                    .headers = {{"Content-Type", "application/octet-stream"}},
                    .body = &body,
                    .bodyLength = c.length};
    auto resp = client.send(Context::background(), req);
    ASSERT_TRUE(resp) << resp.error().text();
    auto got = readRest(*resp->body);
    ASSERT_TRUE(got) << got.error().text();
    // Compared inside EXPECT_TRUE with a short excerpt, because EXPECT_EQ would print both 300 KiB
    // strings on a mismatch.
    EXPECT_TRUE(*got == c.want) << "length " << c.length << ": " << got->substr(0, 80);
  }

  // A PUT without a body still announces "Content-Length: 0", and no encoding or content type is
  // made up for it.
  HttpRequest empty{.method = "PUT", .url = srv.url("/p")};
  auto resp = client.send(Context::background(), empty);
  ASSERT_TRUE(resp) << resp.error().text();
  EXPECT_EQ(*readRest(*resp->body), "0|||");
}

// A body that cannot be read fails the request as a local failure, with the
// reader's error as its cause; a declared length holds both ways.
TEST(WinHttpClient, RequestBodyFailures) {
  LoopbackServer srv([](const ReceivedRequest& req, Connection& c) { c.answer(200, {}, std::to_string(req.body.size())); });
  HttpClient client;
  client.timeout = 10s;  // only a bound for a broken client

  // Delivers up to 10 bytes and then fails, so the error strikes after the body has begun and not
  // on the first read.
  class Failing final : public Reader {
   public:
    Result<std::size_t> read(std::span<char> buffer) override {
      if (calls_++ == 0) return std::min<std::size_t>(buffer.size(), 10);
      return fail(newError("disk gone"));
    }

   private:
    int calls_ = 0;
  };
  // Both framings must report the same failure. The declared 100 is more than the first 10 bytes,
  // so the client has to read again and meet the error.
  for (std::int64_t length : {-1, 100}) {
    if (length < 0 && underWine()) continue;  // a body in chunks: see underWine
    Failing failing;
    HttpRequest req{.method = "POST", .url = srv.url("/count"), .body = &failing, .bodyLength = length};
    auto failed = client.send(Context::background(), req);
    ASSERT_FALSE(failed) << length;
    // as<> gives a null pointer when the error is of another type; ASSERT keeps the unwrap below
    // from dereferencing it.
    ASSERT_NE(failed.error().as<requestBodyFailed>(), nullptr) << failed.error().text();
    EXPECT_EQ(failed.error().text(), "read request body: disk gone");
    EXPECT_EQ(failed.error().as<requestBodyFailed>()->unwrap().text(), "disk gone");
  }

  // Too short: the reader ends after 1000 bytes of a declared 1048576. The server would go on
  // waiting for the rest, so the client must notice by itself. The 3s bound, well under the 10s
  // time-out, shows that the time-out did not end it.
  Bytes shrunk(1000);
  HttpRequest shortReq{.method = "POST", .url = srv.url("/count"), .body = &shrunk, .bodyLength = 1 << 20};
  auto start = std::chrono::steady_clock::now();
  auto failed = client.send(Context::background(), shortReq);
  ASSERT_FALSE(failed);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_NE(failed.error().as<requestBodyFailed>(), nullptr) << failed.error().text();
  EXPECT_EQ(failed.error().text(), "read request body: the request body ended after 1000 of its 1048576 bytes");

  // Too long: the reader never ends, so the client must stop at the declared 2500 bytes. That
  // takes at least three reads of up to 1000, and the server's count shows that no surplus was
  // sent.
  Bytes endless(-1);
  HttpRequest longReq{.method = "POST", .url = srv.url("/count"), .body = &endless, .bodyLength = 2500};
  auto cut = client.send(Context::background(), longReq);
  ASSERT_TRUE(cut) << cut.error().text();
  EXPECT_EQ(*readRest(*cut->body), "2500");
}

TEST(WinHttpClient, TimeOutAndCancellingEndAWaitingRequest) {
  LoopbackServer srv([](const ReceivedRequest&, Connection& c) {
    // Held longer than the 3s allowed below, so a client that merely waited for the answer would
    // fail the bound.
    c.server().hold(5s);
    c.answer(200, {}, "late");
  });
  for (bool cancel : {false, true}) {
    HttpClient client;
    if (!cancel) client.timeout = 200ms;
    auto ctx = Context::background().withCancel();
    std::thread canceller;
    // The cancel has to come from a second thread, as send blocks this one.
    if (cancel) canceller = std::thread([&] {
        std::this_thread::sleep_for(100ms);
        ctx.cancel();
      });
    auto req = get(srv.url("/slow"));
    auto start = std::chrono::steady_clock::now();
    auto resp = client.send(ctx, req);
    // Joined before the first ASSERT, which returns from the test when it fails: destroying a
    // thread that is still joinable would terminate the whole process.
    if (canceller.joinable()) canceller.join();
    ASSERT_FALSE(resp) << cancel;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s) << cancel;
    if (cancel) {
      EXPECT_TRUE(resp.error().is(errCanceled()));
      EXPECT_EQ(resp.error().text(), "context canceled");
    } else {
      EXPECT_TRUE(resp.error().text().starts_with("Operation timed out after 200 milliseconds")) << resp.error().text();
    }
  }
}

// The answer arrives piece by piece: the caller gets the first piece while
// the server still holds back the rest, then the stall ends the body read.
// (Its length is announced: Wine hands over a chunk of a chunked answer only
// once the next chunk's size line has arrived.)
TEST(WinHttpClient, StreamsTheAnswerAndFailsAStalledBody) {
  struct Case {
    const char* name;
    bool cancel;  // else: time-out
    std::string want;
  } cases[] = {{"cancel", true, "context canceled"}, {"timeout", false, "Operation timed out after "}};
  for (const auto& c : cases) {
    // Tells the server that the first piece has been read. Declared before the server, so it
    // outlives the handler that refers to it.
    std::atomic<bool> firstRead{false};
    LoopbackServer srv([&](const ReceivedRequest&, Connection& conn) {
      // Announces 100 bytes but sends 5 and then 6, so after "second" the client is still owed 89
      // and its third read has to wait.
      conn.head(200, {{"Content-Length", "100"}});
      conn.send("first");
      // Waits at most 2.5s (500 times 5ms), so a client that withholds the first piece until more
      // arrives fails the test instead of hanging it.
      for (int i = 0; i < 500 && !firstRead; ++i) std::this_thread::sleep_for(5ms);
      conn.send("second");
      conn.server().hold(5s);
    });
    HttpClient client;
    // Zero sets no limit, leaving the cancel as the only thing that can end the third read. The
    // 800ms run on after send has returned and so cover the reading of the body as well.
    client.timeout = c.cancel ? 0ns : 800ms;
    auto ctx = Context::background().withCancel();
    auto req = get(srv.url("/stream"));
    auto resp = client.send(ctx, req);
    ASSERT_TRUE(resp) << resp.error().text();
    char buf[64];
    // Single reads instead of readRest, because where each piece ends is what is being checked.
    auto n = resp->body->read(buf);
    ASSERT_TRUE(n) << n.error().text();
    EXPECT_EQ(std::string_view(buf, *n), "first") << c.name;
    firstRead = true;
    n = resp->body->read(buf);
    ASSERT_TRUE(n) << n.error().text();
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

// Files must arrive as the server serves them: without compression asked for,
// an encoded answer stays encoded.
TEST(WinHttpClient, CompressionOnlyWhenAsked) {
  std::string large(1u << 20, '\0');
  // The letters step by 7 and shift by one more every 4096 bytes, so a lost, repeated or swapped
  // piece is likely to show. Index 0 gives 'a', 1 gives 'h', and 4096 gives (28672 + 1) % 26 = 21,
  // which is 'v'.
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
  struct Case {
    std::string name, text, encoded;
  } cases[] = {
      {"small", "%PDF-report %PDF-report %PDF-report", gzip("%PDF-report %PDF-report %PDF-report")},
      {"large, many pieces", large, gzip(large)},
  };
  for (const auto& c : cases) {
    // The server sends gzip whatever was asked, so the difference between the two runs below can
    // come only from the client: it decodes when it asked for compression and otherwise hands the
    // bytes on untouched.
    LoopbackServer srv([&](const ReceivedRequest& req, Connection& conn) {
      conn.answer(200, {{"X-Seen-Accept-Encoding", req.header("Accept-Encoding")}, {"Content-Encoding", "gzip"}},
                  c.encoded);
    });
    HttpClient client;
    for (bool compressed : {true, false}) {
      auto req = get(srv.url("/file"));
      req.compressed = compressed;
      auto resp = client.send(Context::background(), req);
      ASSERT_TRUE(resp) << resp.error().text();
      auto body = readRest(*resp->body);
      ASSERT_TRUE(body) << body.error().text();
      EXPECT_TRUE(*body == (compressed ? c.text : c.encoded)) << c.name << " " << compressed;
      std::string asked(resp->header("X-Seen-Accept-Encoding"));
      EXPECT_EQ(asked.find("gzip") != std::string::npos, compressed) << asked;
      if (!compressed) {
        // Not asking is said outright with "identity"; leaving the header out would let a server
        // choose an encoding.
        EXPECT_EQ(asked, "identity");
      }
    }
  }
}

// What is left of a body after some reads goes straight to a writer, in
// order and whole; a writer that fails ends the transfer with its error.
TEST(WinHttpClient, WritesTheRestOfTheBodyToAWriter) {
  std::string answer(3u << 20, '\0');
  for (std::size_t i = 0; i < answer.size(); ++i) answer[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
  LoopbackServer srv([&](const ReceivedRequest&, Connection& c) { c.answer(200, {}, answer); });
  class FailingWriter final : public Writer {
   public:
    Error write(std::string_view) override { return newError("disk full"); }
  };
  for (bool fails : {false, true}) {
    HttpClient client;
    auto req = get(srv.url("/file"));
    auto resp = client.send(Context::background(), req);
    ASSERT_TRUE(resp) << resp.error().text();
    // writeTo belongs to StreamedBody and not to the Reader interface, hence the cast. The pointer
    // only borrows: resp->body still owns the object.
    auto* body = dynamic_cast<StreamedBody*>(resp->body.get());
    ASSERT_NE(body, nullptr);
    char first[10];
    // Takes a few bytes first, so that writeTo has to carry on from the middle of the body,
    // including what the client may already have received but not handed out.
    auto n = body->read(first);
    ASSERT_TRUE(n);
    TextWriter rest;
    FailingWriter full;
    // Set only when the writer fails, so a caller can tell a full disk from a broken transfer. In
    // both cases the Result carries the error.
    Error outFailure;
    // The two writers are unrelated types, so one is cast to their common base for the conditional
    // to have a single type.
    auto written = body->writeTo(fails ? static_cast<Writer&>(full) : rest, outFailure);
    if (!fails) {
      ASSERT_TRUE(written) << written.error().text();
      EXPECT_FALSE(outFailure);
      // Counts only what writeTo passed on, without the bytes read before it.
      EXPECT_EQ(*written, static_cast<std::int64_t>(answer.size() - *n));
      EXPECT_TRUE(std::string(first, *n) + rest.text == answer);
      continue;
    }
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().text(), "disk full");
    EXPECT_EQ(outFailure.text(), "disk full");
    // The transfer has ended: nothing more can be read.
    EXPECT_FALSE(body->read(first));
  }
}

// A reader that stops early does not keep the transfer going once it drops
// the body.
TEST(WinHttpClient, DroppingTheBodyAbortsALargeDownload) {
  // 256 MiB in 4096 blocks of 64 KiB: far more than socket buffers hold, so the server cannot
  // finish sending before the client drops the body.
  constexpr std::size_t kTotal = 256u << 20;
  std::atomic<bool> aborted{false};
  LoopbackServer srv([&](const ReceivedRequest&, Connection& c) {
    static const std::string block(64 * 1024, 'b');
    c.head(200, {{"Content-Length", std::to_string(kTotal)}});
    for (std::size_t sent = 0; sent < kTotal; sent += block.size()) {
      // A failed send is how the server learns that the client has closed the connection.
      if (!c.send(block)) {
        aborted = true;
        return;
      }
    }
  });
  HttpClient client;
  auto req = get(srv.url("/big"));
  auto resp = client.send(Context::background(), req);
  ASSERT_TRUE(resp) << resp.error().text();
  char buf[4096];
  ASSERT_TRUE(resp->body->read(buf));
  // Only the body is destroyed; the client and the rest of the response live on, so it is the
  // body's destructor that must end the transfer.
  resp->body.reset();
  // The server notices the closed connection a little later, so the flag is polled for up to 5s.
  for (int i = 0; i < 500 && !aborted; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(aborted);
}

TEST(WinHttpClient, ConnectionRefusedIsAnError) {
  // A port that was just free and is closed again: nothing listens there.
  int port = 0;
  {
    // The probe exists only to obtain a port number; leaving the block destroys it and gives the
    // port up.
    LoopbackServer probe([](const ReceivedRequest&, Connection&) {});
    port = probe.port();
  }
  HttpClient client;
  client.timeout = 20s;
  auto req = get(fmt::format("http://127.0.0.1:{}/", port));
  auto resp = client.send(Context::background(), req);
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().text(), fmt::format("Failed to connect to 127.0.0.1 port {}: Couldn't connect to server", port));
}

TEST(WinHttpClient, ReadBodyStopsAtItsLimit) {
  constexpr std::size_t kLimit = 16u << 20;
  LoopbackServer srv([&](const ReceivedRequest& req, Connection& c) {
    // "/over" serves 1000 bytes more than the limit, "/small" stays far below it.
    c.answer(200, {}, std::string(req.target == "/over" ? kLimit + 1000 : 1000, 'z'));
  });
  HttpClient client;
  for (auto [path, want] : {std::pair{"/over", kLimit}, std::pair{"/small", std::size_t{1000}}}) {
    auto req = get(srv.url(path));
    auto resp = client.send(Context::background(), req);
    ASSERT_TRUE(resp) << resp.error().text();
    // Reaching the limit is not an error: the body is cut to exactly kLimit bytes. The last
    // argument asks for spare capacity behind the content, so that a caller can append 64 bytes
    // without a reallocation.
    auto body = readBody(*resp, kLimit, 64);
    ASSERT_TRUE(body) << body.error().text();
    EXPECT_EQ(body->size(), want) << path;
    EXPECT_GE(body->capacity() - body->size(), 64u) << path;
  }
}

// What goes to this machine never goes to a proxy; other hosts go through
// the one the variables name, unless no_proxy names them.
TEST(WinHttpClient, ProxyVariables) {
  LoopbackServer srv([](const ReceivedRequest&, Connection& c) { c.answer(200, {}, "direct"); });
  LoopbackServer proxy([](const ReceivedRequest&, Connection& c) { c.answer(200, {}, "proxied"); });
  const std::string proxyURL = proxy.url("");
  // The .invalid domain is reserved and never resolves, so an answer for this host can only have
  // come through the proxy.
  const std::string elsewhere = "ferrovane-proxy-test.invalid";
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> vars;
    std::string url;
    std::string proxyTarget;  // empty: the proxy must not be asked
  } cases[] = {
      {"http_proxy, loopback", {{"http_proxy", proxyURL}}, srv.url("/x"), ""},
      {"ALL_PROXY, localhost", {{"ALL_PROXY", proxyURL}}, fmt::format("http://localhost:{}/x", srv.port()), ""},
      {"another host", {{"HTTP_PROXY", proxyURL}}, "http://" + elsewhere + "/x", "http://" + elsewhere + "/x"},
      {"all_proxy, another host", {{"all_proxy", proxyURL}}, "http://" + elsewhere + "/y", "http://" + elsewhere + "/y"},
      {"NO_PROXY", {{"http_proxy", proxyURL}, {"NO_PROXY", "." + elsewhere}}, "http://" + elsewhere + "/x", ""},
  };
  // Built before any variables are set and used for every case, so the client has to look at the
  // environment on each send and not once at construction.
  HttpClient client;
  client.timeout = 10s;
  // The proxy keeps its list of requests across cases, so this counts those expected so far.
  std::size_t asked = 0;
  for (const auto& c : cases) {
    Variables vars(c.vars);
    auto req = get(c.url);
    auto resp = client.send(Context::background(), req);
    auto requests = proxy.requests();
    if (c.proxyTarget.empty()) {
      EXPECT_EQ(requests.size(), asked) << c.name;
      // The NO_PROXY case goes directly to a host that does not exist, so its result is left
      // unchecked; only the loopback cases have a direct answer to compare.
      if (c.url.find(elsewhere) == std::string::npos) {
        ASSERT_TRUE(resp) << c.name << ": " << resp.error().text();
        EXPECT_EQ(*readRest(*resp->body), "direct") << c.name;
      }
      continue;
    }
    ASSERT_TRUE(resp) << c.name << ": " << resp.error().text();
    EXPECT_EQ(*readRest(*resp->body), "proxied") << c.name;
    ASSERT_EQ(requests.size(), ++asked) << c.name;
    // The absolute form, the default port written out or not.
    std::string target = requests.back().target;
    if (auto port = target.find(":80/"); port != std::string::npos) target.erase(port, 3);
    EXPECT_EQ(target, c.proxyTarget) << c.name;
  }
}

TEST(WinHttpURL, CheckAndResolve) {
  for (const char* good : {"http://127.0.0.1:8080/api/v1/x?y=1", "https://a.test", "https://[::1]:443/p", "HTTPS://A.TEST/x"}) {
    EXPECT_FALSE(checkURL(good)) << good;
  }
  struct Bad {
    const char* url;
    const char* text;
  } bad[] = {
      {"ftp://a.test/x", "invalid URL \"ftp://a.test/x\": unsupported protocol scheme \"ftp\""},
      {"/relative", "invalid URL \"/relative\": not an absolute URL"},
      {"http://a.test/\r\nX: 1", "invalid URL: it contains a line break"},
  };
  // The messages quote the URL except where it contains a line break, which would otherwise split
  // the error text.
  for (const auto& b : bad) EXPECT_EQ(checkURL(b.url).text(), b.text) << b.url;

  struct Resolve {
    const char* base;
    const char* reference;
    std::optional<std::string> want;
  } cases[] = {
      {"http://h:1/a/b?q", "/login", "http://h:1/login"},
      {"http://h:1/a/b?q", "c/../d?x#f", "http://h:1/a/d?x#f"},
      {"http://h:1/a/b?q", "", "http://h:1/a/b?q"},
      {"http://h:1/a/b", "//other/x", "http://other/x"},
      {"http://h:1/a/b", "https://elsewhere/y/./z", "https://elsewhere/y/z"},
      {"not a url", "/login", std::nullopt},
      {"not a url", "https://ok.test/", "https://ok.test/"},
  };
  // "c/../d?x#f" against "/a/b?q" drops the last segment "b", giving "/a/c/../d" and then "/a/d",
  // with the reference's own query in place of "q". An empty reference returns the base with its
  // query. A base that is not a URL matters only when the reference is not absolute itself; then
  // the result is nullopt.
  for (const auto& c : cases) EXPECT_EQ(resolveURL(c.base, c.reference), c.want) << c.base << " + " << c.reference;
}

// The parts read with the system's own parsers here.
TEST(WinHttpPortable, LoopbackHosts) {
  for (const char* yes : {"localhost", "127.0.0.1", "127.255.0.9", "::1", "::ffff:127.0.0.1", "0:0:0:0:0:0:0:1"}) {
    EXPECT_TRUE(loopback(yes)) << yes;
  }
  for (const char* no : {"LOCALHOST", "localhost.", "127.1", "128.0.0.1", "::2", "::ffff:10.0.0.1", "[::1]", "",
                         "0.0.0.0", "::"}) {
    EXPECT_FALSE(loopback(no)) << no;
  }
}

TEST(WinHttpPortable, ParseRetryAfter) {
  // A fixed clock makes the dates exact: 08:50:07 is 30 seconds after 08:49:37.
  auto now = std::chrono::system_clock::from_time_t(784111777);  // Sun, 06 Nov 1994 08:49:37 GMT
  struct Case {
    std::string value;
    // nullopt means the value could not be read, while 0s is a valid answer and also covers dates
    // already past. Longer waits are capped at 365 days. The years 2263 and 2300 lie beyond what
    // 64-bit nanoseconds since 1970 can hold, and 1600 lies before their range, so the limits must
    // apply before a conversion could overflow.
    std::optional<std::chrono::nanoseconds> want;
  } cases[] = {
      {"30", 30s},
      {" 0 ", 0s},
      {"Sun, 06 Nov 1994 08:50:07 GMT", 30s},
      {"Sunday, 06-Nov-94 08:50:07 GMT", 30s},
      {"Sun Nov  6 08:50:07 1994", 30s},
      {"sun, 6 nov 1994 08:50:07 GMT", 30s},
      {"Sun, 06 Nov 1994 08:00:00 GMT", 0s},
      {"Mon, 01 Jan 2300 00:00:00 GMT", 365 * 24h},
      {"Thu, 01 Jan 2263 00:00:00 GMT", 365 * 24h},
      {"99999999999999999999", 365 * 24h},
      {"Sat, 01 Jan 1600 00:00:00 GMT", 0s},
      {"", std::nullopt},
      {"-5", std::nullopt},
      {"soon", std::nullopt},
      {"Sun, 06 Nov 1994 08:50:07 GMT trailing", std::nullopt},
      {"Sun, 06 Nov 1994 24:50:07 GMT", std::nullopt},
      {"Sun, 06 Foo 1994 08:50:07 GMT", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseRetryAfter(c.value, now), c.want) << c.value;
}

}  // namespace
}  // namespace ferrovane::http
