#include "internal/devserver/schema.h"

#include <charconv>
#include <cmath>
#include <memory>
#include <mutex>
#include <set>

#include <re2/re2.h>

namespace ferrovane::devserver {

namespace {

bool fitsString(const json::Value& schema, std::string_view text);

// Compiled patterns are kept: schemas are few and fixed, requests many.
const RE2* compiled(const std::string& pattern) {
  static std::mutex mutex;
  static std::map<std::string, std::unique_ptr<RE2>> cache;
  std::lock_guard lock(mutex);
  auto& slot = cache[pattern];
  if (!slot) {
    RE2::Options options;
    options.set_log_errors(false);
    slot = std::make_unique<RE2>(pattern, options);
  }
  return slot->ok() ? slot.get() : nullptr;
}

bool fullMatch(const char* pattern, std::string_view text) {
  const RE2* re = compiled(pattern);
  return re && RE2::FullMatch(text, *re);
}

// The first usable type of a schema ("" when none).
std::string typeOf(const json::Value& schema) {
  const json::Value* t = schema.find("type");
  if (!t) return "";
  if (t->isString()) return t->asString();
  if (t->isArray()) {
    for (const auto& entry : t->asArray())
      if (entry.isString() && entry.asString() != "null") return entry.asString();
  }
  return "";
}

bool allowsNull(const json::Value& schema) {
  const json::Value* t = schema.find("type");
  if (!t) return false;
  if (t->isString()) return t->asString() == "null";
  if (t->isArray())
    for (const auto& entry : t->asArray())
      if (entry.isString() && entry.asString() == "null") return true;
  return false;
}

bool isWhole(const json::Value& v) {
  if (v.kind() == json::Value::Kind::Int) return true;
  if (!v.isNumber()) return false;
  double d = v.toDouble();
  return std::isfinite(d) && d == std::floor(d);
}

bool matchesType(const std::string& type, const json::Value& v) {
  if (type == "string") return v.isString();
  if (type == "integer") return isWhole(v);
  if (type == "number") return v.isNumber();
  if (type == "boolean") return v.isBool();
  if (type == "array") return v.isArray();
  if (type == "object") return v.isObject();
  if (type == "null") return v.isNull();
  return true;
}

std::string kindName(const json::Value& v) {
  switch (v.kind()) {
    case json::Value::Kind::Null:
      return "null";
    case json::Value::Kind::Bool:
      return "boolean";
    case json::Value::Kind::String:
      return "string";
    case json::Value::Kind::Array:
      return "array";
    case json::Value::Kind::Object:
      return "object";
    default:
      return isWhole(v) ? "integer" : "number";
  }
}

std::size_t utf8Length(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

std::string escapePointer(std::string_view token) {
  std::string out;
  for (char c : token) {
    if (c == '~')
      out += "~0";
    else if (c == '/')
      out += "~1";
    else
      out += c;
  }
  return out;
}

bool numberAt(const json::Value& schema, std::string_view key, double& out) {
  const json::Value* v = schema.find(key);
  if (!v || !v->isNumber()) return false;
  out = v->toDouble();
  return true;
}

struct Validator {
  const Origins& origins;
  std::vector<errs::FieldError> errors;

  void add(const std::string& pointer, std::string code, std::string message, errs::Params params = {},
           const json::Value* value = nullptr) {
    errs::FieldError f;
    // The location names where the top-level input came from and which one it is.
    std::string top;
    if (pointer.size() > 1) {
      auto end = pointer.find('/', 1);
      top = pointer.substr(1, end == std::string::npos ? std::string::npos : end - 1);
    }
    std::string in = "body";
    if (auto it = origins.find(top); it != origins.end()) in = it->second;
    f.location = top.empty() ? in : in + "." + top;
    f.pointer = pointer;
    f.code = "validation." + code;
    f.message = std::move(message);
    f.params = std::move(params);
    if (value && (value->isString() || value->isNumber() || value->isBool()) &&
        (!value->isString() || value->asString().size() <= 200))
      f.value = *value;
    errors.push_back(std::move(f));
  }

  void check(const json::Value& schema, const json::Value& v, const std::string& pointer) {
    if (!schema.isObject()) return;
    if (v.isNull() && allowsNull(schema)) return;
    std::string type = typeOf(schema);
    if (!type.empty() && !matchesType(type, v)) {
      add(pointer, "type", "must be of type " + type + ", not " + kindName(v),
          {{"expected", type}, {"actual", kindName(v)}}, &v);
      return;
    }
    if (const json::Value* c = schema.find("const");
        c && !(*c == v) && !(c->isNumber() && v.isNumber() && c->toDouble() == v.toDouble())) {
      add(pointer, "const", "must be the fixed value", {{"expected", *c}}, &v);
    }
    if (const json::Value* e = schema.find("enum"); e && e->isArray()) {
      bool found = false;
      for (const auto& allowed : e->asArray()) {
        if (allowed == v || (allowed.isNumber() && v.isNumber() && allowed.toDouble() == v.toDouble())) found = true;
      }
      if (!found) {
        std::string list;
        for (const auto& allowed : e->asArray()) {
          if (!list.empty()) list += ", ";
          list += json::scalarString(allowed);
        }
        add(pointer, "enum", "must be one of: " + list, {{"allowed", *e}}, &v);
      }
    }
    if (v.isString()) checkString(schema, v, pointer);
    if (v.isNumber()) checkNumber(schema, v, pointer);
    if (v.isArray()) checkArray(schema, v, pointer);
    if (v.isObject()) checkObject(schema, v, pointer);
  }

  void checkString(const json::Value& schema, const json::Value& v, const std::string& pointer) {
    const std::string& s = v.asString();
    double limit = 0;
    std::size_t length = utf8Length(s);
    if (numberAt(schema, "minLength", limit) && length < limit)
      add(pointer, "min_length", fmt::format("must be at least {} characters long", limit), {{"limit", limit}}, &v);
    if (numberAt(schema, "maxLength", limit) && length > limit)
      add(pointer, "max_length", fmt::format("must be at most {} characters long", limit), {{"limit", limit}});
    if (std::string_view pattern = schema.stringAt("pattern"); !pattern.empty()) {
      const RE2* re = compiled(std::string(pattern));
      if (re && !RE2::PartialMatch(s, *re))
        add(pointer, "pattern", "must match the pattern " + std::string(pattern), {{"pattern", pattern}}, &v);
    }
    std::string_view format = schema.stringAt("format");
    bool ok = true;
    if (format == "uuid")
      ok = isUUID(s);
    else if (format == "date-time")
      ok = isDateTime(s);
    else if (format == "date")
      ok = fullMatch(R"(\d{4}-(0[1-9]|1[0-2])-(0[1-9]|[12]\d|3[01]))", s);
    else if (format == "email")
      ok = fullMatch(R"([^@\s]+@[^@\s]+\.[^@\s]+)", s);
    else if (format == "uri")
      ok = fullMatch(R"([A-Za-z][A-Za-z0-9+.\-]*:[^\s]+)", s);
    if (!ok) add(pointer, "format", "must be a valid " + std::string(format), {{"format", format}}, &v);
  }

  void checkNumber(const json::Value& schema, const json::Value& v, const std::string& pointer) {
    double d = v.toDouble(), limit = 0;
    if (numberAt(schema, "minimum", limit) && d < limit)
      add(pointer, "minimum", "must be at least " + json::formatDefault(limit), {{"limit", limit}}, &v);
    if (numberAt(schema, "maximum", limit) && d > limit)
      add(pointer, "maximum", "must be at most " + json::formatDefault(limit), {{"limit", limit}}, &v);
    if (numberAt(schema, "exclusiveMinimum", limit) && d <= limit)
      add(pointer, "minimum", "must be greater than " + json::formatDefault(limit), {{"limit", limit}}, &v);
    if (numberAt(schema, "exclusiveMaximum", limit) && d >= limit)
      add(pointer, "maximum", "must be less than " + json::formatDefault(limit), {{"limit", limit}}, &v);
  }

  void checkArray(const json::Value& schema, const json::Value& v, const std::string& pointer) {
    const auto& items = v.asArray();
    double limit = 0;
    if (numberAt(schema, "minItems", limit) && items.size() < limit)
      add(pointer, "min_items", fmt::format("must have at least {} items", limit), {{"limit", limit}});
    if (numberAt(schema, "maxItems", limit) && items.size() > limit)
      add(pointer, "max_items", fmt::format("must have at most {} items", limit), {{"limit", limit}});
    if (const json::Value* u = schema.find("uniqueItems"); u && u->isBool() && u->asBool()) {
      for (std::size_t i = 0; i < items.size(); ++i)
        for (std::size_t j = 0; j < i; ++j)
          if (items[i] == items[j]) {
            add(pointer + "/" + std::to_string(i), "unique_items", "repeats an earlier item");
            j = i;
          }
    }
    if (const json::Value* itemSchema = schema.find("items"))
      for (std::size_t i = 0; i < items.size(); ++i) check(*itemSchema, items[i], pointer + "/" + std::to_string(i));
  }

  void checkObject(const json::Value& schema, const json::Value& v, const std::string& pointer) {
    const auto& members = v.asObject();
    const json::Value* props = schema.find("properties");
    if (const json::Value* req = schema.find("required"); req && req->isArray()) {
      for (const auto& name : req->asArray()) {
        if (!name.isString() || members.contains(name.asString())) continue;
        add(pointer + "/" + escapePointer(name.asString()), "required", "is required", {{"property", name}});
      }
    }
    double limit = 0;
    if (numberAt(schema, "maxProperties", limit) && members.size() > limit)
      add(pointer, "max_properties", fmt::format("must have at most {} members", limit), {{"limit", limit}});
    const json::Value* additional = schema.find("additionalProperties");
    for (const auto& [key, value] : members) {
      std::string child = pointer + "/" + escapePointer(key);
      const json::Value* propSchema = props && props->isObject() ? props->find(key) : nullptr;
      if (propSchema) {
        check(*propSchema, value, child);
      } else if (additional && additional->isBool() && !additional->asBool()) {
        add(child, "additional_property", "is not a known input", {{"property", key}});
      } else if (additional && additional->isObject()) {
        check(*additional, value, child);
      }
    }
  }
};

std::string padTo(std::string s, double minLength) {
  while (utf8Length(s) < minLength) s += 'x';
  return s;
}

json::Value sampleAt(const json::Value& schema, const json::Value& root, const SampleContext& ctx, int depth);

const json::Value* resolveRef(const json::Value& schema, const json::Value& root) {
  std::string_view ref = schema.stringAt("$ref");
  if (!ref.starts_with("#/")) return nullptr;
  const json::Value* at = &root;
  std::string_view rest = ref.substr(2);
  while (at && !rest.empty()) {
    auto slash = rest.find('/');
    at = at->find(rest.substr(0, slash));
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
  }
  return at;
}

// A text that the regular expression `pattern` matches, made by taking the
// first choice at every step: first alternative, first character of a class,
// fewest repetitions. Good for the simple patterns schemas use; the caller
// checks the result.
struct PatternSampler {
  std::string_view p;
  std::size_t i = 0;

  std::string alternatives() {
    std::string first = sequence();
    bool taken = true;
    while (i < p.size() && p[i] == '|') {
      ++i;
      std::string other = sequence();
      if (taken && first.empty() && !other.empty()) first = other;
      taken = false;
    }
    return first;
  }

  std::string sequence() {
    std::string out;
    while (i < p.size() && p[i] != '|' && p[i] != ')') {
      std::string atom = this->atom();
      std::size_t low = 1;
      if (i < p.size()) {
        char q = p[i];
        if (q == '*' || q == '?')
          low = 0, ++i;
        else if (q == '+')
          low = 1, ++i;
        else if (q == '{') {
          std::size_t close = p.find('}', i);
          if (close == std::string_view::npos) break;
          low = static_cast<std::size_t>(std::atoi(std::string(p.substr(i + 1, close - i - 1)).c_str()));
          i = close + 1;
        }
        if (i < p.size() && p[i] == '?') ++i;  // lazy
      }
      for (std::size_t n = 0; n < low && n < 256; ++n) out += atom;
    }
    return out;
  }

  std::string atom() {
    char c = p[i++];
    if (c == '^' || c == '$') return "";
    if (c == '.') return "a";
    if (c == '(') {
      if (p.substr(i, 2) == "?:") i += 2;
      std::string inner = alternatives();
      if (i < p.size() && p[i] == ')') ++i;
      return inner;
    }
    if (c == '\\' && i < p.size()) return escaped(p[i++]);
    if (c == '[') {
      bool negated = i < p.size() && p[i] == '^';
      if (negated) ++i;
      std::string first;
      while (i < p.size() && p[i] != ']') {
        char m = p[i++];
        std::string choice = m == '\\' && i < p.size() ? escaped(p[i++]) : std::string(1, m);
        if (first.empty()) first = choice;
        if (i + 1 < p.size() && p[i] == '-' && p[i + 1] != ']') i += 2;  // a range: its start is enough
      }
      if (i < p.size()) ++i;
      return negated ? "_" : first;
    }
    return std::string(1, c);
  }

  static std::string escaped(char e) {
    switch (e) {
      case 'd':
        return "0";
      case 'w':
        return "a";
      case 's':
        return " ";
      case 'D':
      case 'W':
      case 'S':
        return "_";
      default:
        return std::string(1, e);
    }
  }
};

bool fitsString(const json::Value& schema, std::string_view text) {
  json::Value probe = json::Object{{"v", std::string(text)}};
  json::Value wrapper = json::Object{{"type", "object"}, {"properties", json::Object{{"v", schema}}}};
  return validate(wrapper, probe).empty();
}

json::Value sampleString(const json::Value& schema, const SampleContext& ctx) {
  std::string_view format = schema.stringAt("format");
  double minLength = 0, maxLength = 1e9;
  numberAt(schema, "minLength", minLength);
  numberAt(schema, "maxLength", maxLength);
  if (format == "uuid") return ctx.uuid();
  if (format == "date-time") return ctx.now;
  if (format == "date") return ctx.now.substr(0, 10);
  if (format == "email") return "dev@example.com";
  if (format == "uri") return "https://example.com/";
  std::string text = padTo(maxLength < 6 ? std::string() : "sample", minLength);
  if (std::string_view pattern = schema.stringAt("pattern"); !pattern.empty() && !fitsString(schema, text)) {
    PatternSampler sampler{pattern};
    std::string made = sampler.alternatives();
    if (fitsString(schema, made)) return made;
  }
  return text;
}

json::Value sampleAt(const json::Value& schema, const json::Value& root, const SampleContext& ctx, int depth) {
  if (!schema.isObject()) return json::Value();
  if (depth > 12) return json::Value();
  if (const json::Value* target = resolveRef(schema, root)) return sampleAt(*target, root, ctx, depth + 1);
  if (const json::Value* c = schema.find("const")) return *c;
  if (const json::Value* e = schema.find("enum"); e && e->isArray() && !e->asArray().empty()) return e->asArray()[0];
  if (const json::Value* d = schema.find("default"); d && !d->isNull()) return *d;
  // An example that breaks the schema's own pattern or format is passed over.
  if (const json::Value* ex = schema.find("examples");
      ex && ex->isArray() && !ex->asArray().empty() &&
      (!ex->asArray()[0].isString() || fitsString(schema, ex->asArray()[0].asString())))
    return ex->asArray()[0];
  for (const char* key : {"oneOf", "anyOf"}) {
    if (const json::Value* alts = schema.find(key); alts && alts->isArray()) {
      for (const auto& alt : alts->asArray())
        if (typeOf(alt) != "null") return sampleAt(alt, root, ctx, depth + 1);
    }
  }
  if (const json::Value* all = schema.find("allOf"); all && all->isArray()) {
    json::Object merged;
    for (const auto& part : all->asArray()) {
      json::Value piece = sampleAt(part, root, ctx, depth + 1);
      if (piece.isObject())
        for (auto& [k, v] : piece.asObject()) merged[k] = v;
    }
    return merged;
  }
  std::string type = typeOf(schema);
  if (type.empty() && schema.find("properties")) type = "object";
  if (type == "object") {
    json::Object out;
    if (const json::Value* props = schema.find("properties"); props && props->isObject())
      for (const auto& [name, propSchema] : props->asObject()) out[name] = sampleAt(propSchema, root, ctx, depth + 1);
    return out;
  }
  if (type == "array") {
    json::Array out;
    double minItems = 0;
    numberAt(schema, "minItems", minItems);
    if (const json::Value* items = schema.find("items"))
      for (int i = 0; i < minItems && i < 100; ++i) out.push_back(sampleAt(*items, root, ctx, depth + 1));
    return out;
  }
  if (type == "string") return sampleString(schema, ctx);
  if (type == "integer" || type == "number") {
    double low = 0;
    if (numberAt(schema, "minimum", low)) {
    } else if (numberAt(schema, "exclusiveMinimum", low)) {
      low = std::floor(low) + 1;
    }
    double high = 0;
    if (numberAt(schema, "maximum", high) && low > high) low = high;
    return type == "integer" ? json::Value(static_cast<std::int64_t>(std::ceil(low))) : json::Value(low);
  }
  if (type == "boolean") return false;
  return json::Value();
}

}  // namespace

bool isUUID(std::string_view text) {
  return fullMatch("[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}", text);
}

bool isDateTime(std::string_view text) {
  return fullMatch(
      R"(\d{4}-(0[1-9]|1[0-2])-(0[1-9]|[12]\d|3[01])[Tt]([01]\d|2[0-3]):[0-5]\d:([0-5]\d|60)(\.\d+)?([Zz]|[+\-]([01]\d|2[0-3]):[0-5]\d))",
      text);
}

std::vector<errs::FieldError> validate(const json::Value& schema, const json::Value& input, const Origins& origins) {
  Validator v{origins, {}};
  v.check(schema, input, "");
  return std::move(v.errors);
}

json::Value convertScalar(const json::Value& schema, std::string_view name, const std::string& text) {
  const json::Value* props = schema.find("properties");
  const json::Value* prop = props ? props->find(name) : nullptr;
  std::string type = prop ? typeOf(*prop) : "";
  if (type == "array" && prop) {
    if (const json::Value* items = prop->find("items")) type = typeOf(*items);
  }
  if (type == "integer") {
    std::int64_t n = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec == std::errc() && end == text.data() + text.size()) return n;
  } else if (type == "number") {
    auto parsed = json::parse(text);
    if (parsed && parsed->isNumber()) return *parsed;
  } else if (type == "boolean") {
    if (text == "true") return true;
    if (text == "false") return false;
  } else if (type == "object") {
    auto parsed = json::parse(text);
    if (parsed && parsed->isObject()) return *parsed;
  }
  return text;
}

json::Object queryInput(const json::Value& schema, const std::multimap<std::string, std::string>& query) {
  json::Object input;
  const json::Value* props = schema.find("properties");
  for (auto it = query.begin(); it != query.end(); it = query.upper_bound(it->first)) {
    const std::string& name = it->first;
    const json::Value* prop = props ? props->find(name) : nullptr;
    auto [first, last] = query.equal_range(name);
    if (prop && typeOf(*prop) == "array") {
      json::Array items;
      for (auto v = first; v != last; ++v) items.push_back(convertScalar(schema, name, v->second));
      input[name] = std::move(items);
    } else if (std::next(first) != last) {
      // A single-valued input given twice: keep both, so the type check reports it.
      json::Array items;
      for (auto v = first; v != last; ++v) items.push_back(convertScalar(schema, name, v->second));
      input[name] = std::move(items);
    } else {
      input[name] = convertScalar(schema, name, first->second);
    }
  }
  return input;
}

json::Value sample(const json::Value& schema, const SampleContext& ctx) { return sampleAt(schema, schema, ctx, 0); }

}  // namespace ferrovane::devserver
