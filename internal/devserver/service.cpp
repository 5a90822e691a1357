#include "internal/devserver/service.h"

#include <algorithm>
#include <filesystem>

#include "internal/devserver/list_order.h"
#include "internal/devserver/numbers.h"
#include "internal/devserver/reports.h"
#include "internal/devserver/schema.h"
#include "internal/devserver/sha256.h"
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
  return verb == word ||
         (verb.size() > word.size() && verb.ends_with(word) && verb[verb.size() - word.size() - 1] == '_');
}

enum class Shape { Other, Create, Duplicate, List, Get, Update, Delete };

bool isUUIDInput(const Operation& op, const std::string& name) {
  const json::Value* props = op.inputSchema.find("properties");
  const json::Value* prop = props ? props->find(name) : nullptr;
  return prop && prop->stringAt("format") == "uuid";
}

// A page of items, or an answer whose shape the catalog does not tell.
bool listsItems(const Operation& op) {
  const json::Value* props = op.outputSchema.find("properties");
  if (!props) return true;
  const json::Value* items = props ? props->find("items") : nullptr;
  return items && items->stringAt("type") == "array";
}

// The shape of an operation, read from the paths of the whole catalog: a
// collection is a path with items below it (P/{uuid}) and a POST at P creates.
Shape shapeOf(const Operation& op, const std::set<std::string>& collections) {
  const auto& segs = op.segments;
  if (segs.empty()) return Shape::Other;
  bool onItem = isParamSegment(segs.back());
  std::string parent = joinPath(segs, segs.size() - 1);
  if (!onItem && op.method == "POST" && collections.contains(op.path)) return Shape::Create;
  if (!onItem && op.method == "POST" && segs.size() >= 2 && isParamSegment(segs[segs.size() - 2]) &&
      collections.contains(joinPath(segs, segs.size() - 2)) && endsWithWord(op.verb(), "duplicate"))
    return Shape::Duplicate;
  if (!onItem && op.method == "GET" && listsItems(op) &&
      (collections.contains(op.path) || endsWithWord(op.verb(), "list")))
    return Shape::List;
  if (onItem && collections.contains(parent)) {
    if (op.method == "GET") return Shape::Get;
    if (op.method == "PATCH" || op.method == "PUT") return Shape::Update;
    if (op.method == "DELETE") return Shape::Delete;
  }
  return Shape::Other;
}

const json::Value* propertyOf(const json::Value& schema, std::string_view name) {
  const json::Value* props = schema.find("properties");
  return props ? props->find(name) : nullptr;
}

// Whether `value` may stand as the member `name` of a document of `schema`.
bool fits(const json::Value& schema, const std::string& name, const json::Value& value) {
  const json::Value* prop = propertyOf(schema, name);
  if (!prop) {
    const json::Value* additional = schema.find("additionalProperties");
    return !(additional && additional->isBool() && !additional->asBool()) && !name.starts_with("_");
  }
  json::Value probe = json::Object{{"v", value}};
  json::Value wrapper = json::Object{{"type", "object"}, {"properties", json::Object{{"v", *prop}}}};
  return validate(wrapper, probe).empty();
}

// The document with only the members `schema` allows.
json::Object conform(const json::Value& schema, const json::Object& object) {
  json::Object out;
  for (const auto& [key, value] : object)
    if (fits(schema, key, value)) out.emplace(key, value);
  return out;
}

std::string slugOf(std::string_view name) {
  std::string slug;
  for (char c : name) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))
      slug += c;
    else if (c >= 'A' && c <= 'Z')
      slug += static_cast<char>(c - 'A' + 'a');
    else if (!slug.empty() && slug.back() != '-')
      slug += '-';
  }
  while (!slug.empty() && slug.back() == '-') slug.pop_back();
  if (slug.size() < 2) slug += slug.empty() ? "item" : "-item";
  return slug.substr(0, 63);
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

// The setting that keeps how far the id sequence has gone, and the most of it
// a seeded server replays at its start.
constexpr const char* kIdsDrawn = "idsDrawn";
constexpr std::int64_t kMostDrawsReplayed = std::int64_t{1} << 30;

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

namespace {

json::Array defaultThresholds() {
  return {json::Object{{"metric", "http_req_duration"}, {"expression", "p(95)<500"}},
          json::Object{{"metric", "http_req_failed"}, {"expression", "rate<0.01"}}};
}

std::string fillPath(std::string path, const std::string& projectId) {
  if (auto at = path.find("{projectId}"); at != std::string::npos) path.replace(at, 11, projectId);
  return path;
}

}  // namespace

Service::Service(std::shared_ptr<const Catalog> catalog, ServiceConfig config)
    : catalog_(std::move(catalog)),
      config_(std::move(config)),
      clock_(config_.clock ? config_.clock : systemClock()),
      faults_(clock_) {
  rng_.seed(config_.seed ? *config_.seed : std::random_device{}());
  startSteady_ = clock_->steady();
  startWall_ = clock_->wall();
  features_.insert(catalog_->features.begin(), catalog_->features.end());
  std::set<std::string> itemCollections;
  for (const auto& op : catalog_->operations) {
    for (std::size_t i = 1; i < op.segments.size(); ++i) {
      const auto& seg = op.segments[i];
      if (isParamSegment(seg) && isUUIDInput(op, seg.substr(1, seg.size() - 2)))
        itemCollections.insert(joinPath(op.segments, i));
    }
  }
  for (const auto& op : catalog_->operations)
    if (op.method == "POST" && itemCollections.contains(op.path)) collectionTemplates_.insert(op.path);
  for (const auto& op : catalog_->operations) {
    shapes_[&op] = static_cast<int>(shapeOf(op, collectionTemplates_));
    if (op.name == "run.start") runsTemplate_ = op.path;
  }
  runPolicy_ = {{"requirePreflight", false}, {"preflightMaxAgeHours", 24}, {"updatedAt", nowText()}};
  orgId_ = newUUID();
  userId_ = newUUID();
  // A project with a scenario and a test configuration, so that a fresh server can run a test at once.
  demoProject_ = seed("project.create", "", {{"id", newUUID()}, {"name", "Demo"}, {"slug", "demo"}});
  demoScenario_ =
      seed("scenario.create", demoProject_, {{"id", newUUID()}, {"name", "Demo scenario"}, {"latestVersion", 1}});
  demoTestConfig_ = seed("test_config.create", demoProject_,
                         {{"id", newUUID()},
                          {"name", "Demo load"},
                          {"scenarioId", demoScenario_},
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

std::uint64_t Service::draw() {
  ++drawn_;
  return rng_();
}

std::string Service::newUUID() {
  for (;;) {
    std::uint64_t hi = draw(), lo = draw();
    hi = (hi & 0xFFFFFFFFFFFF0FFFull) | 0x0000000000004000ull;  // version 4
    lo = (lo & 0x3FFFFFFFFFFFFFFFull) | 0x8000000000000000ull;  // variant 1
    std::string id = fmt::format("{:08x}-{:04x}-{:04x}-{:04x}-{:012x}", hi >> 32, (hi >> 16) & 0xFFFF, hi & 0xFFFF,
                                 lo >> 48, lo & 0xFFFFFFFFFFFFull);
    // A seeded sequence meets the ids of a state saved where it was not
    // kept (an older server's, another seed's): those are never handed out again.
    if (!store_.holds(id) && id != orgId_ && id != userId_) return id;
  }
}

double Service::simNow() const {
  double elapsed = std::chrono::duration<double>(clock_->steady() - startSteady_).count();
  return startWall_ + elapsed * config_.speed;
}

bool Service::roleHas(const Catalog& catalog, const std::string& role, const std::string& permission) {
  if (role == "owner") return true;
  auto it = catalog.permissionRoles.find(permission);
  return it != catalog.permissionRoles.end() && it->second.contains(role);
}

bool Service::tokenHas(const Token& token, const std::string& permission) const {
  if (token.role == kCustomRole) return token.permissions.contains(permission);
  return roleHas(*catalog_, token.role, permission);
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
    if (token && tokenHas(*token, name)) permissions.emplace_back(name);
  for (const auto& f : features_) features.emplace_back(f);
  json::Object session{
      {"organization", json::Object{{"id", orgId_}, {"slug", "dev"}, {"name", "Development"}, {"plan", "dev"}}},
      {"role", role},
      {"permissions", std::move(permissions)},
      {"features", std::move(features)},
      {"expiresAt", formatTime(simNow() + 30 * 86400)}};
  if (token && token->serviceAccount()) {
    session["serviceAccount"] = json::Object{{"id", userId_}, {"name", "ci"}};
    session["user"] = json::Object{{"id", userId_}, {"email", "ci@service-accounts.invalid"}, {"name", "ci"}};
  } else {
    session["user"] =
        json::Object{{"id", userId_}, {"email", "dev@example.com"}, {"name", "Developer"}, {"locale", "en"}};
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
    std::string_view auth = req.authorization;
    bool bearer = auth.size() > 7 && (auth.substr(0, 7) == "Bearer " || auth.substr(0, 7) == "bearer ");
    std::string_view presented = bearer ? auth.substr(7) : std::string_view();
    for (const auto& t : config_.tokens)
      if (!presented.empty() && t.token == presented) call.token = &t;
    if (!call.token && op.scope != "public")
      return fail(
          errs::New(Kind::Unauthenticated, "auth.unauthenticated").withDetail("a valid bearer token is required"));
  }
  if (call.token && !op.permission.empty() && !tokenHas(*call.token, op.permission))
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
      return fail(
          errs::New(Kind::TooLarge, "request.too_large", {{"limit", static_cast<std::int64_t>(config_.maxBodyBytes)}}));
    auto parsed = json::parse(req.body);
    if (!parsed) return fail(errs::New(Kind::BadRequest, "request.malformed").withDetail(parsed.error().text()));
    if (!parsed->isObject())
      return fail(errs::New(Kind::BadRequest, "request.malformed").withDetail("the body is not a JSON object"));
    call.input = std::move(parsed->asObject());
  }
  if (op.streamBody && std::max<std::uint64_t>(req.body.size(), req.bodySize) > config_.maxUploadBytes)
    return fail(errs::New(Kind::TooLarge, "upload.too_large",
                          {{"maxBytes", static_cast<std::int64_t>(config_.maxUploadBytes)}}));
  for (const auto& [name, value] : call.pathParams) {
    call.input[name] = convertScalar(op.inputSchema, name, value);
    origins[name] = "path";
  }
  if (auto fields = validate(op.inputSchema, call.input, origins); !fields.empty())
    return fail(errs::New(Kind::Invalid, "request.invalid").withFields(std::move(fields)));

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
  return usingUpload(call, [&] { return generic(call); });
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
    return generic(call);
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

Result<HttpResponse> Service::generic(Call& call) {
  const Operation& op = *call.op;
  Shape shape = static_cast<Shape>(shapes_[&op]);
  auto segments = splitPath(call.request.path);
  std::vector<std::string> decoded;
  for (const auto& s : segments) decoded.push_back(decodeSegment(s));
  SampleContext ctx{[this] { return newUUID(); }, nowText()};
  int status = op.status ? op.status : 200;
  auto answerWith = [&](json::Object object) -> HttpResponse {
    if (op.outputSchema.isObject()) object = conform(op.outputSchema, object);
    return jsonResponse(status, object);
  };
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
      if (propertyOf(op.outputSchema, "status") && op.name == "report.generate") object["status"] = "ready";
      if (op.name == "report.generate") {
        json::Array formats;
        for (const char* f : kReportFormats) formats.emplace_back(f);
        object["formats"] = std::move(formats);
      }
      object["createdAt"] = nowText();
      object["updatedAt"] = nowText();
      store_.add(collection, object);
      return answerWith(visible(object));
    }
    case Shape::List: {
      // Only runs move on when listed; other lists are read as they are.
      if (op.domain() == "run")
        for (auto& object : store_.list(joinPath(decoded, decoded.size())))
          if (object.count("_sim")) advance(object, simNow());
      const auto& all = std::as_const(store_).list(joinPath(decoded, decoded.size()));
      const std::vector<std::size_t> order = listOrder(op.inputSchema, call.input, all);
      std::size_t limit = 50;
      if (auto it = call.input.find("limit"); it != call.input.end() && it->second.isNumber())
        limit = static_cast<std::size_t>(boundedNumber(it->second, 1, INT64_MAX));
      std::size_t start = 0;
      if (auto it = call.input.find("cursor");
          it != call.input.end() && it->second.isString() && !it->second.asString().empty()) {
        auto at = std::find_if(order.begin(), order.end(),
                               [&](std::size_t i) { return json::Value(all[i].at("id")) == it->second; });
        if (at == order.end()) {
          errs::FieldError f{.location = "query.cursor",
                             .message = "is not a cursor of this list",
                             .pointer = "/cursor",
                             .code = "validation.cursor"};
          return fail(errs::New(Kind::Invalid, "request.invalid").withFields({f}));
        }
        start = static_cast<std::size_t>(at - order.begin()) + 1;
      }
      const json::Value* itemSchema = nullptr;
      if (const json::Value* items = propertyOf(op.outputSchema, "items")) itemSchema = items->find("items");
      json::Array items;
      std::string next;
      for (std::size_t at = start; at < order.size(); ++at) {
        const auto& object = all[order[at]];
        bool keep = true;
        for (const auto& [k, v] : call.input) {
          if (k == "limit" || k == "cursor" || k == "sort" || call.pathParams.contains(k)) continue;
          if (k == "search" && v.isString()) {
            auto name = object.find("name");
            keep = keep && name != object.end() && name->second.isString() &&
                   name->second.asString().find(v.asString()) != std::string::npos;
            continue;
          }
          auto member = object.find(k);
          if (member == object.end()) continue;
          if (v.isArray())
            keep = keep && std::find(v.asArray().begin(), v.asArray().end(), member->second) != v.asArray().end();
          else
            keep = keep && member->second == v;
        }
        if (!keep) continue;
        if (items.size() == limit) {
          next = json::Value(items.back()).stringAt("id");
          break;
        }
        json::Object item = visible(object);
        items.push_back(itemSchema ? conform(*itemSchema, item) : item);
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
        return answerWith(gone);
      }
      if (shape == Shape::Update) {
        for (const auto& [k, v] : call.input)
          if (!call.pathParams.contains(k) && k != "id" && !k.starts_with("_")) (*object)[k] = v;
        (*object)["updatedAt"] = nowText();
      }
      if (object->count("_sim")) advance(*object, simNow());
      return answerWith(visible(*object));
    }
    case Shape::Other:
      break;
  }
  if (op.fileOutput) {
    HttpResponse r;
    r.status = status;
    r.contentType = "application/octet-stream";
    r.body = "file of " + op.name + "\n";
    return r;
  }
  // A made-up answer that fits the schema, with the caller's own values where they fit.
  json::Value answer = sample(op.outputSchema, ctx);
  if (!answer.isObject()) return jsonResponse(status, answer);
  for (const auto& [k, v] : call.input)
    if (propertyOf(op.outputSchema, k) && fits(op.outputSchema, k, v)) answer.asObject()[k] = v;
  return jsonResponse(status, answer);
}

std::string Service::runsCollection(const std::string& projectId) const { return fillPath(runsTemplate_, projectId); }

Result<void> Service::checkRunPolicy(const Call& call, const std::string& projectId) {
  auto required = runPolicy_.find("requirePreflight");
  if (required == runPolicy_.end() || !required->second.isBool() || !required->second.asBool()) return {};
  const json::Object& input = call.input;
  auto refuse = [](const char* reason) { return errs::Conflict("run.preflight_required", {{"reason", reason}}); };
  auto preflightId = input.find("preflightRunId");
  if (preflightId == input.end()) {
    if (input.count("preflightOverride")) {
      if (auto allow = runPolicy_.find("allowOverride");
          allow != runPolicy_.end() && allow->second == json::Value(false))
        return fail(errs::Conflict("run.preflight_override_forbidden"));
      if (!call.token || !tokenHas(*call.token, "run.preflight_override"))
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
  if (auto it = runPolicy_.find("preflightMaxAgeHours"); it != runPolicy_.end() && it->second.isNumber())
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
  RunPlan plan;
  plan.input = input;
  plan.preflight = preflight;
  auto number = [&](const json::Object& from, const char* key, std::int64_t fallback) {
    auto it = from.find(key);
    return it != from.end() && it->second.isNumber() ? boundedNumber(it->second, INT64_MIN, INT64_MAX) : fallback;
  };
  // Ids the server does not hold are accepted, so that a pipeline can be rehearsed with its real ids;
  // a test configuration it holds gives the run its plan.
  json::Object config;
  if (auto id = input.find("testConfigId"); id != input.end())
    if (json::Object* found = findIn("test_config.create", projectId, id->second)) config = *found;
  if (preflight) {
    plan.virtualUsers = number(input, "vus", 5);
    plan.iterations = number(input, "iterations", 3);
  } else {
    if (auto ok = checkRunPolicy(call, projectId); !ok) return fail(ok.error());
    plan.virtualUsers = number(input, "virtualUsers", number(config, "virtualUsers", number(config, "maxVUs", 10)));
    // Thresholds: those given at start, else the test configuration's, else the usual two.
    if (auto t = input.find("thresholds"); t != input.end() && t->second.isArray())
      plan.thresholds = t->second.asArray();
    else if (auto c = config.find("thresholds"); c != config.end() && c->second.isArray())
      plan.thresholds = c->second.asArray();
    else if (config.empty())
      plan.thresholds = defaultThresholds();
    for (const json::Object* from : std::initializer_list<const json::Object*>{&input, &config}) {
      if (auto l = from->find("locations"); plan.locations.empty() && l != from->end() && l->second.isArray())
        for (const auto& loc : l->second.asArray())
          plan.locations.push_back(
              json::Object{{"country", std::string(loc.stringAt("country"))},
                           {"percent", loc.find("percent") ? *loc.find("percent") : json::Value(100)}});
    }
    std::string duration = input.count("durationOverride") ? json::scalarString(input.at("durationOverride"))
                           : config.count("duration")      ? json::scalarString(config.at("duration"))
                                                           : "";
    plan.durationSeconds = parseDuration(duration);
    if (auto hold = input.find("holdBeforeLoad"); hold != input.end() && hold->second.isBool())
      plan.holding = hold->second.asBool();
  }
  std::int64_t runNumber = ++runNumbers_[projectId];
  json::Object run = newRun(plan, newUUID(), projectId, static_cast<int>(runNumber),
                            preflight ? preflightOutcome_ : outcome_, simNow());
  if (call.token && !call.token->serviceAccount()) run["createdBy"] = userId_;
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
  json::Object& run = *at->run;
  std::string format = call.input.count("format") ? json::scalarString(call.input["format"]) : "junit";
  HttpResponse r;
  std::string number = json::scalarString(run["number"]);
  if (format == "json") {
    r.contentType = "application/json";
    r.body = json::write(visible(run)).value_or("{}") + "\n";
  } else if (format == "csv") {
    r.contentType = "text/csv";
    r.body = "metric,key,expression,status,value\n";
    if (auto t = run.find("thresholds"); t != run.end() && t->second.isArray())
      for (const auto& th : t->second.asArray())
        r.body += fmt::format("{},{},{},{},{}\n", th.stringAt("metric"), th.stringAt("key"), th.stringAt("expression"),
                              th.stringAt("status"), th.find("value") ? json::scalarString(*th.find("value")) : "");
  } else {
    format = "xml";
    r.contentType = "application/xml";
    r.body = junitXml(visible(run));
  }
  r.headers.emplace_back("Content-Disposition", fmt::format("attachment; filename=\"run-{}.{}\"", number, format));
  return r;
}

Result<HttpResponse> Service::runPolicy(Call& call) {
  return usingUpload(call, [&] {
    if (call.op->name == "run.policy_update") {
      for (const auto& [k, v] : call.input) runPolicy_[k] = v;
      runPolicy_["updatedAt"] = nowText();
    }
    return Result<HttpResponse>(jsonResponse(call.op->status ? call.op->status : 200, runPolicy_));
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
  ReportFile file = renderReport(visible(*report), runDoc, format, table, "report-run-" + number);
  HttpResponse r;
  r.contentType = std::move(file.contentType);
  r.body = std::move(file.body);
  r.headers.emplace_back("Content-Disposition", fmt::format("attachment; filename=\"{}\"", file.fileName));
  return r;
}

Result<HttpResponse> Service::admin(Call& call) {
  const HttpRequest& request = call.request;
  std::string_view auth = request.authorization;
  bool bearer = auth.size() > 7 && (auth.substr(0, 7) == "Bearer " || auth.substr(0, 7) == "bearer ");
  for (const auto& t : config_.tokens)
    if (bearer && auth.substr(7) == t.token) call.token = &t;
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
  outcome_ = *outcome;
  return settings(call);
}

Result<HttpResponse> Service::setPreflightOutcome(Call& call) {
  auto outcome = parseOutcome(json::Value(call.input));
  if (!outcome) return fail(invalidSetting(outcome.error().text()));
  preflightOutcome_ = *outcome;
  return settings(call);
}

Result<HttpResponse> Service::setRunPolicy(Call& call) {
  for (const auto& [key, value] : call.input) {
    if (key == "requirePreflight" && value.isBool())
      runPolicy_[key] = value;
    else if (key == "allowOverride" && value.isBool())
      runPolicy_[key] = value;
    else if (key == "preflightMaxAgeHours" && value.isNumber() && value.toDouble() >= 0)
      runPolicy_[key] = value;
    else
      return fail(invalidSetting(
          "run-policy: requirePreflight, allowOverride (booleans) and preflightMaxAgeHours (number) only"));
  }
  runPolicy_["updatedAt"] = nowText();
  return settings(call);
}

Result<HttpResponse> Service::setFeatures(Call& call) {
  auto list = call.input.find("features");
  if (list == call.input.end() || !list->second.isArray()) return fail(invalidSetting("features: a list is required"));
  features_.clear();
  for (const auto& f : list->second.asArray())
    if (f.isString()) features_.insert(f.asString());
  return settings(call);
}

Result<HttpResponse> Service::settings(Call&) {
  json::Array features;
  for (const auto& f : features_) features.emplace_back(f);
  return jsonResponse(200, json::Object{{"outcome", outcomeValue(outcome_)},
                                        {"preflightOutcome", outcomeValue(preflightOutcome_)},
                                        {"runPolicy", runPolicy_},
                                        {"features", std::move(features)},
                                        {"demoProjectId", demoProject_},
                                        {"demoScenarioId", demoScenario_},
                                        {"demoTestConfigId", demoTestConfig_}});
}

json::Object Service::settingsLocked() const {
  json::Object numbers;
  for (const auto& [project, n] : runNumbers_) numbers[project] = n;
  json::Array features;
  for (const auto& f : features_) features.emplace_back(f);
  return json::Object{{"runNumbers", std::move(numbers)},
                      {"outcome", outcomeValue(outcome_)},
                      {"preflightOutcome", outcomeValue(preflightOutcome_)},
                      {"features", std::move(features)},
                      {"runPolicy", runPolicy_},
                      {"organizationId", orgId_},
                      {"userId", userId_},
                      {"demoProjectId", demoProject_},
                      {"demoScenarioId", demoScenario_},
                      {"demoTestConfigId", demoTestConfig_},
                      {kIdsDrawn, static_cast<std::int64_t>(drawn_)}};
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
  if (state_) store_.trackChanges();
  applySettingsLocked(state);
  // A seeded sequence goes on where it stood, so a restart hands out the ids
  // an unbroken run would have.
  if (const json::Value* drawn = state.find(kIdsDrawn); drawn && drawn->isNumber() && config_.seed) {
    auto count = static_cast<std::uint64_t>(boundedNumber(*drawn, 0, kMostDrawsReplayed));
    rng_.seed(*config_.seed);
    rng_.discard(count);
    drawn_ = count;
  }
  return {};
}

void Service::applySettingsLocked(const json::Value& state) {
  runNumbers_.clear();
  if (const auto* numbers = state.find("runNumbers"); numbers && numbers->isObject())
    for (const auto& [project, n] : numbers->asObject()) runNumbers_[project] = boundedNumber(n, INT64_MIN, INT64_MAX);
  if (const auto* o = state.find("outcome")) {
    if (auto outcome = parseOutcome(*o)) outcome_ = *outcome;
  }
  if (const auto* o = state.find("preflightOutcome")) {
    if (auto outcome = parseOutcome(*o)) preflightOutcome_ = *outcome;
  }
  if (const auto* list = state.find("features"); list && list->isArray()) {
    features_.clear();
    for (const auto& f : list->asArray())
      if (f.isString()) features_.insert(f.asString());
  }
  if (const auto* policy = state.find("runPolicy"); policy && policy->isObject()) runPolicy_ = policy->asObject();
  for (auto [key, field] :
       {std::pair{"organizationId", &orgId_}, std::pair{"userId", &userId_}, std::pair{"demoProjectId", &demoProject_},
        std::pair{"demoScenarioId", &demoScenario_}, std::pair{"demoTestConfigId", &demoTestConfig_}})
    if (auto text = state.stringAt(key); !text.empty()) *field = std::string(text);
}

Result<void> Service::keepIn(std::unique_ptr<StateDb> db) {
  auto saved = db->load();
  if (!saved) return fail(saved.error());
  std::lock_guard lock(mutex_);
  state_ = std::move(db);
  store_.trackChanges();
  if (saved->objects.empty() && saved->settings.empty()) return persist(true);
  json::Object state;
  for (const auto& [name, text] : saved->settings) {
    auto value = json::parse(text);
    if (!value) return fail(withContext("state setting " + name, value.error()));
    state[name] = std::move(*value);
  }
  json::Object objects;
  for (const auto& object : saved->objects) {
    auto value = json::parse(*object.body);
    if (!value) return fail(withContext("state object " + object.id, value.error()));
    auto& list = objects[object.collection];
    if (!list.isArray()) list = json::Array{};
    list.asArray().push_back(std::move(*value));
  }
  state["objects"] = std::move(objects);
  if (auto ok = loadLocked(state); !ok) return ok;
  // What was read is what the file holds: nothing to write back.
  for (const auto& object : saved->objects)
    if (const json::Object* held = store_.get(object.collection, object.id))
      savedObjects_[{object.collection, object.id}] = std::hash<std::string>{}(json::compact(*held));
  for (const auto& [name, value] : settingsLocked()) savedSettings_[name] = json::compact(value);
  store_.keepChanges();
  return {};
}

Result<void> Service::persist(bool replaceAll) {
  if (!state_) return {};
  std::vector<StateChange> changes;
  std::vector<std::pair<std::size_t, std::size_t>> digests;  // change index, digest
  auto add = [&](const std::string& collection, const std::string& id) {
    const json::Object* object = store_.get(collection, id);
    auto saved = savedObjects_.find(std::pair{collection, id});
    if (!object) {
      if (saved != savedObjects_.end() && !replaceAll) changes.push_back({collection, id, std::nullopt});
      return;
    }
    std::string text = json::compact(*object);
    std::size_t digest = std::hash<std::string>{}(text);
    if (!replaceAll && saved != savedObjects_.end() && saved->second == digest) return;
    digests.emplace_back(changes.size(), digest);
    changes.push_back({collection, id, std::move(text)});
  };
  if (replaceAll) {
    json::Value all = store_.save();
    for (const auto& [collection, list] : all.asObject())
      for (const auto& object : list.asArray()) add(collection, std::string(object.stringAt("id")));
  } else {
    for (const auto& [collection, id] : store_.touched()) add(collection, id);
  }
  std::vector<std::pair<std::string, std::string>> settings;
  bool settingsChanged = false;
  for (const auto& [name, value] : settingsLocked()) {
    std::string text = json::compact(value);
    if (auto saved = savedSettings_.find(name); saved == savedSettings_.end() || saved->second != text) {
      // Where the id sequence stands is written with the objects that drew
      // ids, not for a made-up answer that only read.
      settingsChanged = settingsChanged || name != kIdsDrawn;
      settings.emplace_back(name, std::move(text));
    }
  }
  if (!changes.empty() || settingsChanged || replaceAll) {
    if (auto ok = state_->commit(changes, settings, replaceAll); !ok) {
      if (!replaceAll) undoLocked();
      return fail(errs::New(Kind::Internal, "internal").withDetail("the change was not kept: " + ok.error().text()));
    }
    if (replaceAll) savedObjects_.clear();
    for (const auto& change : changes)
      if (!change.body) savedObjects_.erase(std::pair{change.collection, change.id});
    for (const auto& [at, digest] : digests) savedObjects_[std::pair{changes[at].collection, changes[at].id}] = digest;
    for (auto& [name, text] : settings) savedSettings_[name] = std::move(text);
  }
  store_.keepChanges();
  return {};
}

// Objects and settings as the state file holds them; the id sequence goes on
// (the ids it drew were never kept).
void Service::undoLocked() {
  store_.undoChanges();
  json::Object saved;
  for (const auto& [name, text] : savedSettings_)
    if (auto value = json::parse(text)) saved[name] = std::move(*value);
  applySettingsLocked(saved);
  filesToRemove_.clear();
}

}  // namespace ferrovane::devserver
