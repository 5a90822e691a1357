// One call to the development server as its request handling sees it, apart
// from the HTTP transport: the request, and the answer it gets.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "internal/platform/core/error.h"
#include "internal/platform/json/json.h"

namespace ferrovane::devserver {

struct HttpRequest {
  std::string method;
  std::string path;
  std::multimap<std::string, std::string> query;
  std::string authorization;
  std::string contentType;
  std::string body;
  // A raw body streamed to disk instead of `body`: its file, size and digest.
  std::string bodyFile;
  std::uint64_t bodySize = 0;
  std::string bodySha256;
};

struct HttpResponse {
  int status = 200;
  std::string contentType = "application/json";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

// The answer for an error: its problem document with the status of its kind.
HttpResponse problemResponse(const Error& err);
// A JSON answer written on one line; 204 has no body.
HttpResponse jsonResponse(int status, const json::Value& body);

}  // namespace ferrovane::devserver
