// The product screen's KRA mapping routes and the closing report's invoice
// counts, against the fake tax authority.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "store/checkout.h"
#include "suite/core/integrations.h"
#include "suite/core/routes.h"
#include "suite/etims/etims.h"
#include "suite/etims/etims_products.h"
#include "tests/etims/fake_kra.h"
#include "tests/suite/provider_fixture.h"
#include "tests/support/engine_process.h"
#include "tests/support/store_builders.h"

namespace apotrax::testing {
namespace {

// Runs the engine in this process with a fake KRA behind it. Settings and screens go over HTTP as
// a browser would use them, while sales and sender passes are direct calls, so each test decides
// when an invoice goes out.
class EtimsScreensTest : public ::testing::Test {
 protected:
  // Endpoints runs while members are still being initialised and uses `base` and `kra`, so both
  // must stay declared above `endpoints_`.
  EtimsScreensTest() : endpoints_("ZARVIK_ENDPOINTS", Endpoints()) {}

  std::string Endpoints() {
    // Live and sandbox names both lead to the fake, so the environment chosen in the settings
    // cannot send a test to the real service.
    const Json map = {{"etims", kra.ApiBase()},
                      {"etims-sandbox", kra.ApiBase()},
                      {"etims-token", kra.TokenBase()},
                      {"etims-token-sandbox", kra.TokenBase()}};
    const std::string path = base.File("etims-endpoints.json");
    WriteFile(path, map.dump());
    return path;
  }

  void SetUp() override {
    manager =
        std::make_unique<suite::TZarvikManager>(suite::kAppSlug, suite::kAppName, base.Path(), 0, pool, scheduler);
    // The callback fills in `etims` and `lock`, and it must have run by the time the constructor
    // returns, because the lines after it use the lock at once.
    engine = std::make_unique<TInProcessEngine>(
        base.Path(), api::TServerOptions::Defaults(), [this](net::TRouter& router, store::TApotraxDB& db) {
          suite::RegisterSuiteCore(router, *manager);
          suite::etims::TEtimsOptions options;
          options.call_limit = std::chrono::milliseconds(1500);
          // With no backoff, a test can run the next pass straight after a refused one without
          // sleeping.
          options.first_backoff = std::chrono::milliseconds(0);
          options.max_backoff = std::chrono::milliseconds(0);
          etims = std::make_unique<suite::etims::TEtimsService>(*manager, db, router.PharmacyLock(), options);
          suite::etims::RegisterEtims(router, *etims);
          suite::etims::RegisterEtimsProductRoutes(router, db);
          lock = &router.PharmacyLock();
        });
    // The product and batch are added straight to the store and not through a route, so the
    // router's lock is held here, as in Sell.
    std::lock_guard<std::mutex> held(*lock);
    // VAT16 is what the tests expect to become tax type B by default. No KRA mapping is given. The
    // 500 in stock far exceeds the 4 units the busiest test sells.
    syrup = AddProduct(engine->Store(), {.sku = "SYR-1",
                                         .product_name = "Cough syrup 100ml",
                                         .unit_label = "Bottle",
                                         .sell_price_kes = 580,
                                         .tax_mode = "VAT16"});
    AddBatch(engine->Store(), {.product_id = syrup, .batch_no = "B1", .expiry_date = "2030-01-01", .qty = 500});
  }
  // The engine goes first because its routes were given references to the service and the manager,
  // and the manager last because the service was built on it.
  void TearDown() override {
    engine.reset();
    etims.reset();
    manager.reset();
  }

  // Anything but GET is sent as a POST, and a null body goes out as an empty one rather than as
  // the text "null".
  std::pair<long, Json> Call(const std::string& method, const std::string& path, const Json& body = nullptr) {
    const THttpAnswer answer =
        method == "GET" ? HttpGet(engine->Url(path)) : HttpPost(engine->Url(path), body.is_null() ? "" : body.dump());
    return {answer.status, Parsed(answer.body)};
  }
  // Saves the settings first, since connecting relies on them. A failed assertion here leaves only
  // this helper; the test is marked as failed but carries on.
  void Connect() {
    const auto [saved, settings] = Call("POST", "/api/zarvik/integrations",
                                        {{"etimsEnabled", true},
                                         {"etimsEnvironment", "sandbox"},
                                         {"etimsPin", TFakeKra::kPin},
                                         {"etimsBranchId", TFakeKra::kBranch},
                                         {"etimsDeviceSerial", TFakeKra::kSerial},
                                         {"etimsConsumerKey", TFakeKra::kConsumerKey},
                                         {"etimsConsumerSecret", TFakeKra::kConsumerSecret}});
    ASSERT_EQ(saved, 200) << settings.dump();
    const auto [status, body] = Call("POST", "/api/zarvik/etims/connect");
    ASSERT_EQ(status, 200) << body.dump();
  }
  // Returns the receipt number, which is how a test finds this sale again in the waiting list.
  std::string Sell(int qty) {
    std::lock_guard<std::mutex> held(*lock);
    return SellOk(engine->Store(), Cart({{syrup, qty}}, "Cash")).receipt_no;
  }
  // One round of the sender on the test's own thread, so its results can be checked as soon as it
  // returns.
  void Pass() { etims->RunPass(jobs::TCancelToken{}); }
  // The saveItem bodies the fake received so far.
  std::vector<Json> Registrations() {
    std::vector<Json> out;
    for (const auto& entry : kra.Log())
      if (entry.path == "/saveItem") out.push_back(entry.body);
    return out;
  }
  // Passes the codes on unchecked, so tests can send empty, unknown or lower-case ones.
  Json Mapping(const std::string& item_class, const std::string& packaging, const std::string& quantity,
               const std::string& tax) {
    return {{"productId", syrup},
            {"itemClass", item_class},
            {"packagingUnit", packaging},
            {"quantityUnit", quantity},
            {"taxType", tax}};
  }

  TTempFolder base;
  TFakeKra kra;
  TScopedEnv endpoints_;
  jobs::TWorkerPool pool;
  jobs::TScheduler scheduler{pool};
  std::unique_ptr<suite::TZarvikManager> manager;
  std::unique_ptr<suite::etims::TEtimsService> etims;
  std::unique_ptr<TInProcessEngine> engine;
  // Points at the router's mutex, which is not owned here; it must not be used once the engine is
  // gone.
  std::mutex* lock = nullptr;
  std::int32_t syrup = 0;
};

TEST_F(EtimsScreensTest, an_unmapped_product_shows_the_senders_defaults_and_the_lists_kra_gave) {
  Connect();
  const auto [status, answer] = Call("GET", "/api/zarvik/etims/product?id=" + std::to_string(syrup));
  ASSERT_EQ(status, 200) << answer.dump();
  const Json mapping = answer["mapping"];
  // Defaults are shown for a product without a row of its own, and `saved` tells the two apart.
  EXPECT_FALSE(mapping["saved"].get<bool>());
  EXPECT_FALSE(mapping["registered"].get<bool>());
  // The id is padded with zeros to seven digits: product 1 gives KE2BQXU0000001.
  EXPECT_EQ(mapping["itemCode"],
            "KE2BQXU" + std::string(7 - std::to_string(syrup).size(), '0') + std::to_string(syrup));
  EXPECT_EQ(mapping["packagingUnit"], "BQ");
  EXPECT_EQ(mapping["quantityUnit"], "U");
  EXPECT_EQ(mapping["taxType"], "B");
  EXPECT_EQ(mapping["itemClass"], "5110000000");
  // These sizes are those of the fake's own lists and change with it.
  EXPECT_EQ(answer["itemClasses"].size(), 3u);
  EXPECT_EQ(answer["packagingUnits"].size(), 4u);
  EXPECT_EQ(answer["quantityUnits"].size(), 4u);
  EXPECT_EQ(answer["taxTypes"].size(), 5u);

  // After the first sale the sender's row is what the screen shows.
  Sell(1);
  Pass();
  const Json after = Call("GET", "/api/zarvik/etims/product?id=" + std::to_string(syrup)).second["mapping"];
  EXPECT_TRUE(after["saved"].get<bool>());
  EXPECT_TRUE(after["registered"].get<bool>());
  // Registration has to keep the code the screen showed beforehand.
  EXPECT_EQ(after["itemCode"], mapping["itemCode"]);
}

TEST_F(EtimsScreensTest, a_bad_mapping_is_refused_in_plain_words_and_nothing_is_saved) {
  Connect();
  struct TCase {
    Json body;
    long status;
    std::string words;
  };
  // The first six cases each spoil one field of an otherwise good mapping, and an empty code gets
  // other words than an unknown one. F is a single letter outside the list and AB is two letters,
  // so both value and length must be checked. The last two carry no units, yet expect an answer
  // about the product, so the id has to be checked before the units.
  const std::vector<TCase> cases = {
      {Mapping("9999999999", "BQ", "U", "B"), 400, "not in KRA's list of item classes"},
      {Mapping("", "BQ", "U", "B"), 400, "Choose the item class"},
      {Mapping("5310000000", "ZZ", "U", "B"), 400, "packaging unit ZZ is not in KRA's list"},
      {Mapping("5310000000", "BQ", "", "B"), 400, "Choose the quantity unit"},
      {Mapping("5310000000", "BQ", "U", "F"), 400, "tax type must be one of A"},
      {Mapping("5310000000", "BQ", "U", "AB"), 400, "tax type must be one of A"},
      {{{"productId", "twelve"}, {"itemClass", "5310000000"}}, 400, "productId"},
      {{{"productId", 987654}, {"itemClass", "5310000000"}}, 404, "No product has the id 987654"},
  };
  for (const TCase& c : cases) {
    const auto [status, answer] = Call("POST", "/api/zarvik/etims/product", c.body);
    EXPECT_EQ(status, c.status) << c.body.dump();
    // An answer without an error text reads as empty here and fails the check.
    EXPECT_NE(answer.value("error", "").find(c.words), std::string::npos) << answer.dump();
  }
  // One look after all the refusals is enough: had any of them stored a row, `saved` would be
  // true.
  EXPECT_FALSE(
      Call("GET", "/api/zarvik/etims/product?id=" + std::to_string(syrup)).second["mapping"]["saved"].get<bool>());
  // An id that cannot exist is a bad request, unlike the well-formed but unknown 987654, which
  // gives 404.
  const auto [bad_id, refusal] = Call("GET", "/api/zarvik/etims/product?id=-3");
  EXPECT_EQ(bad_id, 400) << refusal.dump();
}

TEST_F(EtimsScreensTest, a_changed_mapping_is_registered_again_before_the_next_invoice_and_only_then) {
  Connect();
  Sell(1);
  Pass();
  // Stops the test before the indexing below, which needs at least one entry.
  ASSERT_EQ(Registrations().size(), 1u);
  EXPECT_EQ(Registrations()[0]["taxTyCd"], "B");

  // Lower case is taken as the codes are written.
  const auto [status, answer] = Call("POST", "/api/zarvik/etims/product", Mapping("5310000000", "ct", "bx", "a"));
  ASSERT_EQ(status, 200) << answer.dump();
  EXPECT_EQ(answer["mapping"]["packagingUnit"], "CT");
  const std::string code = answer["mapping"]["itemCode"];
  // A search backwards from position 0 can match only at the start, so this is a prefix check. The
  // prefix is still KE2BQXU although the units are now CT and BX.
  EXPECT_EQ(code.rfind("KE2BQXU", 0), 0u) << "the item code never changes: " << code;

  Sell(2);
  Pass();
  const auto registrations = Registrations();
  // Exactly two: one registration before the first invoice and one for the changed mapping.
  ASSERT_EQ(registrations.size(), 2u);
  EXPECT_EQ(registrations[1]["itemCd"], code);
  EXPECT_EQ(registrations[1]["itemClsCd"], "5310000000");
  EXPECT_EQ(registrations[1]["pkgUnitCd"], "CT");
  EXPECT_EQ(registrations[1]["qtyUnitCd"], "BX");
  EXPECT_EQ(registrations[1]["taxTyCd"], "A");
  // The invoice after the new registration names the new tax type.
  const auto sales = kra.AcceptedSales();
  // The first sale went out under the old mapping, so index 1 is the first that can carry the new
  // one.
  ASSERT_EQ(sales.size(), 2u);
  EXPECT_EQ(sales[1]["itemList"][0]["taxTyCd"], "A");
  EXPECT_EQ(sales[1]["itemList"][0]["pkgUnitCd"], "CT");

  // Saving the same mapping again changes nothing and registers nothing.
  const auto [same, unchanged] = Call("POST", "/api/zarvik/etims/product", Mapping("5310000000", "CT", "BX", "A"));
  EXPECT_EQ(same, 200);
  EXPECT_NE(unchanged["message"].get<std::string>().find("Nothing changed"), std::string::npos);
  // A further sale proves it: accepted sales rise to 3 while registrations stay at 2.
  Sell(1);
  Pass();
  EXPECT_EQ(Registrations().size(), 2u);
  EXPECT_EQ(kra.AcceptedSales().size(), 3u);
}

TEST_F(EtimsScreensTest, the_closing_report_and_the_waiting_list_show_the_invoices_sent_waiting_and_refused) {
  // An empty query asks for today's report. The check inside is an EXPECT because an ASSERT cannot
  // be used in a function that returns a value.
  const auto report = [this](const std::string& query) {
    const auto [status, answer] = Call("GET", "/api/report-preview?kind=summary" + query);
    EXPECT_EQ(status, 200) << answer.dump();
    return answer.value("html", std::string());
  };
  // Takes the text of the last cell in the marked row: it finds the row's end, steps back to the
  // last closing cell tag, then to the quote and bracket that end its opening tag. A row ending in
  // <td class="n">1</td></tr> gives 1. The cell needs an attribute for this to work, and a missing
  // row gives a text that matches no number.
  const auto count = [](const std::string& html, const std::string& key) {
    const std::string marker = "data-etims-count=\"" + key + "\"";
    const std::size_t row = html.find(marker);
    if (row == std::string::npos) return std::string("(no row)");
    const std::size_t end = html.find("</tr>", row);
    const std::size_t cell = html.rfind("\">", html.rfind("</td>", end));
    return html.substr(cell + 2, html.rfind("</td>", end) - cell - 2);
  };
  // This sale comes before the connection and is counted nowhere later: four sales are made in
  // all, but the report shows one sent, one refused and one waiting.
  Sell(1);
  EXPECT_EQ(report("").find("KRA eTIMS"), std::string::npos) << "no eTIMS lines before the till is connected";
  EXPECT_TRUE(Call("GET", "/api/zarvik/etims/waiting").second["waitingInvoices"].empty());

  Connect();
  Sell(1);
  Pass();  // sent
  // Makes the next invoice fail at KRA although the till still holds the item as registered.
  kra.ForgetItems();
  Sell(1);
  Pass();  // refused: KRA no longer knows the item
  const std::string held = Sell(1);
  Pass();  // waits behind the refused one
  const Json waiting = Call("GET", "/api/zarvik/etims/waiting").second["waitingInvoices"];
  // The refused invoice is not listed as waiting; only the one held up behind it is.
  ASSERT_EQ(waiting.size(), 1u) << waiting.dump();
  EXPECT_EQ(waiting[0]["receiptNo"], held);
  const std::string today = report("");
  EXPECT_NE(today.find("KRA eTIMS TAX INVOICES"), std::string::npos);
  EXPECT_EQ(count(today, "sent"), "1");
  EXPECT_EQ(count(today, "refused"), "1");
  EXPECT_EQ(count(today, "waiting"), "1");
  // A day without sales must still have its rows, showing 0; a row left out would give "(no row)"
  // and fail.
  const std::string other_day = report("&date=2026-01-02");
  EXPECT_EQ(count(other_day, "sent"), "0");
  EXPECT_EQ(count(other_day, "waiting"), "0");
}

}  // namespace
}  // namespace apotrax::testing
