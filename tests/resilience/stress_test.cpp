// Eight counters selling at once over real HTTP: random carts over shared
// products (controlled and VAT lines, payment references that collide,
// refusals of every kind), retries with Idempotency-Keys, supplier returns,
// state and receipt reads in between, while 300 slow clients (silent,
// half a head, a head or a body a byte at a time) hold the connection cap
// full and come back whenever they are closed. Every counter request must
// be answered, and afterwards the store must balance.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <mutex>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "tests/resilience/resilience_support.h"
#include "tests/support/engine_inprocess.h"
#include "tests/support/raw_socket.h"

namespace apotrax::testing {
namespace {

using J = nlohmann::ordered_json;

class CounterStress : public EngineTest {
 protected:
  void SetUp() override {
    SeedExpiredShelf(base.File("data/apotrax_pos.sqlite3"));
    EngineTest::SetUp();
  }
};

TEST_F(CounterStress, eight_counters_selling_at_once_keep_the_store_balanced) {
  constexpr int kClients = 8;
  constexpr int kRequestsPerClient = 100;
  const auto started = std::chrono::steady_clock::now();
  const std::string url = engine->Url("");
  const TCatalogue catalogue = SeedCatalogue(url, /*stock=*/400);
  const std::uint32_t seed = TrafficSeed();
  TSlowClients slow(engine->Port(), SlowPatterns(), 300, std::chrono::milliseconds(250), /*reconnect=*/true);

  std::mutex mutex;
  std::vector<TAckedSale> acked;
  std::vector<std::string> failures;
  std::map<std::string, int> refusals;  // by the first words of the message
  int replays = 0;

  auto fail = [&](const std::string& what) {
    std::lock_guard<std::mutex> lock(mutex);
    failures.push_back(what);
  };
  auto client = [&](int c) {
    std::mt19937 random(seed + static_cast<std::uint32_t>(c));
    auto chance = [&](int percent) { return std::uniform_int_distribution<int>(0, 99)(random) < percent; };
    std::string last_receipt;
    for (int n = 0; n < kRequestsPerClient; ++n) {
      if (chance(6)) {
        const THttpAnswer r = HttpRequest("POST", url + "/api/supplier-return", RandomReturnBody(catalogue, random),
                                          {"Content-Type: application/json"});
        if (r.status != 200) fail("supplier return answered " + std::to_string(r.status) + " " + r.body);
        continue;
      }
      if (chance(5)) {
        const THttpAnswer r = HttpGet(url + "/api/state");
        if (r.status != 200) fail("state answered " + std::to_string(r.status));
        continue;
      }
      if (chance(5) && !last_receipt.empty()) {
        const THttpAnswer r = HttpGet(url + "/api/sale-view?no=" + last_receipt);
        if (r.status != 200) fail("sale-view answered " + std::to_string(r.status));
        continue;
      }
      const std::string tag = "c" + std::to_string(c) + "n" + std::to_string(n);
      TSaleAttempt attempt = RandomSale(catalogue, random, tag);
      if (chance(40)) attempt.key = "stress-" + tag;

      // Now and then the same keyed request is sent twice at once, as a
      // double-clicked counter would: one sale or one refusal for both.
      const bool twice = !attempt.key.empty() && chance(20);
      TSaleAnswer second;
      std::thread twin;
      if (twice) twin = std::thread([&] { second = PostSale(url, attempt); });
      const TSaleAnswer answer = PostSale(url, attempt);
      if (twin.joinable()) twin.join();

      if (answer.outcome == TOutcome::kStored) {
        last_receipt = answer.receipt_no;
        std::lock_guard<std::mutex> lock(mutex);
        acked.push_back({answer.receipt_no, attempt});
      } else if (answer.outcome == TOutcome::kRefused) {
        const std::string error = J::parse(answer.body)["error"].get<std::string>();
        std::lock_guard<std::mutex> lock(mutex);
        ++refusals[error.substr(0, error.find_first_of(":.\""))];
      } else {
        fail("sale answered " + std::to_string(answer.status) + " " + answer.body.substr(0, 300));
        continue;
      }
      if (twice &&
          (second.status != answer.status || (answer.outcome == TOutcome::kStored && second.body != answer.body)))
        fail("twin requests " + tag + " answered " + std::to_string(answer.status) + " and " +
             std::to_string(second.status));
      if (answer.outcome == TOutcome::kStored && !attempt.key.empty() && chance(30)) {
        const TSaleAnswer replay = PostSale(url, attempt);
        if (replay.status != 200 || replay.body != answer.body) fail("replay of " + tag + " differs");
        std::lock_guard<std::mutex> lock(mutex);
        ++replays;
      }
    }
  };
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) clients.emplace_back(client, c);
  for (std::thread& t : clients) t.join();

  for (const std::string& f : failures) ADD_FAILURE() << f;
  std::set<std::string> receipts;
  for (const TAckedSale& sale : acked)
    EXPECT_TRUE(receipts.insert(sale.receipt_no).second) << sale.receipt_no << " acknowledged twice";
  ExpectStoreInvariants(engine->Store().DatabasePath(), acked, /*acked_is_all=*/true);

  // The traffic reached every kind of answer it was built to provoke.
  EXPECT_GT(acked.size(), 60u);
  for (const char* kind : {"Insufficient unexpired stock for ", "DUPLICATE PAYMENT BLOCKED",
                           "Please enter the M-Pesa Confirmation Code, SHA/Insurance Claim No, or Card Slip Reference",
                           "CONTROLLED / PRESCRIPTION GUARD"})
    EXPECT_GT(refusals[kind], 0) << kind;
  TRawDb db(engine->Store().DatabasePath());
  EXPECT_NE(db.Scalar("SELECT COUNT(*) FROM controlled_register"), "0");
  EXPECT_NE(db.Scalar("SELECT COUNT(*) FROM supplier_returns"), "0");

  const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::printf("stress: seed %u, %zu sales stored, %d replays, %.1f s, slow clients opened again %d times\n", seed,
              acked.size(), replays, seconds, slow.Reconnects());
  for (const auto& [kind, count] : refusals) std::printf("  refused %4d x %s\n", count, kind.c_str());
}

}  // namespace
}  // namespace apotrax::testing
