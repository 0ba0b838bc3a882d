#pragma once
// Internal to the store's source files: the connection, the statement cache
// and the one store transaction.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "base/result.h"
#include "store/database.h"
#include "store/sqlite_wrap.h"

namespace apotrax::store {

struct TApotraxDB::TImpl {
  explicit TImpl(const std::string& path) : database_path(path), conn(path) {}

  std::string database_path;
  TSqlConnection conn;
  std::unordered_map<std::string, std::unique_ptr<TSqlStatement>> statements;
  bool read_only = false;  // a reader's connection (TApotraxDB::TReadOnly)
  bool transaction_open = false;
  bool in_write = false;  // a write operation is running
  bool in_bulk = false;   // RunBulk is running: each write is a savepoint of its transaction
  int live_results = 0;   // OpenQuery result sets not yet released

  // The statement for this SQL text, prepared on first use and reused after.
  TSqlStatement& Prepared(const std::string& sql);

  void BeginIfNeeded();
  void Commit();
  void Rollback() noexcept;

  // Runs one write operation inside the store transaction: begins it when
  // none is open, commits at the end. Any error rolls everything back. A
  // constraint of the schema (unique, foreign key, check, trigger) is a
  // refusal carrying SQLite's text; every other error propagates. Called
  // inside another write (outside a bulk), `body` simply runs as part of the
  // outer write, whose end commits or rolls back the whole; its errors and
  // refusals reach the outer write as they are.
  base::TResult<> RunWrite(const std::function<void()>& body);
  // As RunWrite, for a write that may itself refuse part-way (a check that
  // needs what the transaction sees): a refusal from `body` rolls back
  // everything it wrote and is handed back.
  base::TResult<> RunCheckedWrite(const std::function<base::TResult<>()>& body);
  // Runs many writes as one transaction with one durable commit (the stock
  // import: one fdatasync instead of one per row). Inside it each RunWrite or
  // RunCheckedWrite is a savepoint: a refused write rolls back its own
  // changes alone, and the ones before and after it stay. Any other error
  // rolls back everything `body` wrote and propagates, so a failed bulk
  // leaves the store as it was.
  void RunBulk(const std::function<void()>& body);
  // One write of a bulk, in its own savepoint.
  base::TResult<> RunSavepoint(const std::function<base::TResult<>()>& body);

  // Shared flushes to disk (flush.cpp). Its mutex is the only lock a waiter
  // takes, so it is safe without the pharmacy lock.
  struct TDurability {
    std::mutex mutex;
    std::condition_variable flushed;
    std::uint64_t committed = 0;  // tickets handed out
    std::uint64_t durable = 0;    // every ticket up to this one is on disk
    bool flushing = false;        // one waiter flushes for all at a time
    bool failed = false;          // the disk refused a flush; stays set
    // The write-ahead log's file object as SQLite holds it (alive as long
    // as the connection: the journal mode never changes after open), set
    // once it has been flushed under the lock.
    sqlite3_file* file = nullptr;
    // The flush itself (an SQLite result code); tests replace it to play a
    // failing disk. The default is SyncJournalFile.
    std::function<int(sqlite3_file*)> flush_file;
  };
  std::shared_ptr<TDurability> durability = std::make_shared<TDurability>();
  bool sharing_flush = false;  // a TSharedFlush is open

  // The connection TReadView reads through, opened on first use and owned by
  // the writer so it lives exactly as long as the store; `reader_busy` is set
  // while a view uses it.
  std::unique_ptr<TApotraxDB> reader;
  std::atomic<bool> reader_busy{false};

  // Change tracking and the kept indicator figures (indicators.cpp), created on
  // first use. Declared last so it goes first, while the connection it
  // watches is still open.
  struct TDerivedFigures;
  std::shared_ptr<TDerivedFigures> derived;

  // The receipt series (checkout.cpp). `receipt_mark` is the highest sale
  // number this process knows was ever issued, from this store or any content
  // it held before; `receipt_mark_saved` is what the mark file beside the store
  // says, always at least every number handed out (see ReserveReceiptNumber).
  std::int64_t receipt_mark = 0;
  std::int64_t receipt_mark_saved = 0;

  ~TImpl();
};

// Flushes the data of the write-ahead log through its own file object;
// SQLITE_OK or SQLite's error code.
int SyncJournalFile(sqlite3_file* file);
// At open, after the first transaction: flushes the write-ahead log once and
// keeps its file object for the shared flushes. Throws TDbError when the
// flush fails.
void AdoptJournalFile(TApotraxDB::TImpl& impl);
// Before the connection closes: waits for a flush in progress and forgets
// the log's file object.
void StopSharedFlushes(TApotraxDB::TImpl& impl);
// Throws TDbError once a shared flush has failed: nothing is written until
// a restart shows what the disk holds.
void RefuseWriteAfterFailedFlush(TApotraxDB::TImpl& impl);

// Stops the change tracking and drops the kept figures (the content was
// replaced behind the connection's back); the next use starts afresh.
void DropDerivedFigures(TApotraxDB::TImpl& impl);

// Runs every schema step from the file's version up to kSchemaVersion in one
// transaction (all or nothing). Throws TSchemaTooNewError for a newer file
// and TDbError when a step fails.
void BringSchemaUpToDate(TApotraxDB::TImpl& impl);

// The per-day sales totals (day_totals.cpp). MigrateToDayTotals is the
// version step: the table, filled once from the full tables, and the triggers
// that keep it with every change of a sale or refund. DayTotalsKept says
// whether the table and all its triggers are there; EnsureDayTotals rebuilds
// both when not (true when it did). RecomputeDayTotals fills the table again
// from the full tables. Database errors throw.
void MigrateToDayTotals(TSqlConnection& conn);
bool DayTotalsKept(TSqlConnection& conn);
bool EnsureDayTotals(TApotraxDB::TImpl& impl);
void RecomputeDayTotals(TApotraxDB::TImpl& impl);

// Runs the schema steps that take a file of version `from` to version `to`
// (at most kSchemaVersion) on `conn`, in the caller's transaction if any, and
// leaves the recorded version alone. Restores use it to build the designed
// schema of a given version to compare a copy with.
void RunSchemaSteps(TSqlConnection& conn, std::int64_t from, std::int64_t to);

// The receipt mark: a small file beside the store holding the highest receipt
// number that may have been handed out, so that a store replaced by an older
// copy (a restore, or a file put back while the program was stopped) never
// issues a number twice. Loaded when the store opens; saved exactly before the
// content is replaced and at an orderly close; during sales it runs ahead in
// small reservations, so only one sale in a block writes it. No file for a
// store in memory. Failures to write throw base::TFailure.
void LoadReceiptMark(TApotraxDB::TImpl& impl);
void SaveReceiptMarkExactly(TApotraxDB::TImpl& impl);

struct TSaleIdempotency;
struct TSaleReceiptRecord;
// Inside a checkout's write: prunes expired keys and stores this one for the
// sale just inserted. Throws TDbError, which fails the whole checkout.
void StoreSaleIdempotency(TApotraxDB::TImpl& d, const TSaleIdempotency& idempotency, const TSaleReceiptRecord& sale);

}  // namespace apotrax::store
