#pragma once
// A file system layer for tests, registered as SQLite's default over the
// plain unix one. Files under an armed folder are watched; every other file
// passes straight through.
//
// Power loss: every write reaches the file at once (so the program reads
// what it wrote), but each 512-byte sector written since the file's last
// flush keeps its content as of that flush and every version written since.
// A "power cut" at a chosen call makes that call and every later one fail,
// as a machine that died would never answer; once the program has let go of
// its files, ApplyPowerLoss puts each unflushed sector back to any of its
// versions (the flushed one, the last, or one in between: writes dropped,
// torn at sector boundaries, or landed out of order) and the file to its
// flushed or its last size. What was flushed before the cut stays.
//
// I/O errors: the n-th read, write, flush, truncation or lock of the watched
// files fails once, or the disk fills after a given number of new bytes. A
// failed flush leaves what it should have flushed in doubt for good, as a
// Linux page cache does: a later flush that succeeds does not settle it,
// only writing those sectors again does.
//
// Flushes of watched files are not passed on to the disk: durability is what
// this layer says it is, and the sweeps stay fast. Watched files are never
// memory-mapped, so every read of them is a call here.
#include <cstdint>
#include <string>
#include <vector>

namespace apotrax::testing {

enum class TFaultKind { kNone, kRead, kWrite, kSync, kTruncate, kLock, kDiskFull };

struct TFaultPlan {
  std::uint64_t cut_at_call = 0;  // 0: no power cut during the run
  TFaultKind fault = TFaultKind::kNone;
  std::uint64_t fault_at = 0;  // the n-th call of that kind (from 1); kDiskFull: bytes the disk still takes
  // Files the program writes itself, each write flushed before it counts
  // (not through SQLite): after a power cut each is put back as it stood at
  // the cut, since nothing written after it can have reached the disk.
  std::vector<std::string> outside_files;
};

// How ApplyPowerLoss settles each unflushed sector.
enum class TLossMode {
  kDropAll,  // every unflushed write lost, sizes as flushed
  kRandom,   // each sector any of its versions, each size flushed or last (seeded)
};

class TFaultVfs {
 public:
  // Registers the layer as the default (once per process) and returns it.
  static TFaultVfs& Install();

  // Watches files whose path starts with `folder`, forgets earlier state and
  // starts counting calls from zero.
  void Arm(const std::string& folder, const TFaultPlan& plan);
  // Stops watching: everything passes through again.
  void Disarm();
  // The disk takes writes again (after kDiskFull).
  void FreeSpace();

  // Cuts the power now: every later call of a watched file fails.
  void CutNow();

  std::uint64_t Calls() const;                   // watched calls so far
  std::uint64_t CallsOf(TFaultKind kind) const;  // watched calls of one kind so far
  bool CutHappened() const;                      // the power cut came
  std::uint64_t FaultsInjected() const;          // failed calls played as I/O errors (the cut not included)

  // Call when no connection holds a watched file any more: applies the power
  // loss to the files on disk and forgets the unflushed state. Returns the
  // number of sectors that were still unflushed.
  std::uint64_t ApplyPowerLoss(TLossMode mode, std::uint32_t seed);
};

}  // namespace apotrax::testing
