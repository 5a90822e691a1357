#include "internal/devserver/service.h"

#include <algorithm>
#include <filesystem>

#include "internal/devserver/list_page.h"
#include "internal/devserver/metrics_query.h"
#include "internal/devserver/numbers.h"
#include "internal/devserver/reports.h"
#include "internal/devserver/request_input.h"
#include "internal/devserver/schema.h"
#include "internal/devserver/sha256.h"
#include "internal/devserver/shapes.h"
#include "internal/platform/errs/errs.h"

namespace ferrovane::devserver {

namespace {

using errs::Kind;

// A file to download, under its own name.
HttpResponse fileAnswer(ReportFile file) {
  HttpResponse r;
  r.contentType = std::move(file.contentType);
  r.body = std::move(file.body);
  r.headers.emplace_back("Content-Disposition", fmt::format("attachment; filename=\"{}\"", file.fileName));
  return r;
}

// An object as the answer of `op`: with only the members its output schema allows.
HttpResponse objectAnswer(const Operation& op, json::Object object) {
  if (op.outputSchema.isObject()) object = conform(op.outputSchema, object);
  return jsonResponse(op.status ? op.status : 200, object);
}

errs::Error notFound(std::string_view what = "") {
  auto e = errs::New(Kind::NotFound, "resource.not_found");
  return what.empty() ? e : e.withDetail(std::string(what));
}

// The most of the id sequence a seeded server replays at its start.
constexpr std::int64_t kMostDrawsReplayed = std::int64_t{1} << 30;

}  // namespace

struct Service::Call {
  const HttpRequest& request;
  const Operation* op = nullptr;
  std::map<std::string, std::string> pathParams;
  json::Object input;
  const Token* token = nullptr;
};

Service::Service(std::shared_ptr<const Catalog> catalog, ServiceConfig config)
    : catalog_(std::move(catalog)),
      config_(std::move(config)),
      clock_(config_.clock ? config_.clock : systemClock()),
      ids_(config_.seed),
      faults_(clock_) {
  startSteady_ = clock_->steady();
  startWall_ = clock_->wall();
  settings_.features.insert(catalog_->features.begin(), catalog_->features.end());
  collectionTemplates_ = collectionTemplates(*catalog_);
  for (const auto& op : catalog_->operations) {
    shapes_[&op] = shapeOf(op, collectionTemplates_);
    if (op.name == "run.start") runsTemplate_ = op.path;
  }
  settings_.runPolicy = {{"requirePreflight", false}, {"preflightMaxAgeHours", 24}, {"updatedAt", nowText()}};
  settings_.orgId = newUUID();
  settings_.userId = newUUID();
  // A project with a scenario and a test configuration, so that a fresh server can run a test at once.
  settings_.demoProject = seed("project.create", "", {{"id", newUUID()}, {"name", "Demo"}, {"slug", "demo"}});
  settings_.demoScenario = seed("scenario.create", settings_.demoProject,
                                {{"id", newUUID()}, {"name", "Demo scenario"}, {"latestVersion", 1}});
  settings_.demoTestConfig = seed("test_config.create", settings_.demoProject,
                                  {{"id", newUUID()},
                                   {"name", "Demo load"},
                                   {"scenarioId", settings_.demoScenario},
                                   {"profile", "load"},
                                   {"virtualUsers", 20},
                                   {"thresholds", defaultThresholds()}});
}

// Adds an object as its create operation would make it; returns its id.
std::string Service::seed(const std::string& createOp, const std::string& projectId, json::Object object) {
  const Operation* create = catalog_->find(createOp);
  std::string id = object["id"].asString();
  if (!create) return id;
  SampleContext ctx{[this] { return newUUID(); }, nowText()};
  json::Value base = sample(create->outputSchema, ctx);
  if (const json::Value* required = create->outputSchema.find("required");
      required && required->isArray() && base.isObject())
    for (const auto& name : required->asArray())
      if (name.isString() && !object.count(name.asString()) && base.find(name.asString()))
        object[name.asString()] = *base.find(name.asString());
  std::string collection = fillPath(create->path, projectId);
  if (!projectId.empty() && propertyOf(create->outputSchema, "projectId")) object["projectId"] = projectId;
  if (propertyOf(create->outputSchema, "links")) object["links"] = json::Object{{"self", collection + "/" + id}};
  object["createdAt"] = object["updatedAt"] = nowText();
  store_.add(collection, std::move(object));
  return id;
}

std::string Service::newUUID() {
  // A seeded sequence meets the ids of a state saved where it was not
  // kept (an older server's, another seed's): those are never handed out again.
  return ids_.next(
      [this](const std::string& id) { return store_.holds(id) || id == settings_.orgId || id == settings_.userId; });
}

double Service::simNow() const {
  double elapsed = std::chrono::duration<double>(clock_->steady() - startSteady_).count();
  return startWall_ + elapsed * config_.speed;
}

// Every request with handling of its own, in one list. An operation of the catalog is
// found by its name (the catalog binds it to its method and path); any other operation
// is answered from its shape by `byShape`. The server's own calls under /_devserver/
// are found by method and path, first match first, after an admin or owner token.
// The transport serves two things before any of these (server.cpp): the endpoint
// "/mcp", and the streamed body of upload.create; and faults set here answer in place
// of every path outside /_devserver/.
const std::vector<Service::RouteHandler>& Service::routes() {
  static const std::vector<RouteHandler> table{
      {.operation = "system.info", .handle = &Service::systemInfo},
      {.operation = "session.current", .handle = &Service::session},
      {.operation = "run.start", .handle = &Service::startRun},
      {.operation = "run.preflight", .handle = &Service::startPreflight},
      {.operation = "run.get", .handle = &Service::getRun},
      {.operation = "run.stop", .handle = &Service::stopRun},
      {.operation = "run.start_load", .handle = &Service::startRunLoad},
      {.operation = "run.preflight_result", .handle = &Service::preflightResultOf},
      {.operation = "run.policy_get", .handle = &Service::runPolicy},
      {.operation = "run.policy_update", .handle = &Service::runPolicy},
      {.operation = "upload.create", .handle = &Service::upload},
      {.operation = "report.generate", .handle = &Service::generateReport},
      {.operation = "report.download", .handle = &Service::reportFile},
      {.operation = "report.run_export", .handle = &Service::exportRun},
      {.operation = "metrics.list", .handle = &Service::runMetrics},
      {.operation = "metrics.query", .handle = &Service::runMetrics},
      {.operation = "metrics.summary", .handle = &Service::runMetrics},
      {.method = "GET", .path = "/_devserver/faults", .handle = &Service::listFaults},
      {.method = "POST", .path = "/_devserver/faults", .handle = &Service::addFault},
      {.method = "DELETE", .path = "/_devserver/faults", .handle = &Service::clearFaults},
      {.method = "", .path = "/_devserver/faults", .handle = &Service::faultsMethodNotAllowed},
      {.method = "DELETE", .path = "/_devserver/faults/*", .handle = &Service::removeFault},
      {.method = "!GET", .path = "/_devserver/outcome", .handle = &Service::setOutcome},
      {.method = "!GET", .path = "/_devserver/preflight-outcome", .handle = &Service::setPreflightOutcome},
      {.method = "!GET", .path = "/_devserver/run-policy", .handle = &Service::setRunPolicy},
      {.method = "!GET", .path = "/_devserver/features", .handle = &Service::setFeatures},
      {.method = "", .path = "/_devserver/settings", .handle = &Service::settings},
  };
  return table;
}

std::vector<std::string_view> Service::routedOperations() {
  std::vector<std::string_view> names;
  for (const auto& entry : routes())
    if (!entry.operation.empty()) names.push_back(entry.operation);
  return names;
}

HttpResponse Service::handle(const HttpRequest& request) {
  Call call{request};
  Result<HttpResponse> answer = request.path.starts_with("/_devserver/") ? admin(call) : dispatch(call);
  return answer ? *answer : problemResponse(answer.error());
}

json::Value Service::sessionDoc(const Token* token) const {
  std::string role = token ? token->role : "";
  json::Array permissions, features;
  for (const auto& [name, roles] : catalog_->permissionRoles)
    if (token && tokenHas(*catalog_, *token, name)) permissions.emplace_back(name);
  for (const auto& f : settings_.features) features.emplace_back(f);
  json::Object session{
      {"organization",
       json::Object{{"id", settings_.orgId}, {"slug", "dev"}, {"name", "Development"}, {"plan", "dev"}}},
      {"role", role},
      {"permissions", std::move(permissions)},
      {"features", std::move(features)},
      {"expiresAt", formatTime(simNow() + 30 * 86400)}};
  if (token && token->serviceAccount()) {
    session["serviceAccount"] = json::Object{{"id", settings_.userId}, {"name", "ci"}};
    session["user"] = json::Object{{"id", settings_.userId}, {"email", "ci@service-accounts.invalid"}, {"name", "ci"}};
  } else {
    session["user"] =
        json::Object{{"id", settings_.userId}, {"email", "dev@example.com"}, {"name", "Developer"}, {"locale", "en"}};
  }
  return session;
}

Result<HttpResponse> Service::dispatch(Call& call) {
  const HttpRequest& req = call.request;
  Route route = catalog_->match(req.method, req.path);
  if (!route.op) return fail(notFound("no operation at " + req.method + " " + req.path));
  const Operation& op = *route.op;
  call.op = &op;
  call.pathParams = route.params;

  if (op.scope != "public" || !req.authorization.empty()) {
    call.token = presentedToken(config_.tokens, req.authorization);
    if (!call.token && op.scope != "public")
      return fail(
          errs::New(Kind::Unauthenticated, "auth.unauthenticated").withDetail("a valid bearer token is required"));
  }
  if (call.token && !op.permission.empty() && !tokenHas(*catalog_, *call.token, op.permission))
    return fail(errs::New(Kind::Forbidden, "permission.denied", {{"permission", op.permission}}));
  if (!op.feature.empty()) {
    std::lock_guard lock(mutex_);
    if (!settings_.features.contains(op.feature))
      return fail(errs::New(Kind::Forbidden, "plan.feature_unavailable", {{"feature", op.feature}}));
  }

  auto input = requestInput(op, req, call.pathParams, {config_.maxBodyBytes, config_.maxUploadBytes});
  if (!input) return fail(input.error());
  call.input = std::move(*input);

  std::lock_guard lock(mutex_);
  Result<HttpResponse> answer = [&]() -> Result<HttpResponse> {
    if (auto parents = checkParents(call); !parents) return fail(parents.error());
    for (const auto& entry : routes())
      if (!entry.operation.empty() && entry.operation == op.name) return (this->*entry.handle)(call);
    return byShape(call);
  }();
  return answerKept(std::move(answer), req.method == "GET");
}

// Kept before it is answered, failures included (a run moved on by a refused
// stop). A change the file refuses is undone, so that nothing answered with a
// failure turns up later; a read still gets its answer, as all it may have
// changed is how far runs have moved on, which the next read works out again.
Result<HttpResponse> Service::answerKept(Result<HttpResponse> answer, bool read) {
  auto saved = persist();
  if (saved) {
    std::error_code ignored;
    for (const auto& file : filesToRemove_) std::filesystem::remove(file, ignored);
  }
  filesToRemove_.clear();
  if (!saved && !read) return fail(saved.error());
  return answer;
}

// An operation without a handler of its own: a run its path names must exist,
// and its answer comes from its shape.
Result<HttpResponse> Service::byShape(Call& call) {
  if (call.op->name.starts_with("run."))
    if (auto run = pathRun(call); !run) return fail(run.error());
  return usingUpload(call, [&]() -> Result<HttpResponse> {
    auto made = generic(call);
    if (!made) return fail(made.error());
    return answerOf(call, *made);
  });
}

// An upload is used once, by the first operation that succeeds with it.
Result<HttpResponse> Service::usingUpload(Call& call, const std::function<Result<HttpResponse>()>& answer) {
  const Operation& op = *call.op;
  json::Object* usedUpload = nullptr;
  if (auto id = call.input.find("uploadId"); id != call.input.end() && id->second.isString() && op.effect != "read") {
    auto found = findUpload(call, id->second.asString());
    if (!found) return fail(found.error());
    usedUpload = *found;
    for (const char* key : {"filename", "contentType", "sizeBytes"})
      if (propertyOf(op.outputSchema, key) && !call.input.count(key)) call.input[key] = (*usedUpload)[key];
  }
  auto result = answer();
  if (result && result->status < 300 && usedUpload) {
    (*usedUpload)["_used"] = true;
    if (auto file = usedUpload->find("_file"); file != usedUpload->end() && file->second.isString()) {
      filesToRemove_.push_back(file->second.asString());
      usedUpload->erase(file);
    }
  }
  return result;
}

Result<HttpResponse> Service::systemInfo(Call&) {
  return jsonResponse(
      200,
      json::Object{{"version", config_.version}, {"commit", config_.commit}, {"apiVersion", 1}, {"region", "local"}});
}

Result<HttpResponse> Service::session(Call& call) { return jsonResponse(200, sessionDoc(call.token)); }

Result<HttpResponse> Service::generateReport(Call& call) {
  return usingUpload(call, [&]() -> Result<HttpResponse> {
    json::Object* run = findIn("run.start", call.pathParams["projectId"], call.input["runId"]);
    if (!run) return fail(notFound("run " + json::scalarString(call.input["runId"]) + " does not exist"));
    if (!call.input.count("title")) call.input["title"] = fmt::format("Run #{}", json::scalarString((*run)["number"]));
    auto made = generic(call);
    if (!made) return fail(made.error());
    // A report is made at once, in every format.
    if (made->made) {
      json::Object& report = *made->object;
      if (propertyOf(call.op->outputSchema, "status")) report["status"] = "ready";
      json::Array formats;
      for (const char* f : kReportFormats) formats.emplace_back(f);
      report["formats"] = std::move(formats);
    }
    return answerOf(call, *made);
  });
}

Result<json::Object*> Service::findUpload(const Call& call, const std::string& uploadId) {
  const Operation* create = catalog_->find("upload.create");
  json::Object* upload = create ? store_.find(create->path, uploadId) : nullptr;
  // Another caller's upload is as good as none.
  std::string owner = call.token ? sha256Hex(call.token->token) : "";
  if (!upload || (*upload)["_owner"] != json::Value(owner))
    return fail(errs::New(Kind::NotFound, "upload.not_found", {{"uploadId", uploadId}}));
  if ((*upload)["_used"] == json::Value(true)) return fail(errs::Conflict("upload.used", {{"uploadId", uploadId}}));
  const json::Value& expires = (*upload)["expiresAt"];
  if (expires.isString() && simNow() > parseTime(expires.asString()))
    return fail(errs::New(Kind::Gone, "upload.expired", {{"uploadId", uploadId}, {"expiresAt", expires}}));
  return upload;
}

json::Object* Service::findIn(const std::string& createOp, const std::string& projectId, const json::Value& id) {
  const Operation* create = catalog_->find(createOp);
  if (!create || !id.isString()) return nullptr;
  return store_.find(fillPath(create->path, projectId), id.asString());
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

HttpResponse Service::answerOf(const Call& call, const Generic& made) {
  return made.object ? objectAnswer(*call.op, visible(*made.object)) : made.answer;
}

Result<Service::Generic> Service::generic(Call& call) {
  const Operation& op = *call.op;
  Shape shape = shapes_[&op];
  auto segments = splitPath(call.request.path);
  std::vector<std::string> decoded;
  for (const auto& s : segments) decoded.push_back(decodeSegment(s));
  SampleContext ctx{[this] { return newUUID(); }, nowText()};
  int status = op.status ? op.status : 200;
  switch (shape) {
    case Shape::Create:
    case Shape::Duplicate: {
      std::string collection = joinPath(decoded, shape == Shape::Create ? decoded.size() : decoded.size() - 2);
      json::Object object;
      if (shape == Shape::Duplicate) {
        json::Object* original = store_.find(collection, decoded[decoded.size() - 2]);
        if (!original) return fail(notFound());
        object = *original;
        if (auto name = object.find("name"); name != object.end() && name->second.isString())
          name->second = name->second.asString() + " (copy)";
      } else {
        // The members every answer has, then what the caller gave.
        json::Value base = sample(op.outputSchema, ctx);
        if (const json::Value* required = op.outputSchema.find("required");
            required && required->isArray() && base.isObject())
          for (const auto& name : required->asArray())
            if (name.isString() && base.find(name.asString())) object[name.asString()] = *base.find(name.asString());
      }
      for (const auto& [k, v] : call.input)
        if (shape == Shape::Create && fits(op.outputSchema, k, v)) object[k] = v;
      std::string id = newUUID();
      // Adding an existing object to a collection (a member, a group) keeps its id.
      for (const auto& other : catalog_->operations) {
        if (other.segments.size() != op.segments.size() + 1 || !other.path.starts_with(op.path + "/")) continue;
        std::string param = other.segments.back().substr(1, other.segments.back().size() - 2);
        if (auto given = call.input.find(param); shape == Shape::Create && given != call.input.end() &&
                                                 given->second.isString() &&
                                                 !store_.find(collection, given->second.asString()))
          id = given->second.asString();
        break;
      }
      object["id"] = id;
      if (propertyOf(op.outputSchema, "slug") && !call.input.count("slug"))
        object["slug"] = slugOf(object.count("name") && object["name"].isString() ? object["name"].asString() : "item");
      if (propertyOf(op.outputSchema, "links")) object["links"] = json::Object{{"self", collection + "/" + id}};
      object["createdAt"] = nowText();
      object["updatedAt"] = nowText();
      return Generic{.object = &store_.add(collection, std::move(object)), .made = true};
    }
    case Shape::List: {
      // Only runs move on when listed; other lists are read as they are.
      if (op.domain() == "run")
        for (auto& object : store_.list(joinPath(decoded, decoded.size())))
          if (object.count("_sim")) advance(object, simNow());
      const auto& all = std::as_const(store_).list(joinPath(decoded, decoded.size()));
      auto page = listPage(op, call.input, call.pathParams, all);
      if (!page) return fail(page.error());
      return Generic{.answer = jsonResponse(status, *page)};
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
        return Generic{.answer = objectAnswer(op, gone)};
      }
      if (shape == Shape::Update) {
        for (const auto& [k, v] : call.input)
          if (!call.pathParams.contains(k) && k != "id" && !k.starts_with("_")) (*object)[k] = v;
        (*object)["updatedAt"] = nowText();
      }
      if (object->count("_sim")) advance(*object, simNow());
      return Generic{.object = object};
    }
    case Shape::Other:
      break;
  }
  if (op.fileOutput) {
    HttpResponse r;
    r.status = status;
    r.contentType = "application/octet-stream";
    r.body = "file of " + op.name + "\n";
    return Generic{.answer = r};
  }
  // A made-up answer that fits the schema, with the caller's own values where they fit.
  json::Value answer = sample(op.outputSchema, ctx);
  if (!answer.isObject()) return Generic{.answer = jsonResponse(status, answer)};
  for (const auto& [k, v] : call.input)
    if (propertyOf(op.outputSchema, k) && fits(op.outputSchema, k, v)) answer.asObject()[k] = v;
  return Generic{.answer = jsonResponse(status, answer)};
}

std::string Service::runsCollection(const std::string& projectId) const { return fillPath(runsTemplate_, projectId); }

Result<void> Service::checkRunPolicy(const Call& call, const std::string& projectId) {
  auto required = settings_.runPolicy.find("requirePreflight");
  if (required == settings_.runPolicy.end() || !required->second.isBool() || !required->second.asBool()) return {};
  const json::Object& input = call.input;
  auto refuse = [](const char* reason) { return errs::Conflict("run.preflight_required", {{"reason", reason}}); };
  auto preflightId = input.find("preflightRunId");
  if (preflightId == input.end()) {
    if (input.count("preflightOverride")) {
      if (auto allow = settings_.runPolicy.find("allowOverride");
          allow != settings_.runPolicy.end() && allow->second == json::Value(false))
        return fail(errs::Conflict("run.preflight_override_forbidden"));
      if (!call.token || !tokenHas(*catalog_, *call.token, "run.preflight_override"))
        return fail(errs::New(Kind::Forbidden, "permission.denied", {{"permission", "run.preflight_override"}}));
      return {};
    }
    return fail(refuse("missing"));
  }
  json::Object* preflight = store_.find(runsCollection(projectId), json::scalarString(preflightId->second));
  if (!preflight || !isPreflight(*preflight)) return fail(refuse("missing"));
  for (const char* key : {"scenarioId", "version", "testConfigId", "environmentId"}) {
    auto a = input.find(key);
    auto b = preflight->find(key);
    bool hasA = a != input.end(), hasB = b != preflight->end();
    if (hasA != hasB || (hasA && !(a->second == b->second))) return fail(refuse("mismatch"));
  }
  double now = simNow();
  advance(*preflight, now);
  if (preflightResult(*preflight, now).stringAt("status") != "passed") return fail(refuse("failed"));
  double maxAge = 24;
  if (auto it = settings_.runPolicy.find("preflightMaxAgeHours");
      it != settings_.runPolicy.end() && it->second.isNumber())
    maxAge = it->second.toDouble();
  if (now - parseTime((*preflight)["finishedAt"].isString() ? (*preflight)["finishedAt"].asString() : "") >
      maxAge * 3600)
    return fail(refuse("stale"));
  return {};
}

Result<HttpResponse> Service::startRun(Call& call) { return createRun(call, false); }

Result<HttpResponse> Service::startPreflight(Call& call) { return createRun(call, true); }

Result<HttpResponse> Service::createRun(Call& call, bool preflight) {
  std::string projectId = call.pathParams["projectId"];
  const json::Object& input = call.input;
  // Ids the server does not hold are accepted, so that a pipeline can be rehearsed with its real ids;
  // a test configuration it holds gives the run its plan.
  json::Object config;
  if (auto id = input.find("testConfigId"); id != input.end())
    if (json::Object* found = findIn("test_config.create", projectId, id->second)) config = *found;
  if (!preflight)
    if (auto ok = checkRunPolicy(call, projectId); !ok) return fail(ok.error());
  RunPlan plan = planRun(input, config, preflight);
  std::int64_t runNumber = ++settings_.runNumbers[projectId];
  json::Object run = newRun(plan, newUUID(), projectId, static_cast<int>(runNumber),
                            preflight ? settings_.preflightOutcome : settings_.outcome, simNow());
  if (call.token && !call.token->serviceAccount()) run["createdBy"] = settings_.userId;
  store_.add(runsCollection(projectId), run);
  return jsonResponse(call.op->status ? call.op->status : 201, visible(run));
}

Result<Service::PathRun> Service::pathRun(Call& call) {
  auto runId = call.pathParams.find("runId");
  if (runId == call.pathParams.end() || runsTemplate_.empty()) return PathRun{};
  json::Object* run = store_.find(runsCollection(call.pathParams["projectId"]), runId->second);
  if (!run) return fail(notFound("run " + runId->second + " does not exist"));
  double now = simNow();
  advance(*run, now);
  return PathRun{run, now};
}

Result<HttpResponse> Service::getRun(Call& call) {
  auto at = pathRun(call);
  if (!at) return fail(at.error());
  if (!at->run) return byShape(call);
  return jsonResponse(call.op->status ? call.op->status : 200, visible(*at->run));
}

Result<HttpResponse> Service::stopRun(Call& call) {
  auto at = pathRun(call);
  if (!at) return fail(at.error());
  if (!at->run) return byShape(call);
  json::Object& run = *at->run;
  std::string mode = call.input.count("mode") ? json::scalarString(call.input["mode"]) : "graceful";
  if (!requestStop(run, at->now, mode)) return fail(errs::Conflict("run.already_ended", {{"status", run["status"]}}));
  return jsonResponse(call.op->status ? call.op->status : 200, visible(run));
}

Result<HttpResponse> Service::startRunLoad(Call& call) {
  auto at = pathRun(call);
  if (!at) return fail(at.error());
  if (!at->run) return byShape(call);
  json::Object& run = *at->run;
  if (!startLoad(run, at->now)) return fail(errs::Conflict("run.not_holding", {{"status", run["status"]}}));
  return jsonResponse(call.op->status ? call.op->status : 200, visible(run));
}

Result<HttpResponse> Service::preflightResultOf(Call& call) {
  auto at = pathRun(call);
  if (!at) return fail(at.error());
  if (!at->run) return byShape(call);
  if (!isPreflight(*at->run)) return fail(errs::Conflict("run.not_preflight"));
  return jsonResponse(call.op->status ? call.op->status : 200, preflightResult(*at->run, at->now));
}

Result<HttpResponse> Service::exportRun(Call& call) {
  auto at = pathRun(call);
  if (!at) return fail(at.error());
  if (!at->run) return byShape(call);
  std::string format = call.input.count("format") ? json::scalarString(call.input["format"]) : "junit";
  return fileAnswer(runExport(visible(*at->run), format));
}

Result<HttpResponse> Service::runMetrics(Call& call) {
  auto at = pathRun(call);
  if (!at) return fail(at.error());
  if (!at->run) return byShape(call);
  auto answer = metricsAnswer(call.op->name, *at->run, call.input, at->now);
  if (!answer) return fail(answer.error());
  return jsonResponse(call.op->status ? call.op->status : 200, *answer);
}

Result<HttpResponse> Service::runPolicy(Call& call) {
  return usingUpload(call, [&] {
    if (call.op->name == "run.policy_update") {
      for (const auto& [k, v] : call.input) settings_.runPolicy[k] = v;
      settings_.runPolicy["updatedAt"] = nowText();
    }
    return Result<HttpResponse>(jsonResponse(call.op->status ? call.op->status : 200, settings_.runPolicy));
  });
}

Result<HttpResponse> Service::upload(Call& call) {
  const HttpRequest& req = call.request;
  std::string contentType = req.contentType.empty() ? "application/octet-stream" : req.contentType;
  bool spooled = !req.bodyFile.empty();
  json::Object doc{{"id", newUUID()},
                   {"filename", call.input["filename"]},
                   {"contentType", contentType},
                   {"sizeBytes", static_cast<std::int64_t>(spooled ? req.bodySize : req.body.size())},
                   {"sha256", spooled ? req.bodySha256 : sha256Hex(req.body)},
                   {"expiresAt", formatTime(simNow() + 86400)},
                   {"createdAt", nowText()}};
  json::Object kept = doc;
  // The digest of the token, never the token: the state file keeps it.
  kept["_owner"] = call.token ? sha256Hex(call.token->token) : "";
  if (spooled) kept["_file"] = req.bodyFile;
  store_.add(call.op->path, std::move(kept));
  return jsonResponse(call.op->status ? call.op->status : 201, doc);
}

Result<HttpResponse> Service::reportFile(Call& call) {
  std::string projectId = call.pathParams["projectId"];
  json::Object* report = findIn("report.generate", projectId, json::Value(call.pathParams["reportId"]));
  if (!report) return fail(notFound("report " + call.pathParams["reportId"] + " does not exist"));
  std::string format = call.input.count("format") ? json::scalarString(call.input["format"]) : "pdf";
  if (call.input.count("table") && format != "csv") {
    errs::FieldError f{.location = "query.table",
                       .message = "needs the format csv",
                       .pointer = "/table",
                       .code = "validation.dependent"};
    return fail(errs::New(Kind::Invalid, "request.invalid").withFields({f}));
  }
  json::Object* run = findIn("run.start", projectId, (*report)["runId"]);
  json::Object runDoc;
  if (run) {
    advance(*run, simNow());
    runDoc = visible(*run);
  }
  std::string number =
      runDoc.count("number") ? json::scalarString(runDoc["number"]) : call.pathParams["reportId"].substr(0, 8);
  std::string table = call.input.count("table") ? json::scalarString(call.input["table"]) : "";
  return fileAnswer(renderReport(visible(*report), runDoc, format, table, "report-run-" + number));
}

Result<HttpResponse> Service::admin(Call& call) {
  const HttpRequest& request = call.request;
  call.token = presentedToken(config_.tokens, request.authorization);
  if (!call.token)
    return fail(
        errs::New(Kind::Unauthenticated, "auth.unauthenticated").withDetail("a valid bearer token is required"));
  // Faults and outcomes change what every client sees: only administrators set them.
  if (call.token->role != "owner" && call.token->role != "admin")
    return fail(errs::New(Kind::Forbidden, "permission.denied", {{"permission", "devserver.admin"}})
                    .withDetail("the development server's admin calls need a token of the role admin or owner"));
  if (!request.body.empty()) {
    auto parsed = json::parse(request.body);
    if (!parsed || !parsed->isObject()) return fail(errs::New(Kind::BadRequest, "request.malformed"));
    call.input = std::move(parsed->asObject());
  }
  for (const auto& entry : routes()) {
    if (!entry.operation.empty()) continue;
    bool methodFits =
        entry.method.empty() || entry.method == request.method || (entry.method == "!GET" && request.method != "GET");
    bool pathFits = entry.path.ends_with("/*") ? request.path.starts_with(entry.path.substr(0, entry.path.size() - 1))
                                               : request.path == entry.path;
    if (!methodFits || !pathFits) continue;
    std::lock_guard lock(mutex_);
    return answerKept((this->*entry.handle)(call), request.method == "GET");
  }
  return fail(notFound("no admin call at " + request.method + " " + request.path));
}

namespace {

errs::Error invalidSetting(const std::string& detail) {
  return errs::New(Kind::Invalid, "request.invalid").withDetail(detail);
}

}  // namespace

Result<HttpResponse> Service::listFaults(Call&) { return jsonResponse(200, json::Object{{"faults", faults_.list()}}); }

Result<HttpResponse> Service::addFault(Call& call) {
  auto fault = faults_.add(json::Value(call.input));
  if (!fault) return fail(invalidSetting(fault.error().text()));
  return jsonResponse(201, fault->toJSON(clock_->steady()));
}

Result<HttpResponse> Service::clearFaults(Call& call) {
  faults_.clear();
  return listFaults(call);
}

Result<HttpResponse> Service::faultsMethodNotAllowed(Call&) {
  return fail(errs::New(Kind::MethodNotAllowed, "request.method_not_allowed"));
}

Result<HttpResponse> Service::removeFault(Call& call) {
  std::string id = call.request.path.substr(std::string_view("/_devserver/faults/").size());
  if (!faults_.remove(id)) return fail(notFound("no fault " + id));
  return jsonResponse(204, json::Object{});
}

Result<HttpResponse> Service::setOutcome(Call& call) {
  auto outcome = parseOutcome(json::Value(call.input));
  if (!outcome) return fail(invalidSetting(outcome.error().text()));
  settings_.outcome = *outcome;
  return settings(call);
}

Result<HttpResponse> Service::setPreflightOutcome(Call& call) {
  auto outcome = parseOutcome(json::Value(call.input));
  if (!outcome) return fail(invalidSetting(outcome.error().text()));
  settings_.preflightOutcome = *outcome;
  return settings(call);
}

Result<HttpResponse> Service::setRunPolicy(Call& call) {
  for (const auto& [key, value] : call.input) {
    if (key == "requirePreflight" && value.isBool())
      settings_.runPolicy[key] = value;
    else if (key == "allowOverride" && value.isBool())
      settings_.runPolicy[key] = value;
    else if (key == "preflightMaxAgeHours" && value.isNumber() && value.toDouble() >= 0)
      settings_.runPolicy[key] = value;
    else
      return fail(invalidSetting(
          "run-policy: requirePreflight, allowOverride (booleans) and preflightMaxAgeHours (number) only"));
  }
  settings_.runPolicy["updatedAt"] = nowText();
  return settings(call);
}

Result<HttpResponse> Service::setFeatures(Call& call) {
  auto list = call.input.find("features");
  if (list == call.input.end() || !list->second.isArray()) return fail(invalidSetting("features: a list is required"));
  settings_.features.clear();
  for (const auto& f : list->second.asArray())
    if (f.isString()) settings_.features.insert(f.asString());
  return settings(call);
}

Result<HttpResponse> Service::settings(Call&) { return jsonResponse(200, settings_.shown()); }

json::Object Service::settingsLocked() const {
  json::Object all = settings_.kept();
  all[std::string(kIdsDrawn)] = static_cast<std::int64_t>(ids_.drawn());
  return all;
}

json::Value Service::saveState() const {
  std::lock_guard lock(mutex_);
  json::Object state = settingsLocked();
  state["objects"] = store_.save();
  return state;
}

Result<void> Service::loadState(const json::Value& state) {
  std::lock_guard lock(mutex_);
  if (auto ok = loadLocked(state); !ok) return ok;
  return persist(true);
}

Result<void> Service::loadLocked(const json::Value& state) {
  if (!state.isObject()) return fail(newError("state: not a JSON object"));
  const json::Value* objects = state.find("objects");
  auto store = Store::load(objects ? *objects : json::Value(json::Object{}));
  if (!store) return fail(withContext("state", store.error()));
  store_ = std::move(*store);
  if (persistence_) store_.trackChanges();
  settings_.apply(state);
  // A seeded sequence goes on where it stood, so a restart hands out the ids
  // an unbroken run would have.
  if (const json::Value* drawn = state.find(kIdsDrawn); drawn && drawn->isNumber())
    ids_.resume(static_cast<std::uint64_t>(boundedNumber(*drawn, 0, kMostDrawsReplayed)));
  return {};
}

Result<void> Service::keepIn(std::unique_ptr<StateDb> db) {
  auto kept = std::make_unique<Persistence>(std::move(db));
  auto held = kept->read();
  if (!held) return fail(held.error());
  std::lock_guard lock(mutex_);
  persistence_ = std::move(kept);
  store_.trackChanges();
  if (!*held) return persist(true);
  if (auto ok = loadLocked(**held); !ok) return ok;
  // What was read is what the file holds: nothing to write back.
  persistence_->holdsWhatWasRead(store_, settingsLocked());
  store_.keepChanges();
  return {};
}

Result<void> Service::persist(bool replaceAll) {
  if (!persistence_) return {};
  if (auto ok = persistence_->commit(store_, settingsLocked(), replaceAll); !ok) {
    if (!replaceAll) undoLocked();
    return fail(errs::New(Kind::Internal, "internal").withDetail("the change was not kept: " + ok.error().text()));
  }
  store_.keepChanges();
  return {};
}

// Objects and settings as the state file holds them; the id sequence goes on
// (the ids it drew were never kept).
void Service::undoLocked() {
  store_.undoChanges();
  settings_.apply(persistence_->heldSettings());
  filesToRemove_.clear();
}

}  // namespace ferrovane::devserver
