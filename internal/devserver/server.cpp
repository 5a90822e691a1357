#include "internal/devserver/server.h"

#include <chrono>
#include <ostream>
#include <thread>

#include <httplib.h>

#include "internal/devserver/mcp.h"
#include "internal/platform/errs/errs.h"

namespace ferrovane::devserver {

namespace {

thread_local std::chrono::steady_clock::time_point requestStart;

}  // namespace

struct Server::Impl {
  ServerOptions options;
  std::unique_ptr<httplib::Server> http;
  std::unique_ptr<Service> service;
  std::thread thread;
  std::mutex logMutex;
  int port = 0;
  bool stopped = false;
};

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

void Server::stop() {
  if (!impl_ || impl_->stopped) return;
  impl_->stopped = true;
  impl_->http->stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

Result<std::unique_ptr<Server>> Server::Start(ServerOptions options) {
  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  const ServerOptions& opts = impl->options;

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
  impl->service = std::make_unique<Service>(std::move(catalog), opts.service);

  if (opts.tlsCert.empty() != opts.tlsKey.empty())
    return fail(newError("serving https needs both --tls-cert and --tls-key"));
  if (!opts.tlsCert.empty()) {
    auto tls = std::make_unique<httplib::SSLServer>(opts.tlsCert.c_str(), opts.tlsKey.c_str());
    if (!tls->is_valid()) return fail(errorf("cannot load the TLS certificate {} and key {}", opts.tlsCert, opts.tlsKey));
    impl->http = std::move(tls);
  } else {
    impl->http = std::make_unique<httplib::Server>();
  }
  httplib::Server& http = *impl->http;
  http.set_keep_alive_timeout(opts.keepAliveSeconds);
  // Small answers written in two parts would otherwise wait for delayed acknowledgements.
  http.set_tcp_nodelay(true);
  http.set_payload_max_length(opts.service.maxUploadBytes + 1);
  http.set_read_timeout(30, 0);
  http.set_write_timeout(30, 0);

  Impl* self = impl.get();
  http.set_pre_routing_handler([](const httplib::Request&, httplib::Response&) {
    requestStart = std::chrono::steady_clock::now();
    return httplib::Server::HandlerResponse::Unhandled;
  });
  auto handler = [self](const httplib::Request& req, httplib::Response& res) {
    HttpRequest request;
    request.method = req.method;
    request.path = req.path;
    for (const auto& [k, v] : req.params) request.query.emplace(k, v);
    request.authorization = req.get_header_value("Authorization");
    request.contentType = req.get_header_value("Content-Type");
    request.body = req.body;
    HttpResponse answer = self->service->handle(request);
    res.status = answer.status;
    for (const auto& [k, v] : answer.headers) res.set_header(k, v);
    if (answer.status != 204) res.set_content(answer.body, answer.contentType);
  };
  mountMcp(http, *self->service, opts.catalogText);
  const char* any = R"(/.*)";
  http.Get(any, handler);
  http.Post(any, handler);
  http.Put(any, handler);
  http.Patch(any, handler);
  http.Delete(any, handler);
  // Failures inside httplib (an unknown method, a body over the limit) still
  // answer with a problem document.
  http.set_error_handler(httplib::Server::HandlerWithResponse([](const httplib::Request&, httplib::Response& res) {
    if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
    errs::Kind kind = res.status == 413 ? errs::Kind::TooLarge
                      : res.status == 404 ? errs::Kind::NotFound
                      : res.status == 405 ? errs::Kind::MethodNotAllowed
                                          : errs::Kind::BadRequest;
    std::string code = res.status == 413 ? "request.too_large" : res.status == 404 ? "resource.not_found" : "request.malformed";
    HttpResponse answer = problemResponse(errs::New(kind, code));
    res.status = answer.status;
    res.set_content(answer.body, answer.contentType);
    return httplib::Server::HandlerResponse::Handled;
  }));
  http.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
    HttpResponse answer = problemResponse(errs::New(errs::Kind::Internal, "internal"));
    res.status = answer.status;
    res.set_content(answer.body, answer.contentType);
  });
  if (opts.log) {
    http.set_logger([self](const httplib::Request& req, const httplib::Response& res) {
      auto ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - requestStart).count();
      std::lock_guard lock(self->logMutex);
      // The path only: the query may hold user input, never a token (those travel in headers).
      *self->options.log << fmt::format("{} {} {} {:.1f}ms\n", req.method, req.path, res.status, ms) << std::flush;
    });
  }

  if (opts.port == 0) {
    impl->port = http.bind_to_any_port(opts.host);
    if (impl->port <= 0) return fail(errorf("cannot listen on {}", opts.host));
  } else {
    if (!http.bind_to_port(opts.host, opts.port)) return fail(errorf("cannot listen on {}:{}", opts.host, opts.port));
    impl->port = opts.port;
  }
  impl->thread = std::thread([self] { self->http->listen_after_bind(); });
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

}  // namespace ferrovane::devserver
