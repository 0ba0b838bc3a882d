// A real database failure at each write step of a keyed checkout, planted as
// a trigger through a connection of the test's own: the sale must leave
// nothing behind (no header, line, deduction, register row or key), and the
// same request sent again once the fault is gone must sell normally.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/resilience/resilience_support.h"
#include "tests/support/engine_inprocess.h"

namespace apotrax::testing {
namespace {

using J = nlohmann::ordered_json;

class CheckoutFaults : public EngineTest {
 protected:
  int Product(const J& body) {
    J answer = PostJson("/api/product", body);
    return answer.value("productId", 0);
  }
  // Stock within the expiry warning is received as the pharmacist confirmed it.
  int Batch(int product_id, const std::string& batch_no, int days, int qty) {
    J answer = PostJson("/api/batch", {{"productId", product_id},
                                       {"batchNo", batch_no},
                                       {"expiryDate", platform::TodayPlusDays(days)},
                                       {"costPriceKES", 10},
                                       {"qtyAdded", qty},
                                       {"confirm", true}});
    return answer.value("batchId", 0);
  }
  // Everything a sale writes, as one comparable text.
  static std::string Snapshot(TRawDb& db) {
    std::string out;
    for (const char* table : {"stock_batches", "dispense_sales", "dispense_items", "controlled_register",
                              "sale_idempotency", "sqlite_sequence"}) {
      out += std::string(table) + ":\n";
      for (const auto& row : db.Rows(std::string("SELECT * FROM ") + table + " ORDER BY 1")) {
        for (const std::string& v : row) out += v + "|";
        out += "\n";
      }
    }
    return out;
  }
};

TEST_F(CheckoutFaults, a_failure_at_any_write_step_leaves_nothing_and_the_retry_sells) {
  const int plain = Product({{"skuCode", "PCM"}, {"productName", "Paracetamol 500mg"}, {"sellPriceKES", 20}});
  Batch(plain, "A1", 30, 2);  // the first sale takes from two batches
  Batch(plain, "A2", 60, 100);
  const int vat =
      Product({{"skuCode", "AMX"}, {"productName", "Amoxicillin"}, {"sellPriceKES", 116}, {"taxMode", "VAT16"}});
  Batch(vat, "B1", 90, 100);
  const int controlled =
      Product({{"skuCode", "MOR"}, {"productName", "Morphine 10mg"}, {"sellPriceKES", 50}, {"isControlled", true}});
  Batch(controlled, "C1", 120, 100);
  ASSERT_GT(plain * vat * controlled, 0);

  TSaleAttempt attempt;
  attempt.mode = "Cash";
  attempt.lines = {{plain, 3}, {vat, 2}, {controlled, 1}};
  attempt.body = J{
      {"items",
       {{{"productId", plain}, {"qty", 3}}, {{"productId", vat}, {"qty", 2}}, {{"productId", controlled}, {"qty", 1}}}},
      {"paymentMode", "Cash"},
      {"clientName", "Wanjiru Kamau"},
      {"prescriberName",
       "Dr. Otieno"}}.dump();

  // Each fault strikes after earlier writes of the same sale have been made.
  const std::string raise = " BEGIN SELECT RAISE(ABORT, 'injected failure'); END;";
  struct Case {
    const char* step;
    std::string trigger;
  } cases[] = {
      {"header insert", "CREATE TRIGGER fail_step BEFORE INSERT ON dispense_sales" + raise},
      {"batch update of the second line",
       "CREATE TRIGGER fail_step BEFORE UPDATE ON stock_batches WHEN OLD.product_id = " + std::to_string(vat) + raise},
      {"third line insert",
       "CREATE TRIGGER fail_step BEFORE INSERT ON dispense_items WHEN (SELECT COUNT(*) FROM dispense_items WHERE "
       "sale_id = NEW.sale_id) = 2" +
           raise},
      {"register insert", "CREATE TRIGGER fail_step BEFORE INSERT ON controlled_register" + raise},
      {"idempotency insert", "CREATE TRIGGER fail_step BEFORE INSERT ON sale_idempotency" + raise},
  };
  TRawDb db(engine->Store().DatabasePath());
  std::vector<TAckedSale> acked;
  int sale_number = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step);
    attempt.key = std::string("fault-") + c.step;
    const std::string before = Snapshot(db);
    db.Exec(c.trigger);
    const TSaleAnswer failed = PostSale(engine->Url(""), attempt);
    EXPECT_EQ(failed.status, 400);
    EXPECT_EQ(failed.body, R"({"ok":false,"error":"injected failure"})");
    EXPECT_EQ(Snapshot(db), before);
    db.Exec("DROP TRIGGER fail_step;");

    const TSaleAnswer sold = PostSale(engine->Url(""), attempt);
    ASSERT_EQ(sold.outcome, TOutcome::kStored) << sold.body;
    char expected[32];
    std::snprintf(expected, sizeof expected, "PHM-2026-%04d", ++sale_number);
    EXPECT_EQ(sold.receipt_no, expected);  // the failed attempt used up no number
    EXPECT_EQ(PostSale(engine->Url(""), attempt).body, sold.body);
    acked.push_back({sold.receipt_no, attempt});
  }
  ExpectStoreInvariants(engine->Store().DatabasePath(), acked, /*acked_is_all=*/true);
  EXPECT_EQ(
      db.Scalar("SELECT group_concat(qty_remaining, ',') FROM (SELECT qty_remaining FROM stock_batches ORDER BY id)"),
      "0,87,90,95");
}

}  // namespace
}  // namespace apotrax::testing
