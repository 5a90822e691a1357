// The request handling of the development server, apart from HTTP transport:
// routing by the operation catalog and the route table, identity and rights,
// input checks, the object store and the run simulation. Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/platform/json/json.h"
#include "internal/devserver/catalog.h"
#include "internal/devserver/clock.h"
#include "internal/devserver/faults.h"
#include "internal/devserver/runs.h"
#include "internal/devserver/state.h"
#include "internal/devserver/store.h"
#include "internal/platform/core/error.h"

namespace ferrovane::devserver {

// An accepted API token. Tokens beginning "fv_sat_" belong to a service account,
// all others to the development user. A token given a list of permissions (a
// custom role) holds exactly those; any other holds those of its role.
struct Token {
  std::string token;
  std::string role = "owner";
  std::set<std::string, std::less<>> permissions;
  bool serviceAccount() const { return token.starts_with("fv_sat_"); }
};

// The role of a token given a list of permissions.
inline constexpr std::string_view kCustomRole = "custom";

struct ServiceConfig {
  std::vector<Token> tokens;
  std::string version = "dev";
  std::string commit = "unknown";
  double speed = 1;  // simulated seconds per real second
  std::optional<std::uint64_t> seed;
  std::size_t maxBodyBytes = 1 << 20;
  std::size_t maxUploadBytes = 64 << 20;
  std::shared_ptr<Clock> clock;  // null: the system clock
};

struct HttpRequest {
  std::string method;
  std::string path;
  std::multimap<std::string, std::string> query;
  std::string authorization;
  std::string contentType;
  std::string body;
  // A raw body streamed to disk instead of `body`: its file, size and digest.
  std::string bodyFile;
  std::uint64_t bodySize = 0;
  std::string bodySha256;
};

struct HttpResponse {
  int status = 200;
  std::string contentType = "application/json";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

// The answer for an error: its problem document with the status of its kind.
HttpResponse problemResponse(const Error& err);

class Service {
 public:
  Service(std::shared_ptr<const Catalog> catalog, ServiceConfig config);

  HttpResponse handle(const HttpRequest& request);

  // Objects, run numbers and settings as one document.
  json::Value saveState() const;
  Result<void> loadState(const json::Value& state);
  // Keeps every change in `db` from now on, each committed before its answer:
  // the state the file holds replaces the service's; a new file takes the service's.
  Result<void> keepIn(std::unique_ptr<StateDb> db);

  const ServiceConfig& config() const { return config_; }
  // The project made at start, so that a fresh server has somewhere to run tests.
  std::string demoProjectId() const { return demoProject_; }
  std::string demoScenarioId() const { return demoScenario_; }
  std::string demoTestConfigId() const { return demoTestConfig_; }
  Faults& faults() { return faults_; }
  // The operations that have handlers of their own in the route table.
  static std::vector<std::string_view> routedOperations();
  const Clock& clock() const { return *clock_; }

 private:
  struct Call;
  using Handler = Result<HttpResponse> (Service::*)(Call&);
  // One entry of the route table (service.cpp): an operation of the catalog by
  // its name, or one of the server's own calls under /_devserver/ by method and path.
  struct RouteHandler {
    std::string_view operation;  // empty: a call of the server's own
    std::string_view method;     // "": any method; "!GET": any but GET
    std::string_view path;       // ending in "/*": any path below it
    Handler handle;
  };
  static const std::vector<RouteHandler>& routes();

  Result<HttpResponse> dispatch(Call& call);
  Result<HttpResponse> admin(Call& call);
  Result<HttpResponse> byShape(Call& call);
  Result<HttpResponse> usingUpload(Call& call, const std::function<Result<HttpResponse>()>& answer);
  Result<HttpResponse> generic(Call& call);

  // Operations with handling of their own.
  Result<HttpResponse> systemInfo(Call& call);
  Result<HttpResponse> session(Call& call);
  Result<HttpResponse> startRun(Call& call);
  Result<HttpResponse> startPreflight(Call& call);
  Result<HttpResponse> getRun(Call& call);
  Result<HttpResponse> stopRun(Call& call);
  Result<HttpResponse> startRunLoad(Call& call);
  Result<HttpResponse> preflightResultOf(Call& call);
  Result<HttpResponse> exportRun(Call& call);
  Result<HttpResponse> runPolicy(Call& call);
  Result<HttpResponse> upload(Call& call);
  Result<HttpResponse> generateReport(Call& call);
  Result<HttpResponse> reportFile(Call& call);
  // The server's own calls.
  Result<HttpResponse> listFaults(Call& call);
  Result<HttpResponse> addFault(Call& call);
  Result<HttpResponse> clearFaults(Call& call);
  Result<HttpResponse> faultsMethodNotAllowed(Call& call);
  Result<HttpResponse> removeFault(Call& call);
  Result<HttpResponse> setOutcome(Call& call);
  Result<HttpResponse> setPreflightOutcome(Call& call);
  Result<HttpResponse> setRunPolicy(Call& call);
  Result<HttpResponse> setFeatures(Call& call);
  Result<HttpResponse> settings(Call& call);

  Result<HttpResponse> createRun(Call& call, bool preflight);
  Result<void> checkRunPolicy(const Call& call, const std::string& projectId);
  // The run the call's path names, moved on to `now`; `run` null when the path names none.
  struct PathRun {
    json::Object* run = nullptr;
    double now = 0;
  };
  Result<PathRun> pathRun(Call& call);
  Result<json::Object*> findUpload(const Call& call, const std::string& uploadId);
  Result<void> checkParents(const Call& call);
  json::Object* findIn(const std::string& createOp, const std::string& projectId, const json::Value& id);

  std::string newUUID();
  std::uint64_t draw();
  double simNow() const;
  std::string nowText() const { return formatTime(simNow()); }
  std::string runsCollection(const std::string& projectId) const;
  json::Value sessionDoc(const Token* token) const;
  std::string seed(const std::string& createOp, const std::string& projectId, json::Object object);
  static bool roleHas(const Catalog& catalog, const std::string& role, const std::string& permission);
  bool tokenHas(const Token& token, const std::string& permission) const;
  // Everything but the objects, as saveState has it. Under the lock.
  json::Object settingsLocked() const;
  Result<void> loadLocked(const json::Value& state);
  void applySettingsLocked(const json::Value& state);
  // Writes what changed since the last call to the state file, if there is
  // one; when the file refuses it, memory goes back to what the file holds.
  // Under the lock.
  Result<void> persist(bool replaceAll = false);
  void undoLocked();
  // The answer of a request once what it changed is kept. Under the lock.
  Result<HttpResponse> answerKept(Result<HttpResponse> answer, bool read);

  std::shared_ptr<const Catalog> catalog_;
  ServiceConfig config_;
  std::shared_ptr<Clock> clock_;
  // Collections kept in the store: their path template, and the shape each operation takes.
  std::set<std::string> collectionTemplates_;
  std::map<const Operation*, int> shapes_;
  std::string runsTemplate_;

  mutable std::mutex mutex_;
  Store store_;
  std::mt19937_64 rng_;
  std::uint64_t drawn_ = 0;                         // numbers drawn from rng_ since its seeding
  std::map<std::string, std::int64_t> runNumbers_;  // project id → last run number
  Outcome outcome_, preflightOutcome_;
  std::set<std::string> features_;
  json::Object runPolicy_;
  std::string demoProject_, demoScenario_, demoTestConfig_;
  std::string orgId_, userId_;
  Faults faults_;
  std::unique_ptr<StateDb> state_;
  // What the state file holds: a digest of each object's text, and each setting's text.
  std::map<std::pair<std::string, std::string>, std::size_t> savedObjects_;
  std::map<std::string, std::string> savedSettings_;
  // Files of uploads used up, removed once that is kept.
  std::vector<std::string> filesToRemove_;
  std::chrono::steady_clock::time_point startSteady_;
  double startWall_ = 0;
};

}  // namespace ferrovane::devserver
