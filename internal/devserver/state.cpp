#include "internal/devserver/state.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <sqlite3.h>

namespace ferrovane::devserver {

namespace {

// A prepared statement, finalised on every path.
class Statement {
 public:
  Statement(sqlite3* db, const char* sql) { rc_ = sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr); }
  // One the connection keeps prepared: left reset rather than finalised.
  explicit Statement(sqlite3_stmt* kept) : stmt_(kept), rc_(kept ? SQLITE_OK : SQLITE_ERROR), kept_(true) {}
  ~Statement() {
    if (!kept_) {
      sqlite3_finalize(stmt_);
    } else if (stmt_) {
      reset();
    }
  }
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
  bool kept_ = false;
};

constexpr const char* kBegin = "BEGIN IMMEDIATE";
constexpr const char* kCommit = "COMMIT";
constexpr const char* kRollback = "ROLLBACK";
constexpr const char* kDeleteAll = "DELETE FROM objects";
// An object keeps its place in creation order when it changes.
constexpr const char* kUpsert =
    "INSERT INTO objects (collection, id, body) VALUES (?1, ?2, ?3) "
    "ON CONFLICT (collection, id) DO UPDATE SET body = excluded.body";
constexpr const char* kRemove = "DELETE FROM objects WHERE collection = ?1 AND id = ?2";
constexpr const char* kSetting =
    "INSERT INTO settings (name, value) VALUES (?1, ?2) "
    "ON CONFLICT (name) DO UPDATE SET value = excluded.value";

constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS objects ("
    "  seq INTEGER PRIMARY KEY,"
    "  collection TEXT NOT NULL,"
    "  id TEXT NOT NULL,"
    "  body TEXT NOT NULL,"
    "  UNIQUE (collection, id));"
    "CREATE TABLE IF NOT EXISTS settings (name TEXT PRIMARY KEY, value TEXT NOT NULL);";

// Whether the file begins as the JSON state that older servers saved (a JSON
// object), rather than an SQLite database or nothing.
bool startsAsJson(int fd) {
  char buffer[512];
  for (off_t at = 0;;) {
    ssize_t n = ::pread(fd, buffer, sizeof buffer, at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    for (ssize_t i = 0; i < n; ++i)
      if (buffer[i] != ' ' && buffer[i] != '\t' && buffer[i] != '\r' && buffer[i] != '\n') return buffer[i] == '{';
    at += n;
  }
}

Result<std::string> readAll(int fd, const std::string& path) {
  std::string text;
  char buffer[65536];
  for (off_t at = 0;;) {
    ssize_t n = ::pread(fd, buffer, sizeof buffer, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errorf("state file {}: cannot read it: {}", path, std::strerror(errno)));
    if (n == 0) return text;
    text.append(buffer, static_cast<std::size_t>(n));
    at += n;
  }
}

Error inUse(const std::string& path) { return errorf("state file {} is in use by another process", path); }

// Opens the file `path` names and locks it for this process alone; the
// descriptor holds the lock. A file replaced between the opening and the
// locking (a JSON state converted by another server) is opened again.
Result<int> lockFile(const std::string& path) {
  for (int attempt = 0; attempt < 10; ++attempt) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return fail(errorf("state file {}: cannot open: {}", path, std::strerror(errno)));
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
      ::close(fd);
      return fail(inUse(path));
    }
    // Where the system has no such locks, SQLite's own lock still refuses a second server.
    struct stat held = {};
    struct stat named = {};
    if (::fstat(fd, &held) == 0 && ::stat(path.c_str(), &named) == 0 && held.st_ino == named.st_ino &&
        held.st_dev == named.st_dev)
      return fd;
    ::close(fd);
  }
  return fail(inUse(path));
}

}  // namespace

Error StateDb::failure(std::string_view what) const {
  return errorf("state file {}: {}: {}", path_, what, sqlite3_errmsg(db_));
}

Result<void> StateDb::exec(const char* sql) {
  if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) return fail(failure(sql));
  return {};
}

sqlite3_stmt* StateDb::prepared(const char* sql) {
  if (auto it = prepared_.find(sql); it != prepared_.end()) return it->second;
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return nullptr;
  }
  prepared_.emplace(sql, stmt);
  return stmt;
}

Result<void> StateDb::run(const char* sql) {
  Statement statement(prepared(sql));
  if (!statement.ok() || statement.step() != SQLITE_DONE) return fail(failure(sql));
  return {};
}

Result<std::unique_ptr<StateDb>> StateDb::connect(const std::string& path, int lockFd) {
  sqlite3* db = nullptr;
  int rc =
      sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
  std::unique_ptr<StateDb> state(new StateDb(db, path, lockFd));
  if (rc != SQLITE_OK) return fail(state->failure("cannot open"));
  // Exclusive: this process alone, and (taken before the journal mode) the
  // write-ahead log needs no shared-memory file beside the database.
  // WAL with synchronous=NORMAL: a commit's pages are written to the log
  // before it returns, so the operating system holds them even when the
  // process is killed; only a crash of the machine could cost the last
  // commits, never the file's consistency. FULL would add an fsync per write.
  // A longer log between checkpoints: the pages every write changes (the
  // settings, the last leaf) are copied back, and synced, less often.
  for (const char* step : {"PRAGMA locking_mode=EXCLUSIVE", "PRAGMA journal_mode=WAL", "PRAGMA synchronous=NORMAL",
                           "PRAGMA wal_autocheckpoint=8192",
                           // The write lock taken now makes a second server fail at its start.
                           "BEGIN IMMEDIATE", kSchema, "COMMIT"}) {
    if (auto ok = state->exec(step); !ok) {
      if (sqlite3_errcode(db) == SQLITE_BUSY || sqlite3_errcode(db) == SQLITE_LOCKED) return fail(inUse(path));
      return fail(ok.error());
    }
  }
  return state;
}

Result<std::unique_ptr<StateDb>> StateDb::open(const std::string& path, const JsonStateImport& importJson) {
  auto locked = lockFile(path);
  if (!locked) return fail(locked.error());
  int fd = *locked;
  if (importJson && startsAsJson(fd)) {
    // Converted while the JSON file is locked, into a file locked before it
    // takes the JSON file's place: a server starting meanwhile finds one or
    // the other locked and is refused.
    auto converted = [&]() -> Result<int> {
      auto text = readAll(fd, path);
      if (!text) return fail(text.error());
      auto records = importJson(*text);
      if (!records) return fail(withContext("state file " + path, records.error()));
      std::string building = path + ".importing";
      std::error_code ec;
      for (const char* suffix : {"", "-wal", "-journal"}) std::filesystem::remove(building + suffix, ec);
      int buildingFd = ::open(building.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      if (buildingFd < 0) return fail(errorf("state file {}: cannot import it: {}", path, std::strerror(errno)));
      auto written = [&]() -> Result<void> {
        if (::flock(buildingFd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) return fail(inUse(path));
        auto db = connect(building, -1);
        if (!db) return fail(db.error());
        if (auto ok = (*db)->commit(records->objects, records->settings, true); !ok) return fail(ok.error());
        db->reset();
        std::filesystem::copy_file(path, path + ".imported", std::filesystem::copy_options::overwrite_existing, ec);
        if (!ec) std::filesystem::rename(building, path, ec);
        if (ec) return fail(errorf("state file {}: cannot import it: {}", path, ec.message()));
        return {};
      }();
      if (!written) {
        ::close(buildingFd);
        std::filesystem::remove(building, ec);
        return fail(written.error());
      }
      return buildingFd;
    }();
    ::close(fd);
    if (!converted) return fail(converted.error());
    fd = *converted;
  }
  // The connection holds the lock from now on, and gives it up on every path.
  return connect(path, fd);
}

StateDb::~StateDb() {
  for (const auto& [sql, stmt] : prepared_) sqlite3_finalize(stmt);
  sqlite3_close(db_);
  if (lockFd_ >= 0) ::close(lockFd_);
}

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
  if (auto ok = run(kBegin); !ok) return fail(ok.error());
  auto written = [&]() -> Result<void> {
    if (replaceAll)
      if (auto ok = run(kDeleteAll); !ok) return fail(ok.error());
    Statement upsert(prepared(kUpsert));
    Statement remove(prepared(kRemove));
    Statement setting(prepared(kSetting));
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
    return run(kCommit);
  }();
  if (!written) static_cast<void>(run(kRollback));
  return written;
}

}  // namespace ferrovane::devserver
