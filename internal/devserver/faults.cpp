#include "internal/devserver/faults.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <map>
#include <set>

#include <fmt/format.h>

#include "internal/devserver/numbers.h"

namespace ferrovane::devserver {

std::string httpDate(std::int64_t epochSeconds) {
  static const char* const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t t = static_cast<std::time_t>(epochSeconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  return fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} GMT", days[tm.tm_wday], tm.tm_mday, months[tm.tm_mon],
                     tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

json::Value Fault::toJSON(std::chrono::steady_clock::time_point now) const {
  json::Object o{{"id", id}, {"kind", kind}};
  if (!pathPrefix.empty()) o["pathPrefix"] = pathPrefix;
  if (!path.empty()) o["path"] = path;
  if (remaining) o["remaining"] = *remaining;
  if (until) {
    auto left = std::chrono::duration<double>(*until - now).count();
    o["secondsLeft"] = std::max(0.0, std::round(left * 10) / 10);
  }
  if (kind == "error" || kind == "redirect") o["status"] = status;
  if (kind == "rate_limit") {
    o["retryAfter"] = retryAfter;
    o["retryAfterFormat"] = retryAfterDate ? "date" : "seconds";
  }
  if (kind == "redirect") o["location"] = location;
  if (kind == "slow") o["delayMs"] = delayMs;
  if (kind == "truncate" && bytes) o["bytes"] = *bytes;
  return o;
}

Result<Fault> Faults::add(const json::Value& body) {
  if (!body.isObject()) return fail(newError("a fault is a JSON object"));
  Fault f;
  f.kind = std::string(body.stringAt("kind"));
  static const std::set<std::string> kinds = {"rate_limit", "error", "redirect", "slow", "truncate", "reset"};
  if (!kinds.contains(f.kind)) return fail(newError("kind: one of rate_limit, error, redirect, slow, truncate, reset"));
  static const std::set<std::string> common = {"kind", "count", "seconds", "pathPrefix", "path"};
  static const std::map<std::string, std::set<std::string>> own = {{"rate_limit", {"retryAfter", "retryAfterFormat"}},
                                                                   {"error", {"status"}},
                                                                   {"redirect", {"status", "location"}},
                                                                   {"slow", {"delayMs"}},
                                                                   {"truncate", {"bytes"}},
                                                                   {"reset", {}}};
  for (const auto& [key, value] : body.asObject())
    if (!common.contains(key) && !own.at(f.kind).contains(key))
      return fail(errorf("{}: not a member of a {} fault", key, f.kind));
  const auto& o = body.asObject();
  auto member = [&](const char* key) -> const json::Value* {
    auto it = o.find(key);
    return it == o.end() ? nullptr : &it->second;
  };
  if (const auto* v = member("count")) {
    auto n = wholeNumber(*v);
    if (!n || *n < 1) return fail(newError("count: a whole number of requests, at least 1"));
    f.remaining = *n;
  }
  if (const auto* v = member("seconds")) {
    if (!v->isNumber() || !(v->toDouble() > 0) || v->toDouble() > 86400)
      return fail(newError("seconds: a number above 0, at most 86400"));
    f.until = clock_->steady() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                     std::chrono::duration<double>(v->toDouble()));
  }
  for (auto [key, field] : {std::pair{"pathPrefix", &f.pathPrefix}, std::pair{"path", &f.path}}) {
    if (const auto* v = member(key)) {
      if (!v->isString() || !v->asString().starts_with("/")) return fail(errorf("{}: a path beginning with /", key));
      *field = v->asString();
    }
  }
  if (f.kind == "rate_limit") {
    if (const auto* v = member("retryAfter")) {
      auto n = wholeNumber(*v);
      if (!n || *n < 0 || *n > 86400) return fail(newError("retryAfter: whole seconds from 0 to 86400"));
      f.retryAfter = *n;
    }
    if (const auto* v = member("retryAfterFormat")) {
      if (!v->isString() || (v->asString() != "seconds" && v->asString() != "date"))
        return fail(newError("retryAfterFormat: seconds or date"));
      f.retryAfterDate = v->asString() == "date";
    }
  }
  if (f.kind == "error") {
    f.status = 503;
    if (const auto* v = member("status")) {
      auto n = wholeNumber(*v);
      if (!n || *n < 500 || *n > 599) return fail(newError("status: from 500 to 599"));
      f.status = static_cast<int>(*n);
    }
  }
  if (f.kind == "redirect") {
    f.status = 302;
    if (const auto* v = member("status")) {
      auto n = wholeNumber(*v);
      if (!n || (*n != 301 && *n != 302 && *n != 303 && *n != 307 && *n != 308))
        return fail(newError("status: 301, 302, 303, 307 or 308"));
      f.status = static_cast<int>(*n);
    }
    const auto* v = member("location");
    if (v && (!v->isString() || v->asString().empty() || v->asString().find_first_of("\r\n") != std::string::npos))
      return fail(newError("location: a URL or path"));
    f.location = v ? v->asString() : "https://example.com/moved";
  }
  if (f.kind == "slow") {
    f.delayMs = 2000;
    if (const auto* v = member("delayMs")) {
      auto n = wholeNumber(*v);
      // Bounded: a stopping server waits for the answers under way.
      if (!n || *n < 0 || *n > 60000) return fail(newError("delayMs: whole milliseconds from 0 to 60000"));
      f.delayMs = *n;
    }
  }
  if (f.kind == "truncate") {
    if (const auto* v = member("bytes")) {
      auto n = wholeNumber(*v);
      if (!n || *n < 0) return fail(newError("bytes: a whole number, at least 0"));
      f.bytes = *n;
    }
  }
  std::lock_guard lock(mutex_);
  f.id = std::to_string(++lastId_);
  faults_.push_back(f);
  return f;
}

bool Faults::remove(const std::string& id) {
  std::lock_guard lock(mutex_);
  auto before = faults_.size();
  std::erase_if(faults_, [&](const Fault& f) { return f.id == id; });
  return faults_.size() != before;
}

void Faults::clear() {
  std::lock_guard lock(mutex_);
  faults_.clear();
}

json::Array Faults::list() {
  std::lock_guard lock(mutex_);
  auto now = clock_->steady();
  expire(now);
  json::Array out;
  for (const auto& f : faults_) out.push_back(f.toJSON(now));
  return out;
}

void Faults::expire(std::chrono::steady_clock::time_point now) {
  std::erase_if(faults_,
                [&](const Fault& f) { return (f.remaining && *f.remaining <= 0) || (f.until && *f.until <= now); });
}

std::optional<Fault> Faults::take(std::string_view path) {
  std::lock_guard lock(mutex_);
  if (faults_.empty()) return std::nullopt;
  expire(clock_->steady());
  for (auto& f : faults_) {
    if (!f.path.empty() && f.path != path) continue;
    if (!path.starts_with(f.pathPrefix)) continue;
    if (f.remaining) --*f.remaining;
    return f;
  }
  return std::nullopt;
}

}  // namespace ferrovane::devserver
