// Durable commits shared between requests: inside a TSharedFlush the
// connection commits with synchronous=NORMAL (the write-ahead log is written
// but not flushed), and the request flushes the log file itself after the
// pharmacy lock is released. Whoever finds no flush running flushes for
// everyone: every commit made before its flush started is covered, so the
// requests that committed while one flush ran share the next.
//
// The flush goes through the log's own file object, the one SQLite writes the
// commits to (SQLITE_FCNTL_JOURNAL_POINTER), never through a file opened
// again by name: a name can come to mean another file (the log deleted and
// made anew), the object SQLite holds cannot, and the flush then takes the
// same road through the file system layer as SQLite's own flushes.
#include <sqlite3.h>

#include <cstdio>
#include <string>

#include "store/db_impl.h"

namespace apotrax::store {
namespace {

using TDurability = TApotraxDB::TImpl::TDurability;

// Under the pharmacy lock: the write-ahead log's file object, or null when
// the connection does not run one (then every commit is flushed by SQLite
// itself at commit time, synchronous=NORMAL included).
sqlite3_file* WalFile(TApotraxDB::TImpl& impl) {
  {
    TStatementUse mode(impl.Prepared("PRAGMA journal_mode;"));
    if (!mode->Step() || mode->Text("journal_mode") != "wal") return nullptr;
  }
  sqlite3_file* file = nullptr;
  if (sqlite3_file_control(impl.conn.Handle(), "main", SQLITE_FCNTL_JOURNAL_POINTER, &file) != SQLITE_OK)
    return nullptr;
  return file != nullptr && file->pMethods != nullptr ? file : nullptr;
}

}  // namespace

int SyncJournalFile(sqlite3_file* file) {
  return file->pMethods->xSync(file, SQLITE_SYNC_NORMAL);
}

std::uint64_t TApotraxDB::CommittedTicket() {
  TDurability& d = *impl_->durability;
  std::lock_guard lock(d.mutex);
  return d.committed;
}

bool TApotraxDB::WaitDurable(std::uint64_t ticket) {
  TDurability& d = *impl_->durability;
  std::unique_lock lock(d.mutex);
  while (!d.failed && d.durable < ticket) {
    if (d.flushing) {
      d.flushed.wait(lock);
      continue;
    }
    d.flushing = true;
    const std::uint64_t target = d.committed;
    sqlite3_file* const file = d.file;
    const auto flush_file = d.flush_file;
    lock.unlock();
    int rc = SQLITE_IOERR_FSYNC;
    if (file != nullptr) rc = flush_file ? flush_file(file) : SyncJournalFile(file);
    lock.lock();
    d.flushing = false;
    if (rc != SQLITE_OK) {
      if (!d.failed)
        std::fprintf(stderr, "[ZarvikCode] store flush to disk failed: %s; nothing more is written until restart\n",
                     file != nullptr ? sqlite3_errstr(rc) : "no write-ahead log open");
      d.failed = true;
    } else if (target > d.durable) {
      d.durable = target;
    }
    d.flushed.notify_all();
  }
  return !d.failed;
}

void AdoptJournalFile(TApotraxDB::TImpl& impl) {
  sqlite3_file* const wal = WalFile(impl);
  if (wal == nullptr) return;
  // The first flush of a new log also flushes its folder, which changes the
  // file object's own flags: done here, before any flush runs outside the
  // lock, so those only ever flush the file's data.
  if (const int rc = SyncJournalFile(wal); rc != SQLITE_OK)
    throw TDbError("the write-ahead log could not be flushed to disk", rc);
  TDurability& d = *impl.durability;
  std::lock_guard lock(d.mutex);
  d.file = wal;
}

void StopSharedFlushes(TApotraxDB::TImpl& impl) {
  TDurability& d = *impl.durability;
  std::unique_lock lock(d.mutex);
  d.flushed.wait(lock, [&d] { return !d.flushing; });
  d.file = nullptr;
}

void RefuseWriteAfterFailedFlush(TApotraxDB::TImpl& impl) {
  TDurability& d = *impl.durability;
  std::lock_guard lock(d.mutex);
  // Later commits are appended to the log after the frames whose flush
  // failed, and the log is read back only up to its first frame that did not
  // reach the disk: a commit made now could be confirmed and still vanish.
  if (d.failed)
    throw TDbError("a flush of the write-ahead log failed earlier; nothing is written until restart",
                   SQLITE_IOERR_FSYNC);
}

TSharedFlush::TSharedFlush(TApotraxDB& db) : db_(db) {
  TApotraxDB::TImpl& impl = db_.Impl();
  if (impl.sharing_flush) return;  // an outer scope already shares
  impl.conn.Exec("PRAGMA synchronous=NORMAL;");
  impl.sharing_flush = open_ = true;
  changes_at_start_ = sqlite3_total_changes64(impl.conn.Handle());
}

TSharedFlush::~TSharedFlush() {
  if (!open_) return;
  TApotraxDB::TImpl& impl = db_.Impl();
  impl.conn.ExecUnchecked("PRAGMA synchronous=FULL;");
  impl.sharing_flush = false;
}

std::uint64_t TSharedFlush::Finish() {
  if (!open_) return 0;
  TApotraxDB::TImpl& impl = db_.Impl();
  open_ = false;
  impl.sharing_flush = false;
  impl.conn.Exec("PRAGMA synchronous=FULL;");
  if (sqlite3_total_changes64(impl.conn.Handle()) == changes_at_start_) return 0;
  TDurability& d = *impl.durability;
  sqlite3_file* const wal = WalFile(impl);
  if (wal == nullptr) {
    // No log to flush later: the database file is flushed now, still under
    // the lock.
    sqlite3_file* main = nullptr;
    if (sqlite3_file_control(impl.conn.Handle(), "main", SQLITE_FCNTL_FILE_POINTER, &main) != SQLITE_OK ||
        main == nullptr || main->pMethods->xSync(main, SQLITE_SYNC_FULL) != SQLITE_OK)
      throw TDbError("the database file could not be flushed to disk", SQLITE_IOERR_FSYNC);
    std::lock_guard lock(d.mutex);
    return d.committed;
  }
  {
    std::lock_guard lock(d.mutex);
    if (d.file == wal) return ++d.committed;
  }
  // Not the log adopted at open (the journal mode never changes, so this is
  // not expected): flushed here, under the lock, and adopted. Commits made
  // into another log before cannot be flushed any more: refused as a failed
  // flush.
  const int rc = SyncJournalFile(wal);
  std::lock_guard lock(d.mutex);
  if (rc != SQLITE_OK || (d.file != nullptr && d.durable < d.committed)) {
    d.failed = true;
    std::fprintf(stderr, "[ZarvikCode] store flush to disk failed: %s; nothing more is written until restart\n",
                 rc != SQLITE_OK ? sqlite3_errstr(rc) : "the write-ahead log was replaced");
    return ++d.committed;
  }
  d.file = wal;
  d.durable = ++d.committed;
  return d.committed;
}

}  // namespace apotrax::store
