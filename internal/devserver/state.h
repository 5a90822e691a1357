// The development server's state in an SQLite file: objects by collection in
// creation order, and named settings. Each commit is one transaction that is
// on disk (in the write-ahead log) when commit returns, so a process killed
// at any moment keeps every change it answered for. Not synchronised: the
// service holds its lock around every use.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/platform/core/error.h"

struct sqlite3;

namespace ferrovane::devserver {

// One object written (its JSON text) or removed (no body).
struct StateChange {
  std::string collection;
  std::string id;
  std::optional<std::string> body;
};

class StateDb {
 public:
  // Opens or creates the file and takes it for this process alone: a second
  // server on the same file is refused.
  static Result<std::unique_ptr<StateDb>> open(const std::string& path);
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
  StateDb(sqlite3* db, std::string path) : db_(db), path_(std::move(path)) {}
  Result<void> exec(const char* sql);
  Error failure(std::string_view what) const;
  sqlite3* db_;
  std::string path_;
};

// Whether the file begins as the JSON state that older servers saved (a JSON
// object), rather than an SQLite database or nothing.
bool isJsonState(const std::string& path);

}  // namespace ferrovane::devserver
