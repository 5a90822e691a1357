#include "internal/devserver/service.h"

#include <algorithm>

#include "internal/devserver/schema.h"
#include "internal/platform/errs/errs.h"

namespace ferrovane::devserver {

namespace {

using errs::Kind;

bool isParamSegment(const std::string& s) { return s.size() > 2 && s.front() == '{' && s.back() == '}'; }

std::string joinPath(const std::vector<std::string>& segments, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count && i < segments.size(); ++i) out += "/" + segments[i];
  return out;
}

bool endsWithWord(std::string_view verb, std::string_view word) {
  return verb == word || (verb.size() > word.size() && verb.ends_with(word) && verb[verb.size() - word.size() - 1] == '_');
}

enum class Shape { Other, Create, List, Get, Update, Delete };

Shape shapeOf(const Operation& op) {
  if (op.segments.empty()) return Shape::Other;
  bool onItem = isParamSegment(op.segments.back());
  std::string_view verb = op.verb();
  if (!onItem && op.method == "POST") {
    for (auto word : {"create", "add", "register", "invite", "generate", "import"})
      if (endsWithWord(verb, word)) return Shape::Create;
  }
  if (!onItem && op.method == "GET" && endsWithWord(verb, "list")) return Shape::List;
  if (onItem && op.method == "GET" && endsWithWord(verb, "get")) return Shape::Get;
  if (onItem && (op.method == "PATCH" || op.method == "PUT") && endsWithWord(verb, "update")) return Shape::Update;
  if (onItem && op.method == "DELETE") return Shape::Delete;
  return Shape::Other;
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

errs::Error notFound(std::string_view what = "") {
  auto e = errs::New(Kind::NotFound, "resource.not_found");
  return what.empty() ? e : e.withDetail(std::string(what));
}

}  // namespace

HttpResponse problemResponse(const Error& err) {
  errs::Problem p = errs::ToProblem(err);
  HttpResponse r;
  r.status = p.status;
  r.contentType = "application/problem+json";
  r.body = errs::ToJSON(p);
  return r;
}

struct Service::Call {
  const HttpRequest& request;
  const Operation* op = nullptr;
  std::map<std::string, std::string> pathParams;
  json::Object input;
  const Token* token = nullptr;
};

Service::Service(std::shared_ptr<const Catalog> catalog, ServiceConfig config)
    : catalog_(std::move(catalog)), config_(std::move(config)) {
  rng_.seed(config_.seed ? *config_.seed : std::random_device{}());
  startSteady_ = std::chrono::steady_clock::now();
  startWall_ = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  features_.insert(catalog_->features.begin(), catalog_->features.end());
  for (const auto& op : catalog_->operations) {
    if (shapeOf(op) == Shape::Create) collectionTemplates_.insert(op.path);
    if (op.name == "run.start") runsTemplate_ = op.path;
  }
  if (!runsTemplate_.empty()) collectionTemplates_.insert(runsTemplate_);
  orgId_ = newUUID();
  userId_ = newUUID();
  demoProject_ = newUUID();
  if (const Operation* create = catalog_->find("project.create")) {
    store_.add(create->path, {{"id", demoProject_},
                              {"name", "Demo"},
                              {"slug", "demo"},
                              {"organizationId", orgId_},
                              {"createdAt", nowText()},
                              {"updatedAt", nowText()}});
  }
}

std::string Service::newUUID() {
  std::uint64_t hi = rng_(), lo = rng_();
  hi = (hi & 0xFFFFFFFFFFFF0FFFull) | 0x0000000000004000ull;  // version 4
  lo = (lo & 0x3FFFFFFFFFFFFFFFull) | 0x8000000000000000ull;  // variant 1
  return fmt::format("{:08x}-{:04x}-{:04x}-{:04x}-{:012x}", hi >> 32, (hi >> 16) & 0xFFFF, hi & 0xFFFF, lo >> 48,
                     lo & 0xFFFFFFFFFFFFull);
}

double Service::simNow() const {
  double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - startSteady_).count();
  return startWall_ + elapsed * config_.speed;
}

bool Service::roleHas(const Catalog& catalog, const std::string& role, const std::string& permission) {
  if (role == "owner") return true;
  auto it = catalog.permissionRoles.find(permission);
  return it != catalog.permissionRoles.end() && it->second.contains(role);
}

HttpResponse Service::handle(const HttpRequest& request) {
  Result<HttpResponse> answer;
  if (request.path.starts_with("/_devserver/")) {
    answer = admin(request);
  } else {
    Call call{request};
    answer = dispatch(call);
  }
  return answer ? *answer : problemResponse(answer.error());
}

Result<HttpResponse> Service::dispatch(Call& call) {
  const HttpRequest& req = call.request;
  Route route = catalog_->match(req.method, req.path);
  if (!route.op) return fail(notFound("no operation at " + req.method + " " + req.path));
  const Operation& op = *route.op;
  call.op = &op;
  call.pathParams = route.params;

  if (op.scope != "public" || !req.authorization.empty()) {
    std::string_view auth = req.authorization;
    bool bearer = auth.size() > 7 && (auth.substr(0, 7) == "Bearer " || auth.substr(0, 7) == "bearer ");
    std::string_view presented = bearer ? auth.substr(7) : std::string_view();
    for (const auto& t : config_.tokens)
      if (!presented.empty() && t.token == presented) call.token = &t;
    if (!call.token && op.scope != "public")
      return fail(errs::New(Kind::Unauthenticated, "auth.unauthenticated").withDetail("a valid bearer token is required"));
  }
  if (call.token && !op.permission.empty() && !roleHas(*catalog_, call.token->role, op.permission))
    return fail(errs::New(Kind::Forbidden, "permission.denied", {{"permission", op.permission}}));
  if (!op.feature.empty()) {
    std::lock_guard lock(mutex_);
    if (!features_.contains(op.feature))
      return fail(errs::New(Kind::Forbidden, "plan.feature_unavailable", {{"feature", op.feature}}));
  }

  // The input: query for GET and DELETE (and raw-body uploads), a JSON body otherwise.
  Origins origins;
  bool queryIn = req.method == "GET" || req.method == "DELETE" || op.streamBody;
  if (queryIn) {
    call.input = queryInput(op.inputSchema, req.query);
    for (const auto& [k, v] : call.input) origins[k] = "query";
  } else if (!req.body.empty() && req.body.find_first_not_of(" \t\r\n") != std::string::npos) {
    if (req.body.size() > config_.maxBodyBytes)
      return fail(errs::New(Kind::TooLarge, "request.too_large", {{"limit", static_cast<std::int64_t>(config_.maxBodyBytes)}}));
    auto parsed = json::parse(req.body);
    if (!parsed) return fail(errs::New(Kind::BadRequest, "request.malformed").withDetail(parsed.error().text()));
    if (!parsed->isObject()) return fail(errs::New(Kind::BadRequest, "request.malformed").withDetail("the body is not a JSON object"));
    call.input = std::move(parsed->asObject());
  }
  if (op.streamBody && req.body.size() > config_.maxUploadBytes)
    return fail(errs::New(Kind::TooLarge, "request.too_large", {{"limit", static_cast<std::int64_t>(config_.maxUploadBytes)}}));
  for (const auto& [name, value] : call.pathParams) {
    call.input[name] = convertScalar(op.inputSchema, name, value);
    origins[name] = "path";
  }
  if (auto fields = validate(op.inputSchema, call.input, origins); !fields.empty())
    return fail(errs::New(Kind::Invalid, "request.invalid").withFields(std::move(fields)));

  std::lock_guard lock(mutex_);
  if (auto parents = checkParents(call); !parents) return fail(parents.error());

  if (op.name == "system.info") return jsonResponse(200, json::Object{{"version", config_.version}, {"commit", config_.commit}});
  if (op.name == "session.current") {
    json::Object session{{"organization", json::Object{{"id", orgId_}, {"slug", "dev"}, {"name", "Development"}}},
                         {"role", call.token ? call.token->role : ""}};
    if (call.token && call.token->serviceAccount())
      session["serviceAccount"] = json::Object{{"name", "ci"}};
    else
      session["user"] = json::Object{{"id", userId_}, {"email", "dev@example.com"}, {"name", "Developer"}};
    return jsonResponse(200, session);
  }
  if (op.name == "run.start") return startRun(call, false);
  if (op.name == "run.preflight") return startRun(call, true);
  if (op.name.starts_with("run.") || op.name == "report.run_export") {
    auto answer = runAction(call);
    if (!answer || answer->status != 0) return answer;
  }
  if (op.name == "upload.create") {
    json::Object upload{{"id", newUUID()},
                        {"filename", call.input.count("filename") ? call.input["filename"] : json::Value("")},
                        {"size", static_cast<std::int64_t>(req.body.size())},
                        {"mediaType", req.contentType},
                        {"createdAt", nowText()}};
    store_.add(op.path, upload);
    return jsonResponse(op.status ? op.status : 201, upload);
  }
  if (op.name == "report.download") {
    std::string format = call.input.count("format") ? json::scalarString(call.input["format"]) : "pdf";
    HttpResponse r;
    r.contentType = format == "html" ? "text/html" : format == "json" ? "application/json" : format == "csv" ? "text/csv" : "application/pdf";
    r.body = format == "json" ? "{\"report\":\"" + call.pathParams["reportId"] + "\"}" : "report " + call.pathParams["reportId"] + "\n";
    r.headers.emplace_back("Content-Disposition", "attachment; filename=\"report-" + call.pathParams["reportId"].substr(0, 8) + "." + format + "\"");
    return r;
  }
  return generic(call);
}

Result<void> Service::checkParents(const Call& call) {
  const auto& tmpl = call.op->segments;
  auto actual = splitPath(call.request.path);
  std::vector<std::string> decoded;
  for (const auto& s : actual) decoded.push_back(decodeSegment(s));
  for (std::size_t i = 1; i < tmpl.size() && i < decoded.size(); ++i) {
    if (!isParamSegment(tmpl[i])) continue;
    if (!collectionTemplates_.contains(joinPath(tmpl, i))) continue;
    if (!store_.find(joinPath(decoded, i), decoded[i]))
      return fail(notFound(tmpl[i].substr(1, tmpl[i].size() - 2) + " " + decoded[i] + " does not exist"));
  }
  return {};
}

Result<HttpResponse> Service::generic(Call& call) {
  const Operation& op = *call.op;
  Shape shape = shapeOf(op);
  auto segments = splitPath(call.request.path);
  std::vector<std::string> decoded;
  for (const auto& s : segments) decoded.push_back(decodeSegment(s));
  SampleContext ctx{[this] { return newUUID(); }, nowText()};
  int status = op.status ? op.status : 200;
  switch (shape) {
    case Shape::Create: {
      json::Value base = sample(op.outputSchema, ctx);
      json::Object object = base.isObject() ? base.asObject() : json::Object{};
      for (const auto& [k, v] : call.input) object[k] = v;
      object["id"] = newUUID();
      object["createdAt"] = nowText();
      object["updatedAt"] = nowText();
      store_.add(joinPath(decoded, decoded.size()), object);
      return jsonResponse(op.status ? op.status : 201, visible(object));
    }
    case Shape::List: {
      auto& all = store_.list(joinPath(decoded, decoded.size()));
      if (op.domain() == "run")
        for (auto& object : all)
          if (object.count("_sim")) advance(object, simNow());
      std::size_t limit = 50;
      if (auto it = call.input.find("limit"); it != call.input.end() && it->second.isNumber())
        limit = static_cast<std::size_t>(std::max(1.0, it->second.toDouble()));
      std::size_t start = 0;
      if (auto it = call.input.find("cursor"); it != call.input.end() && it->second.isString() && !it->second.asString().empty()) {
        auto at = std::find_if(all.begin(), all.end(), [&](const json::Object& o) { return json::Value(o.at("id")) == it->second; });
        if (at == all.end()) {
          errs::FieldError f{.location = "query.cursor", .message = "is not a cursor of this list", .pointer = "/cursor",
                             .code = "validation.cursor"};
          return fail(errs::New(Kind::Invalid, "request.invalid").withFields({f}));
        }
        start = static_cast<std::size_t>(at - all.begin()) + 1;
      }
      json::Array items;
      std::string next;
      for (std::size_t i = start; i < all.size(); ++i) {
        const auto& object = all[i];
        bool keep = true;
        for (const auto& [k, v] : call.input) {
          if (k == "limit" || k == "cursor" || call.pathParams.contains(k)) continue;
          auto member = object.find(k);
          if (member == object.end()) continue;
          if (v.isArray()) keep = keep && std::find(v.asArray().begin(), v.asArray().end(), member->second) != v.asArray().end();
          else keep = keep && member->second == v;
        }
        if (!keep) continue;
        if (items.size() == limit) {
          next = json::Value(items.back()).stringAt("id");
          break;
        }
        items.push_back(visible(object));
      }
      json::Object answer{{"items", std::move(items)}};
      if (!next.empty()) answer["nextCursor"] = next;
      return jsonResponse(status, answer);
    }
    case Shape::Get:
    case Shape::Update:
    case Shape::Delete: {
      std::string collection = joinPath(decoded, decoded.size() - 1);
      json::Object* object = store_.find(collection, decoded.back());
      if (!object) return fail(notFound());
      if (shape == Shape::Delete) {
        json::Object gone = visible(*object);
        store_.remove(collection, decoded.back());
        return jsonResponse(status, gone);
      }
      if (shape == Shape::Update) {
        for (const auto& [k, v] : call.input)
          if (!call.pathParams.contains(k) && k != "id") (*object)[k] = v;
        (*object)["updatedAt"] = nowText();
      }
      return jsonResponse(status, visible(*object));
    }
    case Shape::Other: break;
  }
  if (op.name == "run.policy_update") {
    for (const char* key : {"requirePreflight", "preflightRequired"})
      if (auto it = call.input.find(key); it != call.input.end() && it->second.isBool()) requirePreflight_ = it->second.asBool();
  }
  json::Value answer = sample(op.outputSchema, ctx);
  if (op.name == "run.policy_get" || op.name == "run.policy_update") {
    if (!answer.isObject()) answer = json::Object{};
    answer.asObject()["requirePreflight"] = requirePreflight_;
  }
  if (op.fileOutput) {
    HttpResponse r;
    r.contentType = "application/octet-stream";
    r.body = "file of " + op.name + "\n";
    return r;
  }
  return jsonResponse(status, answer);
}

std::string Service::runsCollection(const std::string& projectId) const {
  std::string collection = runsTemplate_;
  if (auto at = collection.find("{projectId}"); at != std::string::npos) collection.replace(at, 11, projectId);
  return collection;
}

json::Array Service::thresholdsFor(const std::string& projectId, const json::Object& input) {
  if (auto id = input.find("testConfigId"); id != input.end() && id->second.isString()) {
    if (const Operation* create = catalog_->find("test_config.create")) {
      std::string path = create->path;
      if (auto at = path.find("{projectId}"); at != std::string::npos) path.replace(at, 11, projectId);
      if (json::Object* config = store_.find(path, id->second.asString())) {
        if (auto t = config->find("thresholds"); t != config->end() && t->second.isArray()) {
          json::Array out;
          for (const auto& entry : t->second.asArray()) {
            if (entry.isObject()) out.push_back(entry);
            else if (entry.isString()) out.push_back(json::Object{{"metric", entry}, {"expression", entry}});
          }
          return out;
        }
      }
    }
  }
  return {json::Object{{"metric", "http_req_duration"}, {"key", "http_req_duration"}, {"expression", "p(95)<500"}},
          json::Object{{"metric", "http_req_failed"}, {"key", "http_req_failed"}, {"expression", "rate<0.01"}}};
}

Result<void> Service::checkRunPolicy(const json::Object& input, const std::string& projectId) {
  if (!requirePreflight_) return {};
  auto required = [](const char* reason) { return errs::Conflict("run.preflight_required", {{"reason", reason}}); };
  auto preflightId = input.find("preflightRunId");
  if (preflightId == input.end() || !preflightId->second.isString()) {
    if (input.count("preflightOverride")) {
      if (allowOverride_) return {};
      return fail(errs::Conflict("run.preflight_override_forbidden"));
    }
    return fail(required("missing"));
  }
  json::Object* preflight = store_.find(runsCollection(projectId), preflightId->second.asString());
  if (!preflight || !preflight->count("preflight") || (*preflight)["preflight"].isNull())
    return fail(errs::Conflict("run.preflight_not_found", {{"preflightRunId", preflightId->second}}));
  if (!preflightPassed(*preflight, simNow())) return fail(required("failed"));
  for (const char* key : {"scenarioId", "version", "testConfigId", "environmentId"}) {
    auto a = input.find(key);
    auto b = preflight->find(key);
    bool hasA = a != input.end(), hasB = b != preflight->end();
    if (hasA != hasB || (hasA && !(a->second == b->second))) return fail(required("mismatch"));
  }
  return {};
}

Result<HttpResponse> Service::startRun(Call& call, bool preflight) {
  std::string projectId = call.pathParams["projectId"];
  std::string collection = runsCollection(projectId);
  if (!preflight) {
    if (auto ok = checkRunPolicy(call.input, projectId); !ok) return fail(ok.error());
  }
  std::int64_t number = ++runNumbers_[projectId];
  json::Object run = newRun(call.input, newUUID(), projectId, static_cast<int>(number), preflight, outcome_,
                            preflight ? json::Array{} : thresholdsFor(projectId, call.input), simNow());
  store_.add(collection, run);
  return jsonResponse(call.op->status ? call.op->status : 201, visible(run));
}

// Answers the run operations that read or change a run; status 0 hands the
// call on to the generic handling.
Result<HttpResponse> Service::runAction(Call& call) {
  const std::string& name = call.op->name;
  auto runId = call.pathParams.find("runId");
  if (runId == call.pathParams.end() || runsTemplate_.empty()) return HttpResponse{.status = 0};
  std::string collection = runsCollection(call.pathParams["projectId"]);
  json::Object* run = store_.find(collection, runId->second);
  if (!run) return fail(notFound("run " + runId->second + " does not exist"));
  double now = simNow();
  advance(*run, now);
  if (name == "run.get") return jsonResponse(200, visible(*run));
  if (name == "run.stop") {
    if (!requestStop(*run, now))
      return fail(errs::Conflict("run.already_ended", {{"status", (*run)["status"]}}));
    return jsonResponse(call.op->status ? call.op->status : 200, visible(*run));
  }
  if (name == "run.preflight_result") {
    if (!run->count("preflight") || (*run)["preflight"].isNull()) return fail(notFound("run is not a preflight"));
    return jsonResponse(200, preflightResult(*run, now));
  }
  if (name == "report.run_export") {
    HttpResponse r;
    r.contentType = "application/xml";
    r.body = junitReport(*run);
    r.headers.emplace_back("Content-Disposition", fmt::format("attachment; filename=\"run-{}.xml\"", json::scalarString((*run)["number"])));
    return r;
  }
  return HttpResponse{.status = 0};
}

Result<HttpResponse> Service::admin(const HttpRequest& request) {
  std::string_view auth = request.authorization;
  bool known = false;
  for (const auto& t : config_.tokens) known = known || (auth.size() > 7 && auth.substr(7) == t.token);
  if (!known) return fail(errs::New(Kind::Unauthenticated, "auth.unauthenticated"));
  json::Value body = json::Object{};
  if (!request.body.empty()) {
    auto parsed = json::parse(request.body);
    if (!parsed || !parsed->isObject()) return fail(errs::New(Kind::BadRequest, "request.malformed"));
    body = std::move(*parsed);
  }
  std::lock_guard lock(mutex_);
  if (request.path == "/_devserver/outcome" && request.method != "GET") {
    auto outcome = parseOutcome(body);
    if (!outcome) return fail(errs::New(Kind::Invalid, "request.invalid").withDetail(outcome.error().text()));
    outcome_ = *outcome;
  } else if (request.path == "/_devserver/run-policy" && request.method != "GET") {
    if (const auto* v = body.find("requirePreflight"); v && v->isBool()) requirePreflight_ = v->asBool();
    if (const auto* v = body.find("allowOverride"); v && v->isBool()) allowOverride_ = v->asBool();
  } else if (request.path == "/_devserver/features" && request.method != "GET") {
    const auto* list = body.find("features");
    if (!list || !list->isArray()) return fail(errs::New(Kind::Invalid, "request.invalid").withDetail("features: a list is required"));
    features_.clear();
    for (const auto& f : list->asArray())
      if (f.isString()) features_.insert(f.asString());
  } else if (request.path != "/_devserver/settings") {
    return fail(notFound());
  }
  json::Array features;
  for (const auto& f : features_) features.emplace_back(f);
  return jsonResponse(200, json::Object{{"outcome", outcomeValue(outcome_)},
                                        {"requirePreflight", requirePreflight_},
                                        {"allowOverride", allowOverride_},
                                        {"features", std::move(features)},
                                        {"demoProjectId", demoProject_}});
}

json::Value Service::saveState() const {
  std::lock_guard lock(mutex_);
  json::Object numbers;
  for (const auto& [project, n] : runNumbers_) numbers[project] = n;
  json::Array features;
  for (const auto& f : features_) features.emplace_back(f);
  return json::Object{{"objects", store_.save()},
                      {"runNumbers", std::move(numbers)},
                      {"outcome", outcomeValue(outcome_)},
                      {"features", std::move(features)},
                      {"requirePreflight", requirePreflight_},
                      {"allowOverride", allowOverride_},
                      {"organizationId", orgId_},
                      {"userId", userId_},
                      {"demoProjectId", demoProject_}};
}

Result<void> Service::loadState(const json::Value& state) {
  if (!state.isObject()) return fail(newError("state: not a JSON object"));
  const json::Value* objects = state.find("objects");
  auto store = Store::load(objects ? *objects : json::Value(json::Object{}));
  if (!store) return fail(withContext("state", store.error()));
  std::lock_guard lock(mutex_);
  store_ = std::move(*store);
  runNumbers_.clear();
  if (const auto* numbers = state.find("runNumbers"); numbers && numbers->isObject())
    for (const auto& [project, n] : numbers->asObject()) runNumbers_[project] = static_cast<std::int64_t>(n.toDouble());
  if (const auto* o = state.find("outcome")) {
    if (auto outcome = parseOutcome(*o)) outcome_ = *outcome;
  }
  if (const auto* list = state.find("features"); list && list->isArray()) {
    features_.clear();
    for (const auto& f : list->asArray())
      if (f.isString()) features_.insert(f.asString());
  }
  if (const auto* v = state.find("requirePreflight"); v && v->isBool()) requirePreflight_ = v->asBool();
  if (const auto* v = state.find("allowOverride"); v && v->isBool()) allowOverride_ = v->asBool();
  for (auto [key, field] : {std::pair{"organizationId", &orgId_}, std::pair{"userId", &userId_}, std::pair{"demoProjectId", &demoProject_}})
    if (auto text = state.stringAt(key); !text.empty()) *field = std::string(text);
  return {};
}

}  // namespace ferrovane::devserver
