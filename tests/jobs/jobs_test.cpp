// Worker pool and scheduler, driven with real threads. Tasks and the test
// thread meet through TCountdown, never through sleeps: tasks wait with their
// cancel token, so a failing test cannot leave a worker stuck, and the test
// thread waits with a generous hang guard that only a broken pool reaches.
#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "jobs/scheduler.h"
#include "jobs/worker_pool.h"

namespace apotrax::jobs {
namespace {

using namespace std::chrono_literals;

constexpr auto kHangGuard = 30s;

// Counts arrivals down to zero and wakes whoever waits for that.
class TCountdown {
 public:
  explicit TCountdown(int count) : count_(count) {}

  void Arrive() {
    std::lock_guard lock(mutex_);
    if (count_ > 0) --count_;
    reached_.notify_all();
  }
  // For tasks: true when the count reached zero, false when stop was requested first.
  bool Wait(const std::stop_token& token) {
    std::unique_lock lock(mutex_);
    return reached_.wait(lock, token, [&] { return count_ == 0; });
  }
  bool ArriveAndWait(const std::stop_token& token) {
    Arrive();
    return Wait(token);
  }
  // For the test thread: false only when the hang guard ran out.
  bool Reached() {
    std::unique_lock lock(mutex_);
    return reached_.wait_for(lock, kHangGuard, [&] { return count_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable_any reached_;
  int count_;
};

// Collects the pool's log lines.
class TLogRecorder {
 public:
  TLogLine Sink() {
    return [this](std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    };
  }
  // In sorted order, since workers log concurrently.
  std::vector<std::string> Lines() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> lines = lines_;
    std::sort(lines.begin(), lines.end());
    return lines;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Runs `call` on another thread and tells whether it returned within the hang guard.
template <typename F>
bool ReturnsPromptly(F call) {
  auto done = std::async(std::launch::async, std::move(call));
  return done.wait_for(kHangGuard) == std::future_status::ready;
}

TEST(WorkerPool, tasks_run_on_the_workers_and_their_results_come_back) {
  TWorkerPool pool;
  const auto caller = std::this_thread::get_id();

  TJob<int> sum = pool.Submit("sum", [](TCancelToken) { return 2 + 3; });
  TJob<std::unique_ptr<std::string>> text =
      pool.Submit("text", [word = std::make_unique<std::string>("receipt")](TCancelToken) mutable {
        return std::move(word);  // a move-only task with a move-only result
      });
  TJob<std::thread::id> where = pool.Submit("where", [](TCancelToken) { return std::this_thread::get_id(); });
  bool ran = false;
  TJob<void> effect = pool.Submit("effect", [&ran](TCancelToken) { ran = true; });

  ASSERT_TRUE(sum.Accepted());
  EXPECT_EQ(sum.Name(), "sum");
  EXPECT_EQ(sum.Get(), 5);
  EXPECT_EQ(sum.State(), TJobState::Done);
  EXPECT_EQ(*text.Get(), "receipt");
  EXPECT_NE(where.Get(), caller);
  effect.Get();
  EXPECT_TRUE(ran);  // Get orders the task's writes before the caller's reads
}

TEST(WorkerPool, both_default_workers_run_tasks_at_the_same_time) {
  TWorkerPool pool;
  TCountdown both(2);
  TJob<bool> first = pool.Submit("first", [&](TCancelToken token) { return both.ArriveAndWait(token); });
  TJob<bool> second = pool.Submit("second", [&](TCancelToken token) { return both.ArriveAndWait(token); });
  ASSERT_TRUE(both.Reached());
  EXPECT_TRUE(first.Get());
  EXPECT_TRUE(second.Get());
}

TEST(WorkerPool, a_throwing_task_is_logged_by_name_and_its_worker_keeps_serving) {
  TLogRecorder log;
  TWorkerPool pool(2, log.Sink());

  // Both workers take one failing task each: they throw only once both arrived.
  TCountdown both_failing(2);
  TJob<int> modem = pool.Submit("modem exchange", [&](TCancelToken token) -> int {
    both_failing.ArriveAndWait(token);
    throw std::runtime_error("no answer to AT");
  });
  TJob<void> odd = pool.Submit("odd thrower", [&](TCancelToken token) {
    both_failing.ArriveAndWait(token);
    throw 42;
  });

  ASSERT_EQ(modem.WaitFor(kHangGuard), TJobState::Failed);
  ASSERT_EQ(odd.WaitFor(kHangGuard), TJobState::Failed);
  EXPECT_THROW(
      {
        try {
          modem.Get();
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "no answer to AT");
          throw;
        }
      },
      std::runtime_error);
  EXPECT_THROW(odd.Get(), int);
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{
                             "jobs: task 'modem exchange' failed: no answer to AT",
                             "jobs: task 'odd thrower' failed with an exception of unknown type",
                         }));

  // Both workers are still there: two tasks can still meet.
  TCountdown both_alive(2);
  TJob<bool> a = pool.Submit("a", [&](TCancelToken token) { return both_alive.ArriveAndWait(token); });
  TJob<bool> b = pool.Submit("b", [&](TCancelToken token) { return both_alive.ArriveAndWait(token); });
  ASSERT_TRUE(both_alive.Reached());
  EXPECT_TRUE(a.Get());
  EXPECT_TRUE(b.Get());
}

TEST(WorkerPool, shutdown_stops_running_tasks_and_drops_queued_ones_as_cancelled) {
  TLogRecorder log;
  TWorkerPool pool(2, log.Sink());
  TCountdown both_started(2);
  TCountdown never(1);

  // One long task returns when told to stop, the other says it was cancelled.
  TJob<bool> returns = pool.Submit("backup", [&](TCancelToken token) {
    both_started.Arrive();
    return never.Wait(token);
  });
  TJob<void> gives_up = pool.Submit("send", [&](TCancelToken token) {
    both_started.Arrive();
    if (!never.Wait(token)) throw TJobCancelled("send stopped");
  });
  ASSERT_TRUE(both_started.Reached());

  // Both workers are busy, so these stay queued until shutdown drops them.
  auto witness = std::make_shared<int>(0);
  std::weak_ptr<int> captured = witness;
  bool queued_ran = false;
  TJob<void> queued =
      pool.Submit("queued", [&queued_ran, witness = std::move(witness)](TCancelToken) { queued_ran = true; });
  TJob<int> also_queued = pool.Submit("also queued", [](TCancelToken) { return 1; });
  EXPECT_EQ(queued.State(), TJobState::Queued);

  ASSERT_TRUE(ReturnsPromptly([&] { pool.Shutdown(); }));

  EXPECT_EQ(returns.State(), TJobState::Done);
  EXPECT_FALSE(returns.Get());  // its wait ended by the stop request, not by the countdown
  EXPECT_EQ(gives_up.State(), TJobState::Cancelled);
  EXPECT_THROW(gives_up.Get(), TJobCancelled);
  for (TJobState state : {queued.State(), also_queued.State()}) EXPECT_EQ(state, TJobState::Cancelled);
  EXPECT_THROW(also_queued.Get(), TJobCancelled);
  EXPECT_FALSE(queued_ran);
  EXPECT_TRUE(captured.expired()) << "a dropped task keeps what it captured alive";
  EXPECT_TRUE(log.Lines().empty()) << "a cancelled task is not a failure";

  pool.Shutdown();  // a second call is harmless
}

TEST(WorkerPool, submit_after_shutdown_is_refused_and_the_task_never_runs) {
  TWorkerPool pool(1);
  pool.Shutdown();

  bool ran = false;
  TJob<int> refused = pool.Submit("late", [&ran](TCancelToken) {
    ran = true;
    return 1;
  });
  EXPECT_FALSE(refused.Accepted());
  EXPECT_FALSE(refused);
  EXPECT_EQ(refused.Name(), "late");
  EXPECT_EQ(refused.State(), TJobState::Refused);
  EXPECT_EQ(refused.Wait(), TJobState::Refused);
  EXPECT_THROW(refused.Get(), TJobCancelled);
  EXPECT_FALSE(ran);
}

TEST(WorkerPool, cancel_drops_a_queued_job_at_once_and_stops_a_running_one) {
  TWorkerPool pool(1);
  TCountdown started(1);
  TCountdown never(1);
  TJob<bool> running = pool.Submit("running", [&](TCancelToken token) {
    started.Arrive();
    return never.Wait(token);
  });
  ASSERT_TRUE(started.Reached());
  bool queued_ran = false;
  TJob<void> queued = pool.Submit("queued", [&queued_ran](TCancelToken) { queued_ran = true; });

  queued.Cancel();
  EXPECT_EQ(queued.State(), TJobState::Cancelled);  // without waiting for the busy worker
  EXPECT_EQ(running.State(), TJobState::Running);

  running.Cancel();
  EXPECT_FALSE(running.Get());
  TJob<int> after = pool.Submit("after", [](TCancelToken) { return 7; });
  EXPECT_EQ(after.Get(), 7);
  EXPECT_FALSE(queued_ran);
}

TEST(WorkerPool, shutdown_from_one_of_its_own_workers_is_refused) {
  TLogRecorder log;
  TWorkerPool pool(1, log.Sink());
  TJob<void> inside = pool.Submit("inside", [&pool](TCancelToken) { pool.Shutdown(); });
  EXPECT_THROW(inside.Get(), std::logic_error);
  EXPECT_EQ(pool.Submit("still open", [](TCancelToken) { return 1; }).Get(), 1);
}

class SchedulerTest : public ::testing::Test {
 protected:
  TLogRecorder log_;
  TWorkerPool pool_{2, log_.Sink()};
  TScheduler scheduler_{pool_};
};

TEST_F(SchedulerTest, a_tick_that_comes_while_the_previous_run_is_busy_is_skipped_and_counted) {
  TCountdown started(1);
  TCountdown release(1);
  ASSERT_TRUE(scheduler_.Every(
      "backup", 1h,
      [&](TCancelToken token) {
        started.Arrive();
        release.Wait(token);
      },
      /*first_delay=*/1h));

  TTickResult first = scheduler_.RunNow("backup");
  ASSERT_EQ(first.outcome, TTickOutcome::Started);
  ASSERT_TRUE(started.Reached());
  TTickResult overlapping = scheduler_.RunNow("backup");
  EXPECT_EQ(overlapping.outcome, TTickOutcome::Skipped);
  EXPECT_EQ(overlapping.run.State(), TJobState::Running);  // the busy run, not a new one

  release.Arrive();
  ASSERT_EQ(first.run.WaitFor(kHangGuard), TJobState::Done);
  TTickResult after = scheduler_.RunNow("backup");
  EXPECT_EQ(after.outcome, TTickOutcome::Started);
  ASSERT_EQ(after.run.WaitFor(kHangGuard), TJobState::Done);

  std::optional<TPeriodicStats> stats = scheduler_.Stats("backup");
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->runs, 2u);
  EXPECT_EQ(stats->skipped, 1u);
  EXPECT_EQ(stats->failed, 0u);
}

TEST_F(SchedulerTest, due_ticks_run_from_the_scheduler_thread_again_and_again) {
  TCountdown three_runs(3);
  std::mutex mutex;
  std::vector<std::thread::id> threads;
  ASSERT_TRUE(scheduler_.Every(
      "pass", 1ms,
      [&](TCancelToken) {
        {
          std::lock_guard lock(mutex);
          threads.push_back(std::this_thread::get_id());
        }
        three_runs.Arrive();
      },
      /*first_delay=*/0ms));
  ASSERT_TRUE(three_runs.Reached());
  scheduler_.Shutdown();
  std::lock_guard lock(mutex);
  EXPECT_GE(threads.size(), 3u);
  for (const auto& id : threads) EXPECT_NE(id, std::this_thread::get_id());
  EXPECT_GE(scheduler_.Stats("pass")->runs, 3u);
}

TEST_F(SchedulerTest, a_failing_run_is_counted_and_logged_and_the_task_keeps_its_ticks) {
  ASSERT_TRUE(scheduler_.Every(
      "flaky", 1h, [](TCancelToken) { throw std::runtime_error("disk full"); }, /*first_delay=*/1h));
  for (int i = 0; i < 2; ++i) {
    TTickResult tick = scheduler_.RunNow("flaky");
    ASSERT_EQ(tick.outcome, TTickOutcome::Started);
    EXPECT_EQ(tick.run.WaitFor(kHangGuard), TJobState::Failed);
  }
  EXPECT_EQ(scheduler_.Stats("flaky")->failed, 2u);
  EXPECT_EQ(log_.Lines(), std::vector<std::string>(2, "jobs: task 'flaky' failed: disk full"));
}

TEST_F(SchedulerTest, unknown_names_duplicates_and_calls_after_shutdown_are_refused) {
  const TPeriodicTask nothing = [](TCancelToken) {};
  ASSERT_TRUE(scheduler_.Every("pass", 1h, nothing, /*first_delay=*/1h));
  EXPECT_FALSE(scheduler_.Every("pass", 1h, nothing, /*first_delay=*/1h));
  EXPECT_EQ(scheduler_.RunNow("no such task").outcome, TTickOutcome::UnknownTask);
  EXPECT_FALSE(scheduler_.Stats("no such task"));
  EXPECT_THROW(scheduler_.Every("zero", 0s, nothing, 0s), std::invalid_argument);
  EXPECT_THROW(scheduler_.Every("empty", 1s, TPeriodicTask(), 0s), std::invalid_argument);

  scheduler_.Shutdown();
  TTickResult late = scheduler_.RunNow("pass");
  EXPECT_EQ(late.outcome, TTickOutcome::Refused);
  EXPECT_FALSE(late.run.Accepted());
  EXPECT_FALSE(scheduler_.Every("later", 1h, nothing, /*first_delay=*/0s));
  EXPECT_EQ(scheduler_.Stats("pass")->runs, 0u);
}

TEST_F(SchedulerTest, a_tick_is_refused_once_the_pool_is_shut_down) {
  ASSERT_TRUE(scheduler_.Every(
      "pass", 1h, [](TCancelToken) {}, /*first_delay=*/1h));
  pool_.Shutdown();
  EXPECT_EQ(scheduler_.RunNow("pass").outcome, TTickOutcome::Refused);
  EXPECT_EQ(scheduler_.Stats("pass")->runs, 0u);
}

TEST_F(SchedulerTest, shutdown_returns_promptly_while_the_scheduler_waits_and_stops_a_running_tick) {
  ASSERT_TRUE(scheduler_.Every(
      "hourly", 1h, [](TCancelToken) {}, /*first_delay=*/1h));
  TCountdown started(1);
  TCountdown never(1);
  bool saw_stop = false;
  ASSERT_TRUE(scheduler_.Every(
      "long", 1h,
      [&](TCancelToken token) {
        started.Arrive();
        saw_stop = !never.Wait(token);
      },
      /*first_delay=*/1h));
  TTickResult tick = scheduler_.RunNow("long");
  ASSERT_EQ(tick.outcome, TTickOutcome::Started);
  ASSERT_TRUE(started.Reached());

  ASSERT_TRUE(ReturnsPromptly([&] { scheduler_.Shutdown(); }));
  // Shutdown waited for the run: it has ended without the test waiting on it.
  EXPECT_EQ(tick.run.State(), TJobState::Done);
  EXPECT_TRUE(saw_stop);
  // The pool is still open for other work; only the scheduler stopped.
  EXPECT_EQ(pool_.Submit("other", [](TCancelToken) { return 3; }).Get(), 3);
}

TEST_F(SchedulerTest, shutdown_from_inside_its_own_run_is_refused) {
  ASSERT_TRUE(scheduler_.Every(
      "inside", 1h, [this](TCancelToken) { scheduler_.Shutdown(); }, /*first_delay=*/1h));
  TTickResult tick = scheduler_.RunNow("inside");
  ASSERT_EQ(tick.outcome, TTickOutcome::Started);
  EXPECT_THROW(tick.run.Get(), std::logic_error);
  EXPECT_EQ(scheduler_.RunNow("inside").outcome, TTickOutcome::Started);  // the scheduler still runs
}

}  // namespace
}  // namespace apotrax::jobs
