// Stock in, supplier returns and the counter's payment reference through the
// real server: a file imported twice, expired and near-expiry receipts,
// quarantine reasons, returns of goods never in stock, and references that
// cannot be M-Pesa codes.
#include <gtest/gtest.h>

#include "tests/support/engine_inprocess.h"

namespace apotrax::api {
namespace {

using apotrax::testing::EngineTest;
using J = nlohmann::ordered_json;

// Each test creates its own product, drives the routes over HTTP and then reads the outcome back
// from /api/state through BatchRow and Stock, so a check sees what the server reports and not only
// what a single answer claimed. The engine, the request helpers and the store come from
// EngineTest. The expected dates only hold while the engine's today is 2026-06-15: expiry, near
// expiry and the import date in the messages are all measured from it.
class IntakeRoutes : public EngineTest {
 protected:
  // Sends no opening batch, so the product starts without stock and each test receives its own. An
  // answer without a productId gives 0 here, which would only show up in the requests that use the
  // id.
  int AddProduct(const std::string& sku, const std::string& name) {
    J answer = PostJson("/api/product", {{"skuCode", sku}, {"productName", name}, {"sellPriceKES", 50}});
    return answer.value("productId", 0);
  }
  // Fetches the whole state on every call, so the row is a snapshot and must be fetched again
  // after a change. It matches on the batch number alone, whatever the product, so numbers must
  // stay distinct within a test.
  J BatchRow(const std::string& batch_no) {
    // The state is kept in a local: a range over a member of a temporary would
    // outlive the temporary.
    const J state = GetJson("/api/state");
    for (const J& b : state["batches"])
      if (b["batchNo"] == batch_no) return b;
    // Null means no such batch; tests use it to prove that a refused receipt left no row behind.
    return J();
  }
  // The batch must exist: value() throws on the null that BatchRow gives for an unknown number.
  // The -1 only covers a row that lacks qtyRemaining.
  std::int64_t Stock(const std::string& batch_no) { return BatchRow(batch_no).value("qtyRemaining", -1); }
};

TEST_F(IntakeRoutes, the_same_file_imported_again_is_asked_about_before_its_stock_is_added_twice) {
  // The row is awkward on purpose: a quoted price with a thousands comma, a tax mode with a space
  // and percent sign, and a day-first expiry.
  const std::string csv =
      "SKU,ProductName,Category,Unit,SellPriceKES,TaxMode,Controlled,BatchNo,Expiry,UnitCostKES,QtyReceived\n"
      "IMP1,Imported Tabs,General,Pack,\"1,250.00\",VAT 16%,NO,IB1,31/12/2027,900,10\n";
  const J body = {{"csvContent", csv}};
  EXPECT_EQ(PostJson("/api/import-stock", body)["importedCount"], 1);
  EXPECT_EQ(Stock("IB1"), 10);

  // Post instead of PostJson, because the refusal code travels in a response header.
  const testing::THttpAnswer again = Post("/api/import-stock", body.dump());
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.Header("x-refusal-code"), "already_imported");
  const J refused = J::parse(again.body);
  EXPECT_EQ(refused["alreadyImported"], true);
  EXPECT_NE(refused["error"].get<std::string>().find("already imported on 2026-06-15"), std::string::npos);
  EXPECT_EQ(Stock("IB1"), 10) << "nothing added without the confirmation";

  // A different file goes in at once; the same one, confirmed, adds its stock.
  EXPECT_EQ(PostJson("/api/import-stock",
                     {{"csvContent", csv + "IMP2,Other,General,Pack,5,E,NO,IB2,2027-01-01,1,3\n"}})["importedCount"],
            2);
  // The second file repeats the IB1 row, so 10 + 10 = 20: the repeat check looks at the file's
  // content as a whole, not at single rows.
  EXPECT_EQ(Stock("IB1"), 20);
  EXPECT_EQ(PostJson("/api/import-stock", {{"csvContent", csv}, {"confirmRepeat", true}})["importedCount"], 1);
  EXPECT_EQ(Stock("IB1"), 30);
}

TEST_F(IntakeRoutes, receiving_refuses_expired_stock_and_asks_before_stock_within_the_warning_days) {
  const int pid = AddProduct("RCV1", "Receive Tabs");
  // The words are a fragment of the error, not all of it; code and words are compared only when
  // the status is not 200.
  struct Case {
    const char* what;
    J body;
    long status;
    const char* code;
    const char* words;
  } cases[] = {
      {"expired yesterday",
       {{"productId", pid}, {"batchNo", "OLD"}, {"expiryDate", "2026-06-14"}, {"qtyAdded", 5}},
       400,
       "expired_stock",
       "Batch OLD expired on 2026-06-14. Expired stock cannot be received"},
      {"expired, even confirmed",
       {{"productId", pid}, {"batchNo", "OLD"}, {"expiryDate", "2026-06-14"}, {"qtyAdded", 5}, {"confirm", true}},
       400,
       "expired_stock",
       "expired on 2026-06-14"},
      {"within the 90 warning days",
       {{"productId", pid}, {"batchNo", "NEAR"}, {"expiryDate", "2026-07-01"}, {"qtyAdded", 5}},
       400,
       "confirm_near_expiry",
       "Batch NEAR expires on 2026-07-01, within the 90-day expiry warning. Confirm"},
      {"within the warning days, confirmed",
       {{"productId", pid}, {"batchNo", "NEAR"}, {"expiryDate", "2026-07-01"}, {"qtyAdded", 5}, {"confirm", true}},
       200,
       "",
       ""},
      {"expiring today is not yet expired but near",
       {{"productId", pid}, {"batchNo", "TODAY"}, {"expiryDate", "2026-06-15"}, {"qtyAdded", 1}},
       400,
       "confirm_near_expiry",
       "within the 90-day"},
      {"past the warning days",
       {{"productId", pid}, {"batchNo", "GOOD"}, {"expiryDate", "2027-06-15"}, {"qtyAdded", 5}},
       200,
       "",
       ""},
  };
  // The order matters: NEAR is first refused and then sent again with confirm, against the same
  // product and store.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const testing::THttpAnswer answer = Post("/api/batch", c.body.dump());
    EXPECT_EQ(answer.status, c.status) << answer.body;
    if (c.status != 200) {
      EXPECT_EQ(answer.Header("x-refusal-code"), c.code);
      EXPECT_NE(J::parse(answer.body)["error"].get<std::string>().find(c.words), std::string::npos) << answer.body;
    }
  }
  EXPECT_TRUE(BatchRow("OLD").is_null());
  EXPECT_TRUE(BatchRow("TODAY").is_null());
  // 5 and not 10: the unconfirmed attempt added nothing before the confirmed one went in.
  EXPECT_EQ(Stock("NEAR"), 5);
  EXPECT_EQ(Stock("GOOD"), 5);
  // A product's opening batch follows the same rule.
  const testing::THttpAnswer opening = Post("/api/product", J({{"skuCode", "OPN1"},
                                                               {"productName", "Opening"},
                                                               {"sellPriceKES", 5},
                                                               {"initBatchNo", "OB"},
                                                               {"initQty", 2},
                                                               {"initExpiryDate", "2026-01-31"}})
                                                                .dump());
  EXPECT_EQ(opening.status, 400);
  EXPECT_EQ(opening.Header("x-refusal-code"), "expired_stock");
}

TEST_F(IntakeRoutes, quarantine_needs_a_reason_which_is_kept_and_shown_until_the_batch_is_received_again) {
  const int pid = AddProduct("QRT1", "Quarantine Tabs");
  const int bid = PostJson(
      "/api/batch", {{"productId", pid}, {"batchNo", "QB"}, {"expiryDate", "2028-01-31"}, {"qtyAdded", 4}})["batchId"];
  struct Case {
    J body;
    const char* error;
  } refused[] = {
      {{{"batchId", bid}}, "Please choose why this batch is quarantined"},
      {{{"batchId", bid}, {"reason", "boredom"}}, "Please choose why this batch is quarantined"},
      {{{"batchId", bid}, {"reason", "other"}, {"note", "  "}}, "Please write a note"},
      {{{"batchId", 9999}, {"reason", "recall"}}, "Selected batch does not exist in inventory."},
  };
  // The reasons refused are a missing one, an unknown one, and "other" with a note of blanks only;
  // the last case has a valid reason but an unknown batch.
  for (const Case& c : refused) {
    SCOPED_TRACE(c.body.dump());
    const J answer = PostJson("/api/quarantine", c.body, 400);
    EXPECT_NE(answer["error"].get<std::string>().find(c.error), std::string::npos) << answer.dump();
  }
  EXPECT_EQ(BatchRow("QB")["status"], "ACTIVE");

  PostJson("/api/quarantine", {{"batchId", bid}, {"reason", "recall"}, {"note", "PPB recall 2026/14"}});
  J row = BatchRow("QB");
  EXPECT_EQ(row["status"], "QUARANTINED");
  EXPECT_EQ(row["quarantineReason"], "RECALL");
  EXPECT_EQ(row["quarantineNote"], "PPB recall 2026/14");
  // Quarantining a batch that is already quarantined replaces both reason and note. The reason is
  // accepted in any of the letter cases used here and reported in capitals.
  PostJson("/api/quarantine", {{"batchId", bid}, {"reason", "Other"}, {"note", "carton wet"}});
  EXPECT_EQ(BatchRow("QB")["quarantineReason"], "OTHER");
  EXPECT_EQ(BatchRow("QB")["quarantineNote"], "carton wet");

  // Received again, the batch is back on sale and no longer carries a reason.
  PostJson("/api/batch", {{"productId", pid}, {"batchNo", "QB"}, {"expiryDate", "2028-01-31"}, {"qtyAdded", 1}});
  row = BatchRow("QB");
  EXPECT_EQ(row["status"], "ACTIVE");
  EXPECT_EQ(row["quarantineReason"], "");
  EXPECT_EQ(row["quarantineNote"], "");
}

TEST_F(IntakeRoutes, a_return_of_goods_never_in_stock_is_recorded_without_touching_stock) {
  const int pid = AddProduct("RET1", "Return Syrup");
  PostJson("/api/batch", {{"productId", pid}, {"batchNo", "RB"}, {"expiryDate", "2028-01-31"}, {"qtyAdded", 5}});
  // Copied for each variant below, so a batch number or flag set on one does not leak into the
  // next.
  const J base_return = {{"supplierName", "Dawa Ltd"}, {"medicineName", "Return Syrup"}, {"qty", 3}};

  // A batch the store does not know is refused unless it is said to be not from stock.
  J unknown = base_return;
  unknown["batchNo"] = "SUPPLIER-X";
  EXPECT_NE(PostJson("/api/supplier-return", unknown, 400)["error"].get<std::string>().find("not from stock"),
            std::string::npos);
  unknown["notFromStock"] = true;
  EXPECT_GT(PostJson("/api/supplier-return", unknown)["id"].get<int>(), 0);
  // Not from stock, even when the batch exists: the shelf stays as it is.
  J named = base_return;
  named["batchNo"] = "RB";
  named["notFromStock"] = true;
  PostJson("/api/supplier-return", named);
  EXPECT_EQ(Stock("RB"), 5);
  // From stock: taken off, and an over-return of a tracked batch stays refused.
  named["notFromStock"] = false;
  PostJson("/api/supplier-return", named);
  // 5 received less 3 returned leaves 2, so the identical request that follows asks for more than
  // is left.
  EXPECT_EQ(Stock("RB"), 2);
  EXPECT_EQ(PostJson("/api/supplier-return", named, 400)["error"],
            "Batch RB of \"Return Syrup\" has only 2 left; a return of 3 cannot be recorded.");
  EXPECT_EQ(Stock("RB"), 2);

  const J returns = GetJson("/api/state")["supplierReturns"];
  // An assert, since indexing past the end of a const array is undefined. The two refused returns
  // left no record, and the list runs newest first, so the first return accepted is at index 2.
  ASSERT_EQ(returns.size(), 3u);
  EXPECT_EQ(returns[0]["notFromStock"], false);
  EXPECT_EQ(returns[1]["notFromStock"], true);
  EXPECT_EQ(returns[2]["notFromStock"], true);
  EXPECT_EQ(returns[2]["batchNo"], "SUPPLIER-X");
}

TEST_F(IntakeRoutes, a_reference_that_cannot_be_an_mpesa_code_is_refused_before_the_sale_saying_what_was_typed) {
  const int pid = AddProduct("PAY1", "Pay Tabs");
  PostJson("/api/batch", {{"productId", pid}, {"batchNo", "PB"}, {"expiryDate", "2028-01-31"}, {"qtyAdded", 10}});
  auto sale = [&](const char* mode, const char* ref, long status) {
    return PostJson("/api/sale",
                    {{"items", {{{"productId", pid}, {"qty", 1}}}}, {"paymentMode", mode}, {"refCode", ref}}, status);
  };
  // In turn: thirteen digits, ten characters but digits only, eleven characters, and one with a
  // space inside. The code accepted below has ten characters, letters and digits mixed.
  for (const char* bad : {"6001067223344", "0712345678", "QGH7XK2M1PZ", "QGH 7XK2"}) {
    SCOPED_TRACE(bad);
    const std::string error = sale("M-Pesa Till", bad, 400)["error"];
    // rfind from position 0 matches only at the start, so the message must open with the reference
    // exactly as sent.
    EXPECT_EQ(error.rfind(std::string("\"") + bad + "\" is not an M-Pesa confirmation code", 0), 0u) << error;
  }
  EXPECT_EQ(Stock("PB"), 10);
  const J sold = sale("M-Pesa Till", "qgh7xk2m1p", 200);
  // The receipt names the reference as typed and claims no verification.
  const std::string receipt = sold["officialHTML"];
  // Sent in small letters, the reference is printed in capitals.
  EXPECT_NE(receipt.find("Payment reference: <b>QGH7XK2M1P</b>"), std::string::npos);
  EXPECT_EQ(receipt.find("VERIFIED"), std::string::npos);
  // Other modes keep their own references (a card slip may be all digits).
  sale("Card", "6001067223344", 200);
}

}  // namespace
}  // namespace apotrax::api
