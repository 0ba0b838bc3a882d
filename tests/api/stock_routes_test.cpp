// Refund and adjustment routes through the real server: a refund retried under
// its Idempotency-Key answers the same credit note and stores nothing more,
// the credit note comes in both forms, and adjustments are listed.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "store/stock_moves.h"

#include "tests/support/engine_inprocess.h"

namespace apotrax::api {
namespace {

using apotrax::testing::EngineTest;
using apotrax::testing::HttpRequest;
using apotrax::testing::THttpAnswer;
using J = nlohmann::ordered_json;

// Drives the stock routes of an engine running inside the test process, so a test can send HTTP
// requests and also reach the engine's store and lock directly. SetUp leaves one product with
// batch A1 at 10 received less 4 sold, and the receipt of that sale; the expected quantities build
// on those 6 units. Stored reads the tables under the pharmacy lock, as the tests must whenever
// they touch the store beside a serving engine. The last test adds eight selling threads and
// checks that the stock still adds up after a count is closed among their sales.
class StockRoutes : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    J product = PostJson("/api/product", {{"skuCode", "AMX"},
                                          {"productName", "Amoxicillin 250mg"},
                                          {"sellPriceKES", 50},
                                          {"initQty", 10},
                                          {"initBatchNo", "A1"},
                                          {"initExpiryDate", "2027-03-31"}});
    product_ = product.value("productId", 0);
    ASSERT_GT(product_, 0);
    J sale = PostJson("/api/sale", {{"items", {{{"productId", product_}, {"qty", 4}}}}, {"paymentMode", "Cash"}});
    receipt_ = sale.value("receiptNo", "");
  }
  // Takes the body as finished text, not JSON, so a test can repeat a request byte for byte or
  // change only its layout.
  THttpAnswer Refund(const std::string& body, const std::string& key) {
    return HttpRequest("POST", engine->Url("/api/refund"), body,
                       {"Content-Type: application/json", "Idempotency-Key: " + key});
  }
  // The query must name its column "v"; no row gives an empty text. The lock is a plain
  // std::mutex, so calling this while already holding it would deadlock.
  std::string Stored(const std::string& sql) {
    std::lock_guard<std::mutex> lock(engine->Api().Router().PharmacyLock());
    auto q = engine->Store().OpenQuery(sql);
    return q->Eof() ? "" : q->Text("v");
  }
  int product_ = 0;
  std::string receipt_;
};

TEST_F(StockRoutes, refund_by_key_is_answered_again_and_other_details_conflict) {
  const std::string body = J{
      {"receiptNo", receipt_},
      {"lines", {{{"productId", product_}, {"qty", 2}, {"unfit", false}}}},
      {"reason", "wrong item"},
      {"refundMode", "Cash"}}.dump();
  const THttpAnswer first = Refund(body, "rf-1");
  ASSERT_EQ(first.status, 200) << first.body;
  const J answer = J::parse(first.body);
  EXPECT_EQ(answer["creditNoteNo"], "CRN-2026-0001");
  EXPECT_NE(answer["creditNoteHTML"].get<std::string>().find(receipt_), std::string::npos);
  EXPECT_NE(answer["thermal80mm"].get<std::string>().find("CRN-2026-0001"), std::string::npos);

  // The same key with the same bytes brings back the first answer in full, including the credit
  // note number.
  EXPECT_EQ(Refund(body, "rf-1").body, first.body);
  // Indenting changes the text but not the JSON values, and it still conflicts, so the key is tied
  // to the body as sent and not to its parsed content.
  const THttpAnswer other = Refund(J::parse(body).dump(1), "rf-1");
  EXPECT_EQ(other.status, 409);
  // One refund row in spite of three requests, and 10 - 4 + 2 = 8 on the shelf, so the stock was
  // put back once.
  EXPECT_EQ(Stored("SELECT COUNT(*) || '/' || (SELECT qty_remaining FROM stock_batches) AS v FROM customer_refunds"),
            "1/8");

  // A new key for more than is left is refused with the reason.
  const THttpAnswer over = Refund(
      J{{"receiptNo", receipt_}, {"lines", {{{"productId", product_}, {"qty", 3}}}}, {"reason", "r"}}.dump(), "rf-2");
  EXPECT_EQ(over.status, 400);
  EXPECT_NE(over.body.find("Only 2"), std::string::npos) << over.body;
  // The refused refund left no row, so the first one is still alone in the list.
  EXPECT_EQ(GetJson("/api/refunds")["refunds"].size(), 1u);
}

TEST_F(StockRoutes, adjustment_route_sets_the_batch_and_lists_it) {
  // SetUp creates a single batch, so the query needs no condition.
  const std::string batch = Stored("SELECT id AS v FROM stock_batches");
  J done = PostJson("/api/stock-adjustment",
                    {{"batchId", std::stoi(batch)}, {"newQty", 0}, {"reason", "theft or loss"}, {"note", ""}});
  // The 10 received less the 4 sold in SetUp.
  EXPECT_EQ(done["qtyBefore"], 6);
  EXPECT_EQ(Stored("SELECT qty_remaining AS v FROM stock_batches"), "0");
  // Zero is a valid new quantity, a negative one is not; the single entry listed below shows the
  // refused request stored nothing.
  PostJson("/api/stock-adjustment", {{"batchId", std::stoi(batch)}, {"newQty", -2}, {"reason", "damaged"}}, 400);
  const J list = GetJson("/api/stock-adjustments");
  ASSERT_EQ(list["adjustments"].size(), 1u);
  // The request gives the reason in words and the list gives it back as a code.
  EXPECT_EQ(list["adjustments"][0]["reason"], "THEFT_LOSS");
}

TEST_F(StockRoutes, disposal_route_answers_the_signed_record) {
  {
    // Received while it was still good (expired stock is never received).
    platform::TClockPin earlier(platform::TLocalTime{2025, 6, 1, 9, 0, 0});
    PostJson("/api/batch", {{"productId", product_},
                            {"batchNo", "OLD"},
                            {"expiryDate", "2026-01-31"},
                            {"qtyAdded", 3},
                            {"costPriceKES", 7}});
  }
  const int old = std::stoi(Stored("SELECT id AS v FROM stock_batches WHERE batch_no = 'OLD'"));
  // A disposal without a witness is refused and must leave the batch untouched, or the same batch
  // could not be disposed of next.
  PostJson("/api/disposal", {{"batchIds", {old}}, {"method", "incineration"}, {"witnessName", ""}}, 400);
  const J done =
      PostJson("/api/disposal",
               {{"batchIds", {old}}, {"method", "incineration"}, {"witnessName", "W. Otieno"}, {"reference", "INC-9"}});
  // 3 units at a cost of 7 each.
  EXPECT_DOUBLE_EQ(done["totalValueKES"].get<double>(), 21);
  const std::string html = done["documentHTML"];
  EXPECT_NE(html.find("Disposal of expired / unfit medicines"), std::string::npos);
  EXPECT_NE(html.find("W. Otieno"), std::string::npos);
  EXPECT_EQ(Stored("SELECT qty_remaining AS v FROM stock_batches WHERE batch_no = 'OLD'"), "0");
}

TEST_F(StockRoutes, eight_tills_sell_while_a_count_is_taken_and_closed) {
  J other = PostJson("/api/product", {{"skuCode", "ZNC"},
                                      {"productName", "Zinc 20mg"},
                                      {"sellPriceKES", 10},
                                      {"initQty", 500},
                                      {"initBatchNo", "Z1"},
                                      {"initExpiryDate", "2027-03-31"},
                                      {"initCostKES", 4}});
  const int zinc = other.value("productId", 0);
  // Enough for every till: 8 tills of 60 sales make at most 480, 240 for each product, against 6 +
  // 500 units here and 500 of zinc. No sale can fail for lack of stock, so any refusal is a real
  // failure.
  PostJson("/api/batch", {{"productId", product_}, {"batchNo", "A2"}, {"expiryDate", "2027-06-30"}, {"qtyAdded", 500}});
  const J started = PostJson("/api/stock-count/start", J::object());
  const int count_id = started.value("countId", 0);
  ASSERT_GT(count_id, 0);
  EXPECT_FALSE(started["lines"][0].contains("expectedQty"));  // blind by default

  // The tills sell until told to stop: before, during and after the counting
  // and through the close, so sales fall between counting a batch and closing.
  std::atomic<bool> stop{false};
  // Shared by all the till threads, hence atomic; the threads only count, and the test thread
  // checks the totals.
  std::atomic<int> sold{0}, refused{0};
  std::vector<std::thread> tills;
  for (int t = 0; t < 8; ++t)
    tills.emplace_back([&, t] {
      // The limit of 60 ends each till even if the test never sets stop.
      for (int i = 0; i < 60 && !stop; ++i) {
        // Odd and even sums alternate the product, so at any moment the tills are selling from
        // both.
        const J body = {{"items", {{{"productId", (t + i) % 2 ? zinc : product_}, {"qty", 1}}}},
                        {"paymentMode", "Cash"}};
        if (HttpRequest("POST", engine->Url("/api/sale"), body.dump(), {"Content-Type: application/json"}).status ==
            200)
          ++sold;
        else
          ++refused;
      }
    });
  // Waits until the total sold reaches at_least, so callers add to the current total. It also
  // returns on the first refusal or after 30 seconds without failing by itself; the checks after
  // the join catch that.
  const auto wait_for_sales = [&](int at_least) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (sold.load() < at_least && refused.load() == 0 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };
  // Each batch is counted as it stands at that moment, one batch at a time
  // with sales between, except Z1 where the shelf is 3 units short; each save
  // under the pharmacy lock, as the save route does, so the shelf cannot move
  // between looking and saving.
  std::vector<std::pair<std::int32_t, std::string>> batches;
  {
    // Held only while the ids are read, since sales have to go on during the waits that follow.
    std::lock_guard<std::mutex> lock(engine->Api().Router().PharmacyLock());
    for (auto r = engine->Store().OpenQuery("SELECT id, batch_no FROM stock_batches ORDER BY id"); !r->Eof(); r->Next())
      batches.emplace_back(static_cast<std::int32_t>(r->Int("id")), r->Text("batch_no"));
  }
  for (const auto& [id, batch_no] : batches) {
    // Wait first and lock after: waiting with the lock held would hold back the very sales being
    // waited for.
    wait_for_sales(sold.load() + 4);
    std::lock_guard<std::mutex> lock(engine->Api().Router().PharmacyLock());
    const std::int64_t shelf =
        engine->Store()
            .OpenQuery("SELECT qty_remaining FROM stock_batches WHERE id = " + std::to_string(id))
            ->Int("qty_remaining");
    // Saving the shelf quantity itself gives a variance of 0; only Z1 is saved 3 lower.
    const auto saved = store::SaveCounts(engine->Store(), count_id, {{id, shelf - (batch_no == "Z1" ? 3 : 0)}}, "");
    ASSERT_TRUE(saved.Ok()) << batch_no << " at " << shelf << ": " << saved.Message();
  }
  // Lets sales fall after the last batch was counted, so at closing the shelf no longer matches
  // what was counted.
  wait_for_sales(sold.load() + 8);
  const int sold_before_close = sold.load();
  const std::string z1 = Stored("SELECT id AS v FROM stock_batches WHERE batch_no = 'Z1'");
  // Only Z1 has a variance, so only it needs a reason, keyed by its batch id as text.
  const J closed = PostJson("/api/stock-count/close",
                            {{"countId", count_id}, {"approve", true}, {"reasons", {{z1, "theft or loss"}}}});
  wait_for_sales(sold.load() + 8);
  stop = true;
  // The join comes before the totals are read, so a sale still under way when stop was set is
  // counted too.
  for (std::thread& till : tills) till.join();
  EXPECT_EQ(refused.load(), 0);
  EXPECT_GT(sold_before_close, 3 * 4);  // sales fell between counting and closing
  EXPECT_GT(sold.load(), sold_before_close);
  // Variance is taken against the stock at the time of counting. If Z1 stood at 480 it was saved
  // as 477, and 8 more sales before closing must leave the variance at -3, not turn it into 5.
  for (const J& line : closed["lines"]) EXPECT_EQ(line["variance"], line["batchNo"] == "Z1" ? -3 : 0) << line.dump();
  // 3 missing units at the zinc's cost of 4 each.
  EXPECT_DOUBLE_EQ(closed["varianceKES"].get<double>(), -12);
  // SQLite gives a comparison as 1 or 0, so "1" means no batch went below zero.
  EXPECT_EQ(Stored("SELECT MIN(qty_remaining) >= 0 AS v FROM stock_batches"), "1");
  // Received, less sold, less the 3 written off.
  EXPECT_EQ(Stored("SELECT SUM(qty_remaining) AS v FROM stock_batches"),
            std::to_string(10 + 500 + 500 - 4 - sold.load() - 3));
  EXPECT_EQ(GetJson("/api/stock-count")["count"], nullptr);
}

}  // namespace
}  // namespace apotrax::api
