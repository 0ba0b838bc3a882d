// The real executable killed with SIGKILL at random moments while counters
// sell with Idempotency-Keys, then started again on the same base folder. No
// acknowledged sale may be lost, the file must stay sound, and a retry with
// the key of any request must answer the sale stored for it, never a second one.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "tests/resilience/resilience_support.h"

namespace apotrax::testing {
namespace {

constexpr int kClients = 4;

int RoundsFromEnvironment(int fallback) {
  const char* text = std::getenv("APOTRAX_CRASH_ROUNDS");
  const int rounds = text ? std::atoi(text) : 0;
  return rounds > 0 ? rounds : fallback;
}

void RunCrashRounds(int rounds) {
  const auto started = std::chrono::steady_clock::now();
  TTempFolder base;
  const std::string database = base.File("data/apotrax_pos.sqlite3");
  SeedExpiredShelf(database);
  TEngineProcess engine(base.Path());
  ASSERT_TRUE(engine.Start());
  const TCatalogue catalogue = SeedCatalogue(engine.BaseUrl(), /*stock=*/100000);
  const std::uint32_t seed = TrafficSeed();
  std::mt19937 random(seed);

  std::vector<TAckedSale> acked;  // every sale the engine acknowledged, over all rounds
  int unknown_total = 0;
  int answered_by_key = 0;
  for (int round = 1; round <= rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round) + ", seed " + std::to_string(seed));
    std::mutex mutex;
    std::vector<TAckedSale> acked_now;
    std::vector<TSaleAttempt> unknown;  // sent, but no answer came back
    std::vector<std::string> failures;
    std::atomic<bool> stop{false};
    std::atomic<int> answered{0};
    const std::string url = engine.BaseUrl();

    auto client = [&](int c) {
      std::mt19937 local(seed * 31u + static_cast<std::uint32_t>(round * kClients + c));
      for (int n = 0; !stop; ++n) {
        const std::string tag = "r" + std::to_string(round) + "c" + std::to_string(c) + "n" + std::to_string(n);
        if (std::uniform_int_distribution<int>(0, 99)(local) < 5) {
          // Returns carry no key: a lost answer may or may not have been stored,
          // and the invariants read what the store holds.
          HttpRequest("POST", url + "/api/supplier-return", RandomReturnBody(catalogue, local),
                      {"Content-Type: application/json"}, 10000);
          continue;
        }
        TSaleAttempt attempt = RandomSale(catalogue, local, tag);
        attempt.key = "crash-" + tag;
        const TSaleAnswer answer = PostSale(url, attempt, 10000);
        ++answered;
        std::lock_guard<std::mutex> lock(mutex);
        if (answer.outcome == TOutcome::kNoAnswer) {
          // The engine is gone; this counter waits for it to come back.
          unknown.push_back(attempt);
          return;
        }
        if (answer.outcome == TOutcome::kStored)
          acked_now.push_back({answer.receipt_no, attempt});
        else if (answer.outcome == TOutcome::kUnexpected)
          failures.push_back(tag + " answered " + std::to_string(answer.status) + " " + answer.body.substr(0, 300));
      }
    };
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) clients.emplace_back(client, c);
    // Let some sales through, then kill at a random moment of the load.
    const auto load_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (answered < 3 && std::chrono::steady_clock::now() < load_deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 400)(random)));
    engine.Kill();
    stop = true;
    for (std::thread& t : clients) t.join();
    for (const std::string& f : failures) ADD_FAILURE() << f;
    acked.insert(acked.end(), acked_now.begin(), acked_now.end());
    unknown_total += static_cast<int>(unknown.size());

    {
      TRawDb db(database);
      EXPECT_EQ(db.Scalar("PRAGMA integrity_check"), "ok");
    }
    ASSERT_TRUE(engine.Start()) << "the engine did not start again";
    ExpectStoreInvariants(database, acked, /*acked_is_all=*/false);

    // Every stored sale came with a key, stored in the same transaction.
    std::map<std::string, std::string> stored_keys;
    {
      TRawDb db(database);
      for (const auto& r : db.Rows("SELECT idem_key, receipt_no FROM sale_idempotency")) stored_keys[r[0]] = r[1];
      EXPECT_EQ(db.Scalar("SELECT COUNT(*) FROM dispense_sales"), std::to_string(stored_keys.size()));
    }
    // Retries: an acknowledged request gets its own receipt again; a request
    // whose answer was lost gets the sale stored for its key, or is a new
    // attempt when nothing was stored for it.
    for (const TAckedSale& sale : acked_now) {
      EXPECT_EQ(stored_keys[sale.attempt.key], sale.receipt_no);
      const TSaleAnswer again = PostSale(engine.BaseUrl(), sale.attempt);
      EXPECT_EQ(again.receipt_no, sale.receipt_no) << sale.attempt.key << " answered " << again.body;
    }
    for (const TSaleAttempt& attempt : unknown) {
      const TSaleAnswer again = PostSale(engine.BaseUrl(), attempt);
      auto stored = stored_keys.find(attempt.key);
      if (stored != stored_keys.end()) {
        ++answered_by_key;
        EXPECT_EQ(again.outcome, TOutcome::kStored) << attempt.key << " answered " << again.body;
        EXPECT_EQ(again.receipt_no, stored->second) << attempt.key;
      } else {
        EXPECT_TRUE(again.outcome == TOutcome::kStored || again.outcome == TOutcome::kRefused)
            << attempt.key << " answered " << again.status << " " << again.body;
      }
      if (again.outcome == TOutcome::kStored) acked.push_back({again.receipt_no, attempt});
    }
    // Now every stored sale has been acknowledged once.
    ExpectStoreInvariants(database, acked, /*acked_is_all=*/true);
    if (::testing::Test::HasFatalFailure()) return;
  }

  const int status = engine.Terminate();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  ExpectStoreInvariants(database, acked, /*acked_is_all=*/true);
  const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::printf(
      "crash: seed %u, %d rounds, %zu sales acknowledged, %d answers lost, %d of them answered by key, "
      "%.1f s\n",
      seed, rounds, acked.size(), unknown_total, answered_by_key, seconds);
  EXPECT_GT(acked.size(), static_cast<size_t>(rounds));
}

TEST(CrashRecovery, ten_kills_under_sale_load_lose_no_acknowledged_sale) {
  RunCrashRounds(RoundsFromEnvironment(10));
}

// The long run, not part of the regular test run:
//   tests_resilience --gtest_also_run_disabled_tests --gtest_filter='*fifty*'
TEST(CrashRecovery, DISABLED_fifty_kills_under_sale_load_lose_no_acknowledged_sale) {
  RunCrashRounds(RoundsFromEnvironment(50));
}

}  // namespace
}  // namespace apotrax::testing
