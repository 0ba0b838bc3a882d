// The counter and catalogue routes through the real server: defaults,
// member kinds, answers and the whole counter flow.
#include <gtest/gtest.h>

#include "tests/support/engine_inprocess.h"

namespace apotrax::api {
namespace {

using apotrax::testing::EngineTest;
using J = nlohmann::ordered_json;

class CounterRoutes : public EngineTest {
 protected:
  int AddProduct(J body) {
    J answer = PostJson("/api/product", body);
    EXPECT_EQ(answer["ok"], true) << answer.dump();
    return answer.value("productId", 0);
  }
  J State() { return GetJson("/api/state"); }
  J ProductRow(const std::string& sku) {
    const J state = State();
    for (const J& p : state["products"])
      if (p["skuCode"] == sku) return p;
    return J();
  }
};

TEST_F(CounterRoutes, product_defaults_and_member_kinds) {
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
  EXPECT_EQ(p["categoryName"], "General");
  EXPECT_EQ(p["unitLabel"], "Pack");
  EXPECT_EQ(p["taxMode"], "EXEMPT");
  EXPECT_EQ(p["reorderLevel"], 10);  // a string is not a number
  EXPECT_EQ(p["isControlled"], false);
  EXPECT_EQ(p["availQty"], 0);  // blank batch number: no opening batch
  // camelCase wins over the snake_case alternative.
  AddProduct({{"skuCode", "AMX-500"},
              {"productName", "Amoxicillin 500mg"},
              {"generic_name", "snake"},
              {"genericName", "camel"},
              {"sellPriceKES", 120},
              {"initBatchNo", "B1"},
              {"initQty", 0}});
  p = ProductRow("AMX-500");
  EXPECT_EQ(p["genericName"], "camel");
  EXPECT_EQ(p["availQty"], 0);  // quantity 0: no opening batch
}

TEST_F(CounterRoutes, refusals_answer_400_with_the_store_message) {
  struct Case {
    const char* path;
    J body;
    const char* error;
  } cases[] = {
      {"/api/product", {{"productName", "X"}, {"sellPriceKES", 1}}, "Please enter a Barcode or Item Code (SKU)."},
      {"/api/product",
       {{"skuCode", "P1"}, {"productName", "X"}, {"sellPriceKES", 1}, {"initBatchNo", "B"}, {"initQty", 2},
        {"initExpiryDate", "31/12/2026"}},
       "Please enter a valid Expiry Date in YYYY-MM-DD format."},
      {"/api/batch", {{"batchNo", "B"}}, "Please select a registered product first."},
      {"/api/settings", {{"outletName", " "}}, "Please enter the Pharmacy / Outlet Name."},
      {"/api/sale", {{"items", J::array()}}, "Add at least one item to the dispensing cart."},
      {"/api/sale", {{"paymentMode", "Cash"}}, "Add at least one item to the dispensing cart."},
      {"/api/sale", {{"items", {{{"productId", 999}}}}, {"paymentMode", "Cash"}},
       "Selected item does not exist in inventory."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body.dump());
    J answer = PostJson(c.path, c.body, 400);
    EXPECT_EQ(answer["ok"], false);
    EXPECT_EQ(answer["error"], c.error);
  }
  // The product of the failed opening batch stays registered.
  EXPECT_FALSE(ProductRow("P1").is_null());
  // A cart element that is not an object is an error of the request itself.
  EXPECT_EQ(Post("/api/sale", R"({"items":[1]})").status, 500);
}

TEST_F(CounterRoutes, settings_change_only_what_is_sent_and_presets_relabel) {
  EXPECT_EQ(Post("/api/settings", R"({"tagline":"x","itemSingular":"ignored"})").body, R"({"ok":true})");
  J s = State()["settings"];
  EXPECT_EQ(s["tagline"], "x");
  EXPECT_EQ(s["outletName"], "Our Zarodud & Healthcare");
  EXPECT_EQ(s["itemSingular"], "Medicine / Item");
  J preset = PostJson("/api/preset", {{"outletType", " AgroVet "}});
  EXPECT_EQ(preset["ok"], true);
  EXPECT_EQ(preset["settings"]["outletType"], "agrovet");
  EXPECT_EQ(preset["settings"]["clientSingular"], "Farmer / Client");
  EXPECT_EQ(preset["settings"]["tagline"], "x");
  EXPECT_EQ(PostJson("/api/preset", J::object())["settings"]["outletType"], "pharmacy");
}

TEST_F(CounterRoutes, a_counter_sale_takes_fefo_blocks_and_reprints) {
  const int pid = AddProduct({{"skuCode", "PCM"},
                              {"productName", "Paracetamol 500mg"},
                              {"sellPriceKES", 116},
                              {"taxMode", "vat16"},
                              {"initQty", 3},
                              {"initBatchNo", "a1"},
                              {"initExpiryDate", "2026-07-31"},
                              {"initCostKES", 50}});
  J batch = PostJson("/api/batch", {{"productId", pid},
                                    {"batchNo", "b2"},
                                    {"expiryDate", "2027-01-31"},
                                    {"costPriceKES", 60},
                                    {"qtyAdded", 10}});
  ASSERT_EQ(batch["ok"], true);
  const int expired = PostJson("/api/batch", {{"productId", pid},
                                              {"batchNo", "OLD"},
                                              {"expiryDate", "2026-06-14"},
                                              {"qtyAdded", 50}})["batchId"];
  EXPECT_GT(expired, 0);

  J sale = PostJson("/api/sale", {{"items", {{{"productId", pid}, {"qty", 5}}}},
                                  {"paymentMode", "M-Pesa Till"},
                                  {"refCode", "qk12ab"},
                                  {"clientName", "Wanjiru"}});
  ASSERT_EQ(sale["ok"], true) << sale.dump();
  EXPECT_EQ(sale["receiptNo"], "PHM-2026-0001");
  for (const char* key : {"officialHTML", "labelsHTML", "thermal80mm"})
    EXPECT_FALSE(sale[key].get<std::string>().empty()) << key;
  EXPECT_NE(sale["labelsHTML"].get<std::string>().find("A1 (Exp 2026-07-31) x3, B2 (Exp 2027-01-31) x2"),
            std::string::npos);

  J dup = PostJson("/api/sale", {{"items", {{{"productId", pid}}}}, {"paymentMode", "Cash"}, {"refCode", "QK12AB"}},
                   400);
  EXPECT_EQ(dup["error"], "DUPLICATE PAYMENT BLOCKED: Reference \"QK12AB\" was already used on Receipt PHM-2026-0001!");
  J noref = PostJson("/api/sale", {{"items", {{{"productId", pid}}}}}, 400);
  EXPECT_EQ(noref["error"],
            "Please enter the M-Pesa Confirmation Code, SHA/Insurance Claim No, or Card Slip Reference.");

  J view = GetJson("/api/sale-view?no=%20PHM-2026-0001");
  EXPECT_EQ(view["officialHTML"], sale["officialHTML"]);
  EXPECT_EQ(view["thermal80mm"], sale["thermal80mm"]);
  J missing = GetJson("/api/sale-view?no=PHM-2026-0099", 404);
  EXPECT_EQ(missing.dump(), R"({"ok":false,"error":"Receipt not found."})");

  EXPECT_EQ(Post("/api/quarantine", "{\"batchId\":" + std::to_string(batch["batchId"].get<int>()) + "}").body,
            R"({"ok":true})");
  J blocked = PostJson("/api/sale", {{"items", {{{"productId", pid}, {"qty", 1}}}}, {"paymentMode", "Cash"}}, 400);
  EXPECT_EQ(blocked["error"],
            "EXPIRED STOCK BLOCKED: \"Paracetamol 500mg\" Batch OLD expired on 2026-06-14 and cannot be dispensed!");

  J state = State();
  EXPECT_EQ(state["kpis"]["saleCount"], 1);
  EXPECT_DOUBLE_EQ(state["kpis"]["totalRevenueKES"].get<double>(), 580.0);
  EXPECT_NEAR(state["kpis"]["vat16OutputKES"].get<double>(), 80.0, 1e-9);
  EXPECT_EQ(state["recentSales"][0]["refCode"], "QK12AB");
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
  J guard = PostJson("/api/sale", {{"items", {{{"productId", pid}, {"qty", 4}}}}, {"paymentMode", "Cash"},
                                   {"clientName", "Otieno"}},
                     400);
  EXPECT_EQ(guard["error"],
            "CONTROLLED / PRESCRIPTION GUARD: Please enter both Patient / Customer Name and Prescribing Doctor / "
            "Clinician Name before dispensing controlled items.");
  J sale = PostJson("/api/sale", {{"items", {{{"productId", pid}, {"qty", 4}}}}, {"paymentMode", "Cash"},
                                  {"clientName", "Otieno"}, {"prescriberName", "Dr. Achieng"},
                                  {"clientPhone", "0712 345 678"}});
  ASSERT_EQ(sale["ok"], true);
  J log = State()["controlledLogs"][0];
  EXPECT_EQ(log["balanceAfter"], 6);
  EXPECT_EQ(log["clientPhone"], "254712345678");
  EXPECT_EQ(log["prescriberName"], "Dr. Achieng");
}

}  // namespace
}  // namespace apotrax::api
