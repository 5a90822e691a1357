#include "internal/cli/errors.h"

#include <charconv>
#include <limits>

#include <fmt/ranges.h>

#include "internal/cli/hints.h"
#include "internal/cli/safe.h"
#include "internal/cli/exit_codes.h"
#include "internal/platform/cmdline/command.h"
#include "internal/platform/text/text.h"

namespace ferrovane::cli {
namespace {

using text::trimSpace;

Error exitWith(int code, std::string msg, std::shared_ptr<const problem> prob, std::string server, bool quiet) {
  auto e = std::make_shared<exitError>();
  e->code = code;
  e->msg = std::move(msg);
  e->prob = std::move(prob);
  e->server = std::move(server);
  e->quiet = quiet;
  return Error(std::move(e));
}

// Decoding helpers: false when the member has the wrong type. Absent and null
// members leave the target untouched.
bool readString(const json::Value& obj, std::string_view key, std::string& out) {
  const json::Value* v = obj.find(key);
  if (!v || v->isNull()) return true;
  if (!v->isString()) return false;
  out = v->asString();
  return true;
}

bool readObject(const json::Value& obj, std::string_view key, json::Object& out) {
  const json::Value* v = obj.find(key);
  if (!v || v->isNull()) return true;
  if (!v->isObject()) return false;
  out = v->asObject();
  return true;
}

// A whole number that fits an int; fractions and exponents are refused.
bool readInt(const json::Value& obj, std::string_view key, int& out) {
  const json::Value* v = obj.find(key);
  if (!v || v->isNull()) return true;
  switch (v->kind()) {
    case json::Value::Kind::Int: {
      const auto i = v->asInt();
      if (i < std::numeric_limits<int>::min() || i > std::numeric_limits<int>::max()) return false;
      out = static_cast<int>(i);
      return true;
    }
    case json::Value::Kind::Number: {
      const std::string& text = v->numberText();
      const char* end = text.data() + text.size();
      auto [ptr, ec] = std::from_chars(text.data(), end, out);
      return ec == std::errc() && ptr == end;
    }
    default:
      return false;
  }
}

bool readFieldError(const json::Value& v, fieldError& out) {
  if (v.isNull()) return true;
  if (!v.isObject()) return false;
  return readString(v, "location", out.Location) && readString(v, "message", out.Message) &&
         readString(v, "pointer", out.Pointer) && readString(v, "code", out.Code) &&
         readObject(v, "params", out.Params);
}

// Appends a value written by the JSON writer, its inner lines indented to
// sit at `indent` (the writer only emits raw line ends between tokens).
void appendValue(std::string& out, const json::Value& value, std::string_view indent) {
  auto written = json::write(value, json::WriteOptions{.indent = true, .escapeHTML = true});
  if (!written) {
    out += "null";
    return;
  }
  for (char c : *written) {
    out.push_back(c);
    if (c == '\n') out.append(indent);
  }
}

void appendMember(std::string& out, bool& first, std::string_view indent, std::string_view key) {
  out += first ? "\n" : ",\n";
  first = false;
  out += indent;
  json::writeString(out, key);
  out += ": ";
}

void appendStringMember(std::string& out, bool& first, std::string_view indent, std::string_view key,
                        const std::string& value) {
  if (value.empty()) return;
  appendMember(out, first, indent, key);
  json::writeString(out, value);
}

void appendFieldError(std::string& out, const fieldError& fe) {
  constexpr std::string_view indent = "      ";
  out += "    {";
  bool first = true;
  appendStringMember(out, first, indent, "location", fe.Location);
  appendStringMember(out, first, indent, "message", fe.Message);
  appendStringMember(out, first, indent, "pointer", fe.Pointer);
  appendStringMember(out, first, indent, "code", fe.Code);
  if (!fe.Params.empty()) {
    appendMember(out, first, indent, "params");
    appendValue(out, json::Value(fe.Params), indent);
  }
  if (!first) out += "\n    ";
  out += "}";
}

void writeLine(Writer& w, std::string line) {
  line.push_back('\n');
  (void)w.write(line);  // a failed write to stderr cannot be reported anywhere
}

void printProblemText(Writer& w, const exitError& e) {
  const problem& p = *e.prob;
  std::string out = fmt::format("Error: {} (HTTP {})\n", safeLine(p.Code), p.Status);
  for (const auto& [key, value] : p.Params) {
    out += fmt::format("  {}: {}\n", safeLine(key), safeLine(json::defaultText(value)));
  }
  for (const auto& fe : p.Errors) out += fmt::format("  - {}\n", safeLine(fe.line()));
  if (!p.Detail.empty()) out += fmt::format("  detail: {}\n", safeLine(p.Detail));
  if (p.Code == "confirmation.required") out += "  hint: run the command again with --yes to confirm\n";
  if (std::string hint = refusalHint(p); !hint.empty()) out += "  hint: " + hint + "\n";
  if (p.Status == 401 && !e.server.empty()) {
    out += fmt::format("  server: {}\n", safeLine(e.server));
    out +=
        "  hint: create a new API token on that server, then run `ferrovane login` (--url for a server of "
        "your own)\n";
  }
  (void)w.write(out);
}

}  // namespace

std::string fieldError::line() const {
  std::vector<std::string> words;
  if (!Message.empty()) words.push_back(Message);
  if (!Code.empty()) words.push_back(Code);
  for (const auto& [key, value] : Params) words.push_back(key + "=" + json::defaultText(value));
  return fmt::format("{}: {}", trimSpace(Location + " " + Pointer), fmt::join(words, " "));
}

Error makeExitError(int code, std::string msg) { return exitWith(code, std::move(msg), nullptr, {}, false); }

Error quietExit(int code) { return exitWith(code, {}, nullptr, {}, true); }

Error usageMessage(std::string msg) { return makeExitError(exitUsage, std::move(msg)); }

int exitCode(const Error& err) {
  if (!err) return exitOK;
  if (const auto* e = err.as<exitError>()) return e->code;
  if (err.as<cmdline::OutputError>()) return exitFailure;
  return exitUsage;
}

int statusExit(int status) {
  switch (status) {
    case 401:
      return exitNotLoggedIn;
    case 403:
      return exitForbidden;
    case 404:
      return exitNotFound;
    case 409:
      return exitConflict;
    case 400:
    case 413:
    case 422:
      return exitInvalid;
    case 429:
      return exitRateLimited;
    default:
      return status >= 500 ? exitServerError : exitFailure;
  }
}

std::optional<problem> decodeProblem(std::string_view body) {
  auto doc = json::parse(body);
  if (!doc || !doc->isObject()) return std::nullopt;
  problem p;
  if (!readInt(*doc, "status", p.Status) || !readString(*doc, "code", p.Code) ||
      !readObject(*doc, "params", p.Params) || !readString(*doc, "detail", p.Detail)) {
    return std::nullopt;
  }
  if (const json::Value* errors = doc->find("errors"); errors && !errors->isNull()) {
    if (!errors->isArray()) return std::nullopt;
    for (const auto& entry : errors->asArray()) {
      if (!readFieldError(entry, p.Errors.emplace_back())) return std::nullopt;
    }
  }
  if (p.Code.empty()) return std::nullopt;
  return p;
}

Error apiError(int status, std::string_view body, std::string_view /*retryAfter*/, std::string_view server) {
  auto p = decodeProblem(body);
  if (!p) return makeExitError(statusExit(status), fmt::format("HTTP {}", status));
  if (p->Status == 0) p->Status = status;
  std::string code = p->Code;
  return exitWith(statusExit(status), std::move(code), std::make_shared<const problem>(std::move(*p)),
                  std::string(server), false);
}

std::string problemJSON(const problem& p) {
  std::string out = "{";
  bool first = true;
  constexpr std::string_view indent = "  ";
  appendMember(out, first, indent, "status");
  out += std::to_string(p.Status);
  appendMember(out, first, indent, "code");
  json::writeString(out, p.Code);
  if (!p.Params.empty()) {
    appendMember(out, first, indent, "params");
    appendValue(out, json::Value(p.Params), indent);
  }
  appendStringMember(out, first, indent, "detail", p.Detail);
  if (!p.Errors.empty()) {
    appendMember(out, first, indent, "errors");
    out += "[\n";
    for (std::size_t i = 0; i < p.Errors.size(); ++i) {
      if (i > 0) out += ",\n";
      appendFieldError(out, p.Errors[i]);
    }
    out += "\n  ]";
  }
  out += "\n}";
  return jsonSafe(std::move(out));
}

void printError(Writer& w, const Error& err, bool asJSON) {
  if (!err) return;
  const auto* e = err.as<exitError>();
  if (e && e->quiet) return;
  if (e && e->prob) {
    if (asJSON) {
      writeLine(w, problemJSON(*e->prob));
    } else {
      printProblemText(w, *e);
    }
    return;
  }
  writeLine(w, "Error: " + safeLines(err.text()));
}

std::string errText(const Error& err) {
  if (const auto* e = err.as<exitError>(); e && e->prob) {
    return fmt::format("{} (HTTP {})", safeLine(e->prob->Code), e->prob->Status);
  }
  return safeLine(err.text());
}

}  // namespace ferrovane::cli
