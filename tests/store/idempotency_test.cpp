// Idempotency-Keys of counter sales: stored with the sale in one transaction,
// never for a refused sale, found again while young, pruned after 30 days.
#include <gtest/gtest.h>

#include "tests/support/temp_folder.h"

namespace apotrax::store {
namespace {

using apotrax::testing::StoreTest;

// One product with a single batch of 100 packs stands ready before each test, so a sale of 101 is
// one more than the shelf holds.
class SaleIdempotencyTest : public StoreTest {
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
    ASSERT_GT(testing::AddBatch(*db, {product_, "P1", "2027-01-31", "Dawa Ltd", 5, 100}), 0);
  }

  // The stored digest and receipt of a key, both emptied when there is none.
  bool Find(const std::string& key, std::string& digest, std::string& receipt) {
    const auto found = FindSaleIdempotency(*db, key);
    digest = found ? found->digest : "";
    receipt = found ? found->receipt_no : "";
    return found.has_value();
  }

  // A null key leaves the cart without one, as a plain checkout does. out is written when the sale
  // went through, so a caller must not read it after a refusal.
  bool Sell(const TSaleIdempotency* key, std::int32_t qty = 1, const std::string& mode = "Cash",
            TSaleReceiptRecord* out = nullptr) {
    TCheckoutInput cart = testing::Cart({{product_, qty, ""}}, mode);
    if (key) cart.idempotency = *key;
    auto sale = Checkout(*db, cart);
    const std::string message = sale.Message();
    const bool ok = sale.Ok();
    EXPECT_EQ(ok, message.empty()) << message;
    if (out && ok) *out = sale.Value();
    return ok;
  }

  // group_concat without an ORDER BY promises no order, so this suits tables that hold a single
  // key; tests with several keys sort them in a subquery.
  std::string Keys() { return Scalar("SELECT group_concat(idem_key, ',') FROM sale_idempotency"); }

  std::int32_t product_ = 0;
};

TEST_F(SaleIdempotencyTest, a_key_is_stored_with_its_sale_and_found_after_reopening) {
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = 'sale_idempotency'"), "1");
  const TSaleIdempotency key{"cart-1", "d1"};
  TSaleReceiptRecord sale;
  ASSERT_TRUE(Sell(&key, 2, "Cash", &sale));
  ASSERT_TRUE(Sell(nullptr));  // the plain checkout stores no key
  EXPECT_EQ(Keys(), "cart-1");
  EXPECT_EQ(Scalar("SELECT sale_id || ' ' || created_at FROM sale_idempotency"),
            std::to_string(sale.sale_id) + " 2026-06-15 10:30:00");

  // Reopening shows that the key was written to disk and does not live in the open store object
  // alone. Both strings start as "stale" so that a lookup that leaves them untouched cannot pass.
  CloseStore();
  OpenStore();
  std::string digest = "stale";
  std::string receipt = "stale";
  ASSERT_TRUE(Find("cart-1", digest, receipt));
  EXPECT_EQ(digest, "d1");
  EXPECT_EQ(receipt, sale.receipt_no);
  EXPECT_FALSE(Find("CART-1", digest, receipt));  // keys compare exactly
  EXPECT_EQ(digest, "");
  EXPECT_EQ(receipt, "");
}

TEST_F(SaleIdempotencyTest, a_refused_checkout_stores_no_key_and_the_key_stays_usable) {
  const TSaleIdempotency key{"cart-2", "d2"};
  struct Case {
    const char* what;
    std::int32_t qty;
    const char* mode;
  } refused[] = {
      {"more than the shelf holds", 101, "Cash"},
      {"paid by M-Pesa without a reference", 1, "M-Pesa Till"},
      {"quantity below one", 0, "Cash"},
  };
  // The same key goes through all three refusals and the table is counted after each, so a
  // leftover key shows at the case that left it. The sale of one pack that follows proves that a
  // refusal does not use the key up.
  for (const Case& c : refused) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(Sell(&key, c.qty, c.mode));
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM sale_idempotency"), "0");
  }
  ASSERT_TRUE(Sell(&key, 1));
  EXPECT_EQ(Keys(), "cart-2");
}

TEST_F(SaleIdempotencyTest, keys_expire_after_thirty_days_and_are_pruned_by_the_expiry_job_not_by_a_sale) {
  const TSaleIdempotency first{"old", "d"};
  ASSERT_TRUE(Sell(&first));  // stored 2026-06-15 10:30:00
  struct Case {
    platform::TLocalTime now;
    bool found;
  } cases[] = {
      {{2026, 7, 15, 10, 30, 0}, true},   // exactly 30 days: still kept
      {{2026, 7, 15, 10, 30, 1}, false},  // one second later: expired
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(platform::FormatIsoSeconds(c.now));
    platform::TClockPin pin(c.now);
    std::string digest;
    std::string receipt;
    EXPECT_EQ(Find("old", digest, receipt), c.found);
  }

  // By now "old" is almost 35 days old. Both rows are there after the sale; the prune then returns
  // 1, the number it removed, and a second call finds nothing and returns 0.
  platform::TClockPin later({2026, 7, 20, 9, 0, 0});
  const TSaleIdempotency second{"new", "d"};
  ASSERT_TRUE(Sell(&second));
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM sale_idempotency"), "2") << "a sale deletes nothing";
  EXPECT_EQ(PruneExpiredKeys(*db, 200), 1);
  EXPECT_EQ(Keys(), "new");
  EXPECT_EQ(PruneExpiredKeys(*db, 200), 0);
  // The expired key can name a new sale again.
  ASSERT_TRUE(Sell(&first));
  EXPECT_EQ(Scalar("SELECT group_concat(idem_key, ',') FROM (SELECT idem_key FROM sale_idempotency ORDER BY "
                   "idem_key)"),
            "new,old");
}

// A month of keys behind the counter: sales leave the backlog alone (an
// expired name is replaced in place), and the expiry job removes it in
// batches, oldest first, sale keys then refund keys, never a live one.
TEST_F(SaleIdempotencyTest, a_backlog_of_expired_keys_is_removed_in_batches_and_an_expired_name_is_reused) {
  // Writes a key row straight into either table, since a checkout would stamp it with the present
  // time. The tables differ in two column names, picked by the table name. The values are pasted
  // into the SQL, so none may hold a quote.
  auto add_key = [&](const char* table, const std::string& key, const std::string& at) {
    const bool sale = std::string(table) == "sale_idempotency";
    ExecSql(std::string("INSERT INTO ") + table + " (idem_key, body_digest, " + (sale ? "sale_id" : "refund_id") +
            ", " + (sale ? "receipt_no" : "credit_note_no") + ", created_at) VALUES ('" + key + "', 'd', 0, 'R', '" +
            at + "');");
  };
  // The keys are one minute apart, 08:00 to 08:38. The padded minute keeps text order equal to
  // time order: without the zero, 08:9:00 would sort after 08:10:00.
  for (int i = 0; i < 39; ++i)
    add_key("sale_idempotency", "old-" + std::to_string(i),
            "2026-05-01 08:" + std::string(i < 10 ? "0" : "") + std::to_string(i) + ":00");
  add_key("sale_idempotency", "old-39", "2026-05-15 08:00:00");  // the youngest expired key
  add_key("sale_idempotency", "live", "2026-05-17 08:00:00");    // the clock reads 2026-06-15 10:30: kept
  add_key("refund_idempotency", "refund-old", "2026-05-02 08:00:00");
  add_key("refund_idempotency", "refund-live", "2026-06-01 08:00:00");
  // With the clock at 2026-06-15 10:30, thirty days reach back to 2026-05-16 10:30, so this
  // simpler bound separates the 40 old rows from "live".
  const std::string expired = "SELECT COUNT(*) FROM sale_idempotency WHERE created_at < '2026-05-16'";
  ASSERT_EQ(Scalar(expired), "40");

  const TSaleIdempotency first{"new-1", "d"};
  ASSERT_TRUE(Sell(&first));
  EXPECT_EQ(Scalar(expired), "40") << "a sale deletes nothing";
  // The expired row gives way to one with a new digest and the present time, so the expired count
  // falls from 40 to 39 and the prunes below must leave old-39 alone.
  const TSaleIdempotency reused{"old-39", "d-new"};
  ASSERT_TRUE(Sell(&reused));
  EXPECT_EQ(Scalar(expired), "39");
  std::string digest;
  std::string receipt;
  ASSERT_TRUE(Find("old-39", digest, receipt));
  EXPECT_EQ(digest, "d-new");

  // 40 expired keys remain, 39 for sales and 1 for a refund, and batches of 16 take them as 16, 16
  // and 8. The first batch ends at old-15, the second at old-31, and the third takes old-32 to
  // old-38 and then refund-old.
  EXPECT_EQ(PruneExpiredKeys(*db, 16), 16);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM sale_idempotency WHERE idem_key IN ('old-0', 'old-15')"), "0");
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM sale_idempotency WHERE idem_key = 'old-16'"), "1") << "oldest first";
  EXPECT_EQ(PruneExpiredKeys(*db, 16), 16);
  EXPECT_EQ(PruneExpiredKeys(*db, 16), 8) << "the last 7 sale keys and the expired refund key";
  EXPECT_EQ(PruneExpiredKeys(*db, 16), 0);
  EXPECT_EQ(Scalar(expired), "0");
  EXPECT_EQ(Scalar("SELECT group_concat(idem_key, ',') FROM (SELECT idem_key FROM sale_idempotency ORDER BY "
                   "idem_key)"),
            "live,new-1,old-39");
  EXPECT_EQ(Scalar("SELECT group_concat(idem_key, ',') FROM refund_idempotency"), "refund-live");
}

}  // namespace
}  // namespace apotrax::store
