// Reading the operation catalog: only the members the command line uses are
// decoded; answer schemas and the other members are skipped without being built.
// Input schemas are read as json::parse reads an object.
#include "internal/cli/catalog/catalog.h"

#include <simdjson.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "internal/platform/json/ondemand.h"

namespace ferrovane::cli {

namespace {

namespace od = simdjson::ondemand;
using simdjson::error_code;

constexpr json::ErrorWording kWording[] = {
    {simdjson::TAPE_ERROR, "malformed JSON: missing or extra comma, colon, brace or bracket"},
    {simdjson::INCOMPLETE_ARRAY_OR_OBJECT, "unexpected end of the document"},
    {simdjson::NUMBER_ERROR, "invalid number"},
    {simdjson::STRING_ERROR, "invalid string"},
    {simdjson::UTF8_ERROR, "invalid UTF-8"},
    {simdjson::EMPTY, "empty document"},
    {simdjson::INCORRECT_TYPE, "invalid value"},
    {simdjson::T_ATOM_ERROR, "invalid value"},
    {simdjson::F_ATOM_ERROR, "invalid value"},
    {simdjson::N_ATOM_ERROR, "invalid value"},
    {simdjson::DEPTH_ERROR, "nested too deeply"},
};

std::string decodeError(error_code code) { return json::errorText(code, kWording); }

// Where in the document a failure happened, for the message.
struct Failure {
  std::string where;
  std::string what;
};

// Typed readers of the members the command line uses. null leaves the field
// as it is, so it counts as absent.
enum class Got { value, null, wrongType, error };

Got nullOr(od::value& v, error_code& err) {
  bool isNull = false;
  err = v.is_null().get(isNull);
  if (err) return Got::error;
  return isNull ? Got::null : Got::wrongType;
}

// Reads one string member. Returns an error text, or "" on success.
std::string readString(od::value v, std::string& out) {
  std::string_view s;
  error_code e = v.get_string().get(s);
  if (e == simdjson::SUCCESS) {
    out.assign(s);
    return {};
  }
  if (e != simdjson::INCORRECT_TYPE) return decodeError(e);
  if (nullOr(v, e) == Got::null) return {};
  return e ? decodeError(e) : "expected a string";
}

std::string readBool(od::value v, bool& out) {
  error_code e = v.get_bool().get(out);
  if (e == simdjson::SUCCESS) return {};
  if (e != simdjson::INCORRECT_TYPE) return decodeError(e);
  if (nullOr(v, e) == Got::null) return {};
  return e ? decodeError(e) : "expected true or false";
}

template <class Int>
std::string readInt(od::value v, Int& out) {
  std::int64_t n = 0;
  error_code e = v.get_int64().get(n);
  if (e == simdjson::SUCCESS) {
    if (n < static_cast<std::int64_t>(std::numeric_limits<Int>::min()) ||
        n > static_cast<std::int64_t>(std::numeric_limits<Int>::max())) {
      return "number out of range";
    }
    out = static_cast<Int>(n);
    return {};
  }
  if (e != simdjson::INCORRECT_TYPE && e != simdjson::NUMBER_ERROR) return decodeError(e);
  if (nullOr(v, e) == Got::null) return {};
  return e ? decodeError(e) : "expected a whole number";
}

class CatalogReader {
 public:
  Result<catalog> read(od::document& doc) {
    od::object root;
    if (auto e = doc.get_object().get(root)) {
      return fail(newError(e == simdjson::INCORRECT_TYPE ? "the document is not a JSON object" : decodeError(e)));
    }
    catalog cat;
    for (auto member : root) {
      od::field f;
      if (auto e = std::move(member).get(f)) return failAt("", decodeError(e));
      std::string_view key;
      if (auto e = f.unescaped_key().get(key)) return failAt("", decodeError(e));
      if (key == "version") {
        if (auto err = readInt(f.value(), cat.Version); !err.empty()) return failAt("version", err);
      } else if (key == "operations") {
        if (auto err = operations(f.value(), cat.Operations); !err.empty()) return failAt(where_, err);
      }
      // Every other member is skipped unread.
    }
    // current_location fails only once every token has been read.
    if (!doc.current_location().error()) return failAt("", "unexpected content after the document");
    return cat;
  }

 private:
  std::unexpected<Error> failAt(std::string_view where, std::string_view what) {
    if (where.empty()) return fail(newError(std::string(what)));
    return fail(errorf("{}: {}", where, what));
  }

  std::string operations(od::value v, std::vector<catalogOp>& out) {
    where_ = "operations";
    od::array list;
    error_code e = v.get_array().get(list);
    if (e == simdjson::INCORRECT_TYPE) {
      if (nullOr(v, e) == Got::null) return {};
      return e ? decodeError(e) : "expected an array";
    }
    if (e) return decodeError(e);
    std::size_t index = 0;
    for (auto element : list) {
      od::value item;
      std::string err;
      std::string_view member;
      catalogOp op;
      if (auto fault = std::move(element).get(item)) {
        err = decodeError(fault);
      } else {
        err = operation(item, op, member);
      }
      if (!err.empty()) {
        where_ = fmt::format("operations[{}]", index);
        if (!member.empty()) where_ += fmt::format(".{}", member);
        if (!op.Name.empty()) where_ += fmt::format(" ({})", op.Name);
        return err;
      }
      out.push_back(std::move(op));
      ++index;
    }
    return {};
  }

  // Reads one operation; on failure `member` names the member that failed.
  std::string operation(od::value v, catalogOp& op, std::string_view& member) {
    od::object o;
    if (auto e = v.get_object().get(o)) return e == simdjson::INCORRECT_TYPE ? "expected an object" : decodeError(e);
    for (auto field : o) {
      od::field f;
      if (auto e = std::move(field).get(f)) return decodeError(e);
      std::string_view key;
      if (auto e = f.unescaped_key().get(key)) return decodeError(e);
      std::string err;
      if (key == "name") {
        err = readString(f.value(), op.Name);
      } else if (key == "tool") {
        err = readBool(f.value(), op.Tool);
      } else if (key == "aiOnly") {
        err = readBool(f.value(), op.AIOnly);
      } else if (key == "summary") {
        err = readString(f.value(), op.Summary);
      } else if (key == "description") {
        err = readString(f.value(), op.Description);
      } else if (key == "scope") {
        err = readString(f.value(), op.Scope);
      } else if (key == "effect") {
        err = readString(f.value(), op.Effect);
      } else if (key == "permission") {
        err = readString(f.value(), op.Permission);
      } else if (key == "feature") {
        err = readString(f.value(), op.Feature);
      } else if (key == "http") {
        std::string_view inner;
        err = http(f.value(), op.HTTP, inner);
        if (!err.empty()) {
          member = inner.empty() ? "http" : inner;
          return err;
        }
        continue;
      } else if (key == "inputSchema") {
        err = inputSchema(f.value(), op);
      } else {
        continue;  // skipped unread (outputSchema, emits, ...)
      }
      if (!err.empty()) {
        member = memberName(key);
        return err;
      }
    }
    if (!op.InputSchema) op.InputSchema = emptySchema();
    op.PathRules = pathRulesOf(*op.InputSchema, op.HTTP.Path);
    return {};
  }

  // The name of a member for messages; keys read here are fixed texts.
  static std::string_view memberName(std::string_view key) {
    for (std::string_view known : {"name", "tool", "aiOnly", "summary", "description", "scope", "effect", "permission",
                                   "feature", "http", "inputSchema", "http.method", "http.path", "http.status"}) {
      if (known == key) return known;
    }
    return {};
  }

  std::string http(od::value v, catalogHTTP& out, std::string_view& member) {
    od::object o;
    error_code e = v.get_object().get(o);
    if (e == simdjson::INCORRECT_TYPE) {
      if (nullOr(v, e) == Got::null) return {};
      return e ? decodeError(e) : "expected an object";
    }
    if (e) return decodeError(e);
    for (auto field : o) {
      od::field f;
      if (auto err = std::move(field).get(f)) return decodeError(err);
      std::string_view key;
      if (auto err = f.unescaped_key().get(key)) return decodeError(err);
      std::string err;
      if (key == "method") {
        err = readString(f.value(), out.Method);
      } else if (key == "path") {
        err = readString(f.value(), out.Path);
      } else if (key == "status") {
        err = readInt(f.value(), out.Status);
      } else {
        continue;
      }
      if (!err.empty()) {
        member = memberName("http." + std::string(key));
        return err;
      }
    }
    return {};
  }

  std::string inputSchema(od::value v, catalogOp& op) {
    od::object o;
    error_code e = v.get_object().get(o);
    if (e == simdjson::INCORRECT_TYPE) {
      if (nullOr(v, e) == Got::null) {
        op.InputSchema = emptySchema();
        return {};
      }
      return e ? decodeError(e) : "expected an object";
    }
    if (e) return decodeError(e);
    json::Object schema;
    if (auto err = json::readMembers(o, schema)) return decodeError(err);
    op.InputSchema = std::make_shared<const json::Object>(std::move(schema));
    return {};
  }

  std::shared_ptr<const json::Object> emptySchema() {
    if (!empty_) empty_ = std::make_shared<const json::Object>();
    return empty_;
  }

  std::string where_;
  std::shared_ptr<const json::Object> empty_;
};

}  // namespace

const catalogOp* catalog::find(std::string_view name) const {
  for (const catalogOp& op : Operations) {
    if (op.Name == name) return &op;
  }
  return nullptr;
}

Result<catalog> parseCatalog(std::string_view document, bool padded) {
  od::parser parser;
  od::document doc;
  simdjson::padded_string copy;
  error_code e;
  if (padded) {
    e = parser.iterate(document.data(), document.size(), document.size() + simdjson::SIMDJSON_PADDING).get(doc);
  } else {
    copy = simdjson::padded_string(document);
    e = parser.iterate(copy).get(doc);
  }
  if (e) return fail(newError(decodeError(e)));
  return CatalogReader().read(doc);
}

}  // namespace ferrovane::cli
