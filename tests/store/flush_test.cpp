// Shared flushes to disk: commits inside a shared scope wait for the disk
// only when asked, waiters that come together share one flush, a refused
// flush fails every wait from then on, and the per-commit flush is back as
// soon as the scope ends, also when it ends by an exception.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "store/db_impl.h"
#include "tests/support/temp_folder.h"

namespace apotrax::store {
namespace {

using apotrax::testing::StoreTest;

class SharedFlushTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    product_ = testing::AddProduct(*db, {.sku = "PCM",
                                         .product_name = "Paracetamol 500mg",
                                         .unit_label = "Pack",
                                         .sell_price_kes = 20,
                                         .tax_mode = "EXEMPT",
                                         .reorder_level = 5});
    ASSERT_GT(product_, 0);
    ASSERT_GT(testing::AddBatch(*db, {product_, "P1", "2027-01-31", "Dawa Ltd", 5, 100000}), 0);
  }
  void Sell() { ASSERT_TRUE(Checkout(*db, testing::Cart({{product_, 1, ""}}, "Cash")).Ok()); }
  // As the store's own connection has it.
  std::string Synchronous() { return std::to_string(db->OpenQuery("PRAGMA synchronous;")->Int("synchronous")); }
  TApotraxDB::TImpl::TDurability& Durability() { return *db->Impl().durability; }

  std::int32_t product_ = 0;
};

TEST_F(SharedFlushTest, a_write_gets_a_ticket_a_read_none_and_full_flushing_returns_after_the_scope) {
  std::atomic<int> flushes{0};
  Durability().flush_file = [&flushes](sqlite3_file* file) {
    ++flushes;
    return SyncJournalFile(file);
  };
  ASSERT_EQ(Synchronous(), "2");  // FULL
  {
    TSharedFlush read_only(*db);
    EXPECT_EQ(Synchronous(), "1");  // NORMAL while shared
    EXPECT_EQ(read_only.Finish(), 0u);
  }
  EXPECT_EQ(Synchronous(), "2");
  std::uint64_t ticket = 0;
  {
    TSharedFlush sale(*db);
    Sell();
    ticket = sale.Finish();
  }
  EXPECT_EQ(ticket, 1u);
  EXPECT_EQ(Synchronous(), "2");
  EXPECT_TRUE(db->WaitDurable(ticket));
  EXPECT_EQ(flushes.load(), 1);
  EXPECT_TRUE(db->WaitDurable(ticket));  // already on disk: no second flush
  EXPECT_EQ(flushes.load(), 1);

  // A scope left by an exception restores the per-commit flush.
  try {
    TSharedFlush failing(*db);
    Sell();
    throw std::runtime_error("handler failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(Synchronous(), "2");
}

TEST_F(SharedFlushTest, sales_that_commit_while_a_flush_runs_share_the_next_one) {
  // The first flush is held until every seller has committed; the sellers
  // waiting behind it are then covered by one more flush at most.
  constexpr int kSellers = 6;
  std::mutex gate;
  std::condition_variable all_committed;
  int committed = 0;
  std::atomic<int> flushes{0};
  Durability().flush_file = [&](sqlite3_file* file) {
    if (++flushes == 1) {
      std::unique_lock lock(gate);
      all_committed.wait(lock, [&] { return committed == kSellers; });
    }
    return SyncJournalFile(file);
  };
  std::mutex pharmacy_lock;  // as the router holds it around each sale
  std::vector<std::thread> sellers;
  std::atomic<int> durable{0};
  for (int i = 0; i < kSellers; ++i) {
    sellers.emplace_back([&] {
      std::uint64_t ticket = 0;
      {
        std::lock_guard lock(pharmacy_lock);
        TSharedFlush flush(*db);
        Sell();
        ticket = flush.Finish();
      }
      {
        std::lock_guard lock(gate);
        ++committed;
      }
      all_committed.notify_all();
      durable += db->WaitDurable(ticket) ? 1 : 0;
    });
  }
  for (std::thread& t : sellers) t.join();
  EXPECT_EQ(durable.load(), kSellers);
  // The held flush, and at most one more for the sales it did not cover;
  // a wait that flushed for itself alone would make it one per seller.
  EXPECT_LE(flushes.load(), 2);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM dispense_sales"), std::to_string(kSellers));
}

TEST_F(SharedFlushTest, a_refused_flush_fails_this_wait_and_every_later_one) {
  Durability().flush_file = [](sqlite3_file*) { return SQLITE_IOERR_FSYNC; };
  std::uint64_t ticket = 0;
  {
    TSharedFlush flush(*db);
    Sell();
    ticket = flush.Finish();
  }
  EXPECT_FALSE(db->WaitDurable(ticket));
  // A disk that answers again proves nothing about what the refused flush held.
  // Nor is anything written after it: a later commit would follow the
  // unflushed one in the log and vanish with it.
  Durability().flush_file = nullptr;
  {
    TSharedFlush flush(*db);
    EXPECT_THROW(Sell(), TDbError);
  }
  EXPECT_FALSE(db->WaitDurable(ticket));
}

}  // namespace
}  // namespace apotrax::store
