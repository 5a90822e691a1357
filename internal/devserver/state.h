// The development server's state in an SQLite file: objects by collection in
// creation order, and named settings. Each commit is one transaction that is
// on disk (in the write-ahead log) when commit returns, so a process killed
// at any moment keeps every change it answered for. Not synchronised: the
// service holds its lock around every use.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/platform/core/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace ferrovane::devserver {

// One object written (its JSON text) or removed (no body).
struct StateChange {
  std::string collection;
  std::string id;
  std::optional<std::string> body;
};

// What a JSON state file of an older server holds, as the objects and
// settings of an SQLite one.
struct StateRecords {
  std::vector<StateChange> objects;
  std::vector<std::pair<std::string, std::string>> settings;
};
using JsonStateImport = std::function<Result<StateRecords>(const std::string& jsonText)>;

class StateDb {
 public:
  // Opens or creates the file and takes it for this process alone: a second
  // server on the same file is refused. A JSON state file that older servers
  // saved (a JSON object) is first converted, under the same lock, into an
  // SQLite file in its place by way of `importJson`; its text stays beside it
  // as FILE.imported. A kill half-way leaves the JSON file in place.
  static Result<std::unique_ptr<StateDb>> open(const std::string& path, const JsonStateImport& importJson = {});
  ~StateDb();
  StateDb(const StateDb&) = delete;
  StateDb& operator=(const StateDb&) = delete;

  struct Saved {
    std::vector<StateChange> objects;  // in creation order
    std::map<std::string, std::string> settings;
  };
  Result<Saved> load();
  // Writes the changes and settings (name, JSON text) in one transaction;
  // `replaceAll` first removes every object kept before.
  Result<void> commit(const std::vector<StateChange>& objects,
                      const std::vector<std::pair<std::string, std::string>>& settings, bool replaceAll = false);

 private:
  StateDb(sqlite3* db, std::string path, int lockFd) : db_(db), path_(std::move(path)), lockFd_(lockFd) {}
  // The database at `path`, whose file `lockFd` (or nothing: -1) holds locked.
  static Result<std::unique_ptr<StateDb>> connect(const std::string& path, int lockFd);
  Result<void> exec(const char* sql);
  // One statement, prepared once for the connection's life (a commit runs
  // the same few every time); nullptr when it cannot be prepared.
  sqlite3_stmt* prepared(const char* sql);
  Result<void> run(const char* sql);
  Error failure(std::string_view what) const;
  sqlite3* db_;
  std::map<const char*, sqlite3_stmt*> prepared_;
  std::string path_;
  int lockFd_;  // closed after the database: closing it earlier would drop SQLite's own locks
};

}  // namespace ferrovane::devserver
