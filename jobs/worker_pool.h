#pragma once
// A small fixed pool of threads for slow work that must never run under the
// pharmacy lock: sends to messaging providers, modem exchanges, backups.
//
// Every submitted task gets a TJob handle to wait on, cancel, or take the
// result from, and a cancel token it should poll (or wait on) during long work.
// A task's exception is caught, written to the pool's log with the task's name,
// kept for the handle, and never ends the worker thread.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace apotrax::jobs {

// Stop is requested on a task's token when its handle is cancelled or its pool
// shuts down. Long tasks poll it or wait on it (std::condition_variable_any
// waits accept it), so they end promptly.
using TCancelToken = std::stop_token;

// Receives one line per failed task. Called from worker threads, possibly
// several at once, so it must be thread-safe.
using TLogLine = std::function<void(std::string_view line)>;

enum class TJobState {
  Queued,     // accepted, waiting for a worker
  Running,    // a worker is running the task
  Done,       // the task returned
  Failed,     // the task threw; the handle keeps the exception
  Cancelled,  // dropped before it started, or the task threw TJobCancelled
  Refused,    // never accepted: the pool was shutting down
};

// Thrown by a task that stops early because its token asked it to (its job then
// ends Cancelled, not Failed, and nothing is logged); thrown by TJob::Get for a
// job that was cancelled or refused.
class TJobCancelled : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class TWorkerPool;
template <typename R>
class TJob;

namespace detail {

// The state one job shares between its handles and the pool. Handles use the
// public part; the pool alone calls the private part, one thread at a time.
class TJobControl {
 public:
  explicit TJobControl(std::string name) : name_(std::move(name)) {}
  virtual ~TJobControl() = default;
  TJobControl(const TJobControl&) = delete;
  TJobControl& operator=(const TJobControl&) = delete;

  const std::string& Name() const { return name_; }
  TJobState State() const;
  TJobState Wait() const;
  std::optional<TJobState> WaitFor(std::chrono::steady_clock::duration timeout) const;
  void Cancel();
  std::exception_ptr Error() const;

 private:
  friend class apotrax::jobs::TWorkerPool;

  // Runs the task with the token and keeps what it returns; may throw what the task throws.
  virtual void Invoke(TCancelToken token) = 0;
  // Destroys the task and everything it captured.
  virtual void Release() noexcept = 0;

  void Refuse();
  bool Begin();  // Queued -> Running; false when the job was cancelled meanwhile
  void End(TJobState state, std::exception_ptr error);
  TCancelToken Token() const { return stop_.get_token(); }
  void RequestStop() { stop_.request_stop(); }

  const std::string name_;
  mutable std::mutex mutex_;
  mutable std::condition_variable ended_;
  TJobState state_ = TJobState::Queued;
  std::exception_ptr error_;
  std::stop_source stop_;
};

template <typename R>
class TResultControl : public TJobControl {
 public:
  using TJobControl::TJobControl;

 protected:
  friend class apotrax::jobs::TJob<R>;
  std::optional<R> value_;  // written by the worker before the job ends Done
};

template <>
class TResultControl<void> : public TJobControl {
 public:
  using TJobControl::TJobControl;
};

template <typename R, typename F>
class TTaskControl final : public TResultControl<R> {
 public:
  TTaskControl(std::string name, F task) : TResultControl<R>(std::move(name)), task_(std::move(task)) {}

 private:
  void Invoke(TCancelToken token) override {
    if constexpr (std::is_void_v<R>) {
      std::invoke(*task_, std::move(token));
    } else {
      this->value_.emplace(std::invoke(*task_, std::move(token)));
    }
  }
  void Release() noexcept override { task_.reset(); }

  std::optional<F> task_;
};

}  // namespace detail

// Handle of one submitted task; R is what the task returns. Copies share the
// job. A default-constructed handle behaves like a refused one.
template <typename R>
class TJob {
 public:
  TJob() = default;

  // False when the pool refused the task (it was shutting down).
  bool Accepted() const { return State() != TJobState::Refused; }
  explicit operator bool() const { return Accepted(); }
  // The name given at submission; empty for a default-constructed handle.
  const std::string& Name() const {
    static const std::string kNone;
    return control_ ? control_->Name() : kNone;
  }
  TJobState State() const { return control_ ? control_->State() : TJobState::Refused; }
  // Blocks until the job is Done, Failed or Cancelled and returns that state;
  // returns Refused at once for a refused handle. Never call it from a task of
  // the same pool for a job that may still be queued behind it.
  TJobState Wait() const { return control_ ? control_->Wait() : TJobState::Refused; }
  // As Wait, but gives up after `timeout` and returns nullopt when the job is still queued or running.
  std::optional<TJobState> WaitFor(std::chrono::steady_clock::duration timeout) const {
    return control_ ? control_->WaitFor(timeout) : std::optional<TJobState>(TJobState::Refused);
  }
  // A queued job is dropped at once (it ends Cancelled and never runs); a
  // running job has stop requested on its token; a finished job is untouched.
  void Cancel() const {
    if (control_) control_->Cancel();
  }
  // Waits, then returns the task's value (moved out: call Get once, from one
  // thread). Rethrows the task's exception when it failed; throws TJobCancelled
  // when the job was cancelled or refused.
  R Get() {
    const TJobState state = Wait();
    if (state == TJobState::Done) {
      if constexpr (!std::is_void_v<R>) {
        if (!control_->value_) throw std::logic_error("the result of job '" + Name() + "' was already taken");
        R value = std::move(*control_->value_);
        control_->value_.reset();
        return value;
      } else {
        return;
      }
    }
    if (state == TJobState::Refused) throw TJobCancelled("job '" + Name() + "' was refused: the pool is shutting down");
    if (const std::exception_ptr error = control_->Error()) std::rethrow_exception(error);
    throw TJobCancelled("job '" + Name() + "' was cancelled before it started");
  }

 private:
  friend class TWorkerPool;
  explicit TJob(std::shared_ptr<detail::TResultControl<R>> control) : control_(std::move(control)) {}

  std::shared_ptr<detail::TResultControl<R>> control_;
};

// A fixed number of worker threads taking tasks in submission order.
// Submit, Shutdown and the handles may be used from any thread.
class TWorkerPool {
 public:
  static constexpr std::size_t kDefaultThreads = 2;

  // Starts `threads` workers; throws std::invalid_argument for 0, std::system_error when a thread cannot start.
  // Failed tasks are reported to `log`, or to standard error when it is empty.
  explicit TWorkerPool(std::size_t threads = kDefaultThreads, TLogLine log = {});
  // Shuts down (see Shutdown).
  ~TWorkerPool();
  TWorkerPool(const TWorkerPool&) = delete;
  TWorkerPool& operator=(const TWorkerPool&) = delete;

  // Queues `task`, a callable taking the TCancelToken (it may be move-only),
  // and returns its handle. Once shutdown has begun the task is refused: the
  // handle is not Accepted, reports Refused, and the task is destroyed unrun.
  template <typename F>
  auto Submit(std::string name, F&& task) -> TJob<std::invoke_result_t<std::decay_t<F>&, TCancelToken>> {
    using TTask = std::decay_t<F>;
    static_assert(std::is_invocable_v<TTask&, TCancelToken>, "a task takes the cancel token");
    using R = std::invoke_result_t<TTask&, TCancelToken>;
    static_assert(!std::is_reference_v<R>, "a task returns its result by value");
    auto control = std::make_shared<detail::TTaskControl<R, TTask>>(std::move(name), TTask(std::forward<F>(task)));
    Enqueue(control);
    return TJob<R>(std::move(control));
  }

  // Stops accepting tasks, drops every queued task (its handle reports
  // Cancelled), requests stop on the running ones and joins every worker,
  // which waits for the running tasks to return. Idempotent, and safe from any
  // thread but this pool's own workers: called from a worker it throws
  // std::logic_error, since a worker cannot join itself.
  void Shutdown();

 private:
  struct TState;

  void Enqueue(const std::shared_ptr<detail::TJobControl>& control);

  std::unique_ptr<TState> state_;
};

}  // namespace apotrax::jobs
