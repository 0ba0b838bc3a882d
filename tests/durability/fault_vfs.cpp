/*
 * Sits between SQLite and its unix file layer, so that a test can fail a chosen call or rewrite
 * the files as a power cut would have left them. Install registers the layer and Arm resets the
 * shared state; files then opened under the armed folder send their counted calls through Gate,
 * which picks success, an injected error or the cut. Writes and truncations record sector
 * contents, a successful flush discards them, and ApplyPowerLoss turns what remains into file
 * contents. Arm and Disarm both drop that record, so neither may come between the run and
 * ApplyPowerLoss.
 */
#include "tests/durability/fault_vfs.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace apotrax::testing {
namespace {

// The unit in which writes are tracked and lost. Dividing an offset by it gives the sector number,
// so bytes 1000 to 1099 touch sectors 1 and 2.
constexpr std::int64_t kSector = 512;

// One sector written since the file's last flush.
struct TSector {
  std::string flushed;                // its content as of the last flush
  std::vector<std::string> versions;  // every content written since, oldest first
  bool doubtful = false;              // a flush that should have covered it failed
};

// Kept per path and not per connection: two handles on one file share it, and it outlives a close,
// which ApplyPowerLoss depends on. A sector absent from `dirty` has nothing to undo.
struct TFileState {
  std::int64_t flushed_size = 0;
  std::map<std::int64_t, TSector> dirty;
};

// The kind selects the error code, and its value is also the index into by_kind, so a new kind
// needs a larger array there.
enum class TCall { kRead, kWrite, kSync, kTruncate, kLock, kOther };

// The mutex guards all of this except `real`, which Install sets before the layer is registered
// and which the shims then read without locking.
struct TShared {
  std::mutex mutex;
  sqlite3_vfs* real = nullptr;
  bool armed = false;
  std::string folder;
  TFaultPlan plan;
  std::uint64_t calls = 0;
  std::array<std::uint64_t, 6> by_kind{};
  bool cut = false;
  std::uint64_t faults = 0;
  // Only growth of watched files is charged against this; overwriting bytes a file already has
  // costs nothing.
  std::int64_t disk_left = 0;
  bool disk_freed = false;
  std::map<std::string, TFileState> files;
  std::map<std::string, std::optional<std::string>> outside_at_cut;  // content, or none when absent
};

TShared& Shared() {
  static TShared* shared = new TShared;  // outlives every connection, never destroyed
  return *shared;
}

// SQLite allocates this and hands it back as a sqlite3_file pointer, so `base` must stay the first
// member for the casts in Shim and Real to hold.
struct TShimFile {
  sqlite3_file base;
  sqlite3_file* real;
  const char* path;  // SQLite keeps the name alive until the file is closed
  // Decided once, at open: a file already open when Arm is called stays unwatched, so connections
  // have to be opened after Arm.
  bool watched;
};

sqlite3_file* Real(sqlite3_file* file) {
  return reinterpret_cast<TShimFile*>(file)->real;
}
TShimFile* Shim(sqlite3_file* file) {
  return reinterpret_cast<TShimFile*>(file);
}

// Gives SQLite the error it would get from a real failure of that operation. Callers that count as
// kOther or kLock may swap the code for a narrower one.
int CallError(TCall kind) {
  switch (kind) {
    case TCall::kRead:
      return SQLITE_IOERR_READ;
    case TCall::kWrite:
      return SQLITE_IOERR_WRITE;
    case TCall::kSync:
      return SQLITE_IOERR_FSYNC;
    case TCall::kTruncate:
      return SQLITE_IOERR_TRUNCATE;
    case TCall::kLock:
      return SQLITE_IOERR_LOCK;
    case TCall::kOther:
      return SQLITE_IOERR;
  }
  return SQLITE_IOERR;
}

// Calls of kind kOther map to kNone, which Gate never matches: they can be cut off by a power loss
// but not picked for a single I/O error. kDiskFull has no call kind either, because ShimWrite
// handles it by size.
TFaultKind FaultOf(TCall kind) {
  switch (kind) {
    case TCall::kRead:
      return TFaultKind::kRead;
    case TCall::kWrite:
      return TFaultKind::kWrite;
    case TCall::kSync:
      return TFaultKind::kSync;
    case TCall::kTruncate:
      return TFaultKind::kTruncate;
    case TCall::kLock:
      return TFaultKind::kLock;
    case TCall::kOther:
      return TFaultKind::kNone;
  }
  return TFaultKind::kNone;
}

// The power goes (the mutex held): the outside files are noted as they are.
void Cut(TShared& s) {
  s.cut = true;
  s.outside_at_cut.clear();
  for (const std::string& path : s.plan.outside_files) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
      // Absent is kept apart from empty: ApplyPowerLoss deletes a file noted as absent, but writes
      // an empty one back as empty.
      s.outside_at_cut[path] = std::nullopt;
      continue;
    }
    std::ostringstream content;
    content << in.rdbuf();
    s.outside_at_cut[path] = content.str();
  }
}

// Counts one call of a watched file (the mutex held): its error when the
// power is cut or the plan fails this one, else SQLITE_OK.
int Gate(TShared& s, TCall kind, bool* injected = nullptr) {
  // Calls refused after the cut are not counted, so the total stops where the power went.
  if (s.cut) return CallError(kind);
  ++s.calls;
  // With cut_at_call = 5, calls 1 to 4 go through and the fifth fails without reaching the file.
  // That fifth call is in `calls` but not in by_kind, which is raised only further down.
  if (s.plan.cut_at_call != 0 && s.calls >= s.plan.cut_at_call) {
    Cut(s);
    return CallError(kind);
  }
  const std::uint64_t n = ++s.by_kind[static_cast<int>(kind)];
  // Equality makes the fault strike once: with fault_at = 3 the third call of the kind fails and a
  // retry, being the fourth, succeeds. Counting starts at 1, so a fault_at of 0 never strikes.
  if (s.plan.fault != TFaultKind::kNone && s.plan.fault == FaultOf(kind) && n == s.plan.fault_at) {
    ++s.faults;
    if (injected) *injected = true;
    return CallError(kind);
  }
  return SQLITE_OK;
}

// Asks the real file directly. Going through ShimFileSize would count a call the program never
// made, and would lock the mutex a second time while the caller holds it. An error reads as size
// 0.
std::int64_t RealSize(sqlite3_file* real) {
  sqlite3_int64 size = 0;
  return real->pMethods->xFileSize(real, &size) == SQLITE_OK ? size : 0;
}

// Returns a full sector whatever the file's length, and bypasses Gate so that bookkeeping does not
// shift the call numbers a plan refers to.
std::string ReadSector(sqlite3_file* real, std::int64_t sector) {
  std::string bytes(kSector, '\0');
  // A short read fills the rest with zeros, as a file extended later reads.
  real->pMethods->xRead(real, bytes.data(), kSector, sector * kSector);
  return bytes;
}

TFileState& StateOf(TShared& s, TShimFile* f) {
  auto [it, added] = s.files.try_emplace(f->path);
  // Only the first sight of a path sets the flushed size: what the file holds then counts as
  // durable. A second open must not reset it, or unflushed growth would pass as flushed.
  if (added) it->second.flushed_size = RealSize(f->real);
  return it->second;
}

// Keeps the flushed content of every sector in [first, last] not yet written
// since the last flush.
void KeepFlushed(TFileState& state, sqlite3_file* real, std::int64_t first, std::int64_t last) {
  // Must run before the real write or truncation, while the old bytes are still there. A sector
  // already in the map is skipped, since its present content is itself unflushed.
  for (std::int64_t sector = first; sector <= last; ++sector)
    if (!state.dirty.contains(sector)) state.dirty[sector].flushed = ReadSector(real, sector);
}

// Must run after the real call. It reads whole sectors back, so a 100-byte write is stored as the
// full 512 bytes it produced, merged with what was around it.
void RecordVersions(TFileState& state, sqlite3_file* real, std::int64_t first, std::int64_t last) {
  for (std::int64_t sector = first; sector <= last; ++sector) {
    TSector& entry = state.dirty[sector];
    entry.versions.push_back(ReadSector(real, sector));
    entry.doubtful = false;  // written again: the next flush carries it
  }
}

// ---- File methods ------------------------------------------------------------------

int ShimClose(sqlite3_file* file) {
  sqlite3_file* real = Real(file);
  const int rc = real->pMethods ? real->pMethods->xClose(real) : SQLITE_OK;
  file->pMethods = nullptr;
  return rc;
}

int ShimRead(sqlite3_file* file, void* out, int amount, sqlite3_int64 offset) {
  TShimFile* f = Shim(file);
  if (f->watched) {
    TShared& s = Shared();
    std::lock_guard lock(s.mutex);
    if (const int rc = Gate(s, TCall::kRead)) return rc;
  }
  return f->real->pMethods->xRead(f->real, out, amount, offset);
}

// The order matters: Gate and the disk space check come first so that a refused write changes
// nothing, then the old sectors are saved, the write is made and the new contents are recorded.
int ShimWrite(sqlite3_file* file, const void* data, int amount, sqlite3_int64 offset) {
  TShimFile* f = Shim(file);
  if (!f->watched) return f->real->pMethods->xWrite(f->real, data, amount, offset);
  TShared& s = Shared();
  std::lock_guard lock(s.mutex);
  if (const int rc = Gate(s, TCall::kWrite)) return rc;
  const std::int64_t size = RealSize(f->real);
  // Only bytes past the present end count. In a 4096-byte file, 4096 bytes at offset 4096 grow it
  // by 4096, while the same write at offset 0 grows it by 0.
  const std::int64_t growth = std::max<std::int64_t>(0, offset + amount - size);
  if (s.plan.fault == TFaultKind::kDiskFull && !s.disk_freed && growth > 0) {
    // With 6000 bytes left, a growth of 4096 passes and leaves 1904; the next 4096 is refused
    // whole and leaves the 1904 for smaller writes.
    if (growth > s.disk_left) {
      ++s.faults;
      return SQLITE_FULL;
    }
    s.disk_left -= growth;
  }
  TFileState& state = StateOf(s, f);
  // The last byte written is offset + amount - 1. Without the -1, a 512-byte write at offset 0
  // would also mark sector 1.
  const std::int64_t first = offset / kSector, last = (offset + amount - 1) / kSector;
  KeepFlushed(state, f->real, first, last);
  const int rc = f->real->pMethods->xWrite(f->real, data, amount, offset);
  // Recorded even when the real write failed, because part of the data may have reached the file.
  RecordVersions(state, f->real, first, last);
  return rc;
}

int ShimTruncate(sqlite3_file* file, sqlite3_int64 size) {
  TShimFile* f = Shim(file);
  if (!f->watched) return f->real->pMethods->xTruncate(f->real, size);
  TShared& s = Shared();
  std::lock_guard lock(s.mutex);
  if (const int rc = Gate(s, TCall::kTruncate)) return rc;
  TFileState& state = StateOf(s, f);
  const std::int64_t old_size = RealSize(f->real);
  const std::int64_t first = size / kSector;
  const std::int64_t last = (std::max<std::int64_t>(old_size, size) - 1) / kSector;
  // Sectors past the flushed size have no flushed content to save, so the range stops there. With
  // 2048 bytes flushed, cutting to 1000 covers sectors 1 to 3; sector 1 is included because it
  // loses its tail.
  if (last >= first) KeepFlushed(state, f->real, first, std::min(last, (state.flushed_size - 1) / kSector));
  const int rc = f->real->pMethods->xTruncate(f->real, size);
  if (last >= first) RecordVersions(state, f->real, first, std::min(last, (state.flushed_size - 1) / kSector));
  return rc;
}

int ShimSync(sqlite3_file* file, int flags) {
  TShimFile* f = Shim(file);
  if (!f->watched) return f->real->pMethods->xSync(f->real, flags);
  TShared& s = Shared();
  std::lock_guard lock(s.mutex);
  bool injected = false;
  const int rc = Gate(s, TCall::kSync, &injected);
  TFileState& state = StateOf(s, f);
  if (injected) {
    // The flushed size stays as it was and every pending sector is marked, so the next successful
    // flush will not clear them.
    for (auto& [sector, entry] : state.dirty) entry.doubtful = true;
    return rc;
  }
  if (rc != SQLITE_OK) return rc;
  // Sectors in doubt stay with their old flushed content. If sector 3 is written, one flush fails
  // and the next succeeds, a power loss can still bring back the old sector 3; writing it again
  // clears the mark and lets a later flush drop it.
  std::erase_if(state.dirty, [](const auto& entry) { return !entry.second.doubtful; });
  state.flushed_size = RealSize(f->real);
  return SQLITE_OK;
}

int ShimFileSize(sqlite3_file* file, sqlite3_int64* size) {
  TShimFile* f = Shim(file);
  if (f->watched) {
    TShared& s = Shared();
    std::lock_guard lock(s.mutex);
    if (const int rc = Gate(s, TCall::kOther)) return rc;
  }
  return f->real->pMethods->xFileSize(f->real, size);
}

int ShimLock(sqlite3_file* file, int level) {
  TShimFile* f = Shim(file);
  if (f->watched) {
    TShared& s = Shared();
    std::lock_guard lock(s.mutex);
    if (const int rc = Gate(s, TCall::kLock)) return rc;
  }
  return f->real->pMethods->xLock(f->real, level);
}

// Letting go of a lock never fails: a dead machine holds none.
int ShimUnlock(sqlite3_file* file, int level) {
  return Real(file)->pMethods->xUnlock(Real(file), level);
}

// Counted as a lock call, so it moves the n-th lock of a plan just as ShimLock and the
// shared-memory locks do.
int ShimCheckReservedLock(sqlite3_file* file, int* out) {
  TShimFile* f = Shim(file);
  if (f->watched) {
    TShared& s = Shared();
    std::lock_guard lock(s.mutex);
    if (const int rc = Gate(s, TCall::kLock)) return rc;
  }
  return f->real->pMethods->xCheckReservedLock(f->real, out);
}

int ShimFileControl(sqlite3_file* file, int op, void* arg) {
  return Real(file)->pMethods->xFileControl(Real(file), op, arg);
}
int ShimSectorSize(sqlite3_file* file) {
  return Real(file)->pMethods->xSectorSize(Real(file));
}
int ShimDeviceCharacteristics(sqlite3_file* file) {
  return Real(file)->pMethods->xDeviceCharacteristics(Real(file));
}

int ShimShmMap(sqlite3_file* file, int region, int size, int extend, void volatile** out) {
  TShimFile* f = Shim(file);
  if (f->watched) {
    TShared& s = Shared();
    std::lock_guard lock(s.mutex);
    if (const int rc = Gate(s, TCall::kOther)) return rc == SQLITE_IOERR ? SQLITE_IOERR_SHMMAP : rc;
  }
  return f->real->pMethods->xShmMap(f->real, region, size, extend, out);
}

int ShimShmLock(sqlite3_file* file, int offset, int n, int flags) {
  TShimFile* f = Shim(file);
  // Only taking a shared-memory lock is counted. Releases pass through even after the cut, for the
  // same reason as in ShimUnlock.
  if (f->watched && (flags & SQLITE_SHM_LOCK) != 0) {
    TShared& s = Shared();
    std::lock_guard lock(s.mutex);
    if (const int rc = Gate(s, TCall::kLock)) return rc == SQLITE_IOERR_LOCK ? SQLITE_IOERR_SHMLOCK : rc;
  }
  return f->real->pMethods->xShmLock(f->real, offset, n, flags);
}

void ShimShmBarrier(sqlite3_file* file) {
  Real(file)->pMethods->xShmBarrier(Real(file));
}
int ShimShmUnmap(sqlite3_file* file, int remove) {
  return Real(file)->pMethods->xShmUnmap(Real(file), remove);
}

int ShimFetch(sqlite3_file* file, sqlite3_int64 offset, int amount, void** out) {
  TShimFile* f = Shim(file);
  if (f->watched) {
    *out = nullptr;  // read through ShimRead instead
    return SQLITE_OK;
  }
  return f->real->pMethods->xFetch(f->real, offset, amount, out);
}

int ShimUnfetch(sqlite3_file* file, sqlite3_int64 offset, void* data) {
  return Real(file)->pMethods->xUnfetch(Real(file), offset, data);
}

// Version 3 tells SQLite that the shared-memory and the fetch methods are both present. The
// entries are positional and must follow the order of sqlite3_io_methods.
const sqlite3_io_methods kMethods = {
    3,
    &ShimClose,
    &ShimRead,
    &ShimWrite,
    &ShimTruncate,
    &ShimSync,
    &ShimFileSize,
    &ShimLock,
    &ShimUnlock,
    &ShimCheckReservedLock,
    &ShimFileControl,
    &ShimSectorSize,
    &ShimDeviceCharacteristics,
    &ShimShmMap,
    &ShimShmLock,
    &ShimShmBarrier,
    &ShimShmUnmap,
    &ShimFetch,
    &ShimUnfetch,
};

// ---- The file system layer ---------------------------------------------------------

bool Watched(TShared& s, const char* name) {
  return s.armed && name != nullptr && std::string_view(name).starts_with(s.folder);
}

int ShimOpen(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
  TShared& s = Shared();
  TShimFile* f = Shim(file);
  // The real layer's file object lives right behind this one, in the same block; szOsFile in
  // Install asks SQLite for room for both.
  f->real = reinterpret_cast<sqlite3_file*>(f + 1);
  f->path = name;
  // Stays null until the real open succeeds. SQLite calls xClose on a failed open when the methods
  // are set, and there would be no real file to close.
  file->pMethods = nullptr;
  {
    std::lock_guard lock(s.mutex);
    f->watched = Watched(s, name);
    if (f->watched)
      if (const int rc = Gate(s, TCall::kOther)) return rc == SQLITE_IOERR ? SQLITE_CANTOPEN : rc;
  }
  const int rc = s.real->xOpen(s.real, name, f->real, flags, out_flags);
  if (rc != SQLITE_OK) return rc;
  file->pMethods = &kMethods;
  if (f->watched) {
    std::lock_guard lock(s.mutex);
    // Notes the size at open, before any write can change it. A file just created has flushed size
    // 0, so dropping all unflushed writes empties it again.
    StateOf(s, f);
  }
  return SQLITE_OK;
}

int ShimDelete(sqlite3_vfs*, const char* name, int sync_dir) {
  TShared& s = Shared();
  std::lock_guard lock(s.mutex);
  if (Watched(s, name)) {
    if (const int rc = Gate(s, TCall::kOther)) return rc == SQLITE_IOERR ? SQLITE_IOERR_DELETE : rc;
    // A file created later under the same name then starts afresh instead of inheriting sectors of
    // the deleted one. The deletion itself takes effect at once and ApplyPowerLoss does not undo
    // it.
    s.files.erase(name);
  }
  return s.real->xDelete(s.real, name, sync_dir);
}

// Not gated: it is left out of the counts and still answers after the cut.
int ShimAccess(sqlite3_vfs*, const char* name, int flags, int* out) {
  return Shared().real->xAccess(Shared().real, name, flags, out);
}
int ShimFullPathname(sqlite3_vfs*, const char* name, int size, char* out) {
  return Shared().real->xFullPathname(Shared().real, name, size, out);
}
void* ShimDlOpen(sqlite3_vfs*, const char* name) {
  return Shared().real->xDlOpen(Shared().real, name);
}
void ShimDlError(sqlite3_vfs*, int size, char* out) {
  Shared().real->xDlError(Shared().real, size, out);
}
void (*ShimDlSym(sqlite3_vfs*, void* handle, const char* symbol))(void) {
  return Shared().real->xDlSym(Shared().real, handle, symbol);
}
void ShimDlClose(sqlite3_vfs*, void* handle) {
  Shared().real->xDlClose(Shared().real, handle);
}
int ShimRandomness(sqlite3_vfs*, int size, char* out) {
  return Shared().real->xRandomness(Shared().real, size, out);
}
int ShimSleep(sqlite3_vfs*, int microseconds) {
  return Shared().real->xSleep(Shared().real, microseconds);
}
int ShimCurrentTime(sqlite3_vfs*, double* out) {
  return Shared().real->xCurrentTime(Shared().real, out);
}
int ShimGetLastError(sqlite3_vfs*, int size, char* out) {
  return Shared().real->xGetLastError(Shared().real, size, out);
}
int ShimCurrentTimeInt64(sqlite3_vfs*, sqlite3_int64* out) {
  return Shared().real->xCurrentTimeInt64(Shared().real, out);
}

}  // namespace

TFaultVfs& TFaultVfs::Install() {
  static TFaultVfs* instance = [] {
    TShared& s = Shared();
    s.real = sqlite3_vfs_find("unix");
    if (s.real == nullptr) throw std::runtime_error("no unix file system layer in this SQLite");
    // Static because SQLite keeps the pointer for as long as the layer is registered.
    static sqlite3_vfs vfs{};
    // Version 2 covers xCurrentTimeInt64 but not the system call overrides of version 3, which
    // stay unset.
    vfs.iVersion = 2;
    vfs.szOsFile = static_cast<int>(sizeof(TShimFile) + s.real->szOsFile);
    vfs.mxPathname = s.real->mxPathname;
    vfs.zName = "apotrax-fault";
    vfs.xOpen = &ShimOpen;
    vfs.xDelete = &ShimDelete;
    vfs.xAccess = &ShimAccess;
    vfs.xFullPathname = &ShimFullPathname;
    vfs.xDlOpen = &ShimDlOpen;
    vfs.xDlError = &ShimDlError;
    vfs.xDlSym = &ShimDlSym;
    vfs.xDlClose = &ShimDlClose;
    vfs.xRandomness = &ShimRandomness;
    vfs.xSleep = &ShimSleep;
    vfs.xCurrentTime = &ShimCurrentTime;
    vfs.xGetLastError = &ShimGetLastError;
    vfs.xCurrentTimeInt64 = &ShimCurrentTimeInt64;
    // Being the default, the layer is used by connections that name no file system layer, so the
    // program under test needs no change.
    if (sqlite3_vfs_register(&vfs, /*makeDflt=*/1) != SQLITE_OK) throw std::runtime_error("fault layer not registered");
    return new TFaultVfs;
  }();
  return *instance;
}

void TFaultVfs::Arm(const std::string& folder, const TFaultPlan& plan) {
  TShared& s = Shared();
  std::lock_guard lock(s.mutex);
  s.armed = true;
  s.folder = folder;
  s.plan = plan;
  s.calls = 0;
  s.by_kind = {};
  s.cut = false;
  s.outside_at_cut.clear();
  s.faults = 0;
  // For a full disk, fault_at is a number of bytes and not a call number.
  s.disk_left = plan.fault == TFaultKind::kDiskFull ? static_cast<std::int64_t>(plan.fault_at) : 0;
  s.disk_freed = false;
  s.files.clear();
}

// The counters and the cut flag are left alone, so a test can still read them afterwards.
void TFaultVfs::Disarm() {
  TShared& s = Shared();
  std::lock_guard lock(s.mutex);
  s.armed = false;
  s.files.clear();
}

void TFaultVfs::FreeSpace() {
  TShared& s = Shared();
  std::lock_guard lock(s.mutex);
  s.disk_freed = true;
}

void TFaultVfs::CutNow() {
  TShared& s = Shared();
  std::lock_guard lock(s.mutex);
  // A second cut must not replace the outside files noted at the first.
  if (!s.cut) Cut(s);
}

std::uint64_t TFaultVfs::CallsOf(TFaultKind kind) const {
  TShared& s = Shared();
  std::lock_guard lock(s.mutex);
  // kNone and kDiskFull match no call in this list and give 0.
  for (TCall call : {TCall::kRead, TCall::kWrite, TCall::kSync, TCall::kTruncate, TCall::kLock})
    if (FaultOf(call) == kind) return s.by_kind[static_cast<int>(call)];
  return 0;
}

std::uint64_t TFaultVfs::Calls() const {
  TShared& s = Shared();
  std::lock_guard lock(s.mutex);
  return s.calls;
}

bool TFaultVfs::CutHappened() const {
  TShared& s = Shared();
  std::lock_guard lock(s.mutex);
  return s.cut;
}

std::uint64_t TFaultVfs::FaultsInjected() const {
  TShared& s = Shared();
  std::lock_guard lock(s.mutex);
  return s.faults;
}

std::uint64_t TFaultVfs::ApplyPowerLoss(TLossMode mode, std::uint32_t seed) {
  TShared& s = Shared();
  std::lock_guard lock(s.mutex);
  // One generator serves all files, and both maps are walked in key order, so the same seed and
  // the same record give the same outcome within a build.
  std::mt19937 random(seed);
  std::uint64_t unflushed = 0;
  for (auto& [path, state] : s.files) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) continue;  // removed since
    const off_t last_size = ::lseek(fd, 0, SEEK_END);
    for (const auto& [sector, entry] : state.dirty) {
      ++unflushed;
      const std::string* chosen = &entry.flushed;
      if (mode == TLossMode::kRandom) {
        // Pick 0 keeps the flushed content. With two versions the range is 0 to 2: 1 takes the
        // first write, 2 the last.
        const std::size_t pick = std::uniform_int_distribution<std::size_t>(0, entry.versions.size())(random);
        if (pick > 0) chosen = &entry.versions[pick - 1];
      }
      if (::pwrite(fd, chosen->data(), chosen->size(), sector * kSector) != static_cast<ssize_t>(chosen->size()))
        throw std::runtime_error("power loss not applied to " + path);
    }
    off_t size = state.flushed_size;
    // The size is drawn apart from the sectors, so new data may survive beyond a lost size change,
    // or the other way round.
    if (mode == TLossMode::kRandom && std::uniform_int_distribution<int>(0, 1)(random) == 1) size = last_size;
    // Whole sectors are written back, which can lengthen the file: with 1000 bytes flushed,
    // restoring sector 1 extends it to 1024, and this cuts it to 1000 again.
    if (!state.dirty.empty() || size != last_size) {
      // Sectors written back past the size kept are cut off again.
      if (::ftruncate(fd, size) != 0) throw std::runtime_error("power loss not applied to " + path);
    }
    ::close(fd);
  }
  s.files.clear();
  for (const auto& [path, content] : s.outside_at_cut) {
    if (!content) {
      ::unlink(path.c_str());
      continue;
    }
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!(out << *content)) throw std::runtime_error("power loss not applied to " + path);
  }
  s.outside_at_cut.clear();
  return unflushed;
}

}  // namespace apotrax::testing
