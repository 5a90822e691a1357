#include "internal/platform/http/http.h"

#include "internal/platform/http/curl_api.h"
#include "internal/platform/text/text.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <limits>

#include <fmt/format.h>

// The libcurl transport of Linux, and the URL reading that goes with it:
// what a request connects to is judged by the parser that connects.

namespace ferrovane::http {

namespace {

// Header lines: blanks and tabs go at the front, the line's end too at the back.
std::string_view trimHeaderSpace(std::string_view s) { return text::trimRight(text::trimLeft(s, " \t"), " \t\r\n"); }

// The loaded libcurl; only called after loadCurl() succeeded.
const CurlApi& curl() { return **loadCurl(); }

// The host of `url` as the HTTP library reads it (IPv6 without brackets or
// zone), or "" when it has none.
std::string urlHost(const std::string& url) {
  CURLU* handle = curl().url();
  std::string host;
  char* text = nullptr;
  if (curl().url_set(handle, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK &&
      curl().url_get(handle, CURLUPART_HOST, &text, 0) == CURLUE_OK && text) {
    host = text;
    curl().free(text);
  }
  curl().url_cleanup(handle);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return host;
}

// A loopback server is reached directly, whatever the proxy settings say:
// what is sent to this machine (a token over plain http) must not travel
// to a proxy elsewhere.
bool bypassProxy(const std::string& url) {
  std::string host = urlHost(url);
  std::transform(host.begin(), host.end(), host.begin(), [](unsigned char c) { return std::tolower(c); });
  if (host.ends_with('.')) host.pop_back();
  return loopback(host);
}

// Above this many unread answer bytes the transfer pauses until the reader
// catches up, so a large answer is never held whole.
constexpr std::size_t kPauseAt = 256 * 1024;
// What the library reads from the connection at a time. (Request bodies keep
// the library's 64 KiB pieces: larger ones wait longer for the receiver on
// loopback and send slower.)
constexpr long kReceiveBuffer = 256 * 1024;
// The least room readBody gives a read: a piece as large as the library
// receives at once goes straight through.

// One request on its own multi handle, driven on the caller's task: first
// until the answer's head is complete, then by the body reader on demand.
class CurlTransfer {
 public:
  explicit CurlTransfer(Context ctx) : ctx_(std::move(ctx)) {}

  CurlTransfer(const CurlTransfer&) = delete;
  CurlTransfer& operator=(const CurlTransfer&) = delete;

  ~CurlTransfer() {
    wake_.reset();  // before the multi handle goes: the callback uses it
    detach();
    if (easy_) curl().easy_cleanup(easy_);
    if (multi_) curl().multi_cleanup(multi_);
    curl().slist_free_all(headerList_);
  }

  Error start(HttpRequest& request, const HttpClient& client) {
    easy_ = curl().easy_init();
    multi_ = curl().multi_init();
    if (!easy_ || !multi_) return newError("cannot create an HTTP transfer");
    follow_ = client.redirects == RedirectPolicy::Follow;
    errbuf_[0] = '\0';

    curl().easy_setopt(easy_, CURLOPT_URL, request.url.c_str());
    curl().easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
    curl().easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, "http,https");
    curl().easy_setopt(easy_, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl().easy_setopt(easy_, CURLOPT_ERRORBUFFER, errbuf_);
    curl().easy_setopt(easy_, CURLOPT_SSL_VERIFYPEER, 1L);
    curl().easy_setopt(easy_, CURLOPT_SSL_VERIFYHOST, 2L);
    curl().easy_setopt(easy_, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    // Without this option libcurl leaves an encoded answer as it came.
    if (request.compressed) curl().easy_setopt(easy_, CURLOPT_ACCEPT_ENCODING, "");
    // Setting a no-proxy list replaces NO_PROXY, so only for loopback hosts.
    if (bypassProxy(request.url)) curl().easy_setopt(easy_, CURLOPT_NOPROXY, "*");
    curl().easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &CurlTransfer::headerCallback);
    curl().easy_setopt(easy_, CURLOPT_HEADERDATA, this);
    curl().easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &CurlTransfer::writeCallback);
    curl().easy_setopt(easy_, CURLOPT_WRITEDATA, this);
    // Larger pieces than the default 16 KiB: fewer calls per megabyte of a
    // large answer or file.
    curl().easy_setopt(easy_, CURLOPT_BUFFERSIZE, kReceiveBuffer);
    if (follow_) {
      curl().easy_setopt(easy_, CURLOPT_FOLLOWLOCATION, 1L);
      curl().easy_setopt(easy_, CURLOPT_MAXREDIRS, 10L);
    }
    if (client.timeout.count() > 0) {
      auto ms = std::chrono::ceil<std::chrono::milliseconds>(client.timeout).count();
      ms = std::min<long long>(ms, std::numeric_limits<long>::max());
      curl().easy_setopt(easy_, CURLOPT_TIMEOUT_MS, static_cast<long>(ms));
    }

    const std::string& method = request.method.empty() ? kGet : request.method;
    if (request.body) {
      upload_ = request.body;
      uploadLength_ = request.bodyLength;
      curl().easy_setopt(easy_, CURLOPT_UPLOAD, 1L);
      curl().easy_setopt(easy_, CURLOPT_CUSTOMREQUEST, method.c_str());
      curl().easy_setopt(easy_, CURLOPT_READFUNCTION, &CurlTransfer::readCallback);
      curl().easy_setopt(easy_, CURLOPT_READDATA, this);
      // -1 makes curl send the body in chunks.
      curl().easy_setopt(easy_, CURLOPT_INFILESIZE_LARGE,
                         static_cast<curl_off_t>(std::max<std::int64_t>(request.bodyLength, -1)));
    } else if (method == "GET") {
      curl().easy_setopt(easy_, CURLOPT_HTTPGET, 1L);
    } else if (method == "HEAD") {
      curl().easy_setopt(easy_, CURLOPT_NOBODY, 1L);
    } else {
      if (method == "POST" || method == "PUT" || method == "PATCH") {
        // An empty body still declares "Content-Length: 0".
        curl().easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
        curl().easy_setopt(easy_, CURLOPT_POSTFIELDS, "");
      }
      curl().easy_setopt(easy_, CURLOPT_CUSTOMREQUEST, method.c_str());
    }

    for (const auto& [name, value] : request.headers) {
      // "Name;" is curl's way to send a header with an empty value.
      std::string line = value.empty() ? name + ";" : name + ": " + value;
      headerList_ = curl().slist_append(headerList_, line.c_str());
    }
    if (!request.compressed && headerValue(request.headers, "Accept-Encoding").empty()) {
      headerList_ = curl().slist_append(headerList_, "Accept-Encoding: identity");
    }
    // No "Expect: 100-continue" round trip before a body.
    headerList_ = curl().slist_append(headerList_, "Expect:");
    curl().easy_setopt(easy_, CURLOPT_HTTPHEADER, headerList_);

    if (CURLMcode mc = curl().multi_add_handle(multi_, easy_); mc != CURLM_OK) {
      return errorf("{}", curl().multi_strerror(mc));
    }
    attached_ = true;
    CURLM* multi = multi_;
    wake_ = ctx_.onDone([multi] { curl().multi_wakeup(multi); });
    return {};
  }

  // Drives the transfer until the answer's head is complete. Returns the
  // failure when the transfer ended without one.
  Error awaitHead() {
    pump([this] { return headDone_; });
    if (headDone_) return {};
    if (failure_) return failure_;
    // Ended cleanly without a blank line after the head (HTTP/0.9 and the like).
    long code = 0;
    curl().easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &code);
    status_ = static_cast<int>(code);
    headDone_ = true;
    return {};
  }

  int status() const { return status_; }
  Headers takeHeaders() { return std::move(headers_); }
  std::string effectiveURL() const {
    char* url = nullptr;
    curl().easy_getinfo(easy_, CURLINFO_EFFECTIVE_URL, &url);
    return url ? url : "";
  }

  Result<std::int64_t> writeTo(Writer& out, Error& outFailure) {
    std::int64_t total = 0;
    if (pos_ < buffer_.size()) {
      Error err = out.write(std::string_view(buffer_).substr(pos_));
      if (!err) total += static_cast<std::int64_t>(buffer_.size() - pos_);
      // Nothing is held back from here on: the room the answer's first
      // piece took (up to a receive buffer) goes back now, not at the end.
      std::string().swap(buffer_);
      pos_ = 0;
      if (err) {
        abort(err);
        outFailure = err;
        return fail(err);
      }
    }
    // From here on each piece goes from the library's buffer to `out`.
    sink_ = &out;
    sunk_ = 0;
    if (paused_) {
      paused_ = false;
      curl().easy_pause(easy_, CURLPAUSE_CONT);
    }
    pump([this] { return static_cast<bool>(sinkFailure_); });
    sink_ = nullptr;
    total += sunk_;
    if (sinkFailure_) {
      abort(sinkFailure_);
      outFailure = sinkFailure_;
      return fail(sinkFailure_);
    }
    if (ctx_.done() && !finished_) abort(ctx_.err());
    if (failure_) return fail(failure_);
    return total;
  }

  Result<std::size_t> read(std::span<char> out) {
    if (out.empty()) return 0;
    for (;;) {
      if (ctx_.done() && !finished_) abort(ctx_.err());
      if (pos_ < buffer_.size()) {
        std::size_t n = std::min(out.size(), buffer_.size() - pos_);
        std::memcpy(out.data(), buffer_.data() + pos_, n);
        pos_ += n;
        if (pos_ == buffer_.size()) {
          buffer_.clear();
          pos_ = 0;
        }
        return n;
      }
      if (failure_) return fail(failure_);
      if (finished_) return 0;
      // Nothing held back: what arrives now goes straight to the reader.
      direct_ = out;
      directFilled_ = 0;
      if (paused_) {
        paused_ = false;
        // May deliver the held-back data at once, through writeCallback.
        curl().easy_pause(easy_, CURLPAUSE_CONT);
      }
      pump([this] { return directFilled_ > 0 || pos_ < buffer_.size(); });
      direct_ = {};
      if (directFilled_ > 0) return directFilled_;
    }
  }

 private:
  static inline const std::string kGet = "GET";

  template <class Ready>
  void pump(Ready ready) {
    while (!finished_ && !ready()) {
      if (ctx_.done()) {
        abort(ctx_.err());
        return;
      }
      int running = 0;
      CURLMcode mc = curl().multi_perform(multi_, &running);
      if (mc != CURLM_OK) {
        abort(errorf("{}", curl().multi_strerror(mc)));
        return;
      }
      collect();
      if (finished_ || ready()) return;
      mc = curl().multi_poll(multi_, nullptr, 0, 1000, nullptr);
      if (mc != CURLM_OK) {
        abort(errorf("{}", curl().multi_strerror(mc)));
        return;
      }
    }
  }

  void collect() {
    int left = 0;
    while (CURLMsg* msg = curl().multi_info_read(multi_, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      finished_ = true;
      CURLcode rc = msg->data.result;
      if (rc == CURLE_OK) continue;
      if (rc == CURLE_ABORTED_BY_CALLBACK && uploadError_) {
        failure_ = Error(std::make_shared<requestBodyFailed>(uploadError_));
      } else {
        failure_ = curlError(rc);
      }
    }
  }

  // The library's detail when it gave one (it already holds the summary
  // text, or says more than it), else the summary of the code.
  Error curlError(CURLcode rc) const {
    std::string_view detail = trimHeaderSpace(errbuf_);
    if (!detail.empty()) return newError(std::string(detail));
    return newError(curl().easy_strerror(rc));
  }

  void abort(Error why) {
    if (!failure_) failure_ = std::move(why);
    finished_ = true;
    detach();
  }

  void detach() {
    if (attached_) {
      curl().multi_remove_handle(multi_, easy_);
      attached_ = false;
    }
  }

  static size_t headerCallback(char* data, size_t size, size_t count, void* self) {
    static_cast<CurlTransfer*>(self)->onHeader(std::string_view(data, size * count));
    return size * count;
  }

  void onHeader(std::string_view raw) {
    if (headDone_) return;  // trailers
    std::string_view line = raw;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
      // A new answer: an interim 1xx or one that is followed.
      headers_.clear();
      status_ = 0;
      auto blank = line.find(' ');
      if (blank != std::string_view::npos) {
        std::string_view rest = line.substr(blank + 1);
        int code = 0;
        for (std::size_t i = 0; i < rest.size() && i < 3 && std::isdigit(static_cast<unsigned char>(rest[i])); ++i) {
          code = code * 10 + (rest[i] - '0');
        }
        status_ = code;
      }
      return;
    }
    if (line.empty()) {
      if (status_ >= 100 && status_ < 200) return;
      if (follow_ && willFollow()) return;
      headDone_ = true;
      return;
    }
    if ((line.front() == ' ' || line.front() == '\t') && !headers_.empty()) {
      headers_.back().second += ' ';
      headers_.back().second += trimHeaderSpace(line);
      return;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return;
    headers_.emplace_back(std::string(trimHeaderSpace(line.substr(0, colon))),
                          std::string(trimHeaderSpace(line.substr(colon + 1))));
  }

  bool willFollow() const {
    bool redirect = status_ == 301 || status_ == 302 || status_ == 303 || status_ == 307 || status_ == 308;
    return redirect && !headerValue(headers_, "Location").empty();
  }

  static size_t writeCallback(char* data, size_t size, size_t count, void* self) {
    return static_cast<CurlTransfer*>(self)->onBody(std::string_view(data, size * count));
  }

  size_t onBody(std::string_view bytes) {
    if (!headDone_) return bytes.size();  // the body of an answer that is followed
    const std::size_t total = bytes.size();
    if (sink_) {
      if (sinkFailure_) return 0;
      if (Error err = sink_->write(bytes)) {
        sinkFailure_ = err;
        return 0;  // the library stops the transfer
      }
      sunk_ += static_cast<std::int64_t>(total);
      return total;
    }
    if (directFilled_ < direct_.size()) {
      const std::size_t n = std::min(bytes.size(), direct_.size() - directFilled_);
      std::memcpy(direct_.data() + directFilled_, bytes.data(), n);
      directFilled_ += n;
      bytes.remove_prefix(n);
      if (bytes.empty()) return total;
    } else if (buffer_.size() - pos_ >= kPauseAt) {
      paused_ = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    if (pos_ > 0) {
      buffer_.erase(0, pos_);
      pos_ = 0;
    }
    buffer_.append(bytes);
    return total;
  }

  static size_t readCallback(char* data, size_t size, size_t count, void* self) {
    return static_cast<CurlTransfer*>(self)->onUpload(std::span<char>(data, size * count));
  }

  size_t onUpload(std::span<char> out) {
    if (ctx_.done()) return CURL_READFUNC_ABORT;
    if (uploadLength_ >= 0) {
      // A body that goes on past its declared length is cut there: more
      // bytes would be read by the server as the start of another request.
      auto left = static_cast<std::uint64_t>(uploadLength_ - uploaded_);
      if (left == 0) return 0;
      if (out.size() > left) out = out.first(static_cast<std::size_t>(left));
    }
    auto n = upload_->read(out);
    if (!n) {
      uploadError_ = n.error();
      return CURL_READFUNC_ABORT;
    }
    if (*n == 0 && uploadLength_ >= 0) {
      // Both sides would wait for the missing bytes until the time-out.
      uploadError_ = errorf("the request body ended after {} of its {} bytes", uploaded_, uploadLength_);
      return CURL_READFUNC_ABORT;
    }
    uploaded_ += static_cast<std::int64_t>(*n);
    return *n;
  }

  Context ctx_;
  Context::Registration wake_;
  CURL* easy_ = nullptr;
  CURLM* multi_ = nullptr;
  curl_slist* headerList_ = nullptr;
  bool attached_ = false;
  bool follow_ = false;
  char errbuf_[CURL_ERROR_SIZE];

  Reader* upload_ = nullptr;
  std::int64_t uploadLength_ = -1;
  std::int64_t uploaded_ = 0;
  Error uploadError_;

  int status_ = 0;
  Headers headers_;
  bool headDone_ = false;

  std::string buffer_;
  std::size_t pos_ = 0;
  // The reader's own buffer while it waits; filled before buffer_.
  std::span<char> direct_;
  std::size_t directFilled_ = 0;
  bool paused_ = false;
  bool finished_ = false;
  Error failure_;
  // writeTo's writer, the bytes it took and its failure.
  Writer* sink_ = nullptr;
  std::int64_t sunk_ = 0;
  Error sinkFailure_;
};

class CurlBody final : public StreamedBody {
 public:
  explicit CurlBody(std::unique_ptr<CurlTransfer> transfer) : transfer_(std::move(transfer)) {}
  Result<std::size_t> read(std::span<char> buffer) override { return transfer_->read(buffer); }
  Result<std::int64_t> writeTo(Writer& out, Error& outFailure) override { return transfer_->writeTo(out, outFailure); }

 private:
  std::unique_ptr<CurlTransfer> transfer_;
};

class CurlTransport final : public Transport {
 public:
  Result<HttpResponse> roundTrip(const Context& ctx, HttpRequest& request, const HttpClient& client) override {
    if (auto loaded = loadCurl(); !loaded) return fail(loaded.error());
    auto transfer = std::make_unique<CurlTransfer>(ctx);
    if (Error err = transfer->start(request, client)) return fail(err);
    if (Error err = transfer->awaitHead()) return fail(err);
    HttpResponse response;
    response.status = transfer->status();
    response.headers = transfer->takeHeaders();
    response.url = transfer->effectiveURL();
    response.body = std::make_unique<CurlBody>(std::move(transfer));
    return response;
  }
};

bool hasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

}  // namespace

std::shared_ptr<Transport> defaultTransport() {
  static const std::shared_ptr<Transport> transport = std::make_shared<CurlTransport>();
  return transport;
}

namespace {

struct UrlHandle {
  CURLU* h = curl().url();
  ~UrlHandle() { curl().url_cleanup(h); }
  std::optional<std::string> get(CURLUPart part, unsigned flags = 0) const {
    char* text = nullptr;
    if (curl().url_get(h, part, &text, flags) != CURLUE_OK || !text) return std::nullopt;
    std::string out(text);
    curl().free(text);
    return out;
  }
};

}  // namespace

Error checkURL(std::string_view url) {
  if (auto loaded = loadCurl(); !loaded) return loaded.error();
  UrlHandle u;
  std::string text(url);
  if (hasLineBreak(text)) return newError("invalid URL: it contains a line break");
  if (CURLUcode rc = curl().url_set(u.h, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME); rc != CURLUE_OK) {
    return errorf("invalid URL \"{}\": {}", url, curl().url_strerror(rc));
  }
  auto scheme = u.get(CURLUPART_SCHEME);
  if (!scheme || (*scheme != "http" && *scheme != "https")) {
    return errorf("invalid URL \"{}\": unsupported protocol scheme \"{}\"", url, scheme.value_or(""));
  }
  auto host = u.get(CURLUPART_HOST);
  if (!host || host->empty()) return errorf("invalid URL \"{}\": no host", url);
  return {};
}

std::optional<std::string> resolveURL(std::string_view base, std::string_view reference) {
  if (!loadCurl()) return std::nullopt;
  UrlHandle u;
  std::string baseText(base), refText(reference);
  // Without a usable base only an absolute reference resolves.
  curl().url_set(u.h, CURLUPART_URL, baseText.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (curl().url_set(u.h, CURLUPART_URL, refText.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return std::nullopt;
  return u.get(CURLUPART_URL);
}

}  // namespace ferrovane::http
