#include "internal/devserver/state.h"

#include <fstream>

#include <sqlite3.h>

namespace ferrovane::devserver {

namespace {

// A prepared statement, finalised on every path.
class Statement {
 public:
  Statement(sqlite3* db, const char* sql) { rc_ = sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr); }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  bool ok() const { return rc_ == SQLITE_OK; }
  bool bind(int at, std::string_view text) {
    return sqlite3_bind_text(stmt_, at, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT) == SQLITE_OK;
  }
  // SQLITE_ROW, SQLITE_DONE or an error code.
  int step() { return sqlite3_step(stmt_); }
  void reset() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }
  std::string column(int at) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, at));
    return text ? std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, at))) : std::string();
  }

 private:
  sqlite3_stmt* stmt_ = nullptr;
  int rc_ = SQLITE_ERROR;
};

constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS objects ("
    "  seq INTEGER PRIMARY KEY,"
    "  collection TEXT NOT NULL,"
    "  id TEXT NOT NULL,"
    "  body TEXT NOT NULL,"
    "  UNIQUE (collection, id));"
    "CREATE TABLE IF NOT EXISTS settings (name TEXT PRIMARY KEY, value TEXT NOT NULL);";

}  // namespace

bool isJsonState(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  char c = 0;
  while (in.get(c))
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') return c == '{';
  return false;
}

Error StateDb::failure(std::string_view what) const {
  return errorf("state file {}: {}: {}", path_, what, sqlite3_errmsg(db_));
}

Result<void> StateDb::exec(const char* sql) {
  if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) return fail(failure(sql));
  return {};
}

Result<std::unique_ptr<StateDb>> StateDb::open(const std::string& path) {
  sqlite3* db = nullptr;
  int rc =
      sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
  std::unique_ptr<StateDb> state(new StateDb(db, path));
  if (rc != SQLITE_OK) return fail(state->failure("cannot open"));
  // Exclusive: this process alone, and (taken before the journal mode) the
  // write-ahead log needs no shared-memory file beside the database.
  // WAL with synchronous=NORMAL: a commit's pages are written to the log
  // before it returns, so the operating system holds them even when the
  // process is killed; only a crash of the machine could cost the last
  // commits, never the file's consistency. FULL would add an fsync per write.
  for (const char* step : {"PRAGMA locking_mode=EXCLUSIVE", "PRAGMA journal_mode=WAL", "PRAGMA synchronous=NORMAL",
                           // The write lock taken now makes a second server fail at its start.
                           "BEGIN IMMEDIATE", kSchema, "COMMIT"}) {
    if (auto ok = state->exec(step); !ok) {
      if (sqlite3_errcode(db) == SQLITE_BUSY || sqlite3_errcode(db) == SQLITE_LOCKED)
        return fail(errorf("state file {} is in use by another process", path));
      return fail(ok.error());
    }
  }
  return state;
}

StateDb::~StateDb() { sqlite3_close(db_); }

Result<StateDb::Saved> StateDb::load() {
  Saved saved;
  Statement objects(db_, "SELECT collection, id, body FROM objects ORDER BY seq");
  if (!objects.ok()) return fail(failure("cannot read the objects"));
  int rc;
  while ((rc = objects.step()) == SQLITE_ROW)
    saved.objects.push_back({objects.column(0), objects.column(1), objects.column(2)});
  if (rc != SQLITE_DONE) return fail(failure("cannot read the objects"));
  Statement settings(db_, "SELECT name, value FROM settings");
  if (!settings.ok()) return fail(failure("cannot read the settings"));
  while ((rc = settings.step()) == SQLITE_ROW) saved.settings[settings.column(0)] = settings.column(1);
  if (rc != SQLITE_DONE) return fail(failure("cannot read the settings"));
  return saved;
}

Result<void> StateDb::commit(const std::vector<StateChange>& objects,
                             const std::vector<std::pair<std::string, std::string>>& settings, bool replaceAll) {
  if (auto ok = exec("BEGIN IMMEDIATE"); !ok) return fail(ok.error());
  auto written = [&]() -> Result<void> {
    if (replaceAll)
      if (auto ok = exec("DELETE FROM objects"); !ok) return fail(ok.error());
    // An object keeps its place in creation order when it changes.
    Statement upsert(db_,
                     "INSERT INTO objects (collection, id, body) VALUES (?1, ?2, ?3) "
                     "ON CONFLICT (collection, id) DO UPDATE SET body = excluded.body");
    Statement remove(db_, "DELETE FROM objects WHERE collection = ?1 AND id = ?2");
    Statement setting(db_,
                      "INSERT INTO settings (name, value) VALUES (?1, ?2) "
                      "ON CONFLICT (name) DO UPDATE SET value = excluded.value");
    if (!upsert.ok() || !remove.ok() || !setting.ok()) return fail(failure("cannot prepare a write"));
    for (const auto& change : objects) {
      Statement& statement = change.body ? upsert : remove;
      statement.reset();
      bool bound = statement.bind(1, change.collection) && statement.bind(2, change.id) &&
                   (!change.body || statement.bind(3, *change.body));
      if (!bound || statement.step() != SQLITE_DONE) return fail(failure("cannot write an object"));
    }
    for (const auto& [name, value] : settings) {
      setting.reset();
      if (!setting.bind(1, name) || !setting.bind(2, value) || setting.step() != SQLITE_DONE)
        return fail(failure("cannot write a setting"));
    }
    return exec("COMMIT");
  }();
  if (!written) static_cast<void>(exec("ROLLBACK"));
  return written;
}

}  // namespace ferrovane::devserver
