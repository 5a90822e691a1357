#include "internal/devserver/server.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <ostream>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

#include "internal/devserver/loopback.h"
#include "internal/devserver/sha256.h"
#include "internal/devserver/upload_folder.h"

#include "internal/devserver/mcp.h"
#include "internal/devserver/pages/pages.h"
#include "internal/platform/errs/errs.h"
#include "internal/platform/text/terminal.h"

namespace ferrovane::devserver {

namespace {

// The fault that the request on this thread drew, for the answer's delivery.
thread_local std::optional<Fault> requestFault;

int portOf(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
  if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
  return -1;
}

// Resets the connection of `req` without an answer. httplib does not hand its
// socket to handlers, so it is found by its two ports; /dev/null takes its
// descriptor number, so that httplib's own writes and close go nowhere.
void resetConnection(const httplib::Request& req) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    int fd = std::atoi(entry.path().filename().c_str());
    sockaddr_storage local{}, peer{};
    socklen_t localLength = sizeof local, peerLength = sizeof peer;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength) != 0 ||
        getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0)
      continue;
    if (portOf(local) != req.local_port || portOf(peer) != req.remote_port) continue;
    linger abortive{1, 0};  // close with RST rather than FIN
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
    int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null >= 0) {
      dup2(null, fd);
      close(null);
    }
    return;
  }
}

void setProblem(httplib::Response& res, const Error& err, int status = 0) {
  HttpResponse answer = problemResponse(err);
  if (status) {
    // A status of its own (any 5xx): the document follows it.
    auto doc = json::parse(answer.body);
    if (doc && doc->isObject()) {
      doc->asObject()["status"] = status;
      doc->asObject()["title"] = std::string(errs::StatusText(status));
      answer.body = json::write(*doc, {.indent = false, .escapeHTML = false}).value_or(answer.body);
    }
    answer.status = status;
  }
  res.status = answer.status;
  res.set_content(answer.body, answer.contentType);
}

// Answers a request with its fault, or leaves it (Unhandled) to be served.
httplib::Server::HandlerResponse applyFault(const Fault& fault, const Clock& clock, const httplib::Request& req,
                                            httplib::Response& res) {
  // The request body may be left unread: the connection cannot carry another request.
  res.set_header("Connection", "close");
  if (fault.kind == "rate_limit") {
    std::string retry = std::to_string(fault.retryAfter);
    if (fault.retryAfterDate) {
      retry = httpDate(static_cast<std::int64_t>(clock.wall()) + fault.retryAfter);
    }
    res.set_header("Retry-After", retry);
    setProblem(res, errs::New(errs::Kind::RateLimited, "rate_limit.exceeded", {{"retryAfter", fault.retryAfter}}));
  } else if (fault.kind == "error") {
    setProblem(
        res,
        errs::New(errs::Kind::Unavailable, "service.unavailable").withDetail("a fault set on the development server"),
        fault.status);
  } else if (fault.kind == "redirect") {
    res.status = fault.status;
    res.set_header("Location", fault.location);
  } else if (fault.kind == "reset") {
    resetConnection(req);
    res.status = 500;
  } else {
    return httplib::Server::HandlerResponse::Unhandled;
  }
  return httplib::Server::HandlerResponse::Handled;
}

// Delivers an answer slowly or cut short, as its fault asks.
void deliverWithFault(const Fault& fault, httplib::Response& res) {
  auto body = std::make_shared<std::string>(std::move(res.body));
  res.body.clear();
  std::string type = res.get_header_value("Content-Type");
  if (fault.kind == "slow") {
    if (body->empty()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(fault.delayMs));
      return;
    }
    // The headers at once, then the body in ten pieces over the delay.
    std::size_t piece = (body->size() + 9) / 10;
    auto pause = std::chrono::milliseconds(fault.delayMs / 10);
    res.set_content_provider(body->size(), type,
                             [body, piece, pause](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                               std::this_thread::sleep_for(pause);
                               return sink.write(body->data() + offset, std::min(piece, body->size() - offset));
                             });
  } else if (fault.kind == "truncate") {
    std::size_t sent = fault.bytes ? static_cast<std::size_t>(*fault.bytes) : body->size() / 2;
    if (sent >= body->size()) sent = body->empty() ? 0 : body->size() - 1;
    // The full length announced, part of it sent, then the connection ends.
    res.set_content_provider(body->size(), type,
                             [body, sent](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                               if (offset < sent) sink.write(body->data() + offset, sent - offset);
                               return offset >= sent ? false : true;
                             });
  }
}

// The objects and settings of a JSON state file, as older servers saved it
// at exit, read through the service (which checks them).
Result<StateRecords> jsonStateRecords(Service& service, const std::string& text) {
  auto doc = json::parse(text);
  if (!doc) return fail(doc.error());
  if (auto ok = service.loadState(*doc); !ok) return fail(ok.error());
  json::Value state = service.saveState();
  StateRecords records;
  for (const auto& [name, value] : state.asObject()) {
    if (name != "objects") {
      records.settings.emplace_back(name, json::compact(value));
      continue;
    }
    for (const auto& [collection, list] : value.asObject())
      for (const auto& object : list.asArray())
        records.objects.push_back({collection, std::string(object.stringAt("id")),
                                   json::write(object, {.indent = false, .escapeHTML = false}).value_or("{}")});
  }
  return records;
}

Result<void> openState(Service& service, const std::string& path, std::ostream* notices) {
  bool imported = false;
  auto db = StateDb::open(path, [&](const std::string& text) {
    imported = true;
    return jsonStateRecords(service, text);
  });
  if (!db) return fail(db.error());
  if (imported && notices)
    *notices << "Notice: the JSON state file " << path << " now holds SQLite; its JSON text is kept in " << path
             << ".imported\n";
  return service.keepIn(std::move(*db));
}

// The pattern httplib matches for an operation's path.
std::string routePattern(const std::string& path) {
  std::string out;
  for (const auto& segment : splitPath(path)) {
    out += "/";
    if (segment.size() > 2 && segment.front() == '{' && segment.back() == '}') {
      out += "[^/]+";
      continue;
    }
    for (char c : segment) {
      if (std::string_view(".^$|()[]{}*+?\\").find(c) != std::string_view::npos) out += '\\';
      out += c;
    }
  }
  return out;
}

}  // namespace

struct Server::Impl {
  ServerOptions options;
  std::unique_ptr<httplib::Server> http;
  std::function<void()> finishConnections;  // of `http`, after its stop()
  std::function<void()> widenBacklog;       // of `http`, once bound
  std::unique_ptr<Service> service;
  std::unique_ptr<pages::Pages> pages;  // the web pages beside the API
  std::thread thread;
  std::mutex logMutex;
  int port = 0;
  bool stopped = false;
  std::optional<UploadFolder> uploads;  // raw upload bodies; removed at stop
  std::string uploadPath;               // where upload.create streams its body; empty: nowhere
  std::atomic<bool> listenEnded = false;

  Result<void> setUp();
  void installHandlers();
  Result<void> listen();

  void serve(const httplib::Request& req, httplib::Response& res);
  void servePage(const httplib::Request& req, httplib::Response& res);
  // One line of the request log; method and path are the client's text.
  void logRequest(std::string_view method, std::string_view path, int status, const std::string& duration);
  void receiveUpload(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& read);
};

namespace {

// The request as the service takes it, without its body.
HttpRequest requestOf(const httplib::Request& req) {
  HttpRequest request;
  request.method = req.method;
  request.path = req.path;
  for (const auto& [k, v] : req.params) request.query.emplace(k, v);
  request.authorization = req.get_header_value("Authorization");
  request.contentType = req.get_header_value("Content-Type");
  return request;
}

void answerWith(httplib::Response& res, const HttpResponse& answer) {
  res.status = answer.status;
  for (const auto& [k, v] : answer.headers) res.set_header(k, v);
  if (answer.status != 204) res.set_content(answer.body, answer.contentType);
}

}  // namespace

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() { stop(); }

int Server::port() const { return impl_->port; }

std::string Server::url() const {
  std::string host = impl_->options.host;
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  if (host == "0.0.0.0") host = "127.0.0.1";
  return fmt::format("{}://{}:{}", impl_->options.tlsCert.empty() ? "http" : "https", host, impl_->port);
}

Service& Server::service() { return *impl_->service; }

std::string Server::signInLink() const { return url() + impl_->pages->signInPath(); }

std::string Server::uploadDir() const { return impl_->uploads ? impl_->uploads->path().string() : std::string(); }

void Server::stop() {
  if (!impl_ || impl_->stopped) return;
  impl_->stopped = true;
  impl_->http->stop();
  if (impl_->thread.joinable()) impl_->thread.join();
  if (impl_->finishConnections) impl_->finishConnections();
  if (impl_->uploads) impl_->uploads->remove();
}

Result<std::unique_ptr<Server>> Server::Start(ServerOptions options) {
  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  if (auto ok = impl->setUp(); !ok) return fail(ok.error());
  impl->installHandlers();
  if (auto ok = impl->listen(); !ok) return fail(ok.error());
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

// The catalog and the service, the upload directory, and the listener's options.
Result<void> Server::Impl::setUp() {
  const ServerOptions& opts = options;
  std::shared_ptr<const Catalog> catalog;
  if (opts.catalogText.empty()) {
    auto parsed = embeddedCatalog();
    if (!parsed) return fail(parsed.error());
    catalog = *parsed;
  } else {
    auto parsed = parseCatalog(opts.catalogText);
    if (!parsed) return fail(parsed.error());
    catalog = *parsed;
  }
  const Operation* uploadOp = catalog->find("upload.create");
  uploadPath = uploadOp && uploadOp->method == "POST" ? uploadOp->path : "";
  service = std::make_unique<Service>(std::move(catalog), opts.service);
  // The printed sign-in link stands for whoever started the server: its owner token.
  Token codeToken = opts.service.tokens.empty() ? Token{} : opts.service.tokens.front();
  for (const auto& token : opts.service.tokens)
    if (token.role == "owner") {
      codeToken = token;
      break;
    }
  pages = std::make_unique<pages::Pages>(*service, std::move(codeToken), !opts.tlsCert.empty());
  // A client gone mid-answer must end that answer, not the process; so must
  // a write past the largest file allowed (the state file's commit fails).
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);
  if (!opts.stateFile.empty())
    if (auto ok = openState(*service, opts.stateFile, opts.notices); !ok) return fail(ok.error());
  {
    std::error_code ec;
    auto folder = UploadFolder::make(std::filesystem::temp_directory_path(ec));
    if (!folder) return fail(folder.error());
    uploads.emplace(std::move(*folder));
  }

  if (opts.tlsCert.empty() != opts.tlsKey.empty())
    return fail(newError("serving https needs both --tls-cert and --tls-key"));
  ConnectionLimits limits = opts.connections;
  limits.keepAliveMs = opts.keepAliveSeconds * 1000;
  Impl* self = this;
  RefusalLog refused = [self](std::string_view method, std::string_view path, int status, double ms) {
    self->logRequest(method, path, status, fmt::format("{:.1f}ms", ms));
  };
  if (!opts.tlsCert.empty()) {
    auto tls = std::make_unique<GatedTlsServer>(opts.tlsCert, opts.tlsKey, limits, refused);
    if (!tls->is_valid())
      return fail(errorf("cannot load the TLS certificate {} and key {}", opts.tlsCert, opts.tlsKey));
    finishConnections = [server = tls.get()] { server->finish(); };
    widenBacklog = [server = tls.get()] { server->widenBacklog(); };
    http = std::move(tls);
  } else {
    auto plain = std::make_unique<GatedServer>(limits, refused);
    finishConnections = [server = plain.get()] { server->finish(); };
    widenBacklog = [server = plain.get()] { server->widenBacklog(); };
    http = std::move(plain);
  }
  http->set_keep_alive_timeout(opts.keepAliveSeconds);
  http->set_keep_alive_max_count(static_cast<std::size_t>(limits.keepAliveRequests));
  // Small answers written in two parts would otherwise wait for delayed acknowledgements.
  http->set_tcp_nodelay(true);
  http->set_payload_max_length(opts.service.maxUploadBytes + 1);
  http->set_read_timeout(std::chrono::milliseconds(limits.readTimeoutMs));
  http->set_write_timeout(std::chrono::milliseconds(limits.writeTimeoutMs));
  return {};
}

// What the transport does with each request. Routing of the API and the
// server's own calls is the service's (its route table); the transport takes
// only the endpoint "/mcp" and the streamed upload body before it.
void Server::Impl::installHandlers() {
  Impl* self = this;
  // Faults answer in place of any path but the server's own calls.
  http->set_pre_routing_handler([self](const httplib::Request& req, httplib::Response& res) {
    // The connection handling knows when the request began to arrive.
    if (!requestArrival()) requestArrival() = std::chrono::steady_clock::now();
    requestFault.reset();
    if (req.path.starts_with("/_devserver/")) return httplib::Server::HandlerResponse::Unhandled;
    requestFault = self->service->faults().take(req.path);
    return requestFault ? applyFault(*requestFault, self->service->clock(), req, res)
                        : httplib::Server::HandlerResponse::Unhandled;
  });
  http->set_post_routing_handler([](const httplib::Request&, httplib::Response& res) {
    if (requestFault && (requestFault->kind == "slow" || requestFault->kind == "truncate"))
      deliverWithFault(*requestFault, res);
  });

  // Uploads go to disk as they arrive, never whole into memory.
  if (!uploadPath.empty())
    http->Post(routePattern(uploadPath),
               [self](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& read) {
                 self->receiveUpload(req, res, read);
               });
  mountMcp(*http, *service, options.catalogText, options.mcpVersions, loopbackHost(options.host));
  // The web interface's spaces (/app, /auth, ...) are pages, ahead of the API's catch-all.
  auto toPages = [self](const httplib::Request& req, httplib::Response& res) { self->servePage(req, res); };
  std::string pagePaths = pages::Pages::pathPattern();
  http->Get(pagePaths, toPages);
  http->Post(pagePaths, toPages);
  auto toService = [self](const httplib::Request& req, httplib::Response& res) { self->serve(req, res); };
  const char* any = R"(/.*)";
  http->Get(any, toService);
  http->Post(any, toService);
  http->Put(any, toService);
  http->Patch(any, toService);
  http->Delete(any, toService);

  // Failures inside httplib (an unknown method, a body over the limit) still
  // answer with a problem document.
  http->set_error_handler(
      httplib::Server::HandlerWithResponse([self](const httplib::Request& req, httplib::Response& res) {
        if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
        if (res.status == 413 && !self->uploadPath.empty() && req.path == self->uploadPath) {
          auto limit = static_cast<std::int64_t>(self->options.service.maxUploadBytes);
          setProblem(res, errs::New(errs::Kind::TooLarge, "upload.too_large", {{"maxBytes", limit}}));
          return httplib::Server::HandlerResponse::Handled;
        }
        errs::Kind kind = res.status == 413   ? errs::Kind::TooLarge
                          : res.status == 404 ? errs::Kind::NotFound
                          : res.status == 405 ? errs::Kind::MethodNotAllowed
                                              : errs::Kind::BadRequest;
        std::string code = res.status == 413   ? "request.too_large"
                           : res.status == 404 ? "resource.not_found"
                                               : "request.malformed";
        HttpResponse answer = problemResponse(errs::New(kind, code));
        res.status = answer.status;
        res.set_content(answer.body, answer.contentType);
        return httplib::Server::HandlerResponse::Handled;
      }));
  http->set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
    HttpResponse answer = problemResponse(errs::New(errs::Kind::Internal, "internal"));
    res.status = answer.status;
    res.set_content(answer.body, answer.contentType);
  });
  http->set_logger([self](const httplib::Request& req, const httplib::Response& res) {
    // After a request that could not be read whole, the connection holds nothing more to trust.
    closeAfterAnswer() = res.get_header_value("Connection") == "close" || res.status == 400 || res.status == 413 ||
                         res.status == 414 || req.method.empty();
    auto start = requestArrival();
    requestArrival().reset();
    std::string duration =
        start
            ? fmt::format("{:.1f}ms",
                          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - *start).count())
            : "-";
    self->logRequest(req.method, req.path, res.status, duration);
  });
}

void Server::Impl::logRequest(std::string_view method, std::string_view path, int status, const std::string& duration) {
  if (!options.log) return;
  std::lock_guard lock(logMutex);
  // The path only: the query may hold user input, never a token (those travel in headers).
  *options.log << fmt::format("{} {} {} {}\n", text::safeLine(method), text::safeLine(path), status, duration)
               << std::flush;
}

Result<void> Server::Impl::listen() {
  const ServerOptions& opts = options;
  if (opts.port == 0) {
    port = http->bind_to_any_port(opts.host);
    if (port <= 0) return fail(errorf("cannot listen on {}", opts.host));
  } else {
    if (!http->bind_to_port(opts.host, opts.port)) return fail(errorf("cannot listen on {}:{}", opts.host, opts.port));
    port = opts.port;
  }
  widenBacklog();
  Impl* self = this;
  thread = std::thread([self] {
    self->http->listen_after_bind();
    self->listenEnded = true;
  });
  // httplib's stop() does nothing before its loop runs: a stop right after the
  // start would otherwise leave the loop running and the join waiting forever.
  while (!http->is_running() && !listenEnded) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return {};
}

void Server::Impl::serve(const httplib::Request& req, httplib::Response& res) {
  HttpRequest request = requestOf(req);
  request.body = req.body;
  answerWith(res, service->handle(request));
}

void Server::Impl::servePage(const httplib::Request& req, httplib::Response& res) {
  pages::PageRequest request;
  request.method = req.method;
  request.path = req.path;
  for (const auto& [k, v] : req.params) request.query.emplace(k, v);
  request.authorization = req.get_header_value("Authorization");
  request.cookie = req.get_header_value("Cookie");
  request.origin = req.get_header_value("Origin");
  request.host = req.get_header_value("Host");
  request.contentType = req.get_header_value("Content-Type");
  request.body = req.body;
  answerWith(res, pages->serve(request));
}

void Server::Impl::receiveUpload(const httplib::Request& req, httplib::Response& res,
                                 const httplib::ContentReader& read) {
  HttpRequest request = requestOf(req);
  std::string file = (uploads->path() / "upload-XXXXXX").string();
  int fd = mkstemp(file.data());
  if (fd < 0) {
    setProblem(res, errs::New(errs::Kind::Internal, "internal").withDetail("cannot store the upload"));
    return;
  }
  std::uint64_t size = 0, limit = options.service.maxUploadBytes;
  bool tooLarge = false, writeFailed = false;
  Sha256 digest;
  bool complete = read([&](const char* data, std::size_t length) {
    size += length;
    if (size > limit) {
      tooLarge = true;
      return false;
    }
    digest.update({data, length});
    for (std::size_t done = 0; done < length;) {
      ssize_t n = ::write(fd, data + done, length - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        writeFailed = true;
        return false;
      }
      done += static_cast<std::size_t>(n);
    }
    return true;
  });
  ::close(fd);
  auto discard = [&] {
    std::error_code ignored;
    std::filesystem::remove(file, ignored);
  };
  if (tooLarge || res.status == 413) {
    discard();
    res.set_header("Connection", "close");
    setProblem(res,
               errs::New(errs::Kind::TooLarge, "upload.too_large", {{"maxBytes", static_cast<std::int64_t>(limit)}}));
    return;
  }
  if (!complete || writeFailed) {
    discard();
    res.set_header("Connection", "close");
    setProblem(res, writeFailed
                        ? errs::New(errs::Kind::Internal, "internal").withDetail("cannot store the upload")
                        : errs::New(errs::Kind::BadRequest, "request.malformed").withDetail("the body ended early"));
    return;
  }
  request.bodyFile = file;
  request.bodySize = size;
  request.bodySha256 = digest.hex();
  HttpResponse answer = service->handle(request);
  // The service keeps the file of an upload it accepted.
  if (answer.status >= 300) discard();
  answerWith(res, answer);
}

}  // namespace ferrovane::devserver
