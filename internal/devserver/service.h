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
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/platform/json/json.h"
#include "internal/devserver/catalog.h"
#include "internal/devserver/clock.h"
#include "internal/devserver/exchange.h"
#include "internal/devserver/faults.h"
#include "internal/devserver/ids.h"
#include "internal/devserver/persistence.h"
#include "internal/devserver/runs.h"
#include "internal/devserver/settings.h"
#include "internal/devserver/shapes.h"
#include "internal/devserver/state.h"
#include "internal/devserver/store.h"
#include "internal/devserver/tokens.h"
#include "internal/platform/core/error.h"

namespace ferrovane::devserver {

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
  std::string demoProjectId() const { return settings_.demoProject; }
  std::string demoScenarioId() const { return settings_.demoScenario; }
  std::string demoTestConfigId() const { return settings_.demoTestConfig; }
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
  // What the handling by shape makes of a call: the object of the store it made
  // or found, which a handler may add to before it is answered, or an answer of
  // its own (a page of a list, a removal, a file, a made-up document).
  struct Generic {
    json::Object* object = nullptr;
    bool made = false;    // `object` is new
    HttpResponse answer;  // when `object` is null
  };
  Result<Generic> generic(Call& call);
  // The answer of the call for what generic made of it.
  static HttpResponse answerOf(const Call& call, const Generic& made);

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
  Result<HttpResponse> runMetrics(Call& call);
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
  double simNow() const;
  std::string nowText() const { return formatTime(simNow()); }
  std::string runsCollection(const std::string& projectId) const;
  json::Value sessionDoc(const Token* token) const;
  std::string seed(const std::string& createOp, const std::string& projectId, json::Object object);
  // Everything but the objects, as saveState has it. Under the lock.
  json::Object settingsLocked() const;
  Result<void> loadLocked(const json::Value& state);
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
  std::map<const Operation*, Shape> shapes_;
  std::string runsTemplate_;

  mutable std::mutex mutex_;
  Store store_;
  IdSequence ids_;
  Settings settings_;
  Faults faults_;
  std::unique_ptr<Persistence> persistence_;  // null: nothing is kept in a file
  // Files of uploads used up, removed once that is kept.
  std::vector<std::string> filesToRemove_;
  std::chrono::steady_clock::time_point startSteady_;
  double startWall_ = 0;
};

}  // namespace ferrovane::devserver
