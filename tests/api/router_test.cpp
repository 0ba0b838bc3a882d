// The engine's router through the real server: a module registered from a
// test as a suite module would be, the error envelope for every route, the
// refusal code beside the designed body, and a database failure during a sale.
#include <gtest/gtest.h>

#include <stdexcept>

#include "base/failure.h"
#include "tests/support/engine_inprocess.h"

namespace apotrax::testing {
namespace {

using Json = nlohmann::ordered_json;

// Runs once per test, because SetUp hands its address to the engine. The routes sit in two
// different stages, and one throws on purpose, so the tests can tell which stage answered and what
// a failing handler leaves behind.
void AddSuiteModule(net::TRouter& router) {
  // The returned handler captures the bare pointer and runs long after this function has returned.
  // That works because the callers pass string literals, which live as long as the program; a
  // temporary string's c_str() would dangle.
  const auto text = [](const char* body) {
    return [body](const net::THttpRequest&, net::THttpResponse& response) { api::SendJSON(body, 200, response); };
  };
  router.Add({"GET", "/zarvik-shell.js", net::TStage::kAsset, net::TLockPolicy::kNone, text("\"asset\"")});
  router.Add({"GET", "/api/zarvik/info", net::TStage::kSuite, net::TLockPolicy::kNone, text("{\"ok\":true}")});
  // Declared with kPharmacy so that the exception leaves a handler whose route takes the pharmacy
  // lock. With kNone the lock release test would prove nothing.
  router.Add({"POST", "/api/zarvik/broken", net::TStage::kSuite, net::TLockPolicy::kPharmacy,
              [](const net::THttpRequest&, net::THttpResponse&) { throw std::runtime_error("suite bug"); }});
  // A gate that turns away everything behind the assets when asked to.
  router.SetGate([](const net::THttpRequest& request, net::TPermission, net::THttpResponse& response) {
    // False lets the request go on to its route, true means the answer has been written here. A
    // request without the header passes too, so the other tests need not send it.
    if (request.Header("X-Staff") != "none") return false;
    api::SendJSON(api::ErrorEnvelope("Sign in first."), 401, response);
    return true;
  });
}

class EngineRouterTest : public ::testing::Test {
 protected:
  // Expected texts depend on this pinned date: the receipt is numbered PHM-2026-0001, and the
  // batch expiring on 2027-01-31 must still count as unexpired.
  EngineRouterTest() : clock_({2026, 6, 15, 10, 30, 0}) {}
  void SetUp() override {
    engine = std::make_unique<TInProcessEngine>(base.Path(), api::TServerOptions::Defaults(), &AddSuiteModule);
  }
  // The headers are taken by value so that the content type can be appended without touching the
  // caller's list.
  THttpAnswer Call(const std::string& method, const std::string& path, const std::string& body = "",
                   std::vector<std::string> headers = {}) {
    headers.push_back("Content-Type: application/json");
    return HttpRequest(method, engine->Url(path), body, headers);
  }
  // Creates one product with a single batch of 100 units, the starting point for the 99 and 98
  // expected later. Gives 0 when the answer has no productId, so callers assert a positive id
  // before using it.
  std::int32_t StockedProduct() {
    const Json product = Json::parse(Call("POST", "/api/product",
                                          R"({"skuCode":"PCM","productName":"Paracetamol","sellPriceKES":5,)"
                                          R"("initBatchNo":"P1","initQty":100,"initExpiryDate":"2027-01-31"})")
                                         .body);
    return product.value("productId", 0);
  }

  // Declared before the engine, so it is destroyed after it: the engine never outlives the folder
  // its files are in.
  TTempFolder base;
  platform::TClockPin clock_;
  std::unique_ptr<TInProcessEngine> engine;
};

TEST_F(EngineRouterTest, a_registered_module_is_answered_in_order_asset_gate_suite_pharmacy_not_found) {
  struct Case {
    const char* path;
    const char* staff;
    long status;
    const char* body;  // empty: not compared
  } cases[] = {
      {"/zarvik-shell.js", "none", 200, "\"asset\""},
      {"/", "none", 200, ""},  // the front end's page is an asset too
      {"/api/zarvik/info", "", 200, "{\"ok\":true}"},
      {"/api/zarvik/info", "none", 401, R"({"ok":false,"error":"Sign in first."})"},
      {"/api/state", "none", 401, R"({"ok":false,"error":"Sign in first."})"},
      {"/api/state", "", 200, ""},
      {"/api/zarvik/nothing", "", 404, R"({"ok":false,"error":"Requested action is not available."})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " staff=" + c.staff);
    const THttpAnswer answer = Call("GET", c.path, "", {std::string("X-Staff: ") + c.staff});
    EXPECT_EQ(answer.status, c.status);
    // An empty expected body means only the status counts, as for the page and the state.
    if (*c.body) {
      EXPECT_EQ(answer.body, c.body);
    }
  }
}

TEST_F(EngineRouterTest, a_throwing_suite_route_answers_500_with_the_envelope_and_releases_the_lock) {
  const THttpAnswer broken = Call("POST", "/api/zarvik/broken", "{}");
  EXPECT_EQ(broken.status, 500);
  EXPECT_EQ(broken.body, R"({"ok":false,"error":"suite bug"})");
  EXPECT_EQ(Call("GET", "/api/state").status, 200);
}

TEST_F(EngineRouterTest, refusals_carry_a_stable_code_beside_the_designed_body) {
  const std::int32_t product = StockedProduct();
  ASSERT_GT(product, 0);
  const std::string item = R"({"productId":)" + std::to_string(product) + R"(,"qty":1})";
  // This sale must succeed first. It uses up reference QK1 for the duplicate case and takes one
  // unit, so 100 - 1 = 99 is what the stock refusal reports.
  ASSERT_EQ(
      Call("POST", "/api/sale", R"({"items":[)" + item + R"(],"paymentMode":"M-Pesa Till","refCode":"QK1"})").status,
      200);
  struct Case {
    std::string body;
    const char* code;
    const char* error;
  } cases[] = {
      {R"({"items":[)" + item + R"(],"paymentMode":"M-Pesa Till","refCode":"qk1"})", "duplicate_payment",
       "DUPLICATE PAYMENT BLOCKED: Reference \"QK1\" was already used on Receipt PHM-2026-0001!"},
      {R"({"items":[)" + item + R"(],"paymentMode":"Card"})", "missing_reference",
       "Please enter the M-Pesa Confirmation Code, SHA/Insurance Claim No, or Card Slip Reference."},
      {R"({"items":[{"productId":)" + std::to_string(product) + R"(,"qty":500}],"paymentMode":"Cash"})",
       "insufficient_stock",
       "Insufficient unexpired stock for \"Paracetamol\": requested 500, only 99 unexpired in stock."},
      {R"({"items":[],"paymentMode":"Cash"})", "empty_cart", "Add at least one item to the dispensing cart."},
      {"[]", "invalid_input", "Please check the entered details and try again."},
  };
  // Row order is harmless because a refused sale takes no stock: the third row still finds 99
  // units after two refusals. The qk1 row also shows that references are matched without regard to
  // case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const THttpAnswer answer = Call("POST", "/api/sale", c.body);
    EXPECT_EQ(answer.status, 400);
    EXPECT_EQ(answer.Header("x-refusal-code"), c.code);
    EXPECT_EQ(Json::parse(answer.body).value("error", ""), c.error);
  }
}

TEST_F(EngineRouterTest, a_full_disk_during_a_sale_answers_500_stores_nothing_and_the_next_sale_works) {
  const std::int32_t product = StockedProduct();
  ASSERT_GT(product, 0);
  store::TApotraxDB& store = engine->Store();
  // Takes the pharmacy lock itself, so it must not be called while the lock is held: std::mutex is
  // not recursive. The SQL has to name its result column n.
  auto count = [&](const char* sql) {
    std::lock_guard<std::mutex> lock(engine->Api().Router().PharmacyLock());
    return store.OpenQuery(sql)->Int("n");
  };
  {
    // The store may not grow by a single page: the next write that needs one fails.
    std::lock_guard<std::mutex> lock(engine->Api().Router().PharmacyLock());
    const std::int64_t pages = store.OpenQuery("PRAGMA page_count;")->Int("page_count");
    // SQLite keeps this limit per connection, so it has to be set through the engine's own store;
    // a second connection would leave the sale unaffected.
    store.OpenQuery("PRAGMA max_page_count = " + std::to_string(pages) + ";");
  }
  // SQLite pages hold at most 65536 bytes, so a note of 100000 characters cannot fit into one page
  // and the sale has to ask for more.
  const std::string sale = R"({"items":[{"productId":)" + std::to_string(product) + R"(,"qty":2,"dosageNote":")" +
                           std::string(100000, 'x') + R"("}],"paymentMode":"Cash"})";
  const THttpAnswer failed = Call("POST", "/api/sale", sale);
  EXPECT_EQ(failed.status, 500);
  const std::string error = Json::parse(failed.body).value("error", "");
  EXPECT_NE(error.find("Nothing was changed"), std::string::npos) << error;
  EXPECT_EQ(error.find("full"), std::string::npos) << "SQLite's own text stays in the log: " << error;
  // Both sides are checked, since a half finished sale could leave a receipt without its stock
  // movement or the reverse.
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM dispense_sales;"), 0);
  EXPECT_EQ(count("SELECT qty_remaining AS n FROM stock_batches;"), 100);

  {
    std::lock_guard<std::mutex> lock(engine->Api().Router().PharmacyLock());
    store.OpenQuery("PRAGMA max_page_count = 1073741823;");
  }
  // The same body is sent again, so the lifted limit is the only difference from the failed
  // attempt. Stock then goes from 100 to 98.
  const THttpAnswer sold = Call("POST", "/api/sale", sale);
  EXPECT_EQ(sold.status, 200) << sold.body;
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM dispense_sales;"), 1);
  EXPECT_EQ(count("SELECT qty_remaining AS n FROM stock_batches;"), 98);
}

}  // namespace
}  // namespace apotrax::testing
