// POST /api/sale with an Idempotency-Key through the real server: a retry is
// answered with the original sale, other details under the same key are a
// conflict, a refused sale leaves the key free, and no key changes nothing.
#include <gtest/gtest.h>

#include <mutex>

#include "tests/support/engine_inprocess.h"

namespace apotrax::api {
namespace {

using apotrax::testing::EngineTest;
using apotrax::testing::HttpRequest;
using apotrax::testing::THttpAnswer;
using J = nlohmann::ordered_json;

class SaleIdempotencyRoute : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    J product = PostJson("/api/product", {{"skuCode", "AMX"},
                                          {"productName", "Amoxicillin 250mg"},
                                          {"sellPriceKES", 116},
                                          {"taxMode", "VAT16"},
                                          {"initQty", 10},
                                          {"initBatchNo", "A1"},
                                          {"initExpiryDate", "2027-03-31"}});
    product_ = product.value("productId", 0);
    ASSERT_GT(product_, 0);
  }

  std::string SaleBody(int qty, const std::string& mode = "Cash", const std::string& ref = "") {
    return J{{"items", {{{"productId", product_}, {"qty", qty}}}}, {"paymentMode", mode}, {"refCode", ref}}.dump();
  }
  THttpAnswer Sale(const std::string& body, const std::string& key = "") {
    std::vector<std::string> headers = {"Content-Type: application/json"};
    if (!key.empty()) headers.push_back("Idempotency-Key: " + key);
    return HttpRequest("POST", engine->Url("/api/sale"), body, headers);
  }
  // The store's connection is shared with the server's threads: read it under
  // the same lock the routes hold.
  std::string Stored(const std::string& sql) {
    std::lock_guard<std::mutex> lock(engine->Api().Router().PharmacyLock());
    auto q = engine->Store().OpenQuery(sql);
    return q->Eof() ? "" : q->Text("v");
  }
  std::string Sales() { return Stored("SELECT group_concat(receipt_no, ',') AS v FROM dispense_sales"); }
  std::string Shelf() { return Stored("SELECT group_concat(qty_remaining, ',') AS v FROM stock_batches"); }

  int product_ = 0;
};

TEST_F(SaleIdempotencyRoute, a_retry_answers_the_original_sale_and_other_details_conflict) {
  const std::string body = SaleBody(3, "M-Pesa Till", "qx7");
  const THttpAnswer first = Sale(body, "cart-7f3a");
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(J::parse(first.body)["receiptNo"], "PHM-2026-0001");

  const THttpAnswer retry = Sale(body, "cart-7f3a");
  EXPECT_EQ(retry.status, 200);
  EXPECT_EQ(retry.body, first.body);  // same receipt number and the same three documents
  EXPECT_EQ(Sales(), "PHM-2026-0001");
  EXPECT_EQ(Shelf(), "7");

  struct Case {
    const char* what;
    std::string body;
  } others[] = {
      {"another quantity", SaleBody(4, "M-Pesa Till", "qx7")},
      {"the same JSON spaced differently", J::parse(body).dump(1)},
      {"a body that is not JSON", "{\"items\""},
  };
  for (const Case& c : others) {
    SCOPED_TRACE(c.what);
    const THttpAnswer conflict = Sale(c.body, "cart-7f3a");
    EXPECT_EQ(conflict.status, 409);
    EXPECT_EQ(conflict.body, R"({"ok":false,"error":"This sale was already submitted with different details."})");
  }
  // Without the key the same body is a new attempt, refused as before.
  const THttpAnswer plain = Sale(body);
  EXPECT_EQ(plain.status, 400);
  EXPECT_EQ(J::parse(plain.body)["error"],
            "DUPLICATE PAYMENT BLOCKED: Reference \"QX7\" was already used on Receipt PHM-2026-0001!");
  EXPECT_EQ(Sales(), "PHM-2026-0001");
  EXPECT_EQ(Shelf(), "7");
}

TEST_F(SaleIdempotencyRoute, a_refused_sale_leaves_its_key_free_for_the_corrected_cart) {
  const THttpAnswer refused = Sale(SaleBody(50), "cart-b");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(J::parse(refused.body)["error"],
            "Insufficient unexpired stock for \"Amoxicillin 250mg\": requested 50, only 10 unexpired in stock.");
  const THttpAnswer fixed = Sale(SaleBody(5), "cart-b");
  ASSERT_EQ(fixed.status, 200) << fixed.body;
  EXPECT_EQ(Sale(SaleBody(5), "cart-b").body, fixed.body);
  EXPECT_EQ(Sales(), "PHM-2026-0001");
  EXPECT_EQ(Shelf(), "5");
}

TEST_F(SaleIdempotencyRoute, each_key_or_no_key_makes_its_own_sale) {
  const std::string body = SaleBody(1);
  EXPECT_EQ(Sale(body).status, 200);
  EXPECT_EQ(Sale(body).status, 200);
  EXPECT_EQ(Sale(body, "cart-1").status, 200);
  EXPECT_EQ(Sale(body, "cart-2").status, 200);
  EXPECT_EQ(Sale(body, "cart-2").status, 200);
  EXPECT_EQ(Sales(), "PHM-2026-0001,PHM-2026-0002,PHM-2026-0003,PHM-2026-0004");
  EXPECT_EQ(Shelf(), "6");
  EXPECT_EQ(Stored("SELECT group_concat(idem_key || '=' || receipt_no, ',') AS v FROM sale_idempotency"),
            "cart-1=PHM-2026-0003,cart-2=PHM-2026-0004");
}

}  // namespace
}  // namespace apotrax::api
