// Stock is conserved through sales, refunds (fit and unfit), adjustments,
// supplier returns, stock counts (with sales between counting and closing)
// and disposals: after every step each batch holds what it received, less
// what was sold from it, plus what came back to it, less what went back to
// the supplier, plus or minus its adjustments; never below 0; and the newest
// register row of a controlled product carries its usable stock.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <regex>
#include <string>

#include "store/records.h"
#include "store/stock_moves.h"
#include "tests/support/store_builders.h"
#include "tests/support/temp_folder.h"

namespace apotrax::store {
namespace {

using apotrax::testing::AddBatch;
using apotrax::testing::AddProduct;
using apotrax::testing::Cart;
using apotrax::testing::SellOk;
using apotrax::testing::StoreTest;

// Builds stock and sales through the real store calls, then recomputes each batch's quantity from
// the stored records. A step that changes a quantity without leaving a matching record therefore
// fails the check that follows it.
class StockConservation : public StoreTest {
 protected:
  std::int32_t Product(const std::string& sku, bool controlled) {
    TProductInput p;
    p.sku = sku;
    p.product_name = sku;
    p.sell_price_kes = 20;
    p.is_controlled = controlled;
    return AddProduct(*db, p);
  }
  std::int32_t Batch(std::int32_t product, const std::string& no, const std::string& expiry, std::int32_t qty) {
    TBatchReceipt r;
    r.product_id = product;
    r.batch_no = no;
    r.expiry_date = expiry;
    r.qty = qty;
    return AddBatch(*db, r);
  }
  std::string Sell(std::int32_t product, std::int32_t qty) {
    TCheckoutInput cart = Cart({{product, qty, ""}});
    cart.client_name = "Client";
    cart.prescriber_name = "Dr P";
    return SellOk(*db, cart).receipt_no;
  }
  std::int64_t Int(const std::string& sql) { return std::stoll(Scalar(sql)); }

  // Units sold from each batch (by product and batch number), from the stored sale lines.
  std::map<std::pair<std::int64_t, std::string>, std::int64_t> SoldPerBatch() {
    // Sale lines name their batches as text and not by id, so the totals are keyed by product and
    // batch number.
    std::map<std::pair<std::int64_t, std::string>, std::int64_t> sold;
    // Matches one batch taken by a sale line: "C1 (Exp 2098-01-31) x4, C2 (Exp 2099-01-31) x1"
    // gives 4 for C1 and 1 for C2. The second match starts at the blank after the comma, hence the
    // Trim below. A batch number used in this test must hold no comma, as the match would start
    // after it.
    static const std::regex kTake(R"(([^,]+) \(Exp [^)]*\) x(\d+))");
    for (auto r = db->OpenQuery("SELECT product_id, batches_used FROM dispense_items"); !r->Eof(); r->Next()) {
      const std::string used = r->Text("batches_used");
      for (auto m = std::sregex_iterator(used.begin(), used.end(), kTake); m != std::sregex_iterator(); ++m)
        sold[{r->Int("product_id"), base::Trim((*m)[1].str())}] += std::stoll((*m)[2].str());
    }
    return sold;
  }

  void CheckConserved(const std::string& step) {
    SCOPED_TRACE(step);
    const auto sold = SoldPerBatch();
    // The product name is joined in because supplier returns are matched by medicine name and
    // batch number, not by batch id.
    for (auto b = db->OpenQuery("SELECT b.*, p.product_name FROM stock_batches b JOIN products p ON p.id = "
                                "b.product_id");
         !b->Eof(); b->Next()) {
      const std::string id = std::to_string(b->Int("id"));
      // A batch that no sale has touched is absent from the map and counts as 0 sold.
      const auto found = sold.find({b->Int("product_id"), b->Text("batch_no")});
      const std::int64_t sold_from = found == sold.end() ? 0 : found->second;
      // Summed by the batch the units went to. Unfit units therefore count for the quarantine
      // batch and not for the batch they were sold from.
      const std::int64_t refunded =
          Int("SELECT COALESCE(SUM(qty),0) FROM customer_refund_lines WHERE to_batch_id = " + id);
      const std::int64_t returned =
          Int("SELECT COALESCE(SUM(qty),0) FROM supplier_returns WHERE batch_no = '" + b->Text("batch_no") +
              "' AND medicine_name = '" + b->Text("product_name") + "'");
      // Count variances and disposals are stored as adjustments too, so this sum covers them.
      const std::int64_t adjusted =
          Int("SELECT COALESCE(SUM(qty_after - qty_before),0) FROM stock_adjustments WHERE batch_id = " + id);
      const std::int64_t qty = b->Int("qty_remaining");
      EXPECT_GE(qty, 0) << b->Text("batch_no");
      // After the write-off step C2 has received 10, sold 1 and been adjusted by -2, so it must
      // hold 10 - 1 + 0 - 0 - 2 = 7.
      EXPECT_EQ(qty, b->Int("qty_received") - sold_from + refunded - returned + adjusted) << b->Text("batch_no");
    }
  }

  // The register row a step wrote, if any, carries the product's usable stock.
  void CheckRegister(const std::string& step, std::int64_t sales_rows, std::int64_t moves_rows) {
    SCOPED_TRACE(step);
    // Usable means active and not expired on the pinned day; a batch that expires on that very day
    // still counts. Quarantined units are left out by their status.
    const std::string usable =
        "SELECT COALESCE(SUM(qty_remaining),0) FROM stock_batches WHERE product_id = " + std::to_string(controlled_) +
        " AND status = 'ACTIVE' AND expiry_date >= '2026-06-15'";
    // The two tables are tested separately, and only if the step added a row. When a step writes
    // to just one of them, the last balance in the other dates from earlier stock and need not
    // match.
    if (Int("SELECT COUNT(*) FROM controlled_register") > sales_rows) {
      EXPECT_EQ(Int("SELECT balance_after FROM controlled_register ORDER BY id DESC LIMIT 1"), Int(usable));
    }
    if (Int("SELECT COUNT(*) FROM controlled_movements") > moves_rows) {
      EXPECT_EQ(Int("SELECT balance_after FROM controlled_movements ORDER BY id DESC LIMIT 1"), Int(usable));
    }
  }

  // Set at the start of the test, before the first register check reads it.
  std::int32_t controlled_ = 0;
};

// The steps build on one another: receipt numbers, the count id and the quantities left by one
// step are used by later ones. Moving or removing a step can change what the following ones find
// in stock.
TEST_F(StockConservation, every_path_keeps_each_batch_and_the_register_true) {
  controlled_ = Product("MORPH", true);
  const std::int32_t plain = Product("PARA", false);
  const std::int32_t c1 = Batch(controlled_, "C1", "2098-01-31", 4);
  const std::int32_t c2 = Batch(controlled_, "C2", "2099-01-31", 10);
  const std::int32_t q1 = Batch(plain, "Q1", "2099-01-31", 10);
  const std::int32_t q2 = Batch(plain, "Q2", "2099-01-31", 20);
  const std::int32_t expired = Batch(plain, "X1", "2026-01-31", 6);  // before the pinned today
  std::int64_t count_id = 0;
  std::string open_count_sale;
  const auto qty_of = [&](std::int32_t batch) {
    return Int("SELECT qty_remaining FROM stock_batches WHERE id = " + std::to_string(batch));
  };
  std::string first_sale, plain_sale;
  // An empty list of lines refunds the whole sale. A failed ASSERT leaves just the lambda, not the
  // test, which is why the step loop looks for fatal failures itself.
  const auto refund = [&](const std::string& receipt, std::vector<TRefundLineInput> lines) {
    auto done = RefundSale(*db, {receipt, std::move(lines), "returned", "Cash", "", "", {}});
    ASSERT_TRUE(done.Ok()) << done.Message();
  };
  // The quantity is the new level of the batch, not the change: 7 on a batch holding 9 records -2.
  const auto adjust = [&](std::int32_t batch, std::int64_t qty, const char* reason) {
    auto done = AdjustBatch(*db, {batch, qty, reason, "", ""});
    ASSERT_TRUE(done.Ok()) << done.Message();
  };
  // The lambdas capture by reference and run in the loop further down, so they see the receipt
  // numbers and ids as earlier steps left them, not the empty values present when the list is
  // built.
  struct TStep {
    const char* what;
    std::function<void()> run;
  };
  // The first sale takes the earliest expiry first: 5 units are the 4 of C1 and 1 of C2.
  const std::vector<TStep> steps = {
      {"sale across two batches", [&] { first_sale = Sell(controlled_, 5); }},
      {"damaged units written off", [&] { adjust(c2, 7, "damaged"); }},
      {"fit units refunded",
       [&] {
         // Units return to the batch sold last first: 1 to C2, then 2 to C1.
         refund(first_sale, {{controlled_, 3, false}});
       }},
      {"plain sale", [&] { plain_sale = Sell(plain, 3); }},
      {"controlled sale", [&] { Sell(controlled_, 2); }},
      {"unfit units refunded",
       [&] {
         // These are the last 2 of the 5 units sold, so nothing of the first sale is left to
         // refund.
         refund(first_sale, {{controlled_, 2, true}});
       }},
      {"supplier return",
       [&] {
         ASSERT_TRUE(SaveSupplierReturn(*db, {"2026-06-15", "Sup", "PARA", "Q1", 2, 0, "recall"}).Ok());
       }},
      {"count correction up",
       [&] {
         // The level is read when the step runs. C1 was emptied again by the second controlled
         // sale, so this raises it from 0 to 1.
         adjust(c1, Int("SELECT qty_remaining FROM stock_batches WHERE id = " + std::to_string(c1)) + 1,
                "count correction");
       }},
      {"whole plain sale refunded", [&] { refund(plain_sale, {}); }},
      {"count started and batches counted, C2 one short, Q2 two over",
       [&] {
         auto started = StartCount(*db, {}, "Amina");
         ASSERT_TRUE(started.Ok()) << started.Message();
         count_id = started.Value();
         // Q1 is counted exactly right, so that a batch without variance is part of the count as
         // well.
         ASSERT_TRUE(
             SaveCounts(*db, count_id, {{c2, qty_of(c2) - 1}, {q2, qty_of(q2) + 2}, {q1, qty_of(q1)}}, "Amina").Ok());
       }},
      {"a controlled sale while the count is open", [&] { open_count_sale = Sell(controlled_, 1); }},
      {"that sale refunded while the count is open", [&] { refund(open_count_sale, {}); }},
      {"plain sale from the counted batches before closing", [&] { Sell(plain, 4); }},
      {"count approved",
       [&] {
         // Reasons are given for the two differing batches alone. C1 and X1 were not counted, and
         // the approval still goes through.
         auto closed = CloseCount(*db, count_id, true, {{c2, "theft or loss"}, {q2, "count correction"}}, "Manager");
         ASSERT_TRUE(closed.Ok()) << closed.Message();
         std::map<std::int32_t, std::int64_t> variance;
         for (const TCountLine& line : closed.Value().lines)
           if (line.Variance() != 0) variance[line.batch_id] = line.Variance();
         // Only what the shelf really differed by: the sale and the refund after counting are no variance.
         EXPECT_EQ(variance, (std::map<std::int32_t, std::int64_t>{{c2, -1}, {q2, 2}}));
       }},
      {"stock emptied by a sale",
       [&] {
         // The sale asks for exactly the active units. Quarantined ones are excluded from the sum
         // because checkout could not supply them.
         Sell(controlled_,
              static_cast<std::int32_t>(Int("SELECT SUM(qty_remaining) FROM stock_batches WHERE product_id = " +
                                            std::to_string(controlled_) + " AND status = 'ACTIVE'")));
       }},
      {"theft", [&] { adjust(q1, 0, "theft or loss"); }},
      {"expired and quarantined batches disposed of as a group",
       [&] {
         // The quarantine batch was created by the unfit refund, so its id has to be looked up.
         const std::int32_t unfit =
             static_cast<std::int32_t>(Int("SELECT id FROM stock_batches WHERE batch_no LIKE 'C%-UNFIT' AND "
                                           "qty_remaining > 0 LIMIT 1"));
         auto done = DisposeBatches(*db, {{expired, unfit}, "incineration", "W. Otieno", "INC-9", "Amina"});
         ASSERT_TRUE(done.Ok()) << done.Message();
         EXPECT_EQ(qty_of(expired), 0);
         EXPECT_EQ(qty_of(unfit), 0);
       }},
      {"sale after the disposal", [&] { Sell(plain, 1); }},
  };
  CheckConserved("start");
  for (const TStep& step : steps) {
    // Row counts are taken before the step so that CheckRegister can tell whether the step wrote a
    // register row.
    const std::int64_t sales_rows = Int("SELECT COUNT(*) FROM controlled_register");
    const std::int64_t moves_rows = Int("SELECT COUNT(*) FROM controlled_movements");
    step.run();
    if (HasFatalFailure()) return;
    CheckConserved(step.what);
    CheckRegister(step.what, sales_rows, moves_rows);
  }
  EXPECT_EQ(Int("SELECT SUM(qty_remaining) FROM stock_batches WHERE status = 'ACTIVE' AND product_id = " +
                std::to_string(controlled_)),
            0);
  EXPECT_EQ(Int("SELECT SUM(qty_remaining) FROM stock_batches WHERE batch_no LIKE 'C%-UNFIT'"), 0);
  // Two rows and no third: Q1 had no variance and wrote none. The differences hold although Q2's
  // product was sold between counting and approval.
  EXPECT_EQ(Scalar("SELECT group_concat(batch_id || ':' || (qty_after - qty_before)) FROM stock_adjustments WHERE "
                   "source = 'COUNT'"),
            std::to_string(c2) + ":-1," + std::to_string(q2) + ":2");
  // One adjustment row for each of the two batches disposed of.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM stock_adjustments WHERE source = 'DISPOSAL'"), 2);
}

}  // namespace
}  // namespace apotrax::store
