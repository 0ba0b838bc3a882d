// The sales figures of the state (lifetime indicators, today's indicators,
// takings by payment mode) come from per-day totals the store keeps. After
// every kind of change they must equal what one pass over every sale and
// refund gives: each stored amount rounded to the cent and added exactly,
// and within half a cent per sale of the indicator statement's floating sums.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>

#include "api/state.h"
#include "store/backup_copy.h"
#include "store/checkout.h"
#include "store/indicators.h"
#include "store/records.h"
#include "store/stock_moves.h"
#include "tests/support/store_builders.h"
#include "tests/support/temp_folder.h"

namespace apotrax::api {
namespace {

using apotrax::testing::StoreTest;
using apotrax::testing::TTempFolder;

// Runs statements on a file through a connection of its own, as the sqlite3
// shell would.
void ExecRaw(const std::string& path, const std::string& sql) {
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  char* error = nullptr;
  const int rc = sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, &error);
  // The error text is copied before it is freed and the connection closed, so the assertion can
  // come last and still show it.
  const std::string message = error ? error : "";
  sqlite3_free(error);
  sqlite3_close_v2(raw);
  ASSERT_EQ(rc, SQLITE_OK) << message;
}

// Sell and raw SQL change the store, and ExpectStateEqualsFullScan then compares the answered
// state with figures computed afresh from the sales and refund tables. Int, Real and ScanCents
// supply the independent side of that comparison, so they must not read the kept day totals.
class StateTotalsTest : public StoreTest {
 protected:
  // Every sale carries a client and a prescriber, so the controlled item can be sold through the
  // same helper. A refused sale is recorded as a failure and returns an empty receipt number; the
  // check is non-fatal because a fatal one cannot be used in a function that returns a value.
  std::string Sell(std::vector<store::TCartLineInput> cart, const std::string& mode, const std::string& ref = "") {
    store::TCheckoutInput input = testing::Cart(std::move(cart), mode);
    input.payment_ref = ref;
    input.client_name = "Jane";
    input.client_phone = "0712345678";
    input.prescriber_name = "Dr Otieno";
    auto sold = store::Checkout(*db, input);
    EXPECT_TRUE(sold.Ok()) << sold.Message();
    return sold.Ok() ? sold.Value().receipt_no : "";
  }

  // The conversions throw on text that is not a number, so a sum over no rows, which is NULL in
  // SQL, has to be turned into 0 by the query.
  std::int64_t Int(const std::string& sql) { return std::stoll(Scalar(sql)); }
  double Real(const std::string& sql) { return std::stod(Scalar(sql)); }

  // One pass over every sale (`where` narrows it): the sum of each stored
  // amount in whole cents, as the figures define them.
  std::int64_t ScanCents(const std::string& amount, const std::string& where = "1") {
    // Rounding happens per sale, before the sum. Two sales of 0.005 give 1 + 1 = 2 cents, while
    // rounding their sum of 0.01 would give 1.
    return Int("SELECT COALESCE(SUM(CAST(ROUND(" + amount + " * 100) AS INTEGER)), 0) FROM dispense_sales WHERE " +
               where + ";");
  }

  // The state's figures against full scans of the sales and refunds.
  void ExpectStateEqualsFullScan() {
    const Json state = Json::parse(BuildStateText(*db, lock_));
    const Json& k = state["kpis"];
    EXPECT_EQ(k["saleCount"].get<std::int64_t>(), Int("SELECT COUNT(*) FROM dispense_sales;"));
    // The tests look for a substring, so they can overlap: "Cash (M-Pesa top-up)" counts in both
    // the M-Pesa and the cash total. Insurance takes the sales that match neither, so the three
    // figures may add up to more than the revenue.
    const std::string mpesa = "UPPER(payment_mode) LIKE '%M-PESA%'";
    const std::string cash = "UPPER(payment_mode) LIKE '%CASH%'";
    struct Money {
      const char* member;
      std::int64_t cents;
      std::string designed;  // the indicator statement's expression, summed as SQLite sums doubles
    } money[] = {
        {"totalRevenueKES", ScanCents("total_kes"), "total_kes"},
        {"grossProfitKES", ScanCents("total_kes") - ScanCents("total_cost_kes"), "total_kes - total_cost_kes"},
        {"exemptSalesKES", ScanCents("exempt_subtotal_kes"), "exempt_subtotal_kes"},
        {"taxableSalesKES", ScanCents("taxable_net_kes"), "taxable_net_kes"},
        {"vat16OutputKES", ScanCents("vat16_kes"), "vat16_kes"},
        {"mpesaTotalKES", ScanCents("total_kes", mpesa), "CASE WHEN " + mpesa + " THEN total_kes ELSE 0 END"},
        {"cashTotalKES", ScanCents("total_kes", cash), "CASE WHEN " + cash + " THEN total_kes ELSE 0 END"},
        {"insuranceTotalKES", ScanCents("total_kes", "NOT " + mpesa + " AND NOT " + cash),
         "CASE WHEN NOT " + mpesa + " AND NOT " + cash + " THEN total_kes ELSE 0 END"},
    };
    const std::int64_t sales = Int("SELECT COUNT(*) FROM dispense_sales;");
    for (const Money& m : money) {
      SCOPED_TRACE(m.member);
      const double shown = k[m.member].get<double>();
      // Exact equality holds because both sides must be the same whole number of cents divided by
      // 100.
      EXPECT_EQ(shown, static_cast<double>(m.cents) / 100.0);
      const double designed = Real("SELECT COALESCE(SUM(" + m.designed + "), 0) FROM dispense_sales;");
      // One amount is off by at most half a cent per sale, but profit rounds revenue and cost
      // separately and can be off by a whole cent. Four sales therefore allow 0.04. The small
      // constant covers floating-point error in the sums.
      EXPECT_LE(std::fabs(shown - designed), 0.01 * static_cast<double>(sales) + 1e-9);
    }

    // Today's figures and the takings by mode: the period figures read over
    // every sale and refund of the period.
    store::TPeriodFigures today, ever;
    // Equal bounds select the single pinned day, and empty bounds select the whole history.
    store::GetPeriodFigures(*db, "2026-06-15", "2026-06-15", today);
    store::GetPeriodFigures(*db, "", "", ever);
    const Json& t = state["kpisToday"];
    EXPECT_EQ(t["saleCount"].get<std::int64_t>(), today.sale_count);
    EXPECT_EQ(t["totalRevenueKES"].get<double>(), static_cast<double>(today.revenue_cents) / 100.0);
    EXPECT_EQ(t["grossProfitKES"].get<double>(), static_cast<double>(today.MarginCents()) / 100.0);
    EXPECT_EQ(t["vat16OutputKES"].get<double>(), static_cast<double>(today.vat_cents) / 100.0);
    EXPECT_EQ(t["mpesaTotalKES"].get<double>(), static_cast<double>(today.mpesa_cents) / 100.0);
    EXPECT_EQ(t["controlledLogCount"].get<std::int64_t>(), today.controlled_count);
    const Json& modes = state["paymentModeTotals"];
    // The prefix builds the member names: "today" leads to today, todayRefunds and
    // todayRefundsKES, and "lifetime" likewise.
    for (const auto& [prefix, figures] :
         {std::pair<std::string, const store::TPeriodFigures*>{"today", &today}, {"lifetime", &ever}}) {
      SCOPED_TRACE(prefix);
      // Both start as empty objects, so a period without sales or refunds compares with {} and not
      // with null.
      Json sales_by_mode = Json::object(), refunds_by_mode = Json::object();
      for (const store::TModeFigures& m : figures->modes) {
        sales_by_mode[m.mode] = static_cast<double>(m.sales_cents) / 100.0;
        refunds_by_mode[m.mode] = static_cast<double>(m.refund_cents) / 100.0;
      }
      EXPECT_EQ(modes[prefix], sales_by_mode);
      EXPECT_EQ(modes[prefix + "Refunds"], refunds_by_mode);
      EXPECT_EQ(modes[prefix + "RefundsKES"].get<double>(), static_cast<double>(figures->refund_cents) / 100.0);
    }
    // The kept days add up to the full tables, day by day.
    EXPECT_EQ(Scalar("SELECT group_concat(d, ' ') FROM (SELECT day || '=' || SUM(sale_count) || '/' || "
                     "SUM(revenue_cents) || '/' || SUM(refund_count) || '/' || SUM(refund_cents) AS d FROM "
                     "sales_day_totals GROUP BY day HAVING SUM(sale_count) <> 0 OR SUM(refund_count) <> 0 ORDER BY "
                     "day);"),
              Scalar("SELECT group_concat(d, ' ') FROM (SELECT day || '=' || SUM(sc) || '/' || SUM(rev) || '/' || "
                     "SUM(rc) || '/' || SUM(ra) AS d FROM (SELECT substr(created_at, 1, 10) AS day, 1 AS sc, "
                     "CAST(ROUND(total_kes * 100) AS INTEGER) AS rev, 0 AS rc, 0 AS ra FROM dispense_sales UNION "
                     "ALL SELECT substr(created_at, 1, 10), 0, 0, 1, CAST(ROUND(total_kes * 100) AS INTEGER) FROM "
                     "customer_refunds) GROUP BY day ORDER BY day);"));
  }

  // Handed to BuildStateText as the lock for its snapshot; nothing else in this fixture takes it.
  std::mutex lock_;
};

// The steps build on each other and address sales by id, so their order matters. The first step
// makes sales 1 to 4, later ones correct, move or delete them by number, and the restores bring
// back the content of an earlier copy. A new step that sells or deletes before the others would
// shift what those ids mean.
TEST_F(StateTotalsTest, figures_equal_a_full_scan_after_every_kind_of_change) {
  // Prices whose sums are not exact in binary, both tax classes, a
  // controlled item.
  const std::int32_t amox = testing::AddProduct(*db, {"AMOX", "Amoxil", "", "", "", 0.1, "EXEMPT", false, 5, ""});
  const std::int32_t sun = testing::AddProduct(*db, {"SUN", "Sunscreen", "", "", "", 116.17, "VAT16", false, 5, ""});
  const std::int32_t cod = testing::AddProduct(*db, {"COD", "Codeine", "", "", "", 33.333, "EXEMPT", true, 5, ""});
  ASSERT_GT(testing::AddBatch(*db, {amox, "A1", "2027-01-01", "S", 0.037, 500}), 0);
  ASSERT_GT(testing::AddBatch(*db, {sun, "S1", "2027-01-01", "S", 71.115, 100}), 0);
  ASSERT_GT(testing::AddBatch(*db, {cod, "C1", "2027-01-01", "S", 20.005, 100}), 0);
  const std::string older_copy = base.File("copies/older.sqlite3");
  const std::string version6_copy = base.File("copies/version6.sqlite3");
  std::filesystem::create_directories(base.File("copies"));
  // Set by the first step and read by the refund step through the captured reference, so it is
  // declared outside both.
  std::string first_receipt;

  struct Step {
    const char* name;
    std::function<void()> run;
  } steps[] = {
      {"sales at the counter",
       [&] {
         first_receipt = Sell({{amox, 3, ""}, {sun, 1, ""}}, "Cash");
         Sell({{sun, 2, ""}}, "M-Pesa Till", "QK1");
         Sell({{cod, 1, ""}, {amox, 7, ""}}, "SHA Claim", "SHA-1");
         Sell({{amox, 1, ""}}, "Cash (M-Pesa top-up)", "QK2");
         // The copy holds the four sales and no refund. Restoring it later undoes each correction
         // made in between, and brings sale 3 back.
         store::CopyStoreTo(*db, older_copy);
       }},
      {"a refund",
       [&] {
         // Gives back the one SUN unit of the first sale and leaves its three AMOX units sold.
         auto refunded = store::RefundSale(*db, {first_receipt, {{sun, 1, false}}, "returned", "Cash", "", "", {}});
         ASSERT_TRUE(refunded.Ok()) << refunded.Message();
       }},
      {"a sale corrected through another connection",
       [&] { ExecSql("UPDATE dispense_sales SET total_kes = total_kes + 0.07, payment_mode = 'Card' WHERE id = 1;"); }},
      {"a sale moved to yesterday through another connection",
       [&] { ExecSql("UPDATE dispense_sales SET created_at = '2026-06-14 18:00:00' WHERE id = 2;"); }},
      {"a sale removed through another connection",
       [&] {
         // Rows that refer to sale 3 go first, so none is left pointing at a sale that no longer
         // exists.
         ExecSql(
             "DELETE FROM controlled_register WHERE sale_id = 3; DELETE FROM dispense_items WHERE sale_id = 3; "
             "DELETE FROM dispense_sales WHERE id = 3;");
       }},
      {"a refund changed through another connection",
       [&] { ExecSql("UPDATE customer_refunds SET total_kes = 1.05, refund_mode = 'M-Pesa reversal';"); }},
      {"a sale of sub-cent amounts added through another connection",
       [&] {
         // Amounts chosen to round unevenly: 0.125 becomes 13 cents, 0.005 becomes 1 and 0.0008
         // becomes 0, which add up to 14, while the total of 0.1308 becomes 13. Each figure must
         // follow its own column and not be derived from the others.
         ExecSql(
             "INSERT INTO dispense_sales (receipt_no, payment_mode, exempt_subtotal_kes, taxable_net_kes, vat16_kes, "
             "total_kes, total_cost_kes, created_at) VALUES ('EXT-1', 'M-PESA', 0.125, 0.005, 0.0008, 0.1308, "
             "0.0149, '2026-06-15 09:00:00');");
       }},
      {"the totals' triggers dropped by hand, then a sale corrected",
       [&] {
         // The triggers go before the update, so the new amount of sale 2 does not reach the day
         // totals through them. The state must match the full scan all the same.
         ExecSql(
             "DROP TRIGGER day_totals_sale_update; DROP TRIGGER day_totals_sale_insert; UPDATE dispense_sales SET "
             "total_kes = 999.99 WHERE id = 2;");
       }},
      {"a sale after that",
       [&] {
         // The insert trigger was dropped in the step before, so this checks that a new sale is
         // counted again.
         Sell({{amox, 2, ""}}, "Cash");
       }},
      {"a restore of an older copy", [&] { store::ReplaceStoreContent(*db, older_copy); }},
      {"a restore of a copy from before the totals",
       [&] {
         // By now the store holds the restored older content, so this copy has sales 1 to 4 again,
         // and sale 4 exists for the update below.
         store::CopyStoreTo(*db, version6_copy);
         // The triggers are dropped before the table they belong with, and both before the update,
         // which would otherwise fire a trigger whose table is gone. The new amount, 12.345, lies
         // on half a cent and counts as 1235.
         ExecRaw(version6_copy,
                 "DROP TRIGGER day_totals_sale_insert; DROP TRIGGER day_totals_sale_update; DROP TRIGGER "
                 "day_totals_sale_delete; DROP TRIGGER day_totals_refund_insert; DROP TRIGGER "
                 "day_totals_refund_update; DROP TRIGGER day_totals_refund_delete; DROP TABLE "
                 "sales_day_totals; DROP INDEX idx_register_dispensed; PRAGMA user_version = 6; "
                 "UPDATE dispense_sales SET total_kes = 12.345 WHERE id = 4;");
         // The replaced content has no day totals and no triggers, so the store must create both
         // and fill the totals from the sales before the next check.
         store::ReplaceStoreContent(*db, version6_copy);
       }},
      {"a stock import",
       [&] {
         const std::string csv = base.File("imports/stock.csv");
         // The file brings one product with one batch and no sale, so the sales figures should
         // come through the import unchanged.
         testing::WriteFile(csv,
                            "SKU,ProductName,Category,Unit,SellPriceKES,TaxMode(EXEMPT_or_VAT16),Controlled(YES_or_NO),"
                            "BatchNo,ExpiryYYYY-MM-DD,UnitCostKES,QtyReceived,Supplier,DefaultDosage\r\n"
                            "ZINC,Zinc,Cat,Tab,9.99,VAT16,NO,Z1,2027-01-01,2,10,S,\r\n");
         ASSERT_TRUE(store::ImportStockCsv(*db, csv).Ok());
       }},
      {"a sale after the restores",
       [&] {
         Sell({{sun, 1, ""}}, "Cash");
       }},
  };

  // Checks the store before its first sale, where each sum runs over no rows and must come out as
  // zero.
  ExpectStateEqualsFullScan();
  // Checking after each step also means the state has been read before the next change, so figures
  // kept from that reading must not survive it.
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.run();
    ExpectStateEqualsFullScan();
  }
  // Insert, update and delete for both sales and refunds make six. Two were dropped by hand and
  // all six were absent from the restored copy, so the store must have put them back.
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM sqlite_master WHERE type = 'trigger' AND name LIKE 'day_totals_%';"), "6");
}

// A store opened with its triggers gone (dropped by hand while the program was
// stopped, then sales changed) rebuilds the totals before answering.
TEST_F(StateTotalsTest, a_store_opened_without_its_triggers_rebuilds_the_totals) {
  const std::int32_t p = testing::AddProduct(*db, {"P", "P", "", "", "", 10.01, "EXEMPT", false, 5, ""});
  ASSERT_GT(testing::AddBatch(*db, {p, "B", "2027-01-01", "S", 1, 50}), 0);
  Sell({{p, 1, ""}}, "Cash");
  Sell({{p, 2, ""}}, "M-Pesa", "QK9");
  CloseStore();
  // Only the delete trigger is removed, and before the sale is deleted, so the stored totals still
  // count two sales when the store is opened again.
  ExecRaw(DatabasePath(),
          "DROP TRIGGER day_totals_sale_delete; DELETE FROM dispense_items WHERE sale_id = 1; DELETE FROM "
          "dispense_sales WHERE id = 1;");
  OpenStore();
  ExpectStateEqualsFullScan();
  // Only the M-Pesa sale of 2 x 10.01 = 20.02 remains. Totals kept without a rebuild would give 2
  // here.
  EXPECT_EQ(Scalar("SELECT SUM(sale_count) FROM sales_day_totals;"), "1");
}

}  // namespace
}  // namespace apotrax::api
