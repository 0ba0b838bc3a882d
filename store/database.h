#pragma once
// The store's core: the one SQLite connection of the pharmacy database, its
// statement cache, its transaction and its versioned schema. Repositories
// (catalogue.h, checkout.h, records.h, settings.h, indicators.h, lists.h)
// build on it; the rest of the program reads and writes only through them.
//
// Not safe for concurrent use: callers serialise all access (the pharmacy
// lock does that at run time).
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

#include "base/failure.h"

namespace apotrax::store {

// The schema version this program writes. Version 1 is the designed schema;
// version 2 adds the sale Idempotency-Key table and the sale-lines index;
// version 3 the refill reminders and their "no reminders" marks; version 4
// stock adjustments, customer refunds with their lines and keys, register
// rows of controlled products moved outside a sale, and the tax outbox;
// version 5 the digests of imported stock files, the reason a batch was
// quarantined, and supplier returns marked as not taken from stock;
// version 6 the tax-invoice state, code lists, item registrations and
// transmitted invoices; version 7 the per-day sales and refund totals kept by
// triggers, and the register's index by time; version 8 the credit notes and
// stock movements sent to the tax authority.
inline constexpr int kSchemaVersion = 8;

// A failure of the database itself (disk full, I/O error, busy past its
// timeout, a broken file). what() carries SQLite's own text for the log; the
// user is shown PublicMessage().
class TDbError : public base::TFailure {
 public:
  explicit TDbError(const std::string& detail, int code = 1 /* SQLITE_ERROR */);
  // SQLite's result code (extended when known).
  int Code() const { return code_; }
  // True for a constraint of the schema (unique, foreign key, check, trigger).
  bool IsConstraint() const { return (code_ & 0xff) == 19 /* SQLITE_CONSTRAINT */; }

 private:
  int code_;
};

// Raised when the file was written by a newer program (its schema version is
// higher than kSchemaVersion); the file is left untouched.
class TSchemaTooNewError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A text value for a named parameter of a read: {"today", "2026-06-15"}
// binds :today.
struct TBoundText {
  std::string_view name;
  std::string_view value;
};

// A result set positioned on its first row. NULL columns read as 0, 0.0 or
// empty text. Reading a column name the statement does not have throws.
class TQueryResult {
 public:
  virtual ~TQueryResult() = default;
  virtual bool Eof() const = 0;
  virtual void Next() = 0;
  virtual std::int64_t Int(std::string_view column) const = 0;
  virtual double Real(std::string_view column) const = 0;
  virtual std::string Text(std::string_view column) const = 0;
  virtual bool IsNull(std::string_view column) const = 0;
};

class TApotraxDB {
 public:
  // Creates the folder, opens or creates the file, applies the connection
  // settings, brings the schema up to kSchemaVersion and seeds the settings
  // row. Throws TSchemaTooNewError (file untouched) for a newer file, and
  // TDbError or std::runtime_error when the file cannot be opened or a schema
  // step fails.
  explicit TApotraxDB(const std::string& database_path);
  // A second connection to a store's file that only reads (see TReadView in
  // indicators.h): no schema step, no seed, no statistics, nothing written,
  // and closed without a checkpoint. The file must exist and be a store.
  struct TReadOnly {};
  TApotraxDB(const std::string& database_path, TReadOnly);
  // Commits anything open, checkpoints and truncates the WAL, closes.
  virtual ~TApotraxDB();
  TApotraxDB(const TApotraxDB&) = delete;
  TApotraxDB& operator=(const TApotraxDB&) = delete;

  const std::string& DatabasePath() const;
  // The schema version of the open file (kSchemaVersion once opened).
  int SchemaVersion();

  // Runs a read statement given as text, with `texts` bound by name (every
  // name given must appear in the statement). For the store's repositories,
  // tests and tools; the rest of the program reads through repository
  // functions. Outside a write operation an open transaction is committed
  // first so the read sees every committed change, and a failing statement is
  // retried once after a rollback; the second failure throws TDbError.
  std::unique_ptr<TQueryResult> OpenQuery(const std::string& sql, std::initializer_list<TBoundText> texts = {});

  // Keeps the query planner's statistics true to the tables: runs SQLite's
  // own PRAGMA optimize (with its analysis limit), then analyses again every
  // table whose recorded row count is ten times off what the table now holds
  // (a store whose statistics were gathered while it was nearly empty would
  // otherwise scan every batch for every product). Cheap when nothing is
  // stale: a lookup of the largest row id per table. Called at open, after
  // bulk changes (stock import, restore) and every few hours while running.
  // A failure is not fatal: the statistics only guide the planner.
  void RefreshPlannerStatistics() noexcept;

  // Durable commits shared between requests (see TSharedFlush). The ticket
  // of everything committed so far; called under the pharmacy lock.
  std::uint64_t CommittedTicket();
  // Returns once everything committed up to `ticket` is on disk. Safe from
  // any thread and meant to be called WITHOUT the pharmacy lock, so other
  // requests use the store while the disk works; one flush covers every
  // commit made before it started, so requests waiting together share it.
  // False when the disk refused a flush: what was committed since the last
  // good flush may be lost, and from then on every wait answers false until
  // the program is restarted (a later flush reporting success would not
  // prove that the data of the refused one reached the disk).
  bool WaitDurable(std::uint64_t ticket);

  struct TImpl;  // shared by the store's source files only
  TImpl& Impl() { return *impl_; }

 private:
  std::unique_ptr<TImpl> impl_;
};

// Lets the commits of one request reach the write-ahead log without each
// waiting for the disk. Opened and finished under the pharmacy lock; the
// caller then waits with WaitDurable(ticket) after releasing the lock and
// answers only when it returns true. Commits outside such a scope keep
// flushing to disk before they return, as always. The journal is the
// write-ahead log, whose frames carry checksums: a transaction whose flush
// did not complete is dropped whole at the next open, never half applied.
class TSharedFlush {
 public:
  explicit TSharedFlush(TApotraxDB& db);
  // Restores the per-commit flush if Finish was not called (an exception).
  ~TSharedFlush();
  TSharedFlush(const TSharedFlush&) = delete;
  TSharedFlush& operator=(const TSharedFlush&) = delete;

  // Ends the scope: the ticket to wait for, 0 when nothing was written.
  std::uint64_t Finish();

 private:
  TApotraxDB& db_;
  bool open_ = false;
  std::int64_t changes_at_start_ = 0;
};

}  // namespace apotrax::store
