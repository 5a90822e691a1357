#include "internal/cli/client.h"

#include <re2/re2.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <map>
#include <vector>

#include <fmt/format.h>

#include "internal/platform/cmdline/command.h"
#include "internal/platform/http/curl_api.h"
#include "internal/cli/errors.h"
#include "internal/cli/catalog/flags.h"
#include "internal/cli/safe.h"
#include "internal/cli/exit_codes.h"

namespace ferrovane::cli {

using cmdline::doubleQuoted;

namespace {

const RE2& placeholderPattern() {
  static const RE2 pattern("\\{([A-Za-z0-9]+)\\}");
  return pattern;
}

// Calls `visit(name, start, end)` for every placeholder of `path`, left to
// right; start and end delimit the braces.
template <class Visit>
void forEachPlaceholder(std::string_view path, Visit visit) {
  re2::StringPiece text(path.data(), path.size());
  re2::StringPiece groups[2];
  std::size_t pos = 0;
  while (pos <= path.size() && placeholderPattern().Match(text, pos, path.size(), RE2::UNANCHORED, groups, 2)) {
    auto start = static_cast<std::size_t>(groups[0].data() - path.data());
    auto end = start + groups[0].size();
    visit(std::string_view(groups[1].data(), groups[1].size()), start, end);
    pos = end;
  }
}

bool hexDigit(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

bool missingValue(const json::Value* value) {
  return value == nullptr || value->isNull() || json::defaultText(*value).empty();
}

// "--" and the input name in kebab form: projectId → --project-id.
std::string flagOf(std::string_view name) { return "--" + kebab(name); }

bool isUUID(std::string_view s) {
  constexpr std::string_view kURN = "urn:uuid:";
  if (s.size() == 36 + kURN.size() && std::equal(kURN.begin(), kURN.end(), s.begin(), [](char want, char got) {
        return std::tolower(static_cast<unsigned char>(got)) == want;
      })) {
    s.remove_prefix(kURN.size());
  } else if (s.size() == 36 + 2) {
    s = s.substr(1, 36);
  } else if (s.size() == 32) {
    return std::all_of(s.begin(), s.end(), hexDigit);
  }
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen ? s[i] != '-' : !hexDigit(s[i])) return false;
  }
  return true;
}

bool isWholeNumber(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  std::string digits = negative ? "-" + std::string(s) : std::string(s);
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  return ec == std::errc() && end == digits.data() + digits.size();
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += separator;
    out += parts[i];
  }
  return out;
}

void setCommonHeaders(Headers& headers, const client& c) {
  headers.emplace_back("Accept", "application/json, application/problem+json");
  headers.emplace_back("Authorization", "Bearer " + c.token);
  headers.emplace_back("X-Ferrovane-Client", "cli");
  headers.emplace_back("User-Agent", c.agent);
}

// Sends `request`; transport failures and redirects are the client's errors.
Result<HttpResponse> sendChecked(const client& c, const Context& ctx, HttpRequest& request) {
  if (auto loaded = loadCurl(); !loaded) return fail(makeExitError(exitFailure, loaded.error().text()));
  if (Error err = checkURL(request.url)) return fail(usageMessage(err.text()));
  if (Error err = checkRequest(request)) return fail(usageMessage(err.text()));
  static const HttpClient fallback;
  const HttpClient& http = c.http ? *c.http : fallback;
  auto response = http.send(ctx, request);
  if (!response) {
    // The body could not be read here: the network is not to blame.
    if (const auto* body = response.error().as<requestBodyFailed>()) {
      return fail(makeExitError(exitFailure, body->unwrap().text()));
    }
    return fail(makeExitError(exitUnreachable, fmt::format("cannot reach {}: {}", c.baseURL, response.error().text())));
  }
  if (redirected(*response)) return fail(redirectError(*response));
  return response;
}

}  // namespace

std::string tooLargeAnswer(std::string_view operation) {
  return fmt::format("{}: the answer is larger than 16 MiB, too large to read", operation);
}

std::string userAgent(std::string_view version) { return "ferrovane-cli/" + std::string(version); }

client newClient(std::string baseURL, std::string token, std::shared_ptr<const HttpClient> http,
                 std::string_view version) {
  // The base URL is printed in messages and links; user information in it
  // would show a password, and the bearer token replaces it on the wire.
  return client{withoutUserinfo(baseURL), std::move(token), std::move(http), userAgent(version)};
}

Result<callResult> client::call(const Context& ctx, const json::Object& input, const catalogOp& op) const {
  json::Object rest = input;
  const std::string& pathTemplate = op.HTTP.Path;
  std::string path;
  std::vector<std::string> missing;
  Error refused;
  std::map<std::string, std::string, std::less<>> filled;  // a name used twice keeps its value
  std::size_t copied = 0;
  forEachPlaceholder(pathTemplate, [&](std::string_view name, std::size_t start, std::size_t end) {
    path.append(pathTemplate, copied, start - copied);
    copied = end;
    if (auto it = filled.find(name); it != filled.end()) {
      path += it->second;
      return;
    }
    auto member = rest.find(name);
    if (member == rest.end() || missingValue(&member->second)) {
      missing.emplace_back(name);
      path.append(pathTemplate, start, end - start);
      return;
    }
    std::string value = scalarString(member->second);
    rest.erase(member);
    if (Error err = checkPathValue(name, value, op); err && !refused) refused = err;
    std::string escaped = escapePathSegment(value);
    path += escaped;
    filled.emplace(std::string(name), std::move(escaped));
  });
  path.append(pathTemplate, copied);
  if (!missing.empty()) return fail(usageError("missing required input: {}", join(missing, ", ")));
  if (refused) return fail(refused);

  std::string url = baseURL + path;
  const std::string& method = op.HTTP.Method;
  if (method == "GET" || method == "DELETE") {
    std::string query;
    // Object members are kept in byte order of their names already.
    for (const auto& [name, value] : rest) {
      auto add = [&, &key = name](const json::Value& v) {
        if (!query.empty()) query += '&';
        query += escapeQuery(key);
        query += '=';
        query += escapeQuery(scalarString(v));
      };
      if (value.isArray()) {
        for (const auto& element : value.asArray()) add(element);
      } else {
        add(value);
      }
    }
    if (!query.empty()) url += "?" + query;
    return doRequest(ctx, method, url, nullptr);
  }
  auto document = json::write(json::Value(std::move(rest)), json::WriteOptions{.indent = false, .escapeHTML = true});
  if (!document) return fail(usageMessage(document.error().text()));
  StringReader body(*document);
  return doRequest(ctx, method, url, &body, static_cast<std::int64_t>(document->size()));
}

Result<callResult> client::doRequest(const Context& ctx, std::string_view method, std::string_view url, Reader* body,
                                     std::int64_t length) const {
  HttpRequest request{
      .method = std::string(method), .url = std::string(url), .body = body, .bodyLength = body ? length : -1};
  if (body) request.headers.emplace_back("Content-Type", "application/json");
  setCommonHeaders(request.headers, *this);
  auto response = sendChecked(*this, ctx, request);
  if (!response) return fail(response.error());
  // One byte more than kept tells whether the answer was cut.
  auto content = http::readBody(*response, maxAnswerBytes + 1, json::kReadPadding);
  if (!content) return fail(makeExitError(exitUnreachable, fmt::format("read response: {}", content.error().text())));
  bool truncated = content->size() > maxAnswerBytes;
  if (truncated) content->resize(maxAnswerBytes);
  return callResult{response->status, std::move(*content), std::string(response->header("Retry-After")), baseURL,
                    truncated};
}

Result<HttpResponse> client::open(const Context& ctx, std::string_view method, std::string_view url, Reader* body,
                                  std::string_view mediaType, std::int64_t length) const {
  HttpRequest request{.method = std::string(method),
                      .url = std::string(url),
                      .body = body,
                      .bodyLength = body && length >= 0 ? length : -1};
  // Files are saved as the server serves them, so no transfer compression.
  request.compressed = false;
  if (!mediaType.empty()) request.headers.emplace_back("Content-Type", std::string(mediaType));
  setCommonHeaders(request.headers, *this);
  return sendChecked(*this, ctx, request);
}

Error failed(HttpResponse& response, std::string_view server) {
  std::string body;
  if (response.body) {
    char buffer[64 * 1024];
    while (body.size() < maxAnswerBytes) {
      std::size_t want = std::min(sizeof buffer, maxAnswerBytes - body.size());
      auto n = response.body->read(std::span<char>(buffer, want));
      if (!n || *n == 0) break;
      body.append(buffer, *n);
    }
  }
  return apiError(response.status, body, response.header("Retry-After"), server);
}

bool redirected(const HttpResponse& response) { return response.status >= 300 && response.status <= 399; }

std::string redirectMessage(const HttpResponse& response) {
  std::string target = "an address it did not give";
  if (std::string_view location = response.header("Location"); !location.empty()) {
    if (auto resolved = resolveURL(response.url, location)) target = safeLine(withoutUserinfo(*resolved));
  }
  return fmt::format(
      "the server redirected to {} (HTTP {}): use that address with --url; the API token is never sent to a redirect",
      target, response.status);
}

Error redirectError(const HttpResponse& response) { return makeExitError(exitUnreachable, redirectMessage(response)); }

Error newRedirectRefused(const HttpResponse& response) {
  return Error(std::make_shared<redirectRefused>(redirectMessage(response)));
}

Error checkPathValue(std::string_view name, std::string_view value, const catalogOp& op) {
  const std::string flag = flagOf(name);
  if (value.empty() || value == "." || value == "..") {
    return usageError("{}: {} is not a valid value", flag, doubleQuoted(value));
  }
  const auto rule = std::ranges::find(op.PathRules, name, &pathRule::name);
  if (rule == op.PathRules.end()) return {};
  if (rule->uuid && !isUUID(value)) {
    return usageError("{}: {} is not a valid id (a UUID is expected)", flag, doubleQuoted(value));
  }
  if (rule->integer && !isWholeNumber(value)) {
    return usageError("{}: {} is not a whole number", flag, doubleQuoted(value));
  }
  if (!rule->pattern.empty()) {
    RE2::Options options;
    options.set_log_errors(false);
    RE2 re(rule->pattern, options);
    if (re.ok() && !RE2::PartialMatch(re2::StringPiece(value.data(), value.size()), re)) {
      return usageError("{}: {} does not have the expected format ({})", flag, doubleQuoted(value), rule->pattern);
    }
  }
  if (!rule->allowed.empty() && std::ranges::find(rule->allowed, value) == rule->allowed.end()) {
    return usageError("{}: {} is not one of: {}", flag, doubleQuoted(value), join(rule->allowed, ", "));
  }
  return {};
}

Error checkPath(const json::Object& input, const catalogOp& op) {
  std::vector<std::string> missing;
  Error refused;
  forEachPlaceholder(op.HTTP.Path, [&](std::string_view name, std::size_t, std::size_t) {
    if (refused) return;
    auto member = input.find(name);
    if (member == input.end() || missingValue(&member->second)) {
      missing.push_back(flagOf(name));
      return;
    }
    refused = checkPathValue(name, scalarString(member->second), op);
  });
  if (refused) return refused;
  if (!missing.empty()) return usageError("missing required input: {}", join(missing, ", "));
  return {};
}

}  // namespace ferrovane::cli
