// The web pages the links of the command line open, served beside the API:
// every route of the web interface's manifest answers with a page. Each page
// gets its data from the service as an API client would, with the token of
// the session (or of the request's bearer header), so the API's rules hold.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "internal/devserver/exchange.h"
#include "internal/devserver/pages/access.h"
#include "internal/devserver/service.h"

namespace ferrovane::devserver::pages {

// A request for a page, as the transport hands it over.
struct PageRequest {
  std::string method;
  std::string path;
  std::multimap<std::string, std::string> query;
  std::string authorization;
  std::string cookie;
  std::string origin;
  std::string host;
  std::string contentType;
  std::string body;
};

class Pages {
 public:
  // `codeToken` is whom the printed sign-in code signs in; `https`: the
  // server is reached over TLS (the session cookie is Secure then).
  Pages(Service& service, Token codeToken, bool https);

  // The paths the pages take: every space of the route manifest.
  static std::string pathPattern();
  HttpResponse serve(const PageRequest& request);
  // The path of the one-time sign-in link.
  std::string signInPath() const;

 private:
  struct Visit;
  HttpResponse signIn(const PageRequest& request);
  HttpResponse page(Visit& visit);
  HttpResponse runPage(Visit& visit);
  HttpResponse reportPage(Visit& visit);
  HttpResponse projectPage(Visit& visit);
  HttpResponse projectsPage(Visit& visit);
  // An API call in the visitor's name.
  HttpResponse api(const Visit& visit, std::string method, std::string path,
                   std::multimap<std::string, std::string> query = {}, std::string body = "");
  HttpResponse failed(const Visit& visit, const HttpResponse& answer);

  Service& service_;
  Access access_;
  bool https_;
};

}  // namespace ferrovane::devserver::pages
