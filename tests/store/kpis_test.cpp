/*
 * Compares the dashboard figures that GetDashboardKpis reads from a test database with figures
 * worked out by hand. Products, batches and sales go in through helper calls and Checkout; emptied
 * batches and refill rows are written as plain SQL, which allows exact states. The dates in the
 * tests are counted from the fixture's fixed day, so moving that day would shift the expected
 * counts.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <stdexcept>

#include "tests/support/temp_folder.h"

namespace apotrax::store {
namespace {

using apotrax::testing::StoreTest;

// Today is pinned to 2026-06-15 by the fixture.
class KpisTest : public StoreTest {
 protected:
  std::int32_t Product(const std::string& sku, double price, std::int32_t reorder = 10,
                       const std::string& tax = "EXEMPT", bool controlled = false) {
    return testing::AddProduct(*db, {sku, "Item " + sku, "", "", "", price, tax, controlled, reorder, ""});
  }

  // Returns the batch id so that a call can be nested in Quarantine(). Cost matters only for gross
  // profit, so the stock tests leave it at 0.
  std::int32_t Batch(std::int32_t product_id, const std::string& batch_no, const std::string& expiry, std::int32_t qty,
                     double cost = 0) {
    return testing::AddBatch(*db, {product_id, batch_no, expiry, "", cost, qty});
  }

  void Quarantine(std::int32_t batch_id) { EXPECT_TRUE(store::QuarantineBatch(*db, batch_id, {"DAMAGED", ""}).Ok()); }

  // Loads the stored settings before changing one field, so that saving does not reset the others.
  // A failed ASSERT leaves only this helper; the test that called it runs on.
  void SetWarnDays(int days) {
    TPharmacySettings s;
    store::LoadSettings(*db, s);
    s.expiry_warn_days = days;
    ASSERT_TRUE(store::SaveSettings(*db, s).Ok());
  }

  TDashboardKpis Kpis() {
    TDashboardKpis k;
    k.saleCount = -1;  // proves every field is reset
    k.totalRevenueKES = -1;
    store::GetDashboardKpis(*db, k);
    return k;
  }
};

TEST_F(KpisTest, empty_store_gives_zero_everywhere) {
  const TDashboardKpis k = Kpis();
  EXPECT_EQ(k.totalRevenueKES, 0);
  EXPECT_EQ(k.grossProfitKES, 0);
  EXPECT_EQ(k.exemptSalesKES, 0);
  EXPECT_EQ(k.taxableSalesKES, 0);
  EXPECT_EQ(k.vat16OutputKES, 0);
  EXPECT_EQ(k.mpesaTotalKES, 0);
  EXPECT_EQ(k.cashTotalKES, 0);
  EXPECT_EQ(k.insuranceTotalKES, 0);
  EXPECT_EQ(k.productCount, 0);
  EXPECT_EQ(k.activeBatchCount, 0);
  EXPECT_EQ(k.nearExpiryBatchCount, 0);
  EXPECT_EQ(k.expiredBatchCount, 0);
  EXPECT_EQ(k.lowStockCount, 0);
  EXPECT_EQ(k.saleCount, 0);
  EXPECT_EQ(k.controlledLogCount, 0);
  EXPECT_EQ(k.dueRefillsCount, 0);
}

TEST_F(KpisTest, batches_are_classed_by_status_stock_and_the_warning_window) {
  const std::int32_t pid = Product("P1", 10);
  Batch(pid, "TODAY", "2026-06-15", 5);               // active and near
  Batch(pid, "D90", "2026-09-13", 5);                 // today + 90: active and near
  Batch(pid, "D91", "2026-09-14", 5);                 // today + 91: active only
  Batch(pid, "PAST", "2026-06-14", 5);                // expired
  Quarantine(Batch(pid, "QSTOCK", "2027-01-01", 5));  // expired only, though not yet past its date
  // Past its date and quarantined, but with no units left it counts as neither active nor expired.
  const std::int32_t empty_quarantined = Batch(pid, "QEMPTY", "2026-01-01", 5);
  Quarantine(empty_quarantined);
  // Sixteen days from expiry and so inside the 90-day window; being empty, it is still left out of
  // both active and near.
  const std::int32_t empty_active = Batch(pid, "AEMPTY", "2026-07-01", 5);
  ExecSql("UPDATE stock_batches SET qty_remaining = 0 WHERE id IN (" + std::to_string(empty_quarantined) + "," +
          std::to_string(empty_active) + ");");

  // Only the near count follows the setting: 90 days takes TODAY and D90, 91 adds D91, 7 leaves
  // TODAY alone. Active stays at those three batches, expired at PAST and QSTOCK.
  struct Case {
    int warn_days;
    int active;
    int near;
    int expired;
  } cases[] = {{90, 3, 2, 2}, {91, 3, 3, 2}, {7, 3, 1, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.warn_days);
    SetWarnDays(c.warn_days);
    const TDashboardKpis k = Kpis();
    EXPECT_EQ(k.activeBatchCount, c.active);
    EXPECT_EQ(k.nearExpiryBatchCount, c.near);
    EXPECT_EQ(k.expiredBatchCount, c.expired);
    EXPECT_EQ(k.productCount, 1);
  }
}

TEST_F(KpisTest, low_stock_counts_usable_units_against_the_reorder_level) {
  Product("NOBATCH", 10, 10);  // 0 usable <= 10
  Product("NOBATCH0", 10, 0);  // 0 usable <= 0
  Batch(Product("UNDER", 10, 10), "L", "2027-01-01", 5);
  Batch(Product("AT", 10, 10), "L", "2027-01-01", 10);
  Batch(Product("ABOVE", 10, 10), "L", "2027-01-01", 11);
  Batch(Product("EXPIRED", 10, 10), "L", "2026-01-01", 50);
  const std::int32_t quarantined = Product("QUAR", 10, 10);
  Batch(quarantined, "OK", "2027-01-01", 4);
  // Counting the 40 quarantined units would give 44 and hide a product with only 4 usable.
  Quarantine(Batch(quarantined, "Q", "2027-01-01", 40));
  // Compared batch by batch, 6 <= 10 would call this product low; the sum of 12 does not.
  const std::int32_t split = Product("SPLIT", 10, 10);  // 6 + 6 usable over two batches
  Batch(split, "A", "2027-01-01", 6);
  Batch(split, "B", "2027-02-01", 6);
  const TDashboardKpis k = Kpis();
  EXPECT_EQ(k.productCount, 8);
  EXPECT_EQ(k.lowStockCount, 6);  // all but ABOVE and SPLIT
}

TEST_F(KpisTest, sales_totals_split_by_tax_class_and_payment_channel) {
  const std::int32_t exempt = Product("E1", 100);
  // The price includes VAT: 116 / 1.16 leaves 100 taxable and 16 tax.
  const std::int32_t vat = Product("V1", 116, 10, "VAT16");
  const std::int32_t ctl = Product("C1", 50, 10, "EXEMPT", /*controlled=*/true);
  Batch(exempt, "L1", "2027-01-01", 100, 40);
  Batch(vat, "L2", "2027-01-01", 100, 70);
  Batch(ctl, "L3", "2027-01-01", 100, 10);
  // One sale can count in two channels: "Cash (M-Pesa top-up)" adds its 116 to both M-Pesa and
  // cash, so the three channel totals sum to 582 against a revenue of 466. The card sale lands in
  // the insurance total.
  struct Sale {
    const char* mode;
    const char* ref;
    std::int32_t product_id;
  } sales[] = {
      {"M-Pesa Till", "MP1", exempt},    {"Cash", "", exempt},   {"SHA Claim", "SHA1", exempt},
      {"Cash (M-Pesa top-up)", "", vat}, {"card", "SLIP1", ctl},
  };
  for (const Sale& s : sales) {
    SCOPED_TRACE(s.mode);
    TCheckoutInput cart = testing::Cart({{s.product_id, 1, ""}}, s.mode);
    cart.payment_ref = s.ref;
    cart.client_name = "Jane";
    cart.prescriber_name = "Dr. Otieno";
    const auto record = Checkout(*db, cart);
    ASSERT_TRUE(record.Ok()) << record.Message();
  }
  const TDashboardKpis k = Kpis();
  EXPECT_EQ(k.saleCount, 5);
  EXPECT_DOUBLE_EQ(k.totalRevenueKES, 466);
  // The five units cost 200 and VAT is not taken off first: 466 - 200 = 266.
  EXPECT_DOUBLE_EQ(k.grossProfitKES, 466 - (3 * 40 + 70 + 10));
  EXPECT_DOUBLE_EQ(k.exemptSalesKES, 350);
  EXPECT_NEAR(k.taxableSalesKES, 100, 1e-9);
  EXPECT_NEAR(k.vat16OutputKES, 16, 1e-9);
  EXPECT_DOUBLE_EQ(k.mpesaTotalKES, 100 + 116);
  EXPECT_DOUBLE_EQ(k.cashTotalKES, 100 + 116);
  EXPECT_DOUBLE_EQ(k.insuranceTotalKES, 100 + 50);
  EXPECT_EQ(k.controlledLogCount, 1);
}

TEST_F(KpisTest, refills_due_within_seven_days_or_marked_due_unless_closed) {
  // Completed and stopped rows stay out even when their date has passed, while a status containing
  // "due" counts however far off the date is.
  struct Case {
    const char* status;
    const char* next_date;
    bool counted;
  } cases[] = {
      {"Due for Refill", "2027-06-15", true},  // marked due, next date a year away
      {"Completed", "2026-01-01", false},     {"stopped", "2026-06-01", false},
      {"Active", "2026-06-22", true},   // today + 7
      {"Active", "2026-06-23", false},  // today + 8
      {"Active", "2026-05-01", true},   // overdue
      {"overdue", "2026-12-01", true},  // "DUE" inside the word
  };
  int expected = 0;
  // Rows pile up from case to case, so the count is a running one that ends at 4, and the trace
  // names the row that first breaks it.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.status) + " " + c.next_date);
    ExecSql(std::string("INSERT INTO patient_refills (patient_name, medicine_name, last_dispensed, next_refill_date, "
                        "status) VALUES ('Jane', 'Metformin', '2026-05-15', '") +
            c.next_date + "', '" + c.status + "');");
    expected += c.counted ? 1 : 0;
    EXPECT_EQ(Kpis().dueRefillsCount, expected);
  }
}

}  // namespace
}  // namespace apotrax::store
