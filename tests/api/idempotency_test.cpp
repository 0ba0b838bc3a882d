// POST /api/sale with an Idempotency-Key through the real server: a retry is
// answered with the original sale, other details under the same key are a
// conflict, a refused sale leaves the key free, and no key changes nothing.
#include <gtest/gtest.h>

#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>

#include "store/db_impl.h"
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

TEST_F(
    SaleIdempotencyRoute,
    a_sale_is_answered_after_its_flush_a_refused_flush_fails_every_sale_after_and_the_retry_after_a_restart_sells_once) {
  auto& durability = *engine->Store().Impl().durability;
  auto flushes = std::make_shared<std::atomic<int>>(0);
  auto refuse = std::make_shared<std::atomic<bool>>(false);
  {
    std::lock_guard lock(durability.mutex);
    durability.flush_file = [flushes, refuse](sqlite3_file* file) {
      ++*flushes;
      return *refuse ? SQLITE_IOERR_FSYNC : store::SyncJournalFile(file);
    };
  }
  const THttpAnswer first = Sale(SaleBody(1), "cart-a");
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(flushes->load(), 1) << "the answer came before the sale's flush";

  *refuse = true;
  const std::string not_on_disk =
      "This sale could not be confirmed as saved on this computer's disk. Restart ApotraxPOS, then press Complete "
      "sale again: it will not be recorded twice.";
  const THttpAnswer second = Sale(SaleBody(2), "cart-b");
  EXPECT_EQ(second.status, 500);
  EXPECT_EQ(J::parse(second.body).value("error", ""), not_on_disk);
  EXPECT_EQ(Sales(), "PHM-2026-0001,PHM-2026-0002");
  // From then on nothing is sold or answered as sold, a retry of the same
  // cart and a sale answered again included: the till keeps its cart and key
  // for after the restart, when the sale is answered again if it reached the
  // disk and sold anew if it did not.
  *refuse = false;
  for (const auto& [body, key] : {std::pair{SaleBody(2), "cart-b"}, {SaleBody(1), "cart-a"}, {SaleBody(3), ""}}) {
    const THttpAnswer again = Sale(body, key);
    EXPECT_EQ(again.status, 500) << key;
    EXPECT_EQ(J::parse(again.body).value("error", ""), not_on_disk) << key;
  }
  EXPECT_EQ(Sales(), "PHM-2026-0001,PHM-2026-0002") << "nothing more is sold until a restart";

  // After the restart the store holds what reached the disk (here the whole
  // sale: only the test refused the flush) and the till's retry of the cart
  // is answered with that sale, never sold a second time.
  engine.reset();
  engine = std::make_unique<apotrax::testing::TInProcessEngine>(base.Path());
  const THttpAnswer retried = Sale(SaleBody(2), "cart-b");
  ASSERT_EQ(retried.status, 200) << retried.body;
  EXPECT_EQ(J::parse(retried.body)["receiptNo"], "PHM-2026-0002");
  EXPECT_EQ(Sales(), "PHM-2026-0001,PHM-2026-0002");
  EXPECT_EQ(Shelf(), "7");
}

}  // namespace
}  // namespace apotrax::api
