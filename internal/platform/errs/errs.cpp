#include "internal/platform/errs/errs.h"

namespace ferrovane::errs {

int Status(Kind kind) {
  switch (kind) {
    case Kind::Invalid:
      return 422;
    case Kind::BadRequest:
      return 400;
    case Kind::Unauthenticated:
      return 401;
    case Kind::Forbidden:
      return 403;
    case Kind::NotFound:
      return 404;
    case Kind::MethodNotAllowed:
      return 405;
    case Kind::Conflict:
      return 409;
    case Kind::TooLarge:
      return 413;
    case Kind::RateLimited:
      return 429;
    case Kind::NotImplemented:
      return 501;
    case Kind::Unavailable:
      return 503;
    case Kind::PaymentRequired:
      return 402;
    case Kind::Gone:
      return 410;
    case Kind::BadGateway:
      return 502;
    case Kind::Internal:
      break;
  }
  return 500;
}

std::string_view StatusText(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return "";
  }
}

std::string Error::text() const {
  std::string out = code;
  if (!detail.empty()) {
    out += ": ";
    out += detail;
  }
  if (cause) {
    out += ": ";
    out += cause.text();
  }
  return out;
}

Error New(Kind kind, std::string code, Params params) { return Error(kind, std::move(code), std::move(params)); }

Error Conflict(std::string code, Params params) { return New(Kind::Conflict, std::move(code), std::move(params)); }

Error Internal(ferrovane::Error cause) { return New(Kind::Internal, "internal").withCause(std::move(cause)); }

const Error* As(const ferrovane::Error& err) { return err.as<Error>(); }

std::optional<Error> From(const ferrovane::Error& err) {
  if (!err) return std::nullopt;
  if (const Error* found = As(err)) return *found;
  return Internal(err);
}

Problem ToProblem(const ferrovane::Error& err) {
  Error e = From(err).value_or(Internal(err));
  Problem p;
  p.status = Status(e.kind);
  p.title = std::string(StatusText(p.status));
  p.code = e.code.empty() ? "internal" : e.code;
  p.params = e.params;
  p.errors = e.fields;
  // Internal details (and kinds outside the known range, which count as
  // internal) may describe the server's inner workings: keep them out.
  if (p.status != 500) p.detail = e.detail;
  return p;
}

namespace {

void writeValue(std::string& out, const json::Value& v) {
  auto text = json::write(v, {.indent = false, .escapeHTML = true});
  out += text ? *text : std::string("null");
}

void writeParams(std::string& out, const Params& params) {
  out += '{';
  bool first = true;
  for (const auto& [key, value] : params) {
    if (!first) out += ',';
    first = false;
    json::writeString(out, key);
    out += ':';
    writeValue(out, value);
  }
  out += '}';
}

void member(std::string& out, bool& first, std::string_view key) {
  if (!first) out += ',';
  first = false;
  json::writeString(out, key);
  out += ':';
}

void writeField(std::string& out, const FieldError& f) {
  out += '{';
  bool first = true;
  auto text = [&](std::string_view key, const std::string& v) {
    if (v.empty()) return;
    member(out, first, key);
    json::writeString(out, v);
  };
  text("location", f.location);
  text("message", f.message);
  if (f.value) {
    member(out, first, "value");
    writeValue(out, *f.value);
  }
  text("pointer", f.pointer);
  text("code", f.code);
  if (!f.params.empty()) {
    member(out, first, "params");
    writeParams(out, f.params);
  }
  out += '}';
}

}  // namespace

std::string ToJSON(const Problem& p) {
  std::string out = "{";
  bool first = true;
  member(out, first, "type");
  json::writeString(out, p.type);
  member(out, first, "title");
  json::writeString(out, p.title);
  member(out, first, "status");
  out += std::to_string(p.status);
  member(out, first, "code");
  json::writeString(out, p.code);
  if (!p.params.empty()) {
    member(out, first, "params");
    writeParams(out, p.params);
  }
  if (!p.detail.empty()) {
    member(out, first, "detail");
    json::writeString(out, p.detail);
  }
  if (!p.errors.empty()) {
    member(out, first, "errors");
    out += '[';
    for (std::size_t i = 0; i < p.errors.size(); ++i) {
      if (i) out += ',';
      writeField(out, p.errors[i]);
    }
    out += ']';
  }
  out += '}';
  return out;
}

json::Value ToValue(const FieldError& f) {
  json::Object o;
  if (!f.location.empty()) o["location"] = f.location;
  if (!f.message.empty()) o["message"] = f.message;
  if (f.value) o["value"] = *f.value;
  if (!f.pointer.empty()) o["pointer"] = f.pointer;
  if (!f.code.empty()) o["code"] = f.code;
  if (!f.params.empty()) o["params"] = f.params;
  return o;
}

json::Value ToValue(const Problem& p) {
  json::Object o{{"type", p.type}, {"title", p.title}, {"status", p.status}, {"code", p.code}};
  if (!p.params.empty()) o["params"] = p.params;
  if (!p.detail.empty()) o["detail"] = p.detail;
  if (!p.errors.empty()) {
    json::Array errors;
    for (const auto& f : p.errors) errors.push_back(ToValue(f));
    o["errors"] = std::move(errors);
  }
  return o;
}

}  // namespace ferrovane::errs
