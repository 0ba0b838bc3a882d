#include "jobs/worker_pool.h"

#include <cstdio>
#include <deque>
#include <thread>
#include <vector>

namespace apotrax::jobs {

namespace detail {

TJobState TJobControl::State() const {
  std::lock_guard lock(mutex_);
  return state_;
}

namespace {
bool HasEnded(TJobState state) {
  return state != TJobState::Queued && state != TJobState::Running;
}
}  // namespace

TJobState TJobControl::Wait() const {
  std::unique_lock lock(mutex_);
  ended_.wait(lock, [&] { return HasEnded(state_); });
  return state_;
}

std::optional<TJobState> TJobControl::WaitFor(std::chrono::steady_clock::duration timeout) const {
  std::unique_lock lock(mutex_);
  if (!ended_.wait_for(lock, timeout, [&] { return HasEnded(state_); })) return std::nullopt;
  return state_;
}

void TJobControl::Cancel() {
  {
    std::lock_guard lock(mutex_);
    if (HasEnded(state_)) return;
    if (state_ == TJobState::Queued) {
      // The worker that later takes the job from the queue sees it ended and skips it.
      state_ = TJobState::Cancelled;
      ended_.notify_all();
    }
  }
  // Outside the lock: stop callbacks the task registered run inside request_stop.
  stop_.request_stop();
}

std::exception_ptr TJobControl::Error() const {
  std::lock_guard lock(mutex_);
  return error_;
}

void TJobControl::Refuse() {
  std::lock_guard lock(mutex_);
  state_ = TJobState::Refused;
  ended_.notify_all();
}

bool TJobControl::Begin() {
  std::lock_guard lock(mutex_);
  if (state_ != TJobState::Queued) return false;
  state_ = TJobState::Running;
  return true;
}

void TJobControl::End(TJobState state, std::exception_ptr error) {
  std::lock_guard lock(mutex_);
  state_ = state;
  error_ = std::move(error);
  ended_.notify_all();
}

}  // namespace detail

namespace {

// The pool whose worker runs on this thread, so Shutdown can refuse to join itself.
thread_local const void* current_pool = nullptr;

void LogToStandardError(std::string_view line) {
  // One call per line keeps lines from different workers whole.
  std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
}

}  // namespace

struct TWorkerPool::TState {
  TLogLine log;
  std::mutex mutex;
  std::condition_variable_any wake;
  std::deque<std::shared_ptr<detail::TJobControl>> queue;  // guarded by mutex
  bool accepting = true;                                   // guarded by mutex
  // Serialises Shutdown, so a second caller returns only once the workers are joined.
  std::mutex shutdown_mutex;
  std::vector<std::jthread> workers;  // started by the constructor, joined under shutdown_mutex

  void Work(const std::stop_token& stop);
  void Run(detail::TJobControl& job, const std::stop_token& stop);
};

TWorkerPool::TWorkerPool(std::size_t threads, TLogLine log) : state_(std::make_unique<TState>()) {
  if (threads == 0) throw std::invalid_argument("a worker pool needs at least one thread");
  state_->log = log ? std::move(log) : TLogLine(LogToStandardError);
  state_->workers.reserve(threads);
  try {
    for (std::size_t i = 0; i < threads; ++i) {
      state_->workers.emplace_back([state = state_.get()](const std::stop_token& stop) { state->Work(stop); });
    }
  } catch (...) {
    Shutdown();
    throw;
  }
}

TWorkerPool::~TWorkerPool() {
  Shutdown();
}

void TWorkerPool::Enqueue(const std::shared_ptr<detail::TJobControl>& control) {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->accepting) {
      state_->queue.push_back(control);
      state_->wake.notify_one();
      return;
    }
  }
  control->Refuse();
  control->Release();
}

void TWorkerPool::Shutdown() {
  if (current_pool == state_.get()) {
    throw std::logic_error("a worker pool cannot be shut down from one of its own workers");
  }
  std::lock_guard serial(state_->shutdown_mutex);
  std::deque<std::shared_ptr<detail::TJobControl>> dropped;
  {
    std::lock_guard lock(state_->mutex);
    state_->accepting = false;
    dropped.swap(state_->queue);
  }
  for (const auto& job : dropped) {
    job->Cancel();
    job->Release();
  }
  // A worker's stop callback passes the request on to the task it is running,
  // and wakes the workers waiting for work.
  for (auto& worker : state_->workers) worker.request_stop();
  for (auto& worker : state_->workers) {
    if (worker.joinable()) worker.join();
  }
  state_->workers.clear();
}

void TWorkerPool::TState::Work(const std::stop_token& stop) {
  current_pool = this;
  for (;;) {
    std::shared_ptr<detail::TJobControl> job;
    {
      std::unique_lock lock(mutex);
      if (!wake.wait(lock, stop, [&] { return !queue.empty(); })) return;
      job = std::move(queue.front());
      queue.pop_front();
    }
    if (job->Begin()) {
      Run(*job, stop);
    } else {
      job->Release();  // cancelled while it was queued
    }
  }
}

void TWorkerPool::TState::Run(detail::TJobControl& job, const std::stop_token& stop) {
  TJobState outcome = TJobState::Done;
  std::exception_ptr error;
  {
    // Shutdown requests stop on the worker; the task hears it through its own token.
    std::stop_callback forward(stop, [&job] { job.RequestStop(); });
    try {
      job.Invoke(job.Token());
    } catch (const TJobCancelled&) {
      outcome = TJobState::Cancelled;
      error = std::current_exception();
    } catch (const std::exception& e) {
      outcome = TJobState::Failed;
      error = std::current_exception();
      log("jobs: task '" + job.Name() + "' failed: " + e.what());
    } catch (...) {
      outcome = TJobState::Failed;
      error = std::current_exception();
      log("jobs: task '" + job.Name() + "' failed with an exception of unknown type");
    }
  }
  // The task and its captures are gone before any waiter wakes.
  job.Release();
  job.End(outcome, std::move(error));
}

}  // namespace apotrax::jobs
