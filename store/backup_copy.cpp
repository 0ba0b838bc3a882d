#include "store/backup_copy.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <map>
#include <set>
#include <system_error>
#include <tuple>

#include "platform/private_files.h"
#include "store/db_impl.h"
#include "store/settings.h"

namespace apotrax::store {
namespace {

// How long a copy waits, in all, for a writer of the source to finish.
constexpr int kBusyTimeoutMs = 4000;
constexpr int kBusyRetrySleepMs = 25;

// A connection of this file only, closed when it goes away.
class TRawConnection {
 public:
  TRawConnection(const std::string& path, int flags) {
    const int rc = sqlite3_open_v2(path.c_str(), &db_, flags | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
      const std::string message = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
      sqlite3_close_v2(db_);
      db_ = nullptr;
      throw TDbError("Cannot open database " + path + ": " + message, rc);
    }
    sqlite3_extended_result_codes(db_, 1);
    sqlite3_busy_timeout(db_, kBusyTimeoutMs);
  }
  ~TRawConnection() {
    if (db_) sqlite3_close_v2(db_);
  }
  TRawConnection(const TRawConnection&) = delete;
  TRawConnection& operator=(const TRawConnection&) = delete;
  sqlite3* Handle() const { return db_; }
  // Closes now; a failure to close is a failure of the copy.
  void Close() {
    sqlite3* db = db_;
    db_ = nullptr;
    const int rc = sqlite3_close(db);
    if (rc != SQLITE_OK) {
      sqlite3_close_v2(db);
      throw TDbError(std::string("closing a database copy: ") + sqlite3_errstr(rc), rc);
    }
  }

 private:
  sqlite3* db_ = nullptr;
};

// Every page of the source's main database into the destination's, in one
// step, so the copy is one read transaction of the source: a committed state.
// A source busy with a writer is waited for, up to the busy timeout.
void CopyAllPages(sqlite3* destination, sqlite3* source) {
  sqlite3_backup* backup = sqlite3_backup_init(destination, "main", source, "main");
  if (backup == nullptr)
    throw TDbError(std::string("starting the database copy: ") + sqlite3_errmsg(destination),
                   sqlite3_extended_errcode(destination));
  int rc = SQLITE_OK;
  for (int waited = 0;;) {
    rc = sqlite3_backup_step(backup, -1);
    if ((rc != SQLITE_BUSY && rc != SQLITE_LOCKED) || waited >= kBusyTimeoutMs) break;
    sqlite3_sleep(kBusyRetrySleepMs);
    waited += kBusyRetrySleepMs;
  }
  const int finished = sqlite3_backup_finish(backup);
  if (rc != SQLITE_DONE) throw TDbError(std::string("copying the database: ") + sqlite3_errstr(rc), rc);
  if (finished != SQLITE_OK)
    throw TDbError(std::string("finishing the database copy: ") + sqlite3_errmsg(destination), finished);
}

void RemoveCopy(const std::string& path) {
  std::error_code ec;
  for (const char* suffix : {"", "-journal", "-wal", "-shm"}) std::filesystem::remove(path + suffix, ec);
}

[[noreturn]] void FailFile(const std::string& step, const std::string& path, int error) {
  throw base::TFailure("The safety copy of the records could not be written.",
                       step + " " + path + ": " + std::generic_category().message(error));
}

void SyncPath(const std::string& path, int flags) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0) FailFile("opening", path, errno);
  const int synced = ::fsync(fd);
  const int error = errno;
  ::close(fd);
  if (synced != 0 && error != EINVAL) FailFile("flushing", path, error);
}

std::string TextOf(sqlite3* db, const char* sql) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK)
    throw TDbError(sqlite3_errmsg(db), sqlite3_extended_errcode(db));
  std::string text;
  const int rc = sqlite3_step(stmt);
  if (rc == SQLITE_ROW) {
    const unsigned char* value = sqlite3_column_text(stmt, 0);
    text = value ? reinterpret_cast<const char*>(value) : "";
  }
  sqlite3_finalize(stmt);
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) throw TDbError(sqlite3_errmsg(db), rc);
  return text;
}

// One entry of a database's schema as SQLite records it; the statement text
// with every run of white space made one blank.
struct TSchemaEntry {
  std::string type;
  std::string table;
  std::string sql;
  bool operator<(const TSchemaEntry& other) const {
    return std::tie(type, table, sql) < std::tie(other.type, other.table, other.sql);
  }
};
using TSchema = std::map<std::string, TSchemaEntry>;

std::string CollapsedBlanks(const char* text) {
  std::string out;
  bool blank = false;
  for (const char* c = text; c != nullptr && *c != '\0'; ++c) {
    const bool space = *c == ' ' || *c == '\t' || *c == '\n' || *c == '\r' || *c == '\f' || *c == '\v';
    if (space) {
      blank = !out.empty();
      continue;
    }
    if (blank) out += ' ';
    blank = false;
    out += *c;
  }
  return out;
}

TSchema ReadSchema(sqlite3* db) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT type, name, tbl_name, sql FROM main.sqlite_master;", -1, &stmt, nullptr) !=
      SQLITE_OK)
    throw TDbError(sqlite3_errmsg(db), sqlite3_extended_errcode(db));
  TSchema schema;
  int rc = SQLITE_OK;
  auto column = [stmt](int i) {
    const unsigned char* value = sqlite3_column_text(stmt, i);
    return value ? reinterpret_cast<const char*>(value) : "";
  };
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW)
    schema[column(1)] = TSchemaEntry{column(0), column(2), CollapsedBlanks(column(3))};
  sqlite3_finalize(stmt);
  if (rc != SQLITE_DONE) throw TDbError(sqlite3_errmsg(db), rc);
  return schema;
}

// SQLite's own statistics tables: ANALYZE makes them, a store may or may not
// have them, and what they hold only guides the planner.
bool IsStatisticsTable(const std::string& name) {
  return name == "sqlite_stat1" || name == "sqlite_stat4";
}

// The designed schema of a store at `version` as this program makes it, built
// in memory by the same steps the store runs. A store made before versions
// were recorded may have gained the generic-name column later, which SQLite
// records as a different statement text, so that form is built too.
std::vector<TSchema> DesignedSchemas(std::int64_t version) {
  const std::int64_t target = std::max<std::int64_t>(version, 1);
  std::vector<TSchema> schemas;
  auto build = [&](const std::string& first_statement) {
    TSqlConnection conn(":memory:");
    if (!first_statement.empty()) conn.Exec(first_statement);
    RunSchemaSteps(conn, 0, target);
    conn.Exec("ANALYZE;");
    schemas.push_back(ReadSchema(conn.Handle()));
  };
  build("");
  const auto products = schemas.front().find("products");
  const std::string column = " generic_name TEXT NOT NULL DEFAULT '',";
  if (products != schemas.front().end()) {
    std::string older = products->second.sql;
    const std::size_t at = older.find(column);
    if (at != std::string::npos) {
      older.erase(at, column.size());
      build(older + ";");
    }
  }
  return schemas;
}

// Whether a copy's schema is the designed one of its version: every table,
// index, trigger and view it holds is one this program makes, with the very
// statement this program makes it with, and (from version 1 on, where the
// steps that would add a missing one are not run again) nothing designed is
// missing. A trigger, a view, a changed column or constraint refuses the copy,
// since the store would run whatever it says.
base::TResult<> CheckDesignedSchema(sqlite3* candidate, std::int64_t version) {
  const TSchema schema = ReadSchema(candidate);
  const std::vector<TSchema> designed = DesignedSchemas(version);
  std::map<std::string, std::set<TSchemaEntry>> allowed;
  for (const TSchema& one : designed)
    for (const auto& [name, entry] : one) allowed[name].insert(entry);
  for (const auto& [name, entry] : schema) {
    const auto found = allowed.find(name);
    if (found == allowed.end())
      return base::Refuse(base::refusal::kInvalidInput,
                          "the copy holds " + entry.type + " '" + name + "', which this program does not make");
    if (found->second.count(entry) == 0)
      return base::Refuse(base::refusal::kInvalidInput,
                          "the copy's " + entry.type + " '" + name + "' is not made the way this program makes it");
  }
  if (version >= 1) {
    for (const auto& [name, entry] : designed.front()) {
      if (!IsStatisticsTable(name) && schema.count(name) == 0)
        return base::Refuse(base::refusal::kInvalidInput, "the copy lacks the " + entry.type + " '" + name + "'");
    }
  }
  return {};
}

}  // namespace

void SnapshotDatabaseFile(const std::string& database_path, const std::string& copy_path) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(database_path, ec))
    throw TDbError("the database " + database_path + " does not exist", SQLITE_CANTOPEN);
  RemoveCopy(copy_path);
  try {
    platform::EnsurePrivateFile(copy_path);
    TRawConnection source(database_path, SQLITE_OPEN_READONLY);
    TRawConnection copy(copy_path, SQLITE_OPEN_READWRITE);
    CopyAllPages(copy.Handle(), source.Handle());
    copy.Close();
  } catch (...) {
    RemoveCopy(copy_path);
    throw;
  }
}

void CopyStoreTo(TApotraxDB& db, const std::string& copy_path) {
  static std::atomic<unsigned long> serial{0};
  TApotraxDB::TImpl& impl = db.Impl();
  impl.Commit();
  // The highest receipt number handed out so far is saved before the sales
  // that hold it can go: the new content continues after it.
  SaveReceiptMarkExactly(impl);
  const std::string temp = copy_path + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(++serial);
  RemoveCopy(temp);
  try {
    platform::EnsurePrivateFile(temp);
    TRawConnection copy(temp, SQLITE_OPEN_READWRITE);
    CopyAllPages(copy.Handle(), impl.conn.Handle());
    copy.Close();
    SyncPath(temp, O_RDONLY);
    if (::rename(temp.c_str(), copy_path.c_str()) != 0) FailFile("replacing", copy_path, errno);
  } catch (...) {
    RemoveCopy(temp);
    throw;
  }
  const std::string folder = std::filesystem::path(copy_path).parent_path().string();
  SyncPath(folder.empty() ? "." : folder, O_RDONLY | O_DIRECTORY);
}

base::TResult<> CheckRestorableDatabase(const std::string& path) {
  try {
    TRawConnection candidate(path, SQLITE_OPEN_READWRITE);
    const std::string check = TextOf(candidate.Handle(), "PRAGMA quick_check;");
    if (check != "ok") return base::Refuse(base::refusal::kInvalidInput, "the copy fails the database check");
    const std::string version = TextOf(candidate.Handle(), "PRAGMA user_version;");
    const std::int64_t number = std::stoll(version.empty() ? "0" : version);
    if (number > kSchemaVersion)
      return base::Refuse(base::refusal::kInvalidInput, "the copy was made by a newer version of this program");
    if (number < 0) return base::Refuse(base::refusal::kInvalidInput, "the copy has no valid data version");
    if (TextOf(candidate.Handle(), "SELECT count(*) FROM sqlite_master;") == "0")
      return base::Refuse(base::refusal::kInvalidInput, "the copy holds no tables");
    base::TResult<> designed = CheckDesignedSchema(candidate.Handle(), number);
    if (!designed) return designed;
  } catch (const TDbError& e) {
    return base::Refuse(base::refusal::kInvalidInput, std::string("the copy cannot be opened (") + e.what() + ")");
  }
  return {};
}

void ReplaceStoreContent(TApotraxDB& db, const std::string& source_path) {
  TApotraxDB::TImpl& impl = db.Impl();
  impl.Commit();
  // The highest receipt number handed out so far is saved before the sales
  // that hold it can go: the new content continues after it.
  SaveReceiptMarkExactly(impl);
  // Cached statements and figures describe the old content; they go first, so
  // nothing prepared against the old schema or counted from the old rows
  // survives the copy.
  impl.statements.clear();
  DropDerivedFigures(impl);
  {
    TRawConnection source(source_path, SQLITE_OPEN_READWRITE);
    CopyAllPages(impl.conn.Handle(), source.Handle());
  }
  BringSchemaUpToDate(impl);
  SeedDefaultSettings(db);
  // The copy brings its own statistics, gathered whenever it was made.
  db.RefreshPlannerStatistics();
  // The new content reaches the disk before the caller answers: a checkpoint
  // syncs the log, copies it into the database file and syncs that, so a
  // power cut after the answer never brings the replaced records back.
  impl.conn.Exec("PRAGMA wal_checkpoint(FULL);");
}

}  // namespace apotrax::store
