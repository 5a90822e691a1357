// The route manifest of the web interface, compiled into the program, and the
// filling of a page's path parameters. The command line links to web pages
// through this package only, so that it never spells out URL paths itself.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/core/error.h"

namespace ferrovane::routes {

// Parameter values by name.
using Values = std::map<std::string, std::string, std::less<>>;

// A top-level area of the web interface.
struct Space {
  std::string ID;
  std::string Prefix;  // path prefix of every route of the space
  std::string Guard;   // who may enter
  bool RequiresSession = false;
};

// One page.
struct Route {
  std::string ID;       // dot-separated words, such as app.project.run
  std::string Pattern;  // the space's prefix and segments; [name] or [...name] is a parameter
  std::string Space;    // ID of the route's space
  std::string Guard;
  std::string Permission;           // empty: none needed
  std::string Feature;              // empty: none needed
  std::vector<std::string> Params;  // parameter names in pattern order

  // The page's path with every parameter filled from `values`. Every value
  // must name a parameter of the route and be 1 to 200 characters of
  // [A-Za-z0-9._~-]. The error is a ParamError (when several parameters fail,
  // the last one in the pattern).
  Result<std::string> Href(const Values& values) const;
};

// A panel or an element that can be pointed at on a page.
struct Target {
  std::string ID;
  std::string Route;  // ID of the route, or "*" for every page
  std::string Description;
  std::string Key;  // name of the value that selects one row or node; may be empty
};

struct Manifest {
  long long Version = 0;
  std::vector<Space> Spaces;
  std::vector<routes::Route> Routes;
  std::vector<Target> Panels;
  std::vector<Target> Highlights;

  // The first route with this ID, in document order.
  std::optional<routes::Route> Route(std::string_view id) const;
};

// A failure of one route parameter. Reason is "unknown", "missing" or "invalid".
class ParamError final : public ErrorValue {
 public:
  ParamError(std::string param, std::string reason) : Param(std::move(param)), Reason(std::move(reason)) {}
  std::string text() const override { return "routes: parameter " + Param + " " + Reason; }

  std::string Param;
  std::string Reason;
};

// The compiled-in manifest, decoded by the first call (concurrent first calls
// decode once); every call returns the same manifest or the same error.
const Result<Manifest>& Load();

// Decodes a manifest document. Unknown keys are ignored.
Result<Manifest> decodeManifest(std::string_view document);

}  // namespace ferrovane::routes
