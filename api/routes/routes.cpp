#include "api/routes/routes.h"

#include <algorithm>

#include <re2/re2.h>
#include <simdjson.h>

#include "api/embedded.h"

namespace ferrovane::routes {

namespace {

using simdjson::error_code;
using simdjson::ondemand::json_type;
using simdjson::ondemand::object;
using simdjson::ondemand::value;

// null leaves the field as it is, as for a missing key.
error_code readNull(value& v, bool& isNull) {
  json_type type;
  if (auto e = v.type().get(type)) return e;
  isNull = type == json_type::null;
  return simdjson::SUCCESS;
}

error_code readString(value v, std::string& out) {
  bool isNull = false;
  if (auto e = readNull(v, isNull); e || isNull) return e;
  std::string_view s;
  if (auto e = v.get_string().get(s)) return e;
  out.assign(s);
  return simdjson::SUCCESS;
}

error_code readBool(value v, bool& out) {
  bool isNull = false;
  if (auto e = readNull(v, isNull); e || isNull) return e;
  return v.get_bool().get(out);
}

error_code readInt(value v, long long& out) {
  bool isNull = false;
  if (auto e = readNull(v, isNull); e || isNull) return e;
  std::int64_t i = 0;
  if (auto e = v.get_int64().get(i)) return e;
  out = i;
  return simdjson::SUCCESS;
}

// Calls fn(key, value) for each member of the object `v`.
template <class Fn>
error_code eachMember(value v, Fn&& fn) {
  bool isNull = false;
  if (auto e = readNull(v, isNull); e || isNull) return e;
  object obj;
  if (auto e = v.get_object().get(obj)) return e;
  for (auto field : obj) {
    std::string_view key;
    if (auto e = field.unescaped_key().get(key)) return e;
    value member;
    if (auto e = field.value().get(member)) return e;
    if (auto e = fn(key, member)) return e;
  }
  return simdjson::SUCCESS;
}

// Replaces `out` with the elements of the array `v`, each read by fn.
template <class T, class Fn>
error_code readList(value v, std::vector<T>& out, Fn&& fn) {
  bool isNull = false;
  out.clear();
  if (auto e = readNull(v, isNull); e || isNull) return e;
  simdjson::ondemand::array arr;
  if (auto e = v.get_array().get(arr)) return e;
  for (auto item : arr) {
    value element;
    if (auto e = item.get(element)) return e;
    T decoded{};
    if (auto e = fn(element, decoded)) return e;
    out.push_back(std::move(decoded));
  }
  return simdjson::SUCCESS;
}

error_code readSpace(value v, Space& s) {
  return eachMember(v, [&](std::string_view key, value& m) -> error_code {
    if (key == "id") return readString(m, s.ID);
    if (key == "prefix") return readString(m, s.Prefix);
    if (key == "guard") return readString(m, s.Guard);
    if (key == "requiresSession") return readBool(m, s.RequiresSession);
    return simdjson::SUCCESS;
  });
}

error_code readRoute(value v, Route& r) {
  return eachMember(v, [&](std::string_view key, value& m) -> error_code {
    if (key == "id") return readString(m, r.ID);
    if (key == "pattern") return readString(m, r.Pattern);
    if (key == "space") return readString(m, r.Space);
    if (key == "guard") return readString(m, r.Guard);
    if (key == "permission") return readString(m, r.Permission);
    if (key == "feature") return readString(m, r.Feature);
    if (key == "params") return readList(m, r.Params, readString);
    return simdjson::SUCCESS;
  });
}

error_code readTarget(value v, Target& t) {
  return eachMember(v, [&](std::string_view key, value& m) -> error_code {
    if (key == "id") return readString(m, t.ID);
    if (key == "route") return readString(m, t.Route);
    if (key == "description") return readString(m, t.Description);
    if (key == "key") return readString(m, t.Key);
    return simdjson::SUCCESS;
  });
}

error_code readManifest(value v, Manifest& doc) {
  return eachMember(v, [&](std::string_view key, value& m) -> error_code {
    if (key == "version") return readInt(m, doc.Version);
    if (key == "spaces") return readList(m, doc.Spaces, readSpace);
    if (key == "routes") return readList(m, doc.Routes, readRoute);
    if (key == "panels") return readList(m, doc.Panels, readTarget);
    if (key == "highlights") return readList(m, doc.Highlights, readTarget);
    return simdjson::SUCCESS;
  });
}

Result<Manifest> decode(simdjson::padded_string_view text) {
  simdjson::ondemand::parser parser;
  simdjson::ondemand::document document;
  if (auto e = parser.iterate(text).get(document)) return fail(newError(simdjson::error_message(e)));
  value root;
  Manifest doc;
  if (auto e = document.get_value().get(root)) return fail(newError(simdjson::error_message(e)));
  if (auto e = readManifest(root, doc)) return fail(newError(simdjson::error_message(e)));
  // Nothing but white space may follow the document.
  const char* trailing = nullptr;
  if (document.current_location().get(trailing) != simdjson::OUT_OF_BOUNDS) {
    return fail(newError("trailing content after the document"));
  }
  return doc;
}

}  // namespace

Result<Manifest> decodeManifest(std::string_view document) {
  simdjson::padded_string padded(document);
  return decode(padded);
}

const Result<Manifest>& Load() {
  // A function-local static: concurrent first calls wait for one decoding.
  static const Result<Manifest> loaded = []() -> Result<Manifest> {
    std::string_view bytes = embedded::routeManifest();
    auto doc = decode(simdjson::padded_string_view(bytes.data(), bytes.size(), bytes.size() + embedded::kPadding));
    if (!doc) return fail(wrapError("routes: manifest.json: " + doc.error().text(), doc.error()));
    return doc;
  }();
  return loaded;
}

std::optional<Route> Manifest::Route(std::string_view id) const {
  for (const auto& route : Routes) {
    if (route.ID == id) return route;
  }
  return std::nullopt;
}

Result<std::string> Route::Href(const Values& values) const {
  for (const auto& [name, value] : values) {
    if (std::find(Params.begin(), Params.end(), name) == Params.end()) {
      return fail(Error(std::make_shared<ParamError>(name, "unknown")));
    }
  }

  static const RE2 parameter(R"(\[(?:\.\.\.)?([^\]]+)\])");
  static const RE2 allowed("^[A-Za-z0-9._~-]{1,200}$");

  std::string path;
  Error failed;
  std::string_view rest = Pattern;
  re2::StringPiece input(rest);
  re2::StringPiece match[2];
  std::size_t pos = 0;
  while (pos <= rest.size() && parameter.Match(input, pos, rest.size(), RE2::UNANCHORED, match, 2)) {
    auto start = static_cast<std::size_t>(match[0].data() - rest.data());
    path.append(rest.substr(pos, start - pos));
    pos = start + match[0].size();

    std::string_view name(match[1].data(), match[1].size());
    auto it = values.find(name);
    if (it == values.end() || it->second.empty()) {
      failed = Error(std::make_shared<ParamError>(std::string(name), "missing"));
    } else if (!RE2::FullMatch(it->second, allowed)) {
      failed = Error(std::make_shared<ParamError>(std::string(name), "invalid"));
    } else {
      // Every allowed character is unreserved in a path: no escaping needed.
      path.append(it->second);
    }
  }
  if (failed) return fail(failed);
  path.append(rest.substr(std::min(pos, rest.size())));
  return path;
}

}  // namespace ferrovane::routes
