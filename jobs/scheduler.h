#pragma once
// Periodic tasks (the background pass, the backup tick) kept on time by one
// scheduler thread and run on a TWorkerPool.
//
// The scheduler thread only keeps time: each due tick is handed to the pool,
// so a slow backup never makes another task's tick late. A task never runs
// twice at once: a tick that comes while its previous run is still queued or
// running is skipped and counted. Intervals are measured on the steady clock,
// so changes of the wall clock neither bunch nor stall ticks.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "jobs/worker_pool.h"

namespace apotrax::jobs {

using TPeriodicTask = std::function<void(TCancelToken)>;

enum class TTickOutcome {
  Started,      // a new run was handed to the pool
  Skipped,      // the previous run is still queued or running; counted in TPeriodicStats::skipped
  UnknownTask,  // no task of that name
  Refused,      // the scheduler or its pool is shutting down
};

struct TTickResult {
  TTickOutcome outcome = TTickOutcome::Refused;
  // The new run when Started, the run still busy when Skipped, else a refused handle.
  TJob<void> run;
};

struct TPeriodicStats {
  std::uint64_t runs = 0;     // ticks handed to the pool
  std::uint64_t skipped = 0;  // ticks that came while the previous run was busy
  std::uint64_t failed = 0;   // runs that threw (the pool logs each one)
};

// All operations may be called from any thread; see Shutdown for the one exception.
class TScheduler {
 public:
  using TDuration = std::chrono::steady_clock::duration;

  // Starts the scheduler thread. `pool` runs the ticks and must outlive this scheduler.
  explicit TScheduler(TWorkerPool& pool);
  // Shuts down (see Shutdown).
  ~TScheduler();
  TScheduler(const TScheduler&) = delete;
  TScheduler& operator=(const TScheduler&) = delete;

  // Runs `task` first `first_delay` from now, then on a fixed rate of one tick
  // per `interval` (ticks the scheduler could not take in time are not made up).
  // Returns false when the name is taken or shutdown has begun; throws
  // std::invalid_argument for an empty task, a non-positive interval or a negative delay.
  bool Every(std::string name, TDuration interval, TPeriodicTask task, TDuration first_delay);

  // Takes a tick of the named task now, on the calling thread, and leaves its
  // regular ticks where they were. Skips (and counts) it when the previous run is busy.
  TTickResult RunNow(std::string_view name);

  // The counters of the named task; nullopt for an unknown name.
  std::optional<TPeriodicStats> Stats(std::string_view name) const;

  // Stops taking ticks, joins the scheduler thread, requests stop on the runs
  // still queued or running and waits until they have ended: when it returns, no
  // task of this scheduler runs. Idempotent. Called from inside one of this
  // scheduler's own runs it throws std::logic_error, since that run would wait on
  // itself. Shut the scheduler down before its pool.
  void Shutdown();

 private:
  struct TState;
  std::unique_ptr<TState> state_;
};

}  // namespace apotrax::jobs
