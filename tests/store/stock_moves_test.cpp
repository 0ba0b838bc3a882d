/*
 * Tests the calls that move stock outside a plain sale: adjustments, refunds, supplier returns,
 * stock counts and disposals, together with the outbox rows, register rows and refund keys they
 * leave behind. A test typically receives batches, sells from them through checkout, makes one
 * kind of move and then reads quantities and records back by SQL. Refusals are checked by code,
 * and in most tests a snapshot taken before them must equal one taken after. The dates rely on the
 * pinned day, 2026-06-15, so "expired" means before that day.
 */
#include "store/stock_moves.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "store/checkout.h"
#include "store/records.h"
#include "tests/support/store_builders.h"
#include "tests/support/temp_folder.h"

namespace apotrax::store {
namespace {

using apotrax::testing::AddBatch;
using apotrax::testing::AddProduct;
using apotrax::testing::Cart;
using apotrax::testing::SellOk;
using apotrax::testing::StoreTest;

// The helpers work on the fixture's open store. Products are named after their sku with " name"
// added, which matters where a supplier return must find a product by its name.
class StockMovesTest : public StoreTest {
 protected:
  std::int64_t Qty(std::int32_t batch_id) {
    return std::stoll(Scalar("SELECT qty_remaining FROM stock_batches WHERE id = " + std::to_string(batch_id)));
  }
  std::int64_t Count(const std::string& table) { return std::stoll(Scalar("SELECT COUNT(*) FROM " + table)); }
  // Every row count a refusal must leave as it was.
  std::string Snapshot() {
    // Joins the row count of each listed table and the total units in stock into one string, so
    // one comparison shows whether a refused call left a row or changed the total.
    std::string s;
    for (const char* t : {"stock_adjustments", "customer_refunds", "customer_refund_lines", "controlled_movements",
                          "tax_outbox", "refund_idempotency", "stock_batches", "stock_count_lines"})
      s += std::to_string(Count(t)) + "/";
    return s + Scalar("SELECT SUM(qty_remaining) FROM stock_batches");
  }
  std::int32_t Product(const std::string& sku, bool controlled = false, double price = 100) {
    TProductInput p;
    p.sku = sku;
    p.product_name = sku + " name";
    p.sell_price_kes = price;
    p.is_controlled = controlled;
    return AddProduct(*db, p);
  }
  std::int32_t Batch(std::int32_t product, const std::string& no, const std::string& expiry, std::int32_t qty) {
    TBatchReceipt r;
    r.product_id = product;
    r.batch_no = no;
    r.expiry_date = expiry;
    r.qty = qty;
    // The fixed unit cost makes the value of a disposal easy to predict: 6 units are worth 60.
    r.unit_cost_kes = 10;
    return AddBatch(*db, r);
  }
};

TEST_F(StockMovesTest, adjustment_sets_quantity_with_its_rows_and_refusals_change_nothing) {
  const std::int32_t pid = Product("MOR10", /*controlled=*/true);
  const std::int32_t b = Batch(pid, "M1", "2099-01-31", 20);
  // The new level is 17, so the recorded change is 17 - 20 = -3. The reason is accepted in mixed
  // case and stored in capitals.
  auto done = AdjustBatch(*db, {b, 17, "Damaged", "dropped", "Amina"});
  ASSERT_TRUE(done.Ok()) << done.Message();
  EXPECT_EQ(Qty(b), 17);
  EXPECT_EQ(done.Value().qty_before, 20);
  EXPECT_EQ(done.Value().reason, "DAMAGED");
  EXPECT_EQ(Scalar("SELECT qty_change || '/' || balance_after FROM controlled_movements"), "-3/17");
  // Filtered by kind because receiving the batch has already put a row in the outbox.
  EXPECT_EQ(Scalar("SELECT kind || '/' || qty_change || '/' || batch_id FROM tax_outbox WHERE kind='ADJUSTMENT'"),
            "ADJUSTMENT/-3/" + std::to_string(b));
  ASSERT_EQ(ListAdjustments(*db).size(), 1u);

  // Taken after the successful adjustment, so its rows belong to the state the refusals must keep.
  const std::string before = Snapshot();
  struct TCase {
    TAdjustmentInput input;
    const char* code;
  };
  // The second case fails because the batch already holds 17: an adjustment that changes nothing
  // is refused, not recorded as 0. The last one is refused for its size.
  const TCase cases[] = {
      {{b, -1, "damaged", "", ""}, base::refusal::kInvalidInput},  // below 0
      {{b, 17, "damaged", "", ""}, base::refusal::kInvalidInput},  // no change
      {{b, 5, "because", "", ""}, base::refusal::kInvalidInput},   // unknown reason
      {{b, 5, "other", "  ", ""}, base::refusal::kInvalidInput},   // other without a note
      {{b + 99, 5, "expired", "", ""}, base::refusal::kNotFound},  // unknown batch
      {{b, 2'000'000'000, "count correction", "", ""}, base::refusal::kInvalidInput},
  };
  for (const TCase& c : cases) {
    auto refused = AdjustBatch(*db, c.input);
    ASSERT_FALSE(refused.Ok()) << c.input.new_qty << " " << c.input.reason;
    EXPECT_EQ(refused.Refusal().code, c.code) << refused.Message();
  }
  EXPECT_EQ(Snapshot(), before);
}

TEST_F(StockMovesTest, refund_returns_units_to_the_batches_sold_from_or_to_quarantine) {
  const std::int32_t pid = Product("COD30", /*controlled=*/true, 50);
  const std::int32_t early = Batch(pid, "E, 1", "2098-01-31", 2);  // a comma in the batch number
  const std::int32_t late = Batch(pid, "L1", "2099-01-31", 10);
  // Checkout takes the earliest expiry first: both units of the early batch, then 3 of the late
  // one, which leaves 10 - 3 = 7.
  TCheckoutInput cart = Cart({{pid, 5, ""}});
  cart.client_name = "Client";
  cart.prescriber_name = "Dr Prescriber";
  const TSaleReceiptRecord sale = SellOk(*db, cart);
  ASSERT_EQ(Qty(early), 0);
  ASSERT_EQ(Qty(late), 7);

  // 2 fit units go back to the batch sold last, 2 unfit ones to quarantine.
  TRefundInput first{sale.receipt_no, {{pid, 2, false}}, "wrong strength", "Cash", "", "Amina", std::nullopt};
  auto fit = RefundSale(*db, first);
  ASSERT_TRUE(fit.Ok()) << fit.Message();
  EXPECT_EQ(Qty(late), 9);
  // 2 units at the selling price of 50.
  EXPECT_DOUBLE_EQ(fit.Value().total_kes, 100);
  EXPECT_EQ(fit.Value().credit_note_no.substr(0, 4), "CRN-");
  TRefundInput second{sale.receipt_no, {{pid, 3, true}}, "damaged pack", "M-Pesa reversal", "qxr1", "", {}};
  auto unfit = RefundSale(*db, second);
  ASSERT_TRUE(unfit.Ok()) << unfit.Message();
  // Unfit units do not go back on sale, so the late batch stays at 9.
  EXPECT_EQ(Qty(late), 9);
  // The payment reference is stored in capitals.
  EXPECT_EQ(unfit.Value().refund_ref, "QXR1");
  // Of the 3 units sold from L1, 2 came back with the first refund, so 1 is left there and the
  // other 2 belong to the early batch. Its number holds a comma, which must not split it when the
  // sale's batches are read back.
  ASSERT_EQ(unfit.Value().lines.size(), 2u);  // 1 more from L1, then 2 from "E, 1"
  EXPECT_EQ(Scalar("SELECT SUM(qty_remaining) || '/' || MIN(status) FROM stock_batches WHERE batch_no LIKE "
                   "'%-UNFIT'"),
            "3/QUARANTINED");
  // The early batch stays empty too: its 2 units went to quarantine, which holds all 3 unfit ones.
  EXPECT_EQ(Qty(early), 0);
  // The register's last balance is the usable stock.
  EXPECT_EQ(Scalar("SELECT balance_after FROM controlled_movements ORDER BY id DESC LIMIT 1"), "9");
  EXPECT_NE(fit.Value().credit_note_no, unfit.Value().credit_note_no);
  // The outbox gets one REFUND row per refund line and then one CREDIT_NOTE for the whole refund,
  // so the second refund adds two REFUND rows. The inner query sorts by id to show the order of
  // writing.
  EXPECT_EQ(
      Scalar("SELECT group_concat(kind) FROM (SELECT kind FROM tax_outbox WHERE kind <> 'BATCH_RECEIVED' ORDER BY id)"),
      "SALE,REFUND,CREDIT_NOTE,REFUND,REFUND,CREDIT_NOTE");
  auto loaded = LoadRefund(*db, unfit.Value().credit_note_no);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->lines.size(), 2u);
  // The refund input carries no client name; it comes from the sale.
  EXPECT_EQ(loaded->client_name, "Client");
}

TEST_F(StockMovesTest, refund_refusals_are_clear_and_change_nothing) {
  const std::int32_t a = Product("AMX");
  const std::int32_t other = Product("OTH");
  Batch(a, "A1", "2099-01-31", 10);
  Batch(other, "O1", "2099-01-31", 10);
  const TSaleReceiptRecord sale = SellOk(*db, Cart({{a, 3, ""}}));
  const TSaleReceiptRecord whole = SellOk(*db, Cart({{a, 1, ""}}));
  // One sale is refunded in full and the other keeps 1 of its 3 units, which gives the cases below
  // both an exhausted sale and a partly refunded one.
  ASSERT_TRUE(RefundSale(*db, {whole.receipt_no, {}, "returned", "Cash", "", "", {}}).Ok());
  ASSERT_TRUE(RefundSale(*db, {sale.receipt_no, {{a, 2, false}}, "returned", "Cash", "", "", {}}).Ok());

  const std::string before = Snapshot();
  struct TCase {
    TRefundInput input;
    const char* code;
  };
  // Fit and unfit lines share one limit: in the fourth case each line would fit the 1 unit left,
  // but together they ask for 2. The product of the fifth case is in stock but was not on this
  // receipt, hence "not found". Cash needs no payment reference, while the M-Pesa reversal without
  // one is refused.
  const TCase cases[] = {
      {{"PHM-1999-0042", {}, "r", "Cash", "", "", {}}, base::refusal::kNotFound},
      {{whole.receipt_no, {}, "r", "Cash", "", "", {}}, kAlreadyRefundedCode},
      {{sale.receipt_no, {{a, 2, false}}, "r", "Cash", "", "", {}}, kRefundExceedsSaleCode},  // 3 sold, 2 back
      {{sale.receipt_no, {{a, 1, false}, {a, 1, true}}, "r", "Cash", "", "", {}}, kRefundExceedsSaleCode},
      {{sale.receipt_no, {{other, 1, false}}, "r", "Cash", "", "", {}}, base::refusal::kNotFound},
      {{sale.receipt_no, {{a, 0, false}}, "r", "Cash", "", "", {}}, base::refusal::kInvalidInput},
      {{sale.receipt_no, {{a, 1, false}}, " ", "Cash", "", "", {}}, base::refusal::kInvalidInput},
      {{sale.receipt_no, {{a, 1, false}}, "r", "M-Pesa reversal", "", "", {}}, base::refusal::kMissingReference},
  };
  for (const TCase& c : cases) {
    auto refused = RefundSale(*db, c.input);
    ASSERT_FALSE(refused.Ok()) << c.input.receipt_no;
    EXPECT_EQ(refused.Refusal().code, c.code) << refused.Message();
    EXPECT_FALSE(refused.Message().empty());
  }
  EXPECT_EQ(Snapshot(), before);
}

TEST_F(StockMovesTest, outbox_holds_every_movement_in_the_order_it_happened) {
  const std::int32_t pid = Product("ORS");
  const std::int32_t b = Batch(pid, "O1", "2099-01-31", 10);
  const TSaleReceiptRecord sale = SellOk(*db, Cart({{pid, 4, ""}}));
  // After the sale 10 - 4 = 6 units are left; returning 1 leaves 5.
  ASSERT_TRUE(SaveSupplierReturn(*db, {"", "Sup", "ORS name", "O1", 1, 30, "recall"}).Ok());
  // Here 4 is the new level, so the outbox must show 4 - 5 = -1.
  ASSERT_TRUE(AdjustBatch(*db, {b, 4, "expired", "", ""}).Ok());
  ASSERT_TRUE(RefundSale(*db, {sale.receipt_no, {{pid, 1, false}}, "r", "Cash", "", "", {}}).Ok());
  // A refused movement leaves no row.
  ASSERT_FALSE(SaveSupplierReturn(*db, {"", "Sup", "ORS name", "O1", 99, 0, ""}).Ok());
  std::string got;
  for (const TOutboxRow& row : ListOutbox(*db)) got += row.kind + ":" + std::to_string(row.qty_change) + " ";
  // The SALE and CREDIT_NOTE rows carry a quantity change of 0.
  EXPECT_EQ(got, "BATCH_RECEIVED:10 SALE:0 SUPPLIER_RETURN:-1 ADJUSTMENT:-1 REFUND:1 CREDIT_NOTE:0 ");
  // The second argument asks for the rows after that id. Index 3 is the ADJUSTMENT, so the REFUND
  // and the CREDIT_NOTE remain.
  EXPECT_EQ(ListOutbox(*db, ListOutbox(*db)[3].id).size(), 2u);
}

TEST_F(StockMovesTest, count_variance_is_taken_when_each_batch_was_counted) {
  const std::int32_t a = Product("AAA");
  const std::int32_t z = Product("ZZZ");
  const std::int32_t a1 = Batch(a, "A1", "2099-01-31", 10);
  const std::int32_t a2 = Batch(a, "A2", "2099-06-30", 5);
  const std::int32_t z1 = Batch(z, "Z1", "2099-01-31", 8);
  // Naming a product limits the count to its batches.
  auto started = StartCount(*db, {"", {a}}, "Amina");
  ASSERT_TRUE(started.Ok()) << started.Message();
  EXPECT_EQ(StartCount(*db, {}, "").Refusal().code, base::refusal::kInvalidInput);  // one open count at a time
  const auto sheet = LoadOpenCount(*db);
  ASSERT_TRUE(sheet);
  ASSERT_EQ(sheet->lines.size(), 2u);  // product ZZZ is outside the count
  const std::int64_t id = started.Value();

  // The variance is fixed against the stock at the moment of saving: 9 - 10 = -1 for A1 and 5 - 5
  // = 0 for A2.
  ASSERT_TRUE(SaveCounts(*db, id, {{a1, 9}, {a2, 5}}, "Amina").Ok());  // one A1 unit missing
  SellOk(*db, Cart({{a, 3, ""}}));                                     // after counting: not a variance
  // Saving A2 again replaces its line alone, now 4 - 5 = -1. A1 is not sent again and keeps its
  // variance, although its stock has fallen to 7 since.
  ASSERT_TRUE(SaveCounts(*db, id, {{a2, 4}}, "Baraka").Ok());          // recounted: the last save wins
  const std::string before = Snapshot();
  // Z1 exists but is not on this count's sheet.
  EXPECT_EQ(SaveCounts(*db, id, {{z1, 1}}, "").Refusal().code, base::refusal::kNotFound);
  EXPECT_EQ(SaveCounts(*db, id, {{a1, -1}}, "").Refusal().code, base::refusal::kInvalidInput);
  // The preview shows the variances and changes nothing; approval needs a reason per differing batch.
  auto preview = CloseCount(*db, id, false, {}, "");
  ASSERT_TRUE(preview.Ok());
  std::map<std::int32_t, std::int64_t> variance;
  for (const TCountLine& line : preview.Value().lines) variance[line.batch_id] = line.Variance();
  EXPECT_EQ(variance, (std::map<std::int32_t, std::int64_t>{{a1, -1}, {a2, -1}}));
  // A2 differs as well but has no reason here, so the whole approval is refused and A1 is not
  // adjusted either.
  EXPECT_EQ(CloseCount(*db, id, true, {{a1, "theft or loss"}}, "").Refusal().code, base::refusal::kInvalidInput);
  EXPECT_EQ(Snapshot(), before);

  // Approval adds the variance to the present stock and does not write the counted figure: A1
  // becomes 7 - 1 = 6. Writing 9 would bring the 3 sold units back.
  auto closed = CloseCount(*db, id, true, {{a1, "theft or loss"}, {a2, "count correction"}}, "Manager");
  ASSERT_TRUE(closed.Ok()) << closed.Message();
  EXPECT_EQ(Qty(a1), 6);  // 10 - 3 sold - 1 missing
  EXPECT_EQ(Qty(a2), 4);
  EXPECT_EQ(Qty(z1), 8);
  EXPECT_EQ(Scalar("SELECT group_concat(source) FROM stock_adjustments"), "COUNT,COUNT");
  // Once approved, the count takes no more figures and is no longer found as the open one.
  EXPECT_EQ(SaveCounts(*db, id, {{a1, 1}}, "").Refusal().code, kCountNotOpenCode);
  EXPECT_FALSE(LoadOpenCount(*db));
}

TEST_F(StockMovesTest, a_batch_sold_out_during_the_count_can_still_be_counted) {
  const std::int32_t a = Product("AAA");
  const std::int32_t a1 = Batch(a, "A1", "2099-01-31", 2);
  const std::int32_t a2 = Batch(a, "A2", "2099-06-30", 5);
  auto started = StartCount(*db, {"", {a}}, "Amina");
  ASSERT_TRUE(started.Ok()) << started.Message();
  // A1 expires first, so both units come from it and it drops to 0.
  SellOk(*db, Cart({{a, 2, ""}}));  // A1 sold out after the sheet was read
  // One unit was still on the shelf: the count is taken, a +1 variance.
  auto saved = SaveCounts(*db, started.Value(), {{a1, 1}, {a2, 5}}, "Amina");
  ASSERT_TRUE(saved.Ok()) << saved.Message();
  // A2 was counted as 5 with 5 in stock, so it needs no reason.
  auto closed = CloseCount(*db, started.Value(), true, {{a1, "count correction"}}, "Manager");
  ASSERT_TRUE(closed.Ok()) << closed.Message();
  // 0 in stock plus the variance of 1.
  EXPECT_EQ(Qty(a1), 1);
  EXPECT_EQ(Qty(a2), 5);
}

TEST_F(StockMovesTest, disposal_empties_expired_and_quarantined_batches_only) {
  const std::int32_t pid = Product("EXP", /*controlled=*/true);
  const std::int32_t expired = Batch(pid, "X1", "2026-01-31", 6);  // before the pinned today
  const std::int32_t good = Batch(pid, "G1", "2099-01-31", 4);
  const std::string before = Snapshot();
  // One batch that is neither expired nor quarantined refuses the whole group, so the expired
  // batch next to it keeps its 6 units.
  EXPECT_EQ(DisposeBatches(*db, {{expired, good}, "incineration", "W. Otieno", "", ""}).Refusal().code,
            base::refusal::kInvalidInput);
  EXPECT_EQ(DisposeBatches(*db, {{expired}, "incineration", " ", "", ""}).Refusal().code, base::refusal::kInvalidInput);
  EXPECT_EQ(Snapshot(), before);
  auto done = DisposeBatches(*db, {{expired}, "incineration by a licensed contractor", "W. Otieno", "INC-9", ""});
  ASSERT_TRUE(done.Ok()) << done.Message();
  EXPECT_EQ(Qty(expired), 0);
  EXPECT_EQ(Qty(good), 4);
  // Valued at the unit cost, 6 x 10, not at the selling price of 100.
  EXPECT_DOUBLE_EQ(done.Value().total_value_kes, 60);
  // The input gives no reason; it is derived from the batch being past its expiry.
  EXPECT_EQ(Scalar("SELECT source || '/' || reason || '/' || qty_before FROM stock_adjustments"), "DISPOSAL/EXPIRED/6");
  // The expired units were not part of the usable stock, so the balance is the 4 units of the good
  // batch.
  EXPECT_EQ(Scalar("SELECT balance_after FROM controlled_movements"), "4");
}

TEST_F(StockMovesTest, refund_keys_expire_after_thirty_days_and_are_pruned_by_the_expiry_job) {
  const std::int32_t pid = Product("AMX");
  Batch(pid, "A1", "2099-01-31", 50);
  const TSaleReceiptRecord sale = SellOk(*db, Cart({{pid, 10, ""}}));
  // Refunds 1 unit under the given key. The sale of 10 leaves room for the three refunds made
  // here, so none is refused for quantity.
  const auto refund_one = [&](const std::string& key) {
    TRefundInput input{sale.receipt_no, {{pid, 1, false}}, "r", "Cash", "", "", TSaleIdempotency{key, "d"}};
    return RefundSale(*db, input).Ok();
  };
  ASSERT_TRUE(refund_one("old"));  // stored 2026-06-15 10:30:00
  const struct {
    platform::TLocalTime now;
    bool found;
  } cases[] = {
      {{2026, 7, 15, 10, 30, 0}, true},   // exactly 30 days: still kept
      {{2026, 7, 15, 10, 30, 1}, false},  // one second later: expired
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(platform::FormatIsoSeconds(c.now));
    platform::TClockPin pin(c.now);
    // An expired key is already ignored by the lookup while its row is still in the table.
    EXPECT_EQ(FindRefundIdempotency(*db, "old").has_value(), c.found);
  }
  // Now the first key is past its 30 days and the second is fresh, so pruning has one row to
  // remove and one to keep.
  platform::TClockPin later({2026, 7, 20, 9, 0, 0});
  ASSERT_TRUE(refund_one("new"));
  EXPECT_EQ(Count("refund_idempotency"), 2) << "a refund deletes nothing";
  EXPECT_EQ(PruneExpiredKeys(*db, 200), 1);
  EXPECT_EQ(Scalar("SELECT group_concat(idem_key) FROM refund_idempotency"), "new");
  // The expired key may name a new refund again.
  ASSERT_TRUE(refund_one("old"));
  EXPECT_EQ(Scalar("SELECT group_concat(idem_key) FROM (SELECT idem_key FROM refund_idempotency ORDER BY idem_key)"),
            "new,old");
  // Pruning removes keys, not refunds: all three refunds remain, including both made under "old".
  EXPECT_EQ(Count("customer_refunds"), 3);
}

}  // namespace
}  // namespace apotrax::store
