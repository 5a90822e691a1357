// The WinHTTP transport of Windows, and the URL reading that goes with it:
// what a request connects to is judged by the parser that connects.
#include "internal/platform/http/http.h"

#include "internal/platform/text/text.h"

// clang-format off
#include <windows.h>
#include <winhttp.h>
// clang-format on

#include <zlib.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

namespace ferrovane::http {

namespace {

using text::equalFold;

// Header lines: blanks and tabs go at the front, the line's end too at the back.
std::string_view trimHeaderSpace(std::string_view s) { return text::trimRight(text::trimLeft(s, " \t"), " \t\r\n"); }

bool hasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

std::wstring wideFromUTF8(std::string_view s) {
  if (s.empty()) return {};
  const int size = static_cast<int>(s.size());
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), size, nullptr, 0);
  std::wstring out(static_cast<std::size_t>(std::max(n, 0)), L'\0');
  if (n > 0) ::MultiByteToWideChar(CP_UTF8, 0, s.data(), size, out.data(), n);
  return out;
}

std::string utf8FromWide(std::wstring_view s) {
  if (s.empty()) return {};
  const int size = static_cast<int>(s.size());
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, s.data(), size, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(std::max(n, 0)), '\0');
  if (n > 0) ::WideCharToMultiByte(CP_UTF8, 0, s.data(), size, out.data(), n, nullptr, nullptr);
  return out;
}

// Header text goes through WinHTTP's wide strings byte for byte (each byte
// one character below 256), so what is sent and read is exactly the bytes.
std::wstring wideFromBytes(std::string_view s) { return std::wstring(s.begin(), s.end()); }
std::string bytesFromWide(std::wstring_view s) {
  std::string out(s.size(), '\0');
  std::transform(s.begin(), s.end(), out.begin(), [](wchar_t c) { return static_cast<char>(c & 0xFF); });
  return out;
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// A URL's parts as WinHTTP reads them.
struct CrackedURL {
  INTERNET_SCHEME scheme = INTERNET_SCHEME_HTTP;
  std::wstring host;  // IPv6 without brackets
  INTERNET_PORT port = 0;
  std::wstring pathAndQuery;  // "/" at least
};

std::optional<CrackedURL> crack(std::string_view url) {
  const std::wstring wide = wideFromUTF8(url);
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  parts.dwSchemeLength = static_cast<DWORD>(-1);
  parts.dwHostNameLength = static_cast<DWORD>(-1);
  parts.dwUrlPathLength = static_cast<DWORD>(-1);
  parts.dwExtraInfoLength = static_cast<DWORD>(-1);
  if (wide.empty() || !::WinHttpCrackUrl(wide.c_str(), static_cast<DWORD>(wide.size()), 0, &parts)) {
    return std::nullopt;
  }
  CrackedURL out;
  out.scheme = parts.nScheme;
  if (parts.lpszHostName) out.host.assign(parts.lpszHostName, parts.dwHostNameLength);
  if (out.host.size() >= 2 && out.host.front() == L'[' && out.host.back() == L']') {
    out.host = out.host.substr(1, out.host.size() - 2);
  }
  out.port = parts.nPort;
  if (parts.lpszUrlPath) out.pathAndQuery.assign(parts.lpszUrlPath, parts.dwUrlPathLength);
  if (parts.lpszExtraInfo) out.pathAndQuery.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  // A fragment stays with the client.
  if (auto hash = out.pathAndQuery.find(L'#'); hash != std::wstring::npos) out.pathAndQuery.resize(hash);
  if (out.pathAndQuery.empty() || out.pathAndQuery.front() != L'/') out.pathAndQuery.insert(0, 1, L'/');
  return out;
}

std::string schemeOf(std::string_view url) {
  auto colon = url.find(':');
  if (colon == std::string_view::npos) return "";
  return lower(std::string(url.substr(0, colon)));
}

// --- Proxies -----------------------------------------------------------------
// As on Linux, the variables http_proxy, https_proxy, all_proxy and no_proxy
// (their names in any case: Windows' names are case-blind); without them the
// system's settings, which WinHTTP reads itself.

std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::string(trimHeaderSpace(value)) : std::string();
}

// Whether no_proxy names `host`: "*", the host itself or a domain above it.
bool noProxyFor(std::string_view host) {
  const std::string list = environment("no_proxy");
  std::size_t start = 0;
  while (start <= list.size()) {
    std::size_t end = list.find(',', start);
    if (end == std::string::npos) end = list.size();
    std::string entry = lower(std::string(trimHeaderSpace(std::string_view(list).substr(start, end - start))));
    start = end + 1;
    if (entry == "*") return true;
    if (entry.starts_with('.')) entry.erase(0, 1);
    if (entry.empty()) continue;
    if (host == entry || (host.size() > entry.size() && host.ends_with(entry) &&
                          host[host.size() - entry.size() - 1] == '.')) {
      return true;
    }
  }
  return false;
}

// WinHTTP's proxy string: the proxy's URL without its user information.
std::wstring proxyServer(std::string value) {
  if (auto scheme = value.find("://"); scheme != std::string::npos) {
    // WinHTTP speaks plain HTTP to a proxy: "http://" or none.
    value = value.substr(scheme + 3);
  }
  if (auto at = value.rfind('@'); at != std::string::npos) value = value.substr(at + 1);
  while (!value.empty() && value.back() == '/') value.pop_back();
  return wideFromUTF8(value);
}

// --- Errors ------------------------------------------------------------------

std::string windowsMessage(DWORD code) {
  wchar_t* text = nullptr;
  DWORD flags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
  HMODULE module = ::GetModuleHandleW(L"winhttp.dll");
  if (module && code >= WINHTTP_ERROR_BASE && code <= WINHTTP_ERROR_LAST) flags |= FORMAT_MESSAGE_FROM_HMODULE;
  DWORD n = ::FormatMessageW(flags, module, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string out;
  if (n > 0 && text) out = utf8FromWide(std::wstring_view(text, n));
  if (text) ::LocalFree(text);
  out = std::string(text::trimRight(out, " \t\r\n."));
  if (out.empty()) out = fmt::format("WinHTTP error {}", code);
  return out;
}

std::string certificateProblem(DWORD flags) {
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_REV_FAILED) return "the certificate's revocation could not be checked";
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CERT) return "the certificate is invalid";
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_REVOKED) return "the certificate was revoked";
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA) return "the certificate is not trusted";
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID) return "the certificate's name does not match the host";
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID) return "the certificate has expired or is not valid yet";
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_SECURITY_CHANNEL_ERROR) return "the TLS handshake failed";
  return "";
}

// The failure's text in the shape of libcurl's on Linux, for the common
// cases; the system's own text otherwise.
std::string failureText(DWORD code, const std::string& host, INTERNET_PORT port, DWORD secureFlags) {
  switch (code) {
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
      return fmt::format("Could not resolve host: {}", host);
    case ERROR_WINHTTP_CANNOT_CONNECT:
      return fmt::format("Failed to connect to {} port {}: Couldn't connect to server", host, port);
    case ERROR_WINHTTP_TIMEOUT:
      return fmt::format("Connection to {} port {} timed out", host, port);
    case ERROR_WINHTTP_CONNECTION_ERROR:
      return fmt::format("Connection to {} port {} was reset", host, port);
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
      return "The server's answer could not be read";
    case ERROR_WINHTTP_REDIRECT_FAILED:
      return "Redirect failed (too many, or to another protocol)";
    case ERROR_WINHTTP_SECURE_FAILURE:
    case ERROR_WINHTTP_SECURE_INVALID_CA:
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
    case ERROR_WINHTTP_SECURE_INVALID_CERT:
    case ERROR_WINHTTP_SECURE_CERT_REVOKED:
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR: {
      std::string problem = certificateProblem(secureFlags);
      if (problem.empty() && code == ERROR_WINHTTP_SECURE_INVALID_CA) problem = "the certificate is not trusted";
      if (problem.empty()) problem = windowsMessage(code);
      return fmt::format("SSL connection to {} port {} failed: {}", host, port, problem);
    }
    default:
      return windowsMessage(code);
  }
}

// --- Compression ---------------------------------------------------------------

// Undoes gzip or deflate (zlib format) as the answer is read.
class Inflater {
 public:
  Inflater() { ok_ = ::inflateInit2(&stream_, 15 + 32) == Z_OK; }
  ~Inflater() {
    if (ok_) ::inflateEnd(&stream_);
  }
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;

  // Decodes from `in` (advanced past what was used) into `out`; the bytes
  // written. `ended` turns true at the end of the compressed stream.
  Result<std::size_t> run(std::string_view& in, std::span<char> out, bool& ended) {
    if (!ok_) return fail(newError("cannot start decompression"));
    stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    stream_.avail_in = static_cast<uInt>(std::min<std::size_t>(in.size(), std::numeric_limits<uInt>::max()));
    stream_.next_out = reinterpret_cast<Bytef*>(out.data());
    stream_.avail_out = static_cast<uInt>(std::min<std::size_t>(out.size(), std::numeric_limits<uInt>::max()));
    const uInt inBefore = stream_.avail_in, outBefore = stream_.avail_out;
    const int rc = ::inflate(&stream_, Z_NO_FLUSH);
    in.remove_prefix(inBefore - stream_.avail_in);
    if (rc == Z_STREAM_END) {
      ended = true;
    } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
      return fail(errorf("Error while processing content unencoding: {}", stream_.msg ? stream_.msg : "invalid data"));
    }
    return static_cast<std::size_t>(outBefore - stream_.avail_out);
  }

 private:
  z_stream stream_{};
  bool ok_ = false;
};

// --- The transfer --------------------------------------------------------------

// What the caller, the transfer's own task and WinHTTP's callbacks share.
// WinHTTP holds a reference until it closes the request handle, so a late
// callback (after a time-out or cancellation ended the wait) still finds it,
// and so do reads and writes that complete into its buffers.
struct Channel {
  std::mutex mu;
  std::condition_variable changed;
  bool pending = false;  // an operation waits for its completion
  DWORD completedBytes = 0;
  DWORD error = 0;  // of the last operation
  DWORD secureFlags = 0;
  std::wstring redirectedTo;  // the last redirect followed, as WinHTTP gave it
  std::vector<char> buffer;  // reads complete here, writes go from here

  // The calls into WinHTTP, made in order on the transfer's own task: an
  // asynchronous call may still block its caller for a while (Wine reads
  // the next chunk's size line inside WinHttpReadData), and a time-out or
  // cancellation must not wait for it. Closing the handles is the last job.
  std::condition_variable work;
  std::deque<std::function<void()>> jobs;
  bool stopping = false;
};

void runJobs(const std::shared_ptr<Channel>& channel) {
  for (;;) {
    std::unique_lock lock(channel->mu);
    channel->work.wait(lock, [&] { return !channel->jobs.empty() || channel->stopping; });
    if (channel->jobs.empty()) return;
    std::function<void()> job = std::move(channel->jobs.front());
    channel->jobs.pop_front();
    lock.unlock();
    job();
  }
}

// How long one piece of a request body is, and how much is read at a time.
constexpr std::size_t kPiece = 64 * 1024;
constexpr std::size_t kReceive = 256 * 1024;

void CALLBACK onStatus(HINTERNET, DWORD_PTR context, DWORD status, LPVOID info, DWORD infoLength) {
  if (context == 0) return;
  auto* ref = reinterpret_cast<std::shared_ptr<Channel>*>(context);
  if (status == WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING) {
    delete ref;
    return;
  }
  Channel& channel = **ref;
  std::lock_guard lock(channel.mu);
  switch (status) {
    case WINHTTP_CALLBACK_STATUS_SECURE_FAILURE:
      if (info && infoLength >= sizeof(DWORD)) channel.secureFlags = *static_cast<DWORD*>(info);
      return;
    case WINHTTP_CALLBACK_STATUS_REDIRECT:
      if (info) channel.redirectedTo.assign(static_cast<const wchar_t*>(info), infoLength);
      while (!channel.redirectedTo.empty() && channel.redirectedTo.back() == L'\0') channel.redirectedTo.pop_back();
      return;
    case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
    case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
      channel.completedBytes = 0;
      break;
    case WINHTTP_CALLBACK_STATUS_WRITE_COMPLETE:
    case WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE:
      channel.completedBytes = info ? *static_cast<DWORD*>(info) : 0;
      break;
    case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
      channel.completedBytes = infoLength;
      break;
    case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR:
      channel.error = info ? static_cast<WINHTTP_ASYNC_RESULT*>(info)->dwError : ERROR_WINHTTP_INTERNAL_ERROR;
      break;
    default:
      return;
  }
  channel.pending = false;
  channel.changed.notify_all();
}

// WinHTTP's sessions, one per way of reaching servers: the system's proxy
// settings (found automatically where the system offers it), none, or a
// named proxy. A session holds the proxy for all its requests (a request's
// own proxy option is not honoured everywhere, Wine among them).
Result<HINTERNET> session(const std::wstring& proxy, bool direct) {
  static std::mutex mu;
  static std::map<std::pair<std::wstring, bool>, HINTERNET> sessions;
  std::lock_guard lock(mu);
  auto key = std::pair{proxy, direct};
  if (auto it = sessions.find(key); it != sessions.end()) return it->second;
  HINTERNET h = nullptr;
  if (direct) {
    h = ::WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS,
                      WINHTTP_FLAG_ASYNC);
  } else if (!proxy.empty()) {
    h = ::WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_NAMED_PROXY, proxy.c_str(), WINHTTP_NO_PROXY_BYPASS,
                      WINHTTP_FLAG_ASYNC);
  } else {
    h = ::WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS,
                      WINHTTP_FLAG_ASYNC);
    if (!h) {
      // Before Windows 8.1: the settings as configured.
      h = ::WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS,
                        WINHTTP_FLAG_ASYNC);
    }
  }
  if (!h) return fail(errorf("cannot start WinHTTP: {}", windowsMessage(::GetLastError())));
  if (::WinHttpSetStatusCallback(h, &onStatus, WINHTTP_CALLBACK_FLAG_ALL_NOTIFICATIONS, 0) ==
      WINHTTP_INVALID_STATUS_CALLBACK) {
    const DWORD code = ::GetLastError();
    ::WinHttpCloseHandle(h);
    return fail(errorf("cannot start WinHTTP: {}", windowsMessage(code)));
  }
  sessions.emplace(key, h);
  return h;
}

// The session for `url` (whose host, lower case, is `host`).
Result<HINTERNET> sessionFor(const std::string& url, std::string host) {
  if (host.ends_with('.')) host.pop_back();
  // A loopback server is reached directly, whatever the proxy settings say:
  // what is sent to this machine (a token over plain http) must not travel
  // to a proxy elsewhere.
  if (loopback(host) || noProxyFor(host)) return session(L"", true);
  std::string value = environment(schemeOf(url) == "https" ? "https_proxy" : "http_proxy");
  if (value.empty()) value = environment("all_proxy");
  return session(value.empty() ? std::wstring() : proxyServer(value), false);
}

class WinHttpTransfer {
 public:
  WinHttpTransfer(Context ctx, std::chrono::nanoseconds timeout)
      : ctx_(std::move(ctx)), channel_(std::make_shared<Channel>()), timeout_(timeout) {
    if (timeout.count() > 0) deadline_ = Clock::now() + std::chrono::ceil<Clock::duration>(timeout);
    std::shared_ptr<Channel> channel = channel_;
    worker_ = std::thread([channel] { runJobs(channel); });
    wake_ = ctx_.onDone([channel] {
      std::lock_guard lock(channel->mu);
      channel->changed.notify_all();
    });
  }

  WinHttpTransfer(const WinHttpTransfer&) = delete;
  WinHttpTransfer& operator=(const WinHttpTransfer&) = delete;

  ~WinHttpTransfer() {
    wake_.reset();
    close();
    {
      std::lock_guard lock(channel_->mu);
      channel_->stopping = true;
    }
    channel_->work.notify_all();
    // It ends once the call it may still be in returns, and the handles are closed.
    worker_.detach();
  }

  Error start(HttpRequest& request, const HttpClient& client) {
    const std::string scheme = schemeOf(request.url);
    if (scheme != "http" && scheme != "https") return errorf("Protocol \"{}\" not supported", scheme);
    auto url = crack(request.url);
    if (!url) return errorf("URL rejected: {}", windowsMessage(::GetLastError()));
    host_ = utf8FromWide(url->host);
    port_ = url->port;
    requestURL_ = request.url;
    auto h = sessionFor(request.url, lower(host_));
    if (!h) return h.error();

    connect_ = ::WinHttpConnect(*h, url->host.c_str(), url->port, 0);
    if (!connect_) return systemFailure(::GetLastError());
    const std::string& method = request.method.empty() ? kGet : request.method;
    const std::wstring verb = wideFromBytes(method);
    // The path is sent as written, as libcurl sends it.
    DWORD flags = WINHTTP_FLAG_ESCAPE_DISABLE | WINHTTP_FLAG_ESCAPE_DISABLE_QUERY;
    if (url->scheme == INTERNET_SCHEME_HTTPS) flags |= WINHTTP_FLAG_SECURE;
    request_ = ::WinHttpOpenRequest(connect_, verb.c_str(), url->pathAndQuery.c_str(), nullptr, WINHTTP_NO_REFERER,
                                    WINHTTP_DEFAULT_ACCEPT_TYPES, flags);
    if (!request_) return systemFailure(::GetLastError());
    // From here WinHTTP holds a reference to the channel, dropped when it
    // closes the handle.
    auto* ref = new std::shared_ptr<Channel>(channel_);
    DWORD_PTR context = reinterpret_cast<DWORD_PTR>(ref);
    if (!::WinHttpSetOption(request_, WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof context)) {
      delete ref;
      return systemFailure(::GetLastError());
    }

    // What libcurl does not do either: cookies, and signing in on its own.
    DWORD disabled = WINHTTP_DISABLE_COOKIES | WINHTTP_DISABLE_AUTHENTICATION;
    ::WinHttpSetOption(request_, WINHTTP_OPTION_DISABLE_FEATURE, &disabled, sizeof disabled);
    DWORD policy = client.redirects == RedirectPolicy::Follow ? WINHTTP_OPTION_REDIRECT_POLICY_DISALLOW_HTTPS_TO_HTTP
                                                              : WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
    ::WinHttpSetOption(request_, WINHTTP_OPTION_REDIRECT_POLICY, &policy, sizeof policy);
    DWORD maxRedirects = 10;
    ::WinHttpSetOption(request_, WINHTTP_OPTION_MAX_HTTP_AUTOMATIC_REDIRECTS, &maxRedirects, sizeof maxRedirects);
    // The client's own limit is the only one once connected (as with
    // libcurl); connecting gives up after five minutes.
    ::WinHttpSetTimeouts(request_, 0, 300'000, 0, 0);

    std::wstring head;
    for (const auto& [name, value] : request.headers) head += wideFromBytes(name + ": " + value + "\r\n");
    if (headerValue(request.headers, "Accept").empty()) head += L"Accept: */*\r\n";
    if (request.compressed) {
      if (headerValue(request.headers, "Accept-Encoding").empty()) head += L"Accept-Encoding: deflate, gzip\r\n";
    } else if (headerValue(request.headers, "Accept-Encoding").empty()) {
      head += L"Accept-Encoding: identity\r\n";
    }
    decode_ = request.compressed;

    DWORD total = 0;
    if (request.body) {
      upload_ = request.body;
      uploadLength_ = request.bodyLength;
      if (uploadLength_ < 0) {
        head += L"Transfer-Encoding: chunked\r\n";
        total = WINHTTP_IGNORE_REQUEST_TOTAL_LENGTH;
      } else if (uploadLength_ > std::numeric_limits<DWORD>::max()) {
        return newError("The request body is too large (4 GiB at most)");
      } else {
        total = static_cast<DWORD>(uploadLength_);
      }
    } else if (method == "POST" || method == "PUT" || method == "PATCH") {
      // An empty body still declares "Content-Length: 0".
      head += L"Content-Length: 0\r\n";
    }
    if (!head.empty() && !::WinHttpAddRequestHeaders(request_, head.c_str(), static_cast<DWORD>(head.size()),
                                                      WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE)) {
      return systemFailure(::GetLastError());
    }

    if (Error err = run([request = request_, total] {
          return ::WinHttpSendRequest(request, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, total, 0);
        })) {
      return err;
    }
    if (upload_) {
      if (Error err = sendBody()) return err;
    }
    if (Error err = run([request = request_] { return ::WinHttpReceiveResponse(request, nullptr); })) return err;
    return readHead();
  }

  int status() const { return status_; }
  Headers takeHeaders() { return std::move(headers_); }
  std::string effectiveURL() const { return url_; }

  Result<std::size_t> read(std::span<char> out) {
    if (out.empty()) return 0;
    for (;;) {
      if (failure_) return fail(failure_);
      if (ctx_.done()) return fail(abort(ctx_.err()));
      if (!inflater_) {
        if (pos_ < held_.size()) return takeHeld(out);
        if (finished_) return 0;
        if (Error err = receive()) return fail(err);
        continue;
      }
      // Compressed: decode what arrived, then ask for more.
      if (pos_ < held_.size() && !inflated_) {
        std::string_view in = std::string_view(held_).substr(pos_);
        const std::size_t before = in.size();
        auto n = inflater_->run(in, out, inflated_);
        if (!n) return fail(abort(n.error()));
        pos_ += before - in.size();
        if (*n > 0) return *n;
        if (inflated_) continue;
      }
      if (inflated_) {
        // What follows the compressed stream is not the answer's.
        return 0;
      }
      // An answer with no body at all (HEAD, 304) is not a broken one.
      if (finished_ && received_ == 0) return 0;
      if (finished_) return fail(abort(newError("Error while processing content unencoding: the data ends early")));
      if (Error err = receive()) return fail(err);
    }
  }

  Result<std::int64_t> writeTo(Writer& out, Error& outFailure) {
    std::vector<char> piece(kReceive);
    std::int64_t total = 0;
    for (;;) {
      auto n = read(piece);
      if (!n) return fail(n.error());
      if (*n == 0) return total;
      if (Error err = out.write(std::string_view(piece.data(), *n))) {
        abort(err);
        outFailure = err;
        return fail(err);
      }
      total += static_cast<std::int64_t>(*n);
    }
  }

 private:
  static inline const std::string kGet = "GET";

  // Starts `operation` (a WinHTTP call that completes through the callback)
  // on the transfer's task and waits for its completion.
  Error run(std::function<BOOL()> operation) {
    {
      std::lock_guard lock(channel_->mu);
      channel_->pending = true;
      channel_->error = 0;
      channel_->jobs.emplace_back([channel = channel_, operation = std::move(operation)] {
        if (operation()) return;
        const DWORD code = ::GetLastError();
        std::lock_guard inner(channel->mu);
        channel->error = code;
        channel->pending = false;
        channel->changed.notify_all();
      });
    }
    channel_->work.notify_all();
    return await();
  }

  // Waits for the operation started last; a time-out or the context's end
  // closes the request, which ends the operation too.
  Error await() {
    std::unique_lock lock(channel_->mu);
    for (;;) {
      if (!channel_->pending) break;
      if (ctx_.done()) {
        lock.unlock();
        return abort(ctx_.err());
      }
      if (deadline_ && Clock::now() >= *deadline_) {
        lock.unlock();
        return abort(timedOut());
      }
      if (deadline_) {
        channel_->changed.wait_until(lock, *deadline_);
      } else {
        channel_->changed.wait(lock);
      }
    }
    const DWORD code = channel_->error;
    lock.unlock();
    if (code != 0) return systemFailure(code);
    return {};
  }

  Error timedOut() const {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(timeout_).count();
    return errorf("Operation timed out after {} milliseconds", ms);
  }

  Error systemFailure(DWORD code) {
    DWORD flags;
    {
      std::lock_guard lock(channel_->mu);
      flags = channel_->secureFlags;
    }
    return abort(newError(failureText(code, host_, port_, flags)));
  }

  // Ends the transfer with `why` (the first failure stays); returns it.
  Error abort(Error why) {
    if (!failure_) failure_ = std::move(why);
    close();
    return failure_;
  }

  // Closing ends a pending operation; it waits for any call still running.
  void close() {
    if (!request_ && !connect_) return;
    {
      std::lock_guard lock(channel_->mu);
      channel_->jobs.emplace_back([request = request_, connect = connect_] {
        if (request) ::WinHttpCloseHandle(request);
        if (connect) ::WinHttpCloseHandle(connect);
      });
    }
    channel_->work.notify_all();
    request_ = connect_ = nullptr;
  }

  Error sendBody() {
    std::int64_t sent = 0;
    for (;;) {
      if (ctx_.done()) return abort(ctx_.err());
      std::size_t want = kPiece;
      if (uploadLength_ >= 0) {
        // A body that goes on past its declared length is cut there: more
        // bytes would be read by the server as the start of another request.
        want = static_cast<std::size_t>(std::min<std::int64_t>(uploadLength_ - sent, kPiece));
        if (want == 0) return {};
      }
      std::vector<char>& buffer = channel_->buffer;
      // Room for a chunk's size line before the bytes and its line end after.
      constexpr std::size_t kFrame = 16;
      buffer.resize(kFrame + want + 2);
      auto n = upload_->read(std::span<char>(buffer.data() + kFrame, want));
      if (!n) return abort(Error(std::make_shared<requestBodyFailed>(n.error())));
      if (*n == 0 && uploadLength_ >= 0) {
        // Both sides would wait for the missing bytes until the time-out.
        return abort(Error(std::make_shared<requestBodyFailed>(
            errorf("the request body ended after {} of its {} bytes", sent, uploadLength_))));
      }
      const char* from = buffer.data() + kFrame;
      std::size_t length = *n;
      if (uploadLength_ < 0) {
        // In chunks: "size CRLF bytes CRLF", and a last one of size 0.
        const std::string sizeLine = fmt::format("{:x}\r\n", *n);
        std::memcpy(buffer.data() + kFrame - sizeLine.size(), sizeLine.data(), sizeLine.size());
        std::memcpy(buffer.data() + kFrame + *n, "\r\n", 2);
        from -= sizeLine.size();
        length += sizeLine.size() + 2;
        if (*n == 0) {
          if (Error err = write(from, length)) return err;
          return {};
        }
      }
      if (Error err = write(from, length)) return err;
      sent += static_cast<std::int64_t>(*n);
    }
  }

  Error write(const char* data, std::size_t length) {
    return run([request = request_, data, length] {
      return ::WinHttpWriteData(request, data, static_cast<DWORD>(length), nullptr);
    });
  }

  Error readHead() {
    DWORD code = 0, size = sizeof code;
    if (!::WinHttpQueryHeaders(request_, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                               WINHTTP_HEADER_NAME_BY_INDEX, &code, &size, WINHTTP_NO_HEADER_INDEX)) {
      return systemFailure(::GetLastError());
    }
    status_ = static_cast<int>(code);
    size = 0;
    ::WinHttpQueryHeaders(request_, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, nullptr, &size,
                          WINHTTP_NO_HEADER_INDEX);
    std::wstring raw(size / sizeof(wchar_t) + 1, L'\0');
    size = static_cast<DWORD>(raw.size() * sizeof(wchar_t));
    if (!::WinHttpQueryHeaders(request_, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, raw.data(),
                               &size, WINHTTP_NO_HEADER_INDEX)) {
      return systemFailure(::GetLastError());
    }
    raw.resize(size / sizeof(wchar_t));
    parseHead(bytesFromWide(raw));

    std::wstring url(4096, L'\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
      size = static_cast<DWORD>(url.size() * sizeof(wchar_t));
      if (::WinHttpQueryOption(request_, WINHTTP_OPTION_URL, url.data(), &size)) {
        url.resize(std::wcslen(url.c_str()));
        url_ = utf8FromWide(url);
        break;
      }
      url.assign(std::max<std::size_t>(size, url.size() * 2 * sizeof(wchar_t)) / sizeof(wchar_t) + 1, L'\0');
    }
    // Some WinHTTPs (Wine's) keep the first URL there after a redirect.
    std::wstring redirectedTo;
    {
      std::lock_guard lock(channel_->mu);
      redirectedTo = channel_->redirectedTo;
    }
    if (!redirectedTo.empty()) {
      if (auto resolved = resolveURL(url_.empty() ? requestURL_ : url_, utf8FromWide(redirectedTo))) url_ = *resolved;
    }

    if (decode_) {
      const std::string encoding = lower(std::string(headerValue(headers_, "Content-Encoding")));
      if (encoding == "gzip" || encoding == "x-gzip" || encoding == "deflate") {
        inflater_ = std::make_unique<Inflater>();
      } else if (!encoding.empty() && encoding != "identity") {
        return abort(errorf("Unrecognized content encoding type \"{}\"", encoding));
      }
    }
    return {};
  }

  // The header lines after the status line; a line that begins with a blank
  // goes on the line before.
  void parseHead(std::string_view raw) {
    bool statusLine = true;
    while (!raw.empty()) {
      auto end = raw.find('\n');
      std::string_view line = raw.substr(0, end);
      raw = end == std::string_view::npos ? std::string_view() : raw.substr(end + 1);
      while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
      if (statusLine) {
        statusLine = false;
        continue;
      }
      if (line.empty()) continue;
      if ((line.front() == ' ' || line.front() == '\t') && !headers_.empty()) {
        headers_.back().second += ' ';
        headers_.back().second += trimHeaderSpace(line);
        continue;
      }
      auto colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      headers_.emplace_back(std::string(trimHeaderSpace(line.substr(0, colon))),
                            std::string(trimHeaderSpace(line.substr(colon + 1))));
    }
  }

  Result<std::size_t> takeHeld(std::span<char> out) {
    const std::size_t n = std::min(out.size(), held_.size() - pos_);
    std::memcpy(out.data(), held_.data() + pos_, n);
    pos_ += n;
    return n;
  }

  // Waits for the next bytes of the answer and holds them; at its end,
  // marks it finished.
  Error receive() {
    if (!request_) return failure_ ? failure_ : newError("the transfer has ended");
    if (Error err = run([request = request_] { return ::WinHttpQueryDataAvailable(request, nullptr); })) return err;
    DWORD available = 0;
    {
      std::lock_guard lock(channel_->mu);
      available = channel_->completedBytes;
    }
    if (available == 0) {
      finished_ = true;
      held_.clear();
      pos_ = 0;
      return {};
    }
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(available, kReceive));
    channel_->buffer.resize(want);
    char* into = channel_->buffer.data();
    if (Error err = run([request = request_, into, want] { return ::WinHttpReadData(request, into, want, nullptr); })) return err;
    DWORD got = 0;
    {
      std::lock_guard lock(channel_->mu);
      got = channel_->completedBytes;
    }
    // Left over bytes of a compressed piece go first.
    held_.erase(0, pos_);
    pos_ = 0;
    held_.append(channel_->buffer.data(), got);
    received_ += got;
    if (got == 0) finished_ = true;
    return {};
  }

  Context ctx_;
  std::shared_ptr<Channel> channel_;
  std::thread worker_;
  Context::Registration wake_;
  std::chrono::nanoseconds timeout_;
  std::optional<Clock::time_point> deadline_;
  HINTERNET connect_ = nullptr;
  HINTERNET request_ = nullptr;
  std::string host_;
  INTERNET_PORT port_ = 0;
  std::string requestURL_;

  Reader* upload_ = nullptr;
  std::int64_t uploadLength_ = -1;

  int status_ = 0;
  Headers headers_;
  std::string url_;

  bool decode_ = false;
  std::unique_ptr<Inflater> inflater_;
  bool inflated_ = false;
  std::uint64_t received_ = 0;  // the answer's bytes as they came
  std::string held_;
  std::size_t pos_ = 0;
  bool finished_ = false;
  Error failure_;
};

class WinHttpBody final : public StreamedBody {
 public:
  explicit WinHttpBody(std::unique_ptr<WinHttpTransfer> transfer) : transfer_(std::move(transfer)) {}
  Result<std::size_t> read(std::span<char> buffer) override { return transfer_->read(buffer); }
  Result<std::int64_t> writeTo(Writer& out, Error& outFailure) override { return transfer_->writeTo(out, outFailure); }

 private:
  std::unique_ptr<WinHttpTransfer> transfer_;
};

class WinHttpTransport final : public Transport {
 public:
  Result<HttpResponse> roundTrip(const Context& ctx, HttpRequest& request, const HttpClient& client) override {
    auto transfer = std::make_unique<WinHttpTransfer>(ctx, client.timeout);
    if (Error err = transfer->start(request, client)) return fail(err);
    HttpResponse response;
    response.status = transfer->status();
    response.headers = transfer->takeHeaders();
    response.url = transfer->effectiveURL();
    if (response.url.empty()) response.url = request.url;
    response.body = std::make_unique<WinHttpBody>(std::move(transfer));
    return response;
  }
};

// RFC 3986, 5.2.4.
std::string removeDotSegments(std::string_view path) {
  std::string out;
  while (!path.empty()) {
    if (path.starts_with("../")) {
      path.remove_prefix(3);
    } else if (path.starts_with("./")) {
      path.remove_prefix(2);
    } else if (path.starts_with("/./")) {
      path.remove_prefix(2);
    } else if (path == "/.") {
      path = "/";
    } else if (path.starts_with("/../") || path == "/..") {
      path = path.size() == 3 ? std::string_view("/") : path.substr(3);
      auto slash = out.rfind('/');
      out.resize(slash == std::string::npos ? 0 : slash);
    } else if (path == "." || path == "..") {
      path = {};
    } else {
      auto next = path.find('/', 1);
      if (next == std::string_view::npos) next = path.size();
      out += path.substr(0, next);
      path.remove_prefix(next);
    }
  }
  return out;
}

// The parts of a URL reference (RFC 3986, appendix B).
struct Reference {
  std::optional<std::string_view> scheme, authority, query, fragment;
  std::string_view path;
};

Reference splitReference(std::string_view s) {
  Reference r;
  if (auto hash = s.find('#'); hash != std::string_view::npos) {
    r.fragment = s.substr(hash + 1);
    s = s.substr(0, hash);
  }
  if (auto question = s.find('?'); question != std::string_view::npos) {
    r.query = s.substr(question + 1);
    s = s.substr(0, question);
  }
  if (auto colon = s.find(':'); colon != std::string_view::npos && colon > 0 &&
                                s.substr(0, colon).find_first_of("/") == std::string_view::npos) {
    r.scheme = s.substr(0, colon);
    s = s.substr(colon + 1);
  }
  if (s.starts_with("//")) {
    s.remove_prefix(2);
    auto end = s.find('/');
    if (end == std::string_view::npos) end = s.size();
    r.authority = s.substr(0, end);
    s = s.substr(end);
  }
  r.path = s;
  return r;
}

}  // namespace

std::shared_ptr<Transport> defaultTransport() {
  static const std::shared_ptr<Transport> transport = std::make_shared<WinHttpTransport>();
  return transport;
}

Error checkURL(std::string_view url) {
  if (hasLineBreak(url)) return newError("invalid URL: it contains a line break");
  const std::string scheme = schemeOf(url);
  if (url.find("://") == std::string_view::npos) return errorf("invalid URL \"{}\": not an absolute URL", url);
  if (scheme != "http" && scheme != "https") {
    return errorf("invalid URL \"{}\": unsupported protocol scheme \"{}\"", url, scheme);
  }
  auto cracked = crack(url);
  if (!cracked) return errorf("invalid URL \"{}\": {}", url, windowsMessage(::GetLastError()));
  if (cracked->host.empty()) return errorf("invalid URL \"{}\": no host", url);
  return {};
}

std::optional<std::string> resolveURL(std::string_view base, std::string_view reference) {
  if (hasLineBreak(reference)) return std::nullopt;
  const Reference r = splitReference(reference);
  std::string out;
  auto finish = [&](std::string_view scheme, std::string_view authority, const std::string& path,
                    std::optional<std::string_view> query) -> std::optional<std::string> {
    out = lower(std::string(scheme)) + "://" + std::string(authority) + (path.empty() ? "/" : path);
    if (query) out += "?" + std::string(*query);
    if (r.fragment) out += "#" + std::string(*r.fragment);
    if (checkURL(out)) return std::nullopt;
    return out;
  };
  if (r.scheme) {
    if (!r.authority) return std::nullopt;
    return finish(*r.scheme, *r.authority, removeDotSegments(r.path), r.query);
  }
  if (checkURL(base)) return std::nullopt;
  const Reference b = splitReference(base);
  if (!b.scheme || !b.authority) return std::nullopt;
  if (r.authority) return finish(*b.scheme, *r.authority, removeDotSegments(r.path), r.query);
  if (r.path.empty()) return finish(*b.scheme, *b.authority, std::string(b.path), r.query ? r.query : b.query);
  if (r.path.starts_with('/')) return finish(*b.scheme, *b.authority, removeDotSegments(r.path), r.query);
  std::string merged;
  if (b.path.empty()) {
    merged = "/" + std::string(r.path);
  } else {
    merged = std::string(b.path.substr(0, b.path.rfind('/') + 1)) + std::string(r.path);
  }
  return finish(*b.scheme, *b.authority, removeDotSegments(merged), r.query);
}

}  // namespace ferrovane::http
