// The counter and catalogue routes through the real server: defaults,
// member kinds, answers and the whole counter flow.
#include <gtest/gtest.h>

#include "tests/support/engine_inprocess.h"

namespace apotrax::api {
namespace {

using apotrax::testing::EngineTest;
using J = nlohmann::ordered_json;

// Posts JSON to the counter and catalogue routes of an engine running inside the test, then checks
// the answers and what GET /api/state reports afterwards. The tests stock products through
// AddProduct, sell or change them through the routes, and look rows up again with ProductRow.
// Receipt numbers and ids are expected literally, starting from the first, so each test counts on
// an empty store and on the order of its own calls. Refusals are checked twice: by their message
// and by the stock, sales or products they must leave unchanged.
class CounterRoutes : public EngineTest {
 protected:
  // Also used to save over a stored product, since the route takes the same body for both. The
  // whole answer is printed on failure, and a missing id comes back as 0.
  int AddProduct(J body) {
    J answer = PostJson("/api/product", body);
    EXPECT_EQ(answer["ok"], true) << answer.dump();
    return answer.value("productId", 0);
  }
  J State() { return GetJson("/api/state"); }
  // Fetches the state again on each call, so a row read earlier does not follow later changes and
  // has to be looked up anew.
  J ProductRow(const std::string& sku) {
    const J state = State();
    for (const J& p : state["products"])
      if (p["skuCode"] == sku) return p;
    // A null value stands for "not in the catalogue"; the refusal tests rely on it to show that
    // nothing was stored.
    return J();
  }
};

TEST_F(CounterRoutes, product_defaults_and_member_kinds) {
  // The code is sent in lower case with a space and found below as AMX-500, so the second save
  // with "AMX-500" changes this same product. The generic name is given under its snake_case key
  // alone.
  const int id = AddProduct({{"skuCode", "amx 500"},
                             {"productName", "Amoxicillin 500mg"},
                             {"generic_name", "amoxicillin"},
                             {"sellPriceKES", 120},
                             {"reorderLevel", "12"},
                             {"isControlled", "yes"},
                             {"initQty", 5},
                             {"initBatchNo", "  "}});
  EXPECT_GT(id, 0);
  J p = ProductRow("AMX-500");
  EXPECT_EQ(p["genericName"], "amoxicillin");
  // Category, unit and tax mode were not sent, so these three are the defaults.
  EXPECT_EQ(p["categoryName"], "General");
  EXPECT_EQ(p["unitLabel"], "Pack");
  EXPECT_EQ(p["taxMode"], "EXEMPT");
  EXPECT_EQ(p["reorderLevel"], 12);     // numeric text is read as its number
  EXPECT_EQ(p["isControlled"], false);  // a flag is only true or false
  EXPECT_EQ(p["availQty"], 0);          // blank batch number: no opening batch
  // camelCase wins over the snake_case alternative.
  AddProduct({{"skuCode", "AMX-500"},
              {"productName", "Amoxicillin 500mg"},
              {"generic_name", "snake"},
              {"genericName", "camel"},
              {"sellPriceKES", 120},
              {"initBatchNo", "B1"},
              {"initQty", 0}});
  // Read again because the row held so far is a copy from before the second save.
  p = ProductRow("AMX-500");
  EXPECT_EQ(p["genericName"], "camel");
  EXPECT_EQ(p["availQty"], 0);  // quantity 0: no opening batch
}

TEST_F(CounterRoutes, the_dispensed_flag_follows_the_category_and_decides_the_bag_labels) {
  // The flag is not sent for either product, so the first two checks see what the category alone
  // decides: Oral Care gives false and Antibiotics gives true.
  const int paste = AddProduct({{"skuCode", "TP"},
                                {"productName", "Toothpaste 100g"},
                                {"categoryName", "Oral Care"},
                                {"sellPriceKES", 150},
                                {"defaultDosage", "Use as directed"},
                                {"initBatchNo", "TP1"},
                                {"initExpiryDate", "2028-01-31"},
                                {"initQty", 5}});
  const int amx = AddProduct({{"skuCode", "AMX"},
                              {"productName", "Amoxicillin 250mg"},
                              {"categoryName", "Antibiotics"},
                              {"sellPriceKES", 300},
                              {"initBatchNo", "AX1"},
                              {"initExpiryDate", "2028-01-31"},
                              {"initQty", 5}});
  EXPECT_EQ(ProductRow("TP")["isDispensed"], false);
  EXPECT_EQ(ProductRow("AMX")["isDispensed"], true);

  // One sale with a dispensed and a plain item, so a single answer shows both treatments.
  J sale = PostJson("/api/sale", {{"items", {{{"productId", paste}, {"qty", 1}}, {{"productId", amx}, {"qty", 1}}}},
                                  {"paymentMode", "Cash"}});
  ASSERT_EQ(sale["ok"], true) << sale.dump();
  const std::string labels = sale["labelsHTML"];
  // Two lines were sold but one label is counted, the one for the medicine.
  EXPECT_NE(labels.find("(1 LABEL)"), std::string::npos);
  EXPECT_EQ(labels.find("Toothpaste"), std::string::npos);
  EXPECT_NE(labels.find("Amoxicillin 250mg"), std::string::npos);
  // The toothpaste has a stored default dosage, yet it does not reach the receipt because the item
  // is not dispensed.
  EXPECT_EQ(sale["officialHTML"].get<std::string>().find("Use as directed"), std::string::npos);

  // Set on the product screen, the flag wins over the category; a save that does not send it keeps it.
  AddProduct({{"skuCode", "TP"},
              {"productName", "Toothpaste 100g"},
              {"categoryName", "Oral Care"},
              {"sellPriceKES", 150},
              {"isDispensed", true}});
  EXPECT_EQ(ProductRow("TP")["isDispensed"], true);
  // Changes the price and leaves the flag out. The category alone would give false, so the true
  // below can only be the value kept from the save before.
  AddProduct(
      {{"skuCode", "TP"}, {"productName", "Toothpaste 100g"}, {"categoryName", "Oral Care"}, {"sellPriceKES", 160}});
  EXPECT_EQ(ProductRow("TP")["isDispensed"], true);
}

TEST_F(CounterRoutes, refusals_answer_400_with_the_store_message) {
  // Each row breaks one rule, and the message is compared in full, so the wording is part of what
  // the routes promise. The two empty-cart rows show that a missing item list is treated like an
  // empty one.
  struct Case {
    const char* path;
    J body;
    const char* error;
  } cases[] = {
      {"/api/product", {{"productName", "X"}, {"sellPriceKES", 1}}, "Please enter a Barcode or Item Code (SKU)."},
      {"/api/product",
       {{"skuCode", "P1"},
        {"productName", "X"},
        {"sellPriceKES", 1},
        {"initBatchNo", "B"},
        {"initQty", 2},
        {"initExpiryDate", "31/12/2026"}},
       "Please enter a valid Expiry Date in YYYY-MM-DD format."},
      {"/api/batch", {{"batchNo", "B"}}, "Please select a registered product first."},
      {"/api/settings", {{"outletName", " "}}, "Please enter the Pharmacy / Outlet Name."},
      {"/api/sale", {{"items", J::array()}}, "Add at least one item to the dispensing cart."},
      {"/api/sale", {{"paymentMode", "Cash"}}, "Add at least one item to the dispensing cart."},
      {"/api/sale",
       {{"items", {{{"productId", 999}}}}, {"paymentMode", "Cash"}},
       "Selected item does not exist in inventory."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body.dump());
    // The last argument is the status expected; without it the helper is used for answers that
    // should succeed.
    J answer = PostJson(c.path, c.body, 400);
    EXPECT_EQ(answer["ok"], false);
    EXPECT_EQ(answer["error"], c.error);
  }
  // Product and opening batch are stored together: a refused batch leaves no product.
  EXPECT_TRUE(ProductRow("P1").is_null());
  // A cart element that is not an object is an error of the request itself.
  EXPECT_EQ(Post("/api/sale", R"({"items":[1]})").status, 500);
}

TEST_F(CounterRoutes, numbers_are_read_from_numbers_or_numeric_text_and_any_other_kind_is_refused) {
  // The first product and batch of this store, with 100 units. The ids of 2 expected in the table
  // for the next product and the next batch follow from that.
  const int pid = AddProduct({{"skuCode", "PCM"},
                              {"productName", "Paracetamol"},
                              {"sellPriceKES", 10},
                              {"initQty", 100},
                              {"initBatchNo", "A1"},
                              {"initExpiryDate", "2027-01-31"}});
  const std::string id = std::to_string(pid);
  // The general message for a value of the wrong kind. Values of the right kind that are out of
  // range or not whole get a message naming the field instead.
  const std::string check = R"({"ok":false,"error":"Please check the entered details and try again."})";
  // Splices the quantity in as raw text, so that 2.0, " 2 " or 1e400 reaches the server exactly as
  // written instead of being rewritten by a JSON builder.
  auto sale = [&](const std::string& line) {
    return R"({"paymentMode":"Cash","items":[{"productId":)" + id + "," + line + "}]}";
  };
  // Rows run in order against one store: the four accepted sales take receipts 0001 to 0004, and
  // the product and batch rows take the next ids. The fourth sale sends no quantity and counts as
  // one unit. T2 is reused by each refused product, so one lookup at the end covers them.
  struct TCase {
    const char* path;
    // Some numbers sit at the edge of 32 bits: 4294967297 is 2^32 + 1 and would turn into 1 if cut
    // to 32 bits, and 2147483647 is the largest signed value. Both must meet the ceiling of
    // 1,000,000,000 instead.
    std::string body;
    long status;
    std::string answer;  // the whole answer, or its start for a sale
  } cases[] = {
      // Sold: 3 + 2 + 2 + 1 units.
      {"/api/sale", sale(R"("qty":"3")"), 200, R"({"ok":true,"receiptNo":"PHM-2026-0001")"},
      {"/api/sale", sale(R"("qty":" 2 ")"), 200, R"({"ok":true,"receiptNo":"PHM-2026-0002")"},
      {"/api/sale", sale(R"("qty":2.0)"), 200, R"({"ok":true,"receiptNo":"PHM-2026-0003")"},
      {"/api/sale", R"({"paymentMode":"Cash","items":[{"productId":")" + id + R"("}]})", 200,
       R"({"ok":true,"receiptNo":"PHM-2026-0004")"},
      // Refused, nothing sold.
      {"/api/sale", sale(R"("qty":2.5)"), 400, R"({"ok":false,"error":"Item quantity must be a whole number."})"},
      {"/api/sale", sale(R"("qty":"2.5")"), 400, R"({"ok":false,"error":"Item quantity must be a whole number."})"},
      {"/api/sale", sale(R"("qty":true)"), 400, check},
      {"/api/sale", sale(R"("qty":null)"), 400, check},
      {"/api/sale", sale(R"("qty":"three")"), 400, check},
      {"/api/sale", sale(R"("qty":"")"), 400, check},
      {"/api/sale", sale(R"("qty":"Infinity")"), 400, check},
      {"/api/sale", sale(R"("qty":[3])"), 400, check},
      {"/api/sale", sale(R"("qty":0)"), 400, R"({"ok":false,"error":"Item quantity must be at least 1."})"},
      {"/api/sale", sale(R"("qty":4294967297)"), 400,
       R"({"ok":false,"error":"Item quantity cannot be more than 1,000,000,000."})"},
      // A number too large for any reading is refused like any other wrong value.
      {"/api/sale", sale(R"("qty":1e400)"), 400, check},
      {"/api/sale", R"({"paymentMode":"Cash","items":[{"productId":{}}]})", 400, check},
      // Products: money as numbers or numeric text, within the ceiling.
      {"/api/product", R"({"skuCode":"T1","productName":"Text Price","sellPriceKES":"120.50"})", 200,
       R"({"ok":true,"productId":2})"},
      {"/api/product", R"({"skuCode":"T2","productName":"Huge","sellPriceKES":1e308})", 400,
       R"({"ok":false,"error":"Unit selling price cannot be more than KES 100,000,000."})"},
      {"/api/product", R"({"skuCode":"T2","productName":"Huge","sellPriceKES":1e400})", 400, check},
      {"/api/product", R"({"skuCode":"T2","productName":"Word","sellPriceKES":"ten"})", 400, check},
      {"/api/product", R"({"skuCode":"T2","productName":"Flag","sellPriceKES":true})", 400, check},
      {"/api/product", R"({"skuCode":"T2","productName":"Level","sellPriceKES":5,"reorderLevel":1.5})", 400, check},
      {"/api/product",
       R"({"skuCode":"T2","productName":"Neg","sellPriceKES":5,"initBatchNo":"N1","initQty":-5,"initExpiryDate":"2027-01-31"})",
       400, R"({"ok":false,"error":"Opening batch quantity cannot be negative."})"},
      {"/api/product", R"({"skuCode":"T2","productName":"Neg","sellPriceKES":5,"initQty":-5})", 400,
       R"({"ok":false,"error":"Opening batch quantity cannot be negative."})"},
      {"/api/product",
       R"({"skuCode":"T2","productName":"Frac","sellPriceKES":5,"initBatchNo":"F1","initQty":2.5,"initExpiryDate":"2027-01-31"})",
       400, R"({"ok":false,"error":"Opening batch quantity must be a whole number."})"},
      {"/api/product",
       R"({"skuCode":"T2","productName":"Cost","sellPriceKES":5,"initBatchNo":"C1","initQty":2,"initExpiryDate":"2027-01-31","initCostKES":"x"})",
       400, check},
      // Batches.
      {"/api/batch", R"({"productId":")" + id + R"(","batchNo":"B2","expiryDate":"2027-01-31","qtyAdded":"5"})", 200,
       R"({"ok":true,"batchId":2})"},
      {"/api/batch", R"({"productId":)" + id + R"(,"batchNo":"B2","expiryDate":"2027-01-31","qtyAdded":5.5})", 400,
       R"({"ok":false,"error":"Quantity received must be a whole number."})"},
      {"/api/batch", R"({"productId":)" + id + R"(,"batchNo":"B2","expiryDate":"2027-01-31","qtyAdded":2147483647})",
       400, R"({"ok":false,"error":"Quantity received cannot be more than 1,000,000,000."})"},
      {"/api/batch",
       R"({"productId":)" + id + R"(,"batchNo":"B2","expiryDate":"2027-01-31","qtyAdded":1,"costPriceKES":1e308})", 400,
       R"({"ok":false,"error":"Unit cost must be a number no larger than KES 100,000,000."})"},
      {"/api/batch", R"({"productId":false,"batchNo":"B2","expiryDate":"2027-01-31","qtyAdded":1})", 400, check},
      // Quarantine and settings.
      {"/api/quarantine", R"({"batchId":9999,"reason":"RECALL"})", 400,
       R"({"ok":false,"error":"Selected batch does not exist in inventory."})"},
      {"/api/quarantine", R"({"batchId":"two","reason":"RECALL"})", 400, check},
      {"/api/settings", R"({"expiryWarnDays":"30"})", 200, R"({"ok":true})"},
      {"/api/settings", R"({"expiryWarnDays":{}})", 400, check},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + c.body);
    const testing::THttpAnswer answer = Post(c.path, c.body);
    EXPECT_EQ(answer.status, c.status);
    // A sale answer goes on with the rendered documents, so just its start is compared; rfind from
    // position 0 is a starts-with test. The other answers must match to the last character.
    if (c.status == 200 && std::string(c.path) == "/api/sale") {
      EXPECT_EQ(answer.body.rfind(c.answer, 0), 0u) << answer.body;
    } else {
      EXPECT_EQ(answer.body, c.answer);
    }
    // Refusals also carry a code in a header, so a caller need not read the message to tell them
    // apart.
    if (c.status == 400) {
      EXPECT_FALSE(answer.Header("x-refusal-code").empty());
    }
  }
  const J state = State();
  // 100 opening units, less the 8 sold by the four accepted sales, plus the 5 received into B2
  // make 97. A refused row that still moved stock would show up here.
  EXPECT_EQ(ProductRow("PCM")["availQty"], 100 - 8 + 5);
  EXPECT_DOUBLE_EQ(ProductRow("T1")["sellPriceKES"].get<double>(), 120.5);
  EXPECT_TRUE(ProductRow("T2").is_null()) << "no refused product was stored";
  // Sent as the text "30" and stored as a number; the refused object after it did not replace it.
  EXPECT_EQ(state["settings"]["expiryWarnDays"], 30);
  // Matches the four accepted sales, so none of the refused ones was recorded.
  EXPECT_EQ(state["kpis"]["saleCount"], 4);
  // Checks the code itself, where the loop above just asks that there is one.
  EXPECT_EQ(Post("/api/quarantine", R"({"batchId":9999,"reason":"RECALL"})").Header("x-refusal-code"), "not_found");
}

TEST_F(CounterRoutes, stock_counts_stay_whole_past_32_bits_and_never_wrap) {
  // Registered without an opening batch, so the receipts below are its whole stock.
  const int pid = AddProduct({{"skuCode", "BULK"}, {"productName", "Bulk Tabs"}, {"sellPriceKES", 1}});
  // Returns the whole answer instead of asserting success, because one of the receipts is meant to
  // be refused.
  auto receive = [&](const char* batch, long long qty) {
    return Post("/api/batch",
                J{{"productId", pid}, {"batchNo", batch}, {"expiryDate", "2027-01-31"}, {"qtyAdded", qty}}.dump());
  };
  // The ceiling is one batch's lifetime receipts: the second receipt that
  // would pass it is refused instead of wrapping the count.
  EXPECT_EQ(receive("W1", 600'000'000).status, 200);
  // 600,000,000 already received plus the same again is 1,200,000,000, over the ceiling of
  // 1,000,000,000.
  const testing::THttpAnswer over = receive("W1", 600'000'000);
  EXPECT_EQ(over.status, 400);
  EXPECT_NE(over.body.find("Batch W1 has already received 600000000 units"), std::string::npos) << over.body;
  // Brings W1 to exactly 1,000,000,000, which is still allowed. It also shows that the refused
  // receipt was not counted, or this one would be refused too.
  EXPECT_EQ(receive("W1", 400'000'000).status, 200);
  EXPECT_EQ(receive("W2", 1'000'000'000).status, 200);
  EXPECT_EQ(receive("W3", 1'000'000'000).status, 200);

  const J state = State();
  // Three full batches add up to more than a signed 32-bit number can hold (2,147,483,647), so the
  // total is read as 64 bits.
  EXPECT_EQ(ProductRow("BULK")["availQty"].get<std::int64_t>(), 3'000'000'000LL);
  for (const J& b : state["batches"]) EXPECT_EQ(b["qtyRemaining"], 1'000'000'000) << b.dump();
  // The largest quantity a sale line may have, and as much as one full batch holds.
  J sale = PostJson("/api/sale", {{"items", {{{"productId", pid}, {"qty", 1'000'000'000}}}}, {"paymentMode", "Cash"}});
  ASSERT_EQ(sale["ok"], true);
  EXPECT_EQ(ProductRow("BULK")["availQty"].get<std::int64_t>(), 2'000'000'000LL);
  // 1,000,000,000 units at a price of 1.
  EXPECT_DOUBLE_EQ(State()["kpis"]["totalRevenueKES"].get<double>(), 1e9);
}

TEST_F(CounterRoutes, settings_change_only_what_is_sent_and_presets_relabel) {
  // itemSingular is not taken from this route: the request still succeeds, and the old label is
  // found unchanged below.
  EXPECT_EQ(Post("/api/settings", R"({"tagline":"x","itemSingular":"ignored"})").body, R"({"ok":true})");
  J s = State()["settings"];
  EXPECT_EQ(s["tagline"], "x");
  // Not part of the request, so it keeps its default instead of being emptied.
  EXPECT_EQ(s["outletName"], "Our Zarodud & Healthcare");
  EXPECT_EQ(s["itemSingular"], "Medicine / Item");
  // The outlet type is trimmed and put in lower case before the preset is looked up, so " AgroVet
  // " becomes "agrovet".
  J preset = PostJson("/api/preset", {{"outletType", " AgroVet "}});
  EXPECT_EQ(preset["ok"], true);
  EXPECT_EQ(preset["settings"]["outletType"], "agrovet");
  EXPECT_EQ(preset["settings"]["clientSingular"], "Farmer / Client");
  // The preset replaces labels such as the client's name, but the tagline saved earlier stays.
  EXPECT_EQ(preset["settings"]["tagline"], "x");
  // Without an outlet type the preset is pharmacy, even though agrovet is the one in force.
  EXPECT_EQ(PostJson("/api/preset", J::object())["settings"]["outletType"], "pharmacy");
}

TEST_F(CounterRoutes, a_counter_sale_takes_fefo_blocks_and_reprints) {
  // Three units that expire first. The sale of five below must empty this batch and take the rest
  // from B2, and the price of 116 includes 16 percent VAT.
  const int pid = AddProduct({{"skuCode", "PCM"},
                              {"productName", "Paracetamol 500mg"},
                              {"sellPriceKES", 116},
                              {"taxMode", "vat16"},
                              {"initQty", 3},
                              {"initBatchNo", "a1"},
                              {"initExpiryDate", "2026-07-31"},
                              {"initCostKES", 50},
                              {"confirm", true}});
  J batch = PostJson(
      "/api/batch",
      {{"productId", pid}, {"batchNo", "b2"}, {"expiryDate", "2027-01-31"}, {"costPriceKES", 60}, {"qtyAdded", 10}});
  ASSERT_EQ(batch["ok"], true);
  // Received while it was still good (expired stock is never received).
  const int expired = [&] {
    // Sets the clock back to January 2026 while this lambda runs, when an expiry of 14 June is
    // still ahead. The pin ends with the scope, so the sales below see the batch as expired.
    platform::TClockPin earlier(platform::TLocalTime{2026, 1, 5, 9, 0, 0});
    return PostJson("/api/batch", {{"productId", pid},
                                   {"batchNo", "OLD"},
                                   {"expiryDate", "2026-06-14"},
                                   {"qtyAdded", 50},
                                   {"confirm", true}})["batchId"]
        .get<int>();
  }();
  EXPECT_GT(expired, 0);

  // Five units when A1 holds three. OLD has the earliest expiry and 50 units, but being expired it
  // must be passed over and must not stop the sale while good stock is enough.
  J sale = PostJson("/api/sale", {{"items", {{{"productId", pid}, {"qty", 5}}}},
                                  {"paymentMode", "M-Pesa Till"},
                                  {"refCode", "qk12ab"},
                                  {"clientName", "Wanjiru"}});
  ASSERT_EQ(sale["ok"], true) << sale.dump();
  EXPECT_EQ(sale["receiptNo"], "PHM-2026-0001");
  for (const char* key : {"officialHTML", "labelsHTML", "thermal80mm"})
    EXPECT_FALSE(sale[key].get<std::string>().empty()) << key;
  // The split in order of expiry: A1 gives its 3 and B2 the other 2. The batch numbers were sent
  // in lower case and are stored in capitals.
  EXPECT_NE(sale["labelsHTML"].get<std::string>().find("A1 (Exp 2026-07-31) x3, B2 (Exp 2027-01-31) x2"),
            std::string::npos);

  // The first sale sent "qk12ab", so references are compared without regard to case. The payment
  // mode here is Cash, and the used reference is refused all the same.
  J dup =
      PostJson("/api/sale", {{"items", {{{"productId", pid}}}}, {"paymentMode", "Cash"}, {"refCode", "QK12AB"}}, 400);
  EXPECT_EQ(dup["error"], "DUPLICATE PAYMENT BLOCKED: Reference \"QK12AB\" was already used on Receipt PHM-2026-0001!");
  // No payment mode is given, and a reference is then asked for: leaving the mode out does not
  // count as cash.
  J noref = PostJson("/api/sale", {{"items", {{{"productId", pid}}}}}, 400);
  EXPECT_EQ(noref["error"],
            "Please enter the M-Pesa Confirmation Code, SHA/Insurance Claim No, or Card Slip Reference.");

  // The %20 is a leading space, which is trimmed before the receipt is looked up.
  J view = GetJson("/api/sale-view?no=%20PHM-2026-0001");
  // A reprint has to equal the document given at the sale, character for character.
  EXPECT_EQ(view["officialHTML"], sale["officialHTML"]);
  EXPECT_EQ(view["thermal80mm"], sale["thermal80mm"]);
  J missing = GetJson("/api/sale-view?no=PHM-2026-0099", 404);
  EXPECT_EQ(missing.dump(), R"({"ok":false,"error":"Receipt not found."})");

  // Takes B2 with its remaining 8 units off sale. A1 is already empty, so OLD is the one batch
  // left with stock that is not quarantined.
  EXPECT_EQ(Post("/api/quarantine",
                 "{\"reason\":\"EXPIRED\",\"batchId\":" + std::to_string(batch["batchId"].get<int>()) + "}")
                .body,
            R"({"ok":true})");
  // With no good stock left the refusal names the expired batch, which tells the counter why units
  // on the shelf cannot be sold.
  J blocked = PostJson("/api/sale", {{"items", {{{"productId", pid}, {"qty", 1}}}}, {"paymentMode", "Cash"}}, 400);
  EXPECT_EQ(blocked["error"],
            "EXPIRED STOCK BLOCKED: \"Paracetamol 500mg\" Batch OLD expired on 2026-06-14 and cannot be dispensed!");

  J state = State();
  // The three refused sales are not counted.
  EXPECT_EQ(state["kpis"]["saleCount"], 1);
  // 5 units at 116 each.
  EXPECT_DOUBLE_EQ(state["kpis"]["totalRevenueKES"].get<double>(), 580.0);
  // The tax is taken out of the price, not added to it: 580 × 16 / 116 = 80. The division need not
  // come out exact in floating point, hence the tolerance.
  EXPECT_NEAR(state["kpis"]["vat16OutputKES"].get<double>(), 80.0, 1e-9);
  EXPECT_EQ(state["recentSales"][0]["refCode"], "QK12AB");
  // Counts the lines of the sale, not its 5 units.
  EXPECT_EQ(state["recentSales"][0]["itemCount"], 1);
}

TEST_F(CounterRoutes, controlled_sale_needs_both_names_and_is_registered) {
  const int pid = AddProduct({{"skuCode", "MOR"},
                              {"productName", "Morphine 10mg"},
                              {"sellPriceKES", 50},
                              {"isControlled", true},
                              {"initQty", 10},
                              {"initBatchNo", "M1"},
                              {"initExpiryDate", "2027-06-30"}});
  // The patient's name is given and the prescriber's is not, so one name alone is not enough for a
  // controlled item.
  J guard =
      PostJson("/api/sale",
               {{"items", {{{"productId", pid}, {"qty", 4}}}}, {"paymentMode", "Cash"}, {"clientName", "Otieno"}}, 400);
  EXPECT_EQ(guard["error"],
            "CONTROLLED / PRESCRIPTION GUARD: Please enter both Patient / Customer Name and Prescribing Doctor / "
            "Clinician Name before dispensing controlled items.");
  // The same four units with both names. The phone number is written with spaces, as a person
  // would type it.
  J sale = PostJson("/api/sale", {{"items", {{{"productId", pid}, {"qty", 4}}}},
                                  {"paymentMode", "Cash"},
                                  {"clientName", "Otieno"},
                                  {"prescriberName", "Dr. Achieng"},
                                  {"clientPhone", "0712 345 678"}});
  ASSERT_EQ(sale["ok"], true);
  J log = State()["controlledLogs"][0];
  // 10 less 4. Had the refused attempt taken stock as well, the balance would be 2.
  EXPECT_EQ(log["balanceAfter"], 6);
  // The spaces are dropped and the leading 0 gives way to the country code 254.
  EXPECT_EQ(log["clientPhone"], "254712345678");
  EXPECT_EQ(log["prescriberName"], "Dr. Achieng");
}

}  // namespace
}  // namespace apotrax::api
