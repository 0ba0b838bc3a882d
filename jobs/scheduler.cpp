#include "jobs/scheduler.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

namespace apotrax::jobs {

namespace {

using TClock = std::chrono::steady_clock;

// The scheduler whose run is executing on this thread, so Shutdown can refuse to wait on itself.
thread_local const void* current_scheduler = nullptr;

class TRunScope {
 public:
  explicit TRunScope(const void* scheduler) : previous_(current_scheduler) { current_scheduler = scheduler; }
  ~TRunScope() { current_scheduler = previous_; }
  TRunScope(const TRunScope&) = delete;
  TRunScope& operator=(const TRunScope&) = delete;

 private:
  const void* previous_;
};

struct TEntry {
  TEntry(std::string name, TClock::duration interval, TPeriodicTask task, TClock::time_point next_due)
      : name(std::move(name)), interval(interval), task(std::move(task)), next_due(next_due) {}

  const std::string name;
  const TClock::duration interval;
  const TPeriodicTask task;
  TClock::time_point next_due;  // guarded by the scheduler's mutex
  TJob<void> last;              // the latest run; guarded by the scheduler's mutex
  std::atomic<std::uint64_t> runs{0};
  std::atomic<std::uint64_t> skipped{0};
  std::atomic<std::uint64_t> failed{0};
};

}  // namespace

struct TScheduler::TState {
  explicit TState(TWorkerPool& pool) : pool(pool) {}

  TWorkerPool& pool;
  mutable std::mutex mutex;
  std::condition_variable_any wake;
  std::vector<std::shared_ptr<TEntry>> entries;  // guarded by mutex
  bool accepting = true;                         // guarded by mutex
  bool changed = false;                          // guarded by mutex: an entry was added
  std::mutex shutdown_mutex;                     // serialises Shutdown
  std::jthread thread;

  std::shared_ptr<TEntry> FindLocked(std::string_view name) const;
  TTickResult TickLocked(const std::shared_ptr<TEntry>& entry);
  void Keep(const std::stop_token& stop);
};

std::shared_ptr<TEntry> TScheduler::TState::FindLocked(std::string_view name) const {
  for (const auto& entry : entries) {
    if (entry->name == name) return entry;
  }
  return nullptr;
}

TTickResult TScheduler::TState::TickLocked(const std::shared_ptr<TEntry>& entry) {
  if (!accepting) return {TTickOutcome::Refused, {}};
  const TJobState last_state = entry->last.State();
  if (last_state == TJobState::Queued || last_state == TJobState::Running) {
    ++entry->skipped;
    return {TTickOutcome::Skipped, entry->last};
  }
  // The run holds the entry, not the scheduler, so it stays valid whichever
  // ends first; the pool destroys the run (and this reference) once it ended.
  TJob<void> run = pool.Submit(entry->name, [entry, owner = static_cast<const void*>(this)](TCancelToken token) {
    TRunScope scope(owner);
    try {
      entry->task(std::move(token));
    } catch (const TJobCancelled&) {
      throw;
    } catch (...) {
      ++entry->failed;
      throw;
    }
  });
  if (!run) return {TTickOutcome::Refused, std::move(run)};
  ++entry->runs;
  entry->last = run;
  return {TTickOutcome::Started, std::move(run)};
}

void TScheduler::TState::Keep(const std::stop_token& stop) {
  std::unique_lock lock(mutex);
  while (!stop.stop_requested()) {
    const TClock::time_point now = TClock::now();
    std::optional<TClock::time_point> next;
    for (const auto& entry : entries) {
      if (entry->next_due <= now) {
        TickLocked(entry);
        // Fixed rate; after a long stall (a suspended machine) the next tick is
        // one interval from now rather than a burst of missed ones.
        entry->next_due += entry->interval;
        if (entry->next_due <= now) entry->next_due = now + entry->interval;
      }
      next = next ? std::min(*next, entry->next_due) : entry->next_due;
    }
    changed = false;
    // Both waits return at once when stop is requested.
    if (next) {
      wake.wait_until(lock, stop, *next, [&] { return changed; });
    } else {
      wake.wait(lock, stop, [&] { return changed; });
    }
  }
}

TScheduler::TScheduler(TWorkerPool& pool) : state_(std::make_unique<TState>(pool)) {
  state_->thread = std::jthread([state = state_.get()](const std::stop_token& stop) { state->Keep(stop); });
}

TScheduler::~TScheduler() {
  Shutdown();
}

bool TScheduler::Every(std::string name, TDuration interval, TPeriodicTask task, TDuration first_delay) {
  if (!task) throw std::invalid_argument("periodic task '" + name + "' has no function");
  if (interval <= TDuration::zero())
    throw std::invalid_argument("periodic task '" + name + "' needs a positive interval");
  if (first_delay < TDuration::zero()) throw std::invalid_argument("periodic task '" + name + "' has a negative delay");
  std::lock_guard lock(state_->mutex);
  if (!state_->accepting || state_->FindLocked(name)) return false;
  state_->entries.push_back(
      std::make_shared<TEntry>(std::move(name), interval, std::move(task), TClock::now() + first_delay));
  state_->changed = true;
  state_->wake.notify_all();
  return true;
}

TTickResult TScheduler::RunNow(std::string_view name) {
  std::lock_guard lock(state_->mutex);
  const std::shared_ptr<TEntry> entry = state_->FindLocked(name);
  if (!entry) return {TTickOutcome::UnknownTask, {}};
  return state_->TickLocked(entry);
}

std::optional<TPeriodicStats> TScheduler::Stats(std::string_view name) const {
  std::lock_guard lock(state_->mutex);
  const std::shared_ptr<TEntry> entry = state_->FindLocked(name);
  if (!entry) return std::nullopt;
  return TPeriodicStats{entry->runs.load(), entry->skipped.load(), entry->failed.load()};
}

void TScheduler::Shutdown() {
  if (current_scheduler == state_.get()) {
    throw std::logic_error("a scheduler cannot be shut down from one of its own runs");
  }
  std::lock_guard serial(state_->shutdown_mutex);
  {
    std::lock_guard lock(state_->mutex);
    state_->accepting = false;
  }
  state_->thread.request_stop();
  if (state_->thread.joinable()) state_->thread.join();
  // No new run can start now; end the ones that did.
  std::vector<TJob<void>> runs;
  {
    std::lock_guard lock(state_->mutex);
    for (const auto& entry : state_->entries) runs.push_back(entry->last);
  }
  for (const auto& run : runs) run.Cancel();
  for (const auto& run : runs) run.Wait();
}

}  // namespace apotrax::jobs
