// Durable commits shared between requests: inside a TSharedFlush the
// connection commits with synchronous=NORMAL (the write-ahead log is written
// but not flushed), and the request flushes the log file itself after the
// pharmacy lock is released. Whoever finds no flush running flushes for
// everyone: every commit made before its flush started is covered, so the
// requests that committed while one flush ran share the next.
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "store/db_impl.h"

namespace apotrax::store {
namespace {

using TDurability = TApotraxDB::TImpl::TDurability;

// The file the commits of this connection went to: the write-ahead log, or
// the database file itself when there is none.
std::string JournalPath(const TApotraxDB::TImpl& impl) {
  const std::string wal = impl.database_path + "-wal";
  struct stat info {};
  return ::stat(wal.c_str(), &info) == 0 ? wal : impl.database_path;
}

// Under the pharmacy lock: makes sure the file kept for flushing is the one
// on disk now. False (with the reason logged) when it cannot be opened.
bool KeepJournalOpen(TApotraxDB::TImpl& impl, TDurability& d) {
  const std::string path = JournalPath(impl);
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    std::fprintf(stderr, "[ZarvikCode] store journal %s not found: %s\n", path.c_str(), std::strerror(errno));
    return false;
  }
  std::lock_guard lock(d.mutex);
  if (d.file && d.file_device == info.st_dev && d.file_inode == info.st_ino) return true;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    std::fprintf(stderr, "[ZarvikCode] store journal %s not opened: %s\n", path.c_str(), std::strerror(errno));
    return false;
  }
  // Closed when the last flush that uses it is done.
  d.file = std::shared_ptr<const int>(new int(fd), [](const int* owned) {
    ::close(*owned);
    delete owned;
  });
  d.file_device = info.st_dev;
  d.file_inode = info.st_ino;
  return true;
}

}  // namespace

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
    const std::shared_ptr<const int> file = d.file;
    const auto flush_file = d.flush_file;
    lock.unlock();
    int failed_errno = 0;
    if (!file) {
      failed_errno = EBADF;
    } else if ((flush_file ? flush_file(*file) : ::fdatasync(*file)) != 0) {
      failed_errno = errno != 0 ? errno : EIO;
    }
    lock.lock();
    d.flushing = false;
    if (failed_errno != 0) {
      if (!d.failed)
        std::fprintf(stderr, "[ZarvikCode] store flush to disk failed: %s; sales are refused until restart\n",
                     std::strerror(failed_errno));
      d.failed = true;
    } else if (target > d.durable) {
      d.durable = target;
    }
    d.flushed.notify_all();
  }
  return !d.failed;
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
  if (!KeepJournalOpen(impl, d)) {
    // No file to flush by hand: the whole database file is flushed by
    // SQLite instead, still under the lock.
    impl.conn.Exec("PRAGMA wal_checkpoint(FULL);");
    std::lock_guard lock(d.mutex);
    return d.committed;
  }
  std::lock_guard lock(d.mutex);
  return ++d.committed;
}

}  // namespace apotrax::store
