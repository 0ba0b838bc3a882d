// Tax invoices against the fake tax authority on loopback: the tax and
// rounding rules, the settings and connect route, sales of exempt and 16 %
// goods sent in order with the sums the interface asks for, the authority
// unreachable or slow, a refused invoice resent after a fix, token expiry,
// and the sale view's eTIMS member. The fake refuses any request that breaks
// the interface, so every accepted sale below passed its checks.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "store/checkout.h"
#include "suite/core/integrations.h"
#include "suite/etims/etims.h"
#include "tests/etims/fake_kra.h"
#include "tests/suite/provider_fixture.h"
#include "tests/support/engine_process.h"
#include "tests/support/store_builders.h"

namespace apotrax::testing {
namespace {

using suite::etims::InclusiveTaxCents;

TEST(EtimsRules, tax_inside_an_inclusive_amount_rounds_half_up_to_the_cent) {
  struct TCase {
    std::int64_t amount, rate, tax;
  };
  // 116000 x 16 / 116 = 16000 exactly; 100 x 16 / 116 = 13.79 -> 14;
  // 29 x 16 / 116 = 4.0; 145 x 16 / 116 = 20.0; 18125 x 16/116 = 2500;
  // 87 x 16 / 116 = 12.0; 7 x 16/116 = 0.9655 -> 1; 3 x 16/116 = 0.41 -> 0;
  // 10800 x 8 / 108 = 800; exempt is 0 whatever the amount.
  for (const TCase c :
       {TCase{116000, 16, 16000}, TCase{100, 16, 14}, TCase{29, 16, 4}, TCase{145, 16, 20}, TCase{7, 16, 1},
        TCase{3, 16, 0}, TCase{10800, 8, 800}, TCase{99999, 0, 0}, TCase{-100, 16, -14}})
    EXPECT_EQ(InclusiveTaxCents(c.amount, c.rate), c.tax) << c.amount << " at " << c.rate;
  // Exactly half a cent goes up: 0.5 cent needs amount x 16 / 116 = n + 0.5,
  // i.e. amount x 32 = 116 (2n + 1); amount = 29 x (2n+1) / 8 is never whole,
  // so check the rule on 8 %: 27 x 8 / 108 = 2.0; 81 x 8 / 108 = 6.0;
  // 6.75 -> 7 for 91.125 is not whole either; use rate 100: 1 x 100/200 = 0.5 -> 1.
  EXPECT_EQ(InclusiveTaxCents(1, 100), 1);
  EXPECT_EQ(InclusiveTaxCents(3, 100), 2);
  EXPECT_EQ(suite::etims::ToCents(579.995), 58000);
  EXPECT_EQ(suite::etims::TaxTypeOfMode("VAT16"), "B");
  EXPECT_EQ(suite::etims::TaxTypeOfMode("EXEMPT"), "A");
  EXPECT_EQ(suite::etims::PaymentTypeOf("Cash"), "01");
  EXPECT_EQ(suite::etims::PaymentTypeOf("M-Pesa"), "06");
  EXPECT_EQ(suite::etims::PaymentTypeOf("SHA / Insurance"), "02");
  EXPECT_EQ(suite::etims::CompactTime("2026-06-15T10:30:05"), "20260615103005");
}

TEST(EtimsRules, the_worked_example_gives_the_reference_sums) {
  store::TSaleReceiptRecord sale;
  sale.sale_id = 7;
  sale.receipt_no = "PHM-2026-0007";
  sale.payment_mode = "M-Pesa";
  sale.created_at = "2026-06-15T10:30:05";
  const std::vector<suite::etims::TInvoiceItem> items = {
      {"KE2BQXU0000001", "5310000000", "Cough syrup", "BQ", "U", "B", 2, 58000},
      {"KE2NTXU0000002", "5110000000", "Paracetamol", "NT", "U", "A", 1, 15000}};
  const auto body = suite::etims::BuildSaleRequest(sale, items, {{"A", 0}, {"B", 16}, {"C", 0}, {"D", 0}, {"E", 8}},
                                                   {"Duka", "", ""});
  EXPECT_EQ(body["invcNo"], 7);
  EXPECT_EQ(body["pmtTyCd"], "06");
  EXPECT_EQ(body["salesDt"], "20260615");
  EXPECT_EQ(body["cfmDt"], "20260615103005");
  EXPECT_DOUBLE_EQ(body["itemList"][0]["taxblAmt"].get<double>(), 1160.00);
  EXPECT_DOUBLE_EQ(body["itemList"][0]["taxAmt"].get<double>(), 160.00);
  EXPECT_DOUBLE_EQ(body["taxblAmtA"].get<double>(), 150.00);
  EXPECT_DOUBLE_EQ(body["taxblAmtB"].get<double>(), 1160.00);
  EXPECT_DOUBLE_EQ(body["taxAmtB"].get<double>(), 160.00);
  EXPECT_EQ(body["taxRtB"], 16);
  EXPECT_EQ(body["taxRtE"], 8);
  EXPECT_DOUBLE_EQ(body["totTaxblAmt"].get<double>(), 1310.00);
  EXPECT_DOUBLE_EQ(body["totTaxAmt"].get<double>(), 160.00);
  EXPECT_DOUBLE_EQ(body["totAmt"].get<double>(), 1310.00);
  EXPECT_EQ(body["totItemCnt"], 2);
}

std::string EtimsEndpoints(const TTempFolder& base, const TFakeKra& kra) {
  Json map = {{"etims", kra.ApiBase()},
              {"etims-sandbox", kra.ApiBase()},
              {"etims-token", kra.TokenBase()},
              {"etims-token-sandbox", kra.TokenBase()}};
  const std::string path = base.File("etims-endpoints.json");
  WriteFile(path, map.dump());
  return path;
}

class EtimsTest : public ::testing::Test {
 protected:
  EtimsTest() : endpoints_("ZARVIK_ENDPOINTS", EtimsEndpoints(base, kra)) {}

  void SetUp() override {
    manager =
        std::make_unique<suite::TZarvikManager>(suite::kAppSlug, suite::kAppName, base.Path(), 0, pool, scheduler);
    engine = std::make_unique<TInProcessEngine>(
        base.Path(), api::TServerOptions::Defaults(), [this](net::TRouter& router, store::TApotraxDB& db) {
          suite::RegisterSuiteCore(router, *manager);
          suite::etims::TEtimsOptions options;
          options.call_limit = std::chrono::milliseconds(1500);
          // No back-off: each pass of a test is a retry on purpose.
          options.first_backoff = std::chrono::milliseconds(0);
          options.max_backoff = std::chrono::milliseconds(0);
          etims = std::make_unique<suite::etims::TEtimsService>(*manager, db, router.PharmacyLock(), options);
          suite::etims::RegisterEtims(router, *etims);
          lock = &router.PharmacyLock();
        });
    {
      std::lock_guard<std::mutex> held(*lock);
      syrup = AddProduct(engine->Store(), {.sku = "SYR-1",
                                           .product_name = "Cough syrup 100ml",
                                           .unit_label = "Bottle",
                                           .sell_price_kes = 580,
                                           .tax_mode = "VAT16"});
      tablets = AddProduct(engine->Store(), {.sku = "PCM-1",
                                             .product_name = "Paracetamol 500mg",
                                             .unit_label = "Pack",
                                             .sell_price_kes = 150,
                                             .tax_mode = "EXEMPT"});
      for (const std::int32_t id : {syrup, tablets})
        AddBatch(engine->Store(), {.product_id = id, .batch_no = "B1", .expiry_date = "2030-01-01", .qty = 500});
    }
  }
  void TearDown() override {
    engine.reset();
    etims.reset();
    manager.reset();
  }

  std::pair<long, Json> Call(const std::string& method, const std::string& path, const Json& body = nullptr) {
    const THttpAnswer answer =
        method == "GET" ? HttpGet(engine->Url(path)) : HttpPost(engine->Url(path), body.is_null() ? "" : body.dump());
    return {answer.status, Parsed(answer.body)};
  }
  void SaveSettings(const Json& settings) {
    const auto [status, body] = Call("POST", "/api/zarvik/integrations", settings);
    ASSERT_EQ(status, 200) << body.dump();
  }
  void Configure() {
    SaveSettings({{"etimsEnabled", true},
                  {"etimsEnvironment", "sandbox"},
                  {"etimsPin", TFakeKra::kPin},
                  {"etimsBranchId", TFakeKra::kBranch},
                  {"etimsDeviceSerial", TFakeKra::kSerial},
                  {"etimsConsumerKey", TFakeKra::kConsumerKey},
                  {"etimsConsumerSecret", TFakeKra::kConsumerSecret}});
  }
  void Connect() {
    Configure();
    const auto [status, body] = Call("POST", "/api/zarvik/etims/connect");
    ASSERT_EQ(status, 200) << body.dump();
  }
  std::string Sell(std::vector<store::TCartLineInput> lines, const std::string& mode = "Cash") {
    store::TCheckoutInput cart = Cart(std::move(lines), mode);
    if (mode != "Cash") cart.payment_ref = "QK" + std::to_string(++references);
    std::lock_guard<std::mutex> held(*lock);
    return SellOk(engine->Store(), cart).receipt_no;
  }
  void Pass() { etims->RunPass(jobs::TCancelToken{}); }
  Json Status() { return Call("GET", "/api/zarvik/etims/status").second; }
  Json SaleView(const std::string& receipt) { return Call("GET", "/api/sale-view?no=" + receipt).second; }
  std::vector<std::int64_t> AcceptedNumbers() {
    std::vector<std::int64_t> out;
    for (const Json& sale : kra.AcceptedSales()) out.push_back(sale["invcNo"].get<std::int64_t>());
    return out;
  }

  TTempFolder base;
  TFakeKra kra;
  TScopedEnv endpoints_;
  jobs::TWorkerPool pool;
  jobs::TScheduler scheduler{pool};
  std::unique_ptr<suite::TZarvikManager> manager;
  std::unique_ptr<suite::etims::TEtimsService> etims;
  std::unique_ptr<TInProcessEngine> engine;
  std::mutex* lock = nullptr;
  std::int32_t syrup = 0, tablets = 0;
  int references = 0;
};

TEST_F(EtimsTest, settings_are_checked_the_secret_masked_and_connect_shows_what_kra_returned) {
  const auto [bad, refusal] = Call("POST", "/api/zarvik/integrations", {{"etimsBranchId", "A"}});
  EXPECT_NE(bad, 200) << refusal.dump();
  Configure();
  const Json info = Call("GET", "/api/zarvik/info").second;
  const std::string text = info.dump();
  EXPECT_EQ(text.find(TFakeKra::kConsumerSecret), std::string::npos);
  // Before connecting: the sale is not transmitted.
  const std::string before = Sell({{tablets, 1}});
  const auto [status, answer] = Call("POST", "/api/zarvik/etims/connect");
  ASSERT_EQ(status, 200) << answer.dump();
  EXPECT_EQ(answer["taxpayerName"], "DUKA BORA PHARMACY LTD");
  EXPECT_EQ(answer["branchName"], "Headquarter");
  EXPECT_EQ(answer["deviceId"], "KRACU0100000001");
  // The communication key is sealed in the settings file, never in clear.
  const std::string file = ReadFile(base.File("data/zarvik_integrations.json"));
  EXPECT_NE(file.find("sealed:v1:"), std::string::npos);
  EXPECT_EQ(file.find("DUKA BORA"), std::string::npos);
  const Json state = Status();
  EXPECT_TRUE(state["connected"].get<bool>()) << state.dump();
  EXPECT_FALSE(state["codesRefreshedAt"].get<std::string>().empty());
  EXPECT_EQ(SaleView(before)["etims"]["status"], "none");
  // Connecting again: KRA says installed, the stored key is kept.
  const auto [again, second] = Call("POST", "/api/zarvik/etims/connect");
  EXPECT_EQ(again, 200) << second.dump();
  // A wrong serial is refused in plain words.
  SaveSettings({{"etimsDeviceSerial", "NOT-A-DEVICE"}});
  const auto [wrong, message] = Call("POST", "/api/zarvik/etims/connect");
  EXPECT_EQ(wrong, 422);
  EXPECT_NE(message["error"].get<std::string>().find("device serial"), std::string::npos) << message.dump();
  EXPECT_FALSE(Status()["connected"].get<bool>());
}

TEST_F(EtimsTest, a_day_of_sales_goes_in_order_with_the_reference_sums_and_the_sale_view_shows_the_receipt) {
  Connect();
  const std::string first = Sell({{syrup, 2}, {tablets, 1}});
  const std::string second = Sell({{tablets, 3}}, "M-Pesa");
  const std::string third = Sell({{syrup, 1}}, "M-Pesa");
  EXPECT_EQ(SaleView(first)["etims"]["status"], "waiting");
  Pass();
  EXPECT_TRUE(kra.Problems().empty()) << kra.Problems().front();
  ASSERT_EQ(AcceptedNumbers(), (std::vector<std::int64_t>{1, 2, 3}));
  const Json sale = kra.AcceptedSales()[0];
  EXPECT_DOUBLE_EQ(sale["taxblAmtB"].get<double>(), 1160.0);
  EXPECT_DOUBLE_EQ(sale["taxAmtB"].get<double>(), 160.0);
  EXPECT_DOUBLE_EQ(sale["taxblAmtA"].get<double>(), 150.0);
  EXPECT_EQ(sale["pmtTyCd"], "01");
  EXPECT_EQ(kra.AcceptedSales()[1]["pmtTyCd"], "06");
  EXPECT_EQ(sale["trdInvcNo"], first);
  const Json view = SaleView(first)["etims"];
  EXPECT_EQ(view["status"], "sent");
  EXPECT_EQ(view["controlUnitId"], "KRACU0100000001");
  EXPECT_EQ(view["receiptSignature"].get<std::string>().size(), 16u);
  EXPECT_EQ(view["internalData"].get<std::string>().size(), 26u);
  EXPECT_EQ(view["qrText"], "https://etims-sbx.kra.go.ke/common/link/etims/receipt/indexEtimsReceiptData?Data=" +
                                std::string(TFakeKra::kPin) + "00" + view["receiptSignature"].get<std::string>());
  const Json state = Status();
  EXPECT_EQ(state["sent"], 3);
  EXPECT_EQ(state["waiting"], 0);
  // Each product was registered once, before its first sale.
  int registrations = 0;
  for (const auto& entry : kra.Log()) registrations += entry.path == "/saveItem";
  EXPECT_EQ(registrations, 2);
  // The code lists were fetched in full once, at the connection, not again
  // by the passes of the same day.
  int code_calls = 0;
  for (const auto& entry : kra.Log()) code_calls += entry.path == "/selectCodeList";
  EXPECT_EQ(code_calls, 1);
  // Nothing new: a further pass sends nothing.
  Pass();
  EXPECT_EQ(AcceptedNumbers().size(), 3u);
  (void)second;
  (void)third;
}

TEST_F(EtimsTest, kra_down_then_back_sends_everything_once_in_order_and_a_lost_answer_is_recovered) {
  Connect();
  kra.FailSales(TFakeKra::TFault::kHttp503, 1);
  Sell({{tablets, 1}});
  Sell({{syrup, 1}});
  Pass();
  EXPECT_TRUE(AcceptedNumbers().empty());
  EXPECT_EQ(Status()["waiting"], 2);
  kra.FailSales(TFakeKra::TFault::kDrop, 1);
  Pass();
  EXPECT_TRUE(AcceptedNumbers().empty());
  // Filed by KRA, but the answer comes after the till stopped waiting.
  kra.FailSales(TFakeKra::TFault::kLateAnswer, 1, std::chrono::milliseconds(2500));
  Pass();
  EXPECT_EQ(AcceptedNumbers(), (std::vector<std::int64_t>{1}));
  EXPECT_EQ(Status()["sent"], 0);
  Sell({{tablets, 2}});
  Pass();
  EXPECT_EQ(AcceptedNumbers(), (std::vector<std::int64_t>{1, 2, 3}));
  const Json state = Status();
  EXPECT_EQ(state["sent"], 3);
  EXPECT_EQ(state["waiting"], 0);
  // The resent body was the stored one, answered as a duplicate, and the
  // receipt data were taken back from KRA.
  int duplicates = 0;
  for (const auto& entry : kra.Log()) duplicates += entry.result_code == "994";
  EXPECT_EQ(duplicates, 1);
  const Json view = Call("GET", "/api/sale-view?no=PHM-2026-0001").second["etims"];
  EXPECT_EQ(view["status"], "sent");
  EXPECT_EQ(view["receiptSignature"].get<std::string>().size(), 16u);
  EXPECT_TRUE(kra.Problems().empty()) << kra.Problems().front();
}

TEST_F(EtimsTest, a_refused_invoice_holds_the_queue_shows_krAs_message_and_goes_after_a_resend) {
  Connect();
  Sell({{tablets, 1}});
  Pass();
  kra.ForgetItems();  // KRA lost the item: the next sale is refused
  const std::string refused = Sell({{tablets, 1}});
  Sell({{syrup, 1}});
  Pass();
  Json state = Status();
  EXPECT_EQ(state["refused"], 1);
  EXPECT_EQ(state["waiting"], 1);
  ASSERT_EQ(state["refusedInvoices"].size(), 1u);
  EXPECT_NE(state["refusedInvoices"][0]["message"].get<std::string>().find("not registered"), std::string::npos);
  const Json view = SaleView(refused)["etims"];
  EXPECT_EQ(view["status"], "refused");
  const auto [status, answer] = Call("POST", "/api/zarvik/etims/resend", {{"receiptNo", refused}});
  EXPECT_EQ(status, 200) << answer.dump();
  EXPECT_EQ(AcceptedNumbers(), (std::vector<std::int64_t>{1, 2, 3}));
  state = Status();
  EXPECT_EQ(state["refused"], 0);
  EXPECT_EQ(state["sent"], 3);
}

TEST_F(EtimsTest, an_expired_token_is_renewed_once_and_the_sale_goes) {
  Connect();
  const int tokens = kra.TokenCalls();
  kra.ExpireTokens();
  Sell({{tablets, 1}});
  Pass();
  EXPECT_EQ(AcceptedNumbers(), (std::vector<std::int64_t>{1}));
  EXPECT_EQ(kra.TokenCalls(), tokens + 1);
}

TEST(EtimsEngine, a_kill_during_sends_loses_and_doubles_nothing_and_the_rest_goes_after_the_restart) {
  TFakeKra kra;
  kra.SetSaleDelay(std::chrono::milliseconds(250));
  TTempFolder home, logs;
  const std::vector<std::string> environment =
      EnvironmentWith({"APOTRAX_HOME=" + home.Path(), "APOTRAX_PORT=0", "ZARVIK_API_BASE=http://127.0.0.1:9",
                       "ZARVIK_ENDPOINTS=" + EtimsEndpoints(logs, kra)});
  constexpr int kSales = 8;
  {
    TEngineProcess engine(APOTRAX_EXECUTABLE, environment, logs.File("first.log"));
    ASSERT_FALSE(engine.Url().empty()) << engine.Log();
    const Json settings = {{"etimsEnabled", true},
                           {"etimsPin", TFakeKra::kPin},
                           {"etimsBranchId", TFakeKra::kBranch},
                           {"etimsDeviceSerial", TFakeKra::kSerial},
                           {"etimsConsumerKey", TFakeKra::kConsumerKey},
                           {"etimsConsumerSecret", TFakeKra::kConsumerSecret}};
    ASSERT_EQ(HttpPost(engine.Url() + "/api/zarvik/integrations", settings.dump()).status, 200);
    const THttpAnswer connected = HttpPost(engine.Url() + "/api/zarvik/etims/connect", "");
    ASSERT_EQ(connected.status, 200) << connected.body;
    const THttpAnswer product =
        HttpPost(engine.Url() + "/api/product",
                 R"({"skuCode":"SYR-1","productName":"Cough syrup","sellPriceKES":580,"taxMode":"VAT16","initQty":100,)"
                 R"("initBatchNo":"B1","initExpiryDate":"2030-01-31"})");
    ASSERT_EQ(product.status, 200) << product.body;
    const std::string id = std::to_string(Parsed(product.body).value("productId", 0));
    for (int i = 0; i < kSales; ++i) {
      const THttpAnswer sale = HttpPost(engine.Url() + "/api/sale",
                                        R"({"paymentMode":"Cash","items":[{"productId":)" + id + R"(,"qty":1}]})");
      ASSERT_EQ(sale.status, 200) << sale.body;
    }
    ASSERT_TRUE(WaitUntil([&] { return kra.AcceptedSales().size() >= 3; }, 20000)) << engine.Log();
    ::kill(engine.Pid(), SIGKILL);
    engine.WaitForExit(std::chrono::seconds(10));
  }
  const std::size_t before_restart = kra.AcceptedSales().size();
  EXPECT_LT(before_restart, static_cast<std::size_t>(kSales));
  TEngineProcess engine(APOTRAX_EXECUTABLE, environment, logs.File("second.log"));
  ASSERT_FALSE(engine.Url().empty()) << engine.Log();
  ASSERT_TRUE(WaitUntil([&] { return kra.AcceptedSales().size() >= kSales; }, 30000))
      << kra.AcceptedSales().size() << " accepted\n"
      << engine.Log();
  std::vector<std::int64_t> numbers;
  for (const Json& sale : kra.AcceptedSales()) numbers.push_back(sale["invcNo"].get<std::int64_t>());
  EXPECT_EQ(numbers, (std::vector<std::int64_t>{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_TRUE(kra.Problems().empty()) << kra.Problems().front();
  ASSERT_TRUE(WaitUntil(
      [&] { return Parsed(HttpGet(engine.Url() + "/api/zarvik/etims/status").body).value("sent", 0) == kSales; },
      10000));
  const Json state = Parsed(HttpGet(engine.Url() + "/api/zarvik/etims/status").body);
  EXPECT_EQ(state["waiting"], 0);
  EXPECT_EQ(state["refused"], 0);
}

}  // namespace
}  // namespace apotrax::testing
