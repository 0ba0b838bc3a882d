// The state document built from a real store with the clock pinned to 2026-06-15.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "api/state.h"
#include "tests/support/temp_folder.h"

namespace apotrax::api {
namespace {

using apotrax::testing::StoreTest;

// Each test fills a store through these helpers and the store's own calls, builds the state with
// BuildStateJSON and compares single fields. With the clock pinned to 2026-06-15, the literal
// dates in the tests sit at fixed distances from today, so moving the pinned date would change
// which batches and refills fall on which side of a rule.
class StateTest : public StoreTest {
 protected:
  int Product(const std::string& sku) {
    return testing::AddProduct(*db, {sku, "Item " + sku, "", "", "", 10, "", false, 5, ""});
  }
  int Batch(int product, const std::string& no, const std::string& expiry, int qty) {
    return testing::AddBatch(*db, {product, no, expiry, "", 1, qty});
  }
  Json Batches(const Json& state, const std::string& no) {
    for (const Json& b : state["batches"])
      if (b["batchNo"] == no) return b;
    // A missing batch gives a null value. Reading a member of it yields null again, so the
    // comparison in the test fails instead of throwing.
    return Json();
  }
};

TEST_F(StateTest, empty_store_is_ready_for_stock_with_only_the_shield_unlocked) {
  Json s = BuildStateJSON(*db);
  // The vectors are compared element by element, so the order of the top-level keys is checked as
  // well as their presence.
  std::vector<std::string> keys;
  for (auto it = s.begin(); it != s.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"settings", "kpis", "dueRefillsCount", "progress", "products", "batches",
                                            "recentSales", "controlledLogs", "patientRefills", "supplierReturns",
                                            "kpisToday", "paymentModeTotals"}));
  EXPECT_EQ(s["progress"]["healthyPct"], 0.0);
  EXPECT_EQ(s["progress"]["statusLabel"], "Ready for Stock");
  int unlocked = 0;
  for (const Json& m : s["progress"]["milestones"]) unlocked += m["unlocked"].get<bool>() ? 1 : 0;
  EXPECT_EQ(unlocked, 1);
  EXPECT_EQ(s["progress"]["milestones"][0]["code"], "expiry_shield");
  EXPECT_EQ(s["progress"]["milestones"][0]["unlocked"], true);
  for (const char* list : {"products", "batches", "recentSales", "controlledLogs", "patientRefills", "supplierReturns"})
    EXPECT_TRUE(s[list].empty()) << list;
  EXPECT_EQ(s["settings"].size(), 19u);
  EXPECT_EQ(s["kpis"].size(), 16u);
}

TEST_F(StateTest, products_without_batches_are_a_clean_but_unstocked_shelf) {
  Product("A");
  Json s = BuildStateJSON(*db);
  // With no batch at all nothing is expired, so health is 100, yet the clean_shelf milestone stays
  // locked until there is more than an empty shelf.
  EXPECT_EQ(s["progress"]["healthyPct"], 100.0);
  EXPECT_EQ(s["progress"]["statusLabel"], "100% Unexpired Shelf");
  EXPECT_EQ(s["progress"]["milestones"][3]["code"], "clean_shelf");
  EXPECT_EQ(s["progress"]["milestones"][3]["unlocked"], false);
  EXPECT_EQ(s["products"][0]["nextExpiry"], "");
}

TEST_F(StateTest, shelf_health_is_computed_in_single_precision) {
  const int a = Product("A");
  Batch(a, "G1", "2027-01-01", 1);
  Batch(a, "G2", "2027-01-02", 1);
  Batch(a, "X1", "2026-06-14", 1);
  Json s = BuildStateJSON(*db);
  // Two of three batches are unexpired. 200/3 rounded to a float and widened again gives
  // 66.66666412353516, whereas double arithmetic would give 66.66666666666667.
  EXPECT_EQ(s["progress"]["healthyPct"].get<double>(), 66.66666412353516);
  EXPECT_EQ(s["progress"]["statusLabel"], "1 Expired Blocked");
  Batch(a, "G3", "2027-01-03", 1);
  s = BuildStateJSON(*db);
  EXPECT_EQ(s["progress"]["healthyPct"].get<double>(), 75.0);
  EXPECT_EQ(s["progress"]["milestones"][1]["unlocked"], true);   // fefo_active
  EXPECT_EQ(s["progress"]["milestones"][3]["unlocked"], false);  // clean_shelf
}

TEST_F(StateTest, fefo_state_follows_quarantine_today_and_the_warning_window) {
  const int a = Product("A");
  // A batch is still sellable on its expiry day: TODAY counts as available, while GONE, one day
  // earlier, does not.
  Batch(a, "TODAY", "2026-06-15", 2);
  Batch(a, "EDGE", "2026-09-13", 2);  // today + 90 days
  Batch(a, "LATER", "2026-09-14", 2);
  const int q = Batch(a, "QUAR", "2027-06-01", 4);
  Batch(a, "GONE", "2026-06-14", 3);
  ASSERT_TRUE(store::QuarantineBatch(*db, q, {"DAMAGED", ""}).Ok());
  Json s = BuildStateJSON(*db);
  EXPECT_EQ(Batches(s, "TODAY")["fefoState"], "NEAR");
  EXPECT_EQ(Batches(s, "EDGE")["fefoState"], "NEAR");
  EXPECT_EQ(Batches(s, "LATER")["fefoState"], "GOOD");
  // QUAR would be good until 2027; quarantine alone makes it report EXPIRED.
  EXPECT_EQ(Batches(s, "QUAR")["fefoState"], "EXPIRED");
  EXPECT_EQ(Batches(s, "GONE")["fefoState"], "EXPIRED");
  // Available is TODAY, EDGE and LATER, 2 + 2 + 2 = 6. Quarantined stock counts with the expired,
  // 4 + 3 = 7, and the next expiry skips GONE.
  EXPECT_EQ(s["products"][0]["availQty"], 6);
  EXPECT_EQ(s["products"][0]["expiredQty"], 7);
  EXPECT_EQ(s["products"][0]["nextExpiry"], "2026-06-15");
}

TEST_F(StateTest, a_sold_out_batch_leaves_the_batch_list_but_not_the_product_list) {
  const int a = Product("A");
  Batch(a, "ONLY", "2027-01-01", 2);
  ASSERT_TRUE(store::Checkout(*db, testing::Cart({{a, 2, ""}}, "Cash")).Ok());
  Json s = BuildStateJSON(*db);
  EXPECT_TRUE(s["batches"].empty());
  ASSERT_EQ(s["products"].size(), 1u);
  EXPECT_EQ(s["products"][0]["availQty"], 0);
  EXPECT_EQ(s["recentSales"][0]["receiptNo"], "PHM-2026-0001");
}

TEST_F(StateTest, refills_are_due_within_seven_days_unless_closed) {
  struct Case {
    const char* status;
    const char* next;
    // Today plus seven days is 2026-06-22, so that date is due and the 23rd is not. Closed
    // statuses are never due here, whatever their case, and the status "Due for Refill" does not
    // make a distant date due.
    bool due;
  } cases[] = {{"completed", "2026-01-01", false},
               {"Active", "2026-06-22", true},
               {"Active", "2026-06-23", false},
               {"STOPPED", "2026-06-16", false},
               {"Due for Refill", "2027-06-01", false}};
  // The status is stored as the patient name too, which lets the loop below find each row's case.
  // Two cases share "Active", so the date is needed to tell them apart.
  for (const Case& c : cases)
    ASSERT_TRUE(store::SaveRefill(*db, {0, c.status, "", "", "Med", "", "2026-06-01", c.next, c.status}).Ok());
  Json s = BuildStateJSON(*db);
  for (const Json& r : s["patientRefills"]) {
    SCOPED_TRACE(r.dump());
    for (const Case& c : cases)
      if (r["patientName"] == c.status && r["nextRefillDate"] == c.next) {
        EXPECT_EQ(r["isDue"], c.due);
      }
  }
  // The loop would pass with no rows at all; this count rules that out.
  EXPECT_EQ(s["patientRefills"].size(), std::size(cases));
}

}  // namespace
}  // namespace apotrax::api
