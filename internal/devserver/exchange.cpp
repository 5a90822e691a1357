#include "internal/devserver/exchange.h"

#include "internal/platform/errs/errs.h"

namespace ferrovane::devserver {

HttpResponse problemResponse(const Error& err) {
  errs::Problem p = errs::ToProblem(err);
  HttpResponse r;
  r.status = p.status;
  r.contentType = "application/problem+json";
  r.body = errs::ToJSON(p);
  return r;
}

HttpResponse jsonResponse(int status, const json::Value& body) {
  HttpResponse r;
  r.status = status;
  if (status == 204) {
    r.contentType.clear();
    return r;
  }
  auto text = json::write(body, {.indent = false, .escapeHTML = false});
  r.body = text ? *text : "{}";
  return r;
}

}  // namespace ferrovane::devserver
