// Tax invoices against the fake tax authority on loopback: the tax and
// rounding rules, the settings and connect route, sales of exempt and 16 %
// goods sent in order with the sums the interface asks for, the authority
// unreachable or slow, a refused invoice resent after a fix, token expiry,
// and the sale view's eTIMS member; refunds as credit notes and every stock
// movement with the quantity it leaves. The fake refuses any request that
// breaks the interface (numbering, sums, a credit note's original, stock
// quantities that do not follow from the movements), so every accepted call
// below passed its checks.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/text.h"
#include "store/checkout.h"
#include "store/stock_moves.h"
#include "suite/core/integrations.h"
#include "suite/etims/etims.h"
#include "tests/etims/fake_kra.h"
#include "tests/suite/provider_fixture.h"
#include "tests/support/engine_process.h"
#include "tests/support/store_builders.h"

namespace apotrax::testing {
namespace {

using suite::etims::InclusiveTaxCents;

// The tax sits inside the amount, so it is amount x rate / (100 + rate). The negative case pins
// symmetry: -100 at 16 % gives -14, the mirror of 100, so a refunded amount would cancel its sale
// to the cent.
TEST(EtimsRules, tax_inside_an_inclusive_amount_rounds_half_up_to_the_cent) {
  struct TCase {
    // Amounts and tax are whole cents and the rate is whole percent, so the expected values need
    // no floating point.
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
  // 3 x 100 / 200 = 1.5 goes to 2. Together with 0.5 going to 1 above, this tells half-up from
  // half-to-even, which would give 0 for the first case.
  EXPECT_EQ(InclusiveTaxCents(3, 100), 2);
  // The price is a double in shillings. 579.995 is half a cent short of 580.00 and must round to
  // 58000; cutting off the fraction would give 57999.
  EXPECT_EQ(suite::etims::ToCents(579.995), 58000);
  EXPECT_EQ(suite::etims::TaxTypeOfMode("VAT16"), "B");
  EXPECT_EQ(suite::etims::TaxTypeOfMode("EXEMPT"), "A");
  // The payment mode is the text stored with the sale, so renaming a mode at the till without
  // changing this mapping would alter the code that is sent.
  EXPECT_EQ(suite::etims::PaymentTypeOf("Cash"), "01");
  EXPECT_EQ(suite::etims::PaymentTypeOf("M-Pesa"), "06");
  EXPECT_EQ(suite::etims::PaymentTypeOf("SHA / Insurance"), "02");
  // The separators are dropped, leaving 14 digits. The request built below uses the whole value
  // for cfmDt and the first eight digits, the date, for salesDt.
  EXPECT_EQ(suite::etims::CompactTime("2026-06-15T10:30:05"), "20260615103005");
}

// Builds the request from plain records, with no engine or fake involved, so a failure here points
// at the arithmetic or the field mapping and not at transport.
TEST(EtimsRules, the_worked_example_gives_the_reference_sums) {
  store::TSaleReceiptRecord sale;
  sale.sale_id = 7;
  sale.receipt_no = "PHM-2026-0007";
  sale.payment_mode = "M-Pesa";
  sale.created_at = "2026-06-15T10:30:05";
  // The last three values of an item are the tax type, the quantity and the tax-inclusive unit
  // price in cents. The first line is therefore 2 x 58000 = 116000 cents, of which 116000 x 16 /
  // 116 = 16000 is tax.
  const std::vector<suite::etims::TInvoiceItem> items = {
      {"KE2BQXU0000001", "5310000000", "Cough syrup", "BQ", "U", "B", 2, 58000},
      {"KE2NTXU0000002", "5110000000", "Paracetamol", "NT", "U", "A", 1, 15000}};
  // The rates are handed in by tax type and are repeated in the request as taxRtB, taxRtE and so
  // on, even for a type such as E that no item here uses.
  const auto body = suite::etims::BuildSaleRequest(sale, items, {{"A", 0}, {"B", 16}, {"C", 0}, {"D", 0}, {"E", 8}},
                                                   {"Duka", "", ""});
  EXPECT_EQ(body["invcNo"], 7);
  EXPECT_EQ(body["pmtTyCd"], "06");
  EXPECT_EQ(body["salesDt"], "20260615");
  EXPECT_EQ(body["cfmDt"], "20260615103005");
  // The taxable amount includes the tax: 1160.00 is expected here and not the net 1000.00. Amounts
  // leave as shillings although the items hold cents.
  EXPECT_DOUBLE_EQ(body["itemList"][0]["taxblAmt"].get<double>(), 1160.00);
  EXPECT_DOUBLE_EQ(body["itemList"][0]["taxAmt"].get<double>(), 160.00);
  EXPECT_DOUBLE_EQ(body["taxblAmtA"].get<double>(), 150.00);
  EXPECT_DOUBLE_EQ(body["taxblAmtB"].get<double>(), 1160.00);
  EXPECT_DOUBLE_EQ(body["taxAmtB"].get<double>(), 160.00);
  EXPECT_EQ(body["taxRtB"], 16);
  EXPECT_EQ(body["taxRtE"], 8);
  // 1160.00 at 16 % plus 150.00 exempt. Exempt goods count in the taxable total but add no tax, so
  // totTaxblAmt equals totAmt while totTaxAmt stays at 160.00.
  EXPECT_DOUBLE_EQ(body["totTaxblAmt"].get<double>(), 1310.00);
  EXPECT_DOUBLE_EQ(body["totTaxAmt"].get<double>(), 160.00);
  EXPECT_DOUBLE_EQ(body["totAmt"].get<double>(), 1310.00);
  // Counts lines, not units: two lines here, although three units are sold.
  EXPECT_EQ(body["totItemCnt"], 2);
}

TEST(EtimsRules, refund_reasons_and_stock_movements_map_to_the_reference_codes) {
  // The reason is free text, so the code has to be found from its wording. The word "Wrong" is not
  // enough to choose one: price, quantity and item lead to 09, 10 and 11. An empty reason gets the
  // same 06 as a change of mind.
  const std::vector<std::pair<std::string, std::string>> reasons = {{"Damaged bottle", "03"},
                                                                    {"Expired on the shelf", "04"},
                                                                    {"Missing tablets in the pack", "01"},
                                                                    {"Wrong price charged", "09"},
                                                                    {"Wrong quantity", "10"},
                                                                    {"Wrong item given", "11"},
                                                                    {"Customer changed mind", "06"},
                                                                    {"", "06"}};
  for (const auto& [reason, code] : reasons) EXPECT_EQ(suite::etims::RefundReasonCode(reason), code) << reason;
  // Each row holds the kind of movement, its source, the signed change in units and the expected
  // code. Kind and sign alone do not settle the code: DISPOSAL and COUNT are both negative
  // adjustments, yet they give 15 and 16.
  const std::vector<std::tuple<std::string, std::string, std::int64_t, std::string>> moves = {
      {"SALE", "", -2, "11"},
      {"CREDIT_NOTE", "", 1, "03"},
      {"BATCH_RECEIVED", "", 40, "02"},
      {"SUPPLIER_RETURN", "", -5, "12"},
      {"ADJUSTMENT", "DISPOSAL", -7, "15"},
      {"ADJUSTMENT", "MANUAL", 3, "06"},
      {"ADJUSTMENT", "COUNT", -3, "16"}};
  for (const auto& [kind, source, change, code] : moves)
    EXPECT_EQ(suite::etims::StockTypeOf(kind, source, change), code) << kind << " " << source;
}

TEST(EtimsRules, a_stock_movement_carries_positive_quantities_expiry_and_the_inclusive_sums) {
  // A stock line is an invoice item plus the expiry date of its batch. The second line has no
  // expiry, which must reach the request as null and not as an empty string.
  const std::vector<suite::etims::TStockLine> lines = {
      {{"KE2BQXU0000001", "5310000000", "Cough syrup", "BQ", "U", "B", 3, 58000}, "2030-01-31"},
      {{"KE2NTXU0000002", "5110000000", "Paracetamol", "NT", "U", "A", 2, 15000}, ""}};
  // The first argument is the movement's own number, sent as sarNo. It is separate from the
  // invoice number that BuildSaleRequest takes from the sale.
  const auto body = suite::etims::BuildStockRequest(12, "11", "2026-06-15T10:30:05", lines,
                                                    {{"A", 0}, {"B", 16}, {"C", 0}, {"D", 0}, {"E", 8}}, "Sale");
  EXPECT_EQ(body["sarNo"], 12);
  EXPECT_EQ(body["sarTyCd"], "11");
  EXPECT_EQ(body["ocrnDt"], "20260615");
  EXPECT_EQ(body["totItemCnt"], 2);
  EXPECT_EQ(body["itemList"][0]["itemExprDt"], "20300131");
  EXPECT_TRUE(body["itemList"][1]["itemExprDt"].is_null());
  // 3 x 580.00 at 16 % inclusive: 1740.00 holds 240.00 of tax.
  EXPECT_DOUBLE_EQ(body["itemList"][0]["taxAmt"].get<double>(), 240.00);
  // 3 x 580.00 + 2 x 150.00 = 1740.00 + 300.00. The exempt line raises this total but not the tax
  // below, which stays at the 240.00 of the first line.
  EXPECT_DOUBLE_EQ(body["totTaxblAmt"].get<double>(), 2040.00);
  EXPECT_DOUBLE_EQ(body["totTaxAmt"].get<double>(), 240.00);
}

// Writes the address map that ZARVIK_ENDPOINTS points to and returns its path. The live and
// sandbox names both lead to the same fake, so a test reaches loopback whichever environment the
// settings select. The folder must outlive the code that reads the file.
std::string EtimsEndpoints(const TTempFolder& base, const TFakeKra& kra) {
  Json map = {{"etims", kra.ApiBase()},
              {"etims-sandbox", kra.ApiBase()},
              {"etims-token", kra.TokenBase()},
              {"etims-token-sandbox", kra.TokenBase()}};
  const std::string path = base.File("etims-endpoints.json");
  WriteFile(path, map.dump());
  return path;
}

// Runs the engine inside the test process with the eTIMS service wired to the fake. Sales, refunds
// and stock changes go straight to the store under the engine's lock, settings and status go over
// HTTP, and sending happens when a test calls Pass or the resend route. That split lets a test
// build up a queue first and then look at what one pass does with it.
class EtimsTest : public ::testing::Test {
 protected:
  // The initializer uses base and kra, so both must stay declared before endpoints_. The variable
  // is set here, ahead of SetUp, so it is in place before the manager and the service are created.
  EtimsTest() : endpoints_("ZARVIK_ENDPOINTS", EtimsEndpoints(base, kra)) {}

  void SetUp() override {
    // Must come before the engine, because the callback passed to the engine dereferences the
    // manager.
    manager =
        std::make_unique<suite::TZarvikManager>(suite::kAppSlug, suite::kAppName, base.Path(), 0, pool, scheduler);
    // The callback creates the service once the router and the database exist. It has run by the
    // time the constructor returns, which is why lock can be used straight afterwards.
    engine = std::make_unique<TInProcessEngine>(
        base.Path(), api::TServerOptions::Defaults(), [this](net::TRouter& router, store::TApotraxDB& db) {
          suite::RegisterSuiteCore(router, *manager);
          suite::etims::TEtimsOptions options;
          // Shorter than the 2500 ms late answer used further down, so the till gives up on that
          // call while the fake still files the invoice.
          options.call_limit = std::chrono::milliseconds(1500);
          // No back-off: each pass of a test is a retry on purpose.
          options.first_backoff = std::chrono::milliseconds(0);
          options.max_backoff = std::chrono::milliseconds(0);
          // The service gets the same mutex that the fixture locks, so a direct store access in a
          // test and the service's own reads exclude each other.
          etims = std::make_unique<suite::etims::TEtimsService>(*manager, db, router.PharmacyLock(), options);
          suite::etims::RegisterEtims(router, *etims);
          lock = &router.PharmacyLock();
        });
    {
      // The store is shared with the engine, so direct access needs its lock. The mutex is not
      // recursive: the helpers release it before a test makes an HTTP call or runs a pass, and new
      // helpers should do the same.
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
      // This stock exists before a test connects, so it has no movement of its own and is reported
      // later as opening stock, type 06.
      for (const std::int32_t id : {syrup, tablets})
        AddBatch(engine->Store(), {.product_id = id, .batch_no = "B1", .expiry_date = "2030-01-01", .qty = 500});
    }
  }
  // The engine goes first, because its routes refer to the service and the manager. The service
  // goes before the manager it was built with.
  void TearDown() override {
    engine.reset();
    etims.reset();
    manager.reset();
  }

  // A method other than GET is sent as POST. A null body becomes an empty one, as the connect
  // route is called here, instead of the text "null".
  std::pair<long, Json> Call(const std::string& method, const std::string& path, const Json& body = nullptr) {
    const THttpAnswer answer =
        method == "GET" ? HttpGet(engine->Url(path)) : HttpPost(engine->Url(path), body.is_null() ? "" : body.dump());
    return {answer.status, Parsed(answer.body)};
  }
  // Takes a partial set, so a test can change one setting and keep the others. A failed ASSERT
  // leaves this helper but not the calling test, which goes on with the failure recorded.
  void SaveSettings(const Json& settings) {
    const auto [status, body] = Call("POST", "/api/zarvik/integrations", settings);
    ASSERT_EQ(status, 200) << body.dump();
  }
  // Saves what connecting needs but does not connect. Tests that want to see the connect answer
  // call this and then post to the route themselves.
  void Configure() {
    SaveSettings({{"etimsEnabled", true},
                  {"etimsEnvironment", "sandbox"},
                  {"etimsPin", TFakeKra::kPin},
                  {"etimsBranchId", TFakeKra::kBranch},
                  {"etimsDeviceSerial", TFakeKra::kSerial},
                  {"etimsConsumerKey", TFakeKra::kConsumerKey},
                  {"etimsConsumerSecret", TFakeKra::kConsumerSecret}});
  }
  // Settings come first, since the connect call is made with them. Most sending tests start here
  // because a sale made before connecting is not transmitted.
  void Connect() {
    Configure();
    const auto [status, body] = Call("POST", "/api/zarvik/etims/connect");
    ASSERT_EQ(status, 200) << body.dump();
  }
  // Checks out directly in the store and returns the receipt number, by which the sale view and
  // the resend route find the sale. Nothing is sent until a pass runs.
  std::string Sell(std::vector<store::TCartLineInput> lines, const std::string& mode = "Cash") {
    store::TCheckoutInput cart = Cart(std::move(lines), mode);
    // Modes other than cash carry a payment reference. The counter makes it different for each
    // sale of a test: QK1, QK2 and so on.
    if (mode != "Cash") cart.payment_ref = "QK" + std::to_string(++references);
    std::lock_guard<std::mutex> held(*lock);
    return SellOk(engine->Store(), cart).receipt_no;
  }
  // Runs one sending pass on the test's own thread, so its results can be checked on the next line
  // without waiting.
  void Pass() { etims->RunPass(jobs::TCancelToken{}); }
  Json Status() { return Call("GET", "/api/zarvik/etims/status").second; }
  Json SaleView(const std::string& receipt) { return Call("GET", "/api/sale-view?no=" + receipt).second; }
  // Refunds through the store under the lock and returns the credit note's number. A refusal is
  // recorded as a test failure and gives an empty string, so the value is not read from a failed
  // result.
  std::string Refund(const std::string& receipt, std::vector<store::TRefundLineInput> lines,
                     const std::string& reason) {
    std::lock_guard<std::mutex> held(*lock);
    store::TRefundInput input;
    input.receipt_no = receipt;
    input.lines = std::move(lines);
    input.reason = reason;
    input.refund_mode = "Cash";
    auto done = store::RefundSale(engine->Store(), input);
    EXPECT_TRUE(done) << done.Refusal().message;
    return done ? done.Value().credit_note_no : std::string();
  }
  // Accepted calls in a short form: "S1"/"R3" invoices and credit notes by
  // number, "IO02" stock movements by type, "M" stock quantities, "item".
  std::vector<std::string> AcceptedTrail() {
    // Calls to other paths, such as /selectCodeList, are left out, so the trail can be compared
    // exactly without depending on how many set-up calls came before.
    std::vector<std::string> out;
    for (const auto& entry : kra.Accepted()) {
      if (entry.path == "/saveItem") out.push_back("item");
      if (entry.path == "/saveTrnsSalesOsdc")
        out.push_back(entry.body["rcptTyCd"].get<std::string>() + std::to_string(entry.invoice_no));
      if (entry.path == "/insertStockIO") out.push_back("IO" + entry.body["sarTyCd"].get<std::string>());
      if (entry.path == "/saveStockMaster") out.push_back("M");
    }
    return out;
  }
  std::int64_t OnHand(std::int32_t product_id) {
    std::lock_guard<std::mutex> held(*lock);
    return store::EtimsOnHand(engine->Store(), product_id);
  }
  // Credit notes appear here too, because they are filed by the same call as sales and share their
  // number sequence.
  std::vector<std::int64_t> AcceptedNumbers() {
    std::vector<std::int64_t> out;
    for (const Json& sale : kra.AcceptedSales()) out.push_back(sale["invcNo"].get<std::int64_t>());
    return out;
  }

  // Declaration order matters from here on: endpoints_ is built from base and kra, and scheduler
  // from pool. Destruction runs in reverse, so what is used outlives its user.
  TTempFolder base;
  TFakeKra kra;
  TScopedEnv endpoints_;
  jobs::TWorkerPool pool;
  jobs::TScheduler scheduler{pool};
  std::unique_ptr<suite::TZarvikManager> manager;
  std::unique_ptr<suite::etims::TEtimsService> etims;
  std::unique_ptr<TInProcessEngine> engine;
  // Not owned: it points to the mutex obtained from the router and is null until the callback in
  // SetUp has run.
  std::mutex* lock = nullptr;
  std::int32_t syrup = 0, tablets = 0;
  int references = 0;
};

TEST_F(EtimsTest, settings_are_checked_the_secret_masked_and_connect_shows_what_kra_returned) {
  // Checks that a malformed branch is refused. The test asks for something other than 200 and
  // leaves the exact status open.
  const auto [bad, refusal] = Call("POST", "/api/zarvik/integrations", {{"etimsBranchId", "A"}});
  EXPECT_NE(bad, 200) << refusal.dump();
  Configure();
  const Json info = Call("GET", "/api/zarvik/info").second;
  // Searches the whole answer as text, so the secret would be found under whatever field it leaked
  // into.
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
  // Connecting also fetches the code lists, so the time is already set although no pass has run.
  EXPECT_FALSE(state["codesRefreshedAt"].get<std::string>().empty());
  // Connecting does not pick up earlier sales: this one keeps the status "none" and is not queued.
  EXPECT_EQ(SaleView(before)["etims"]["status"], "none");
  // Connecting again: KRA says installed, the stored key is kept.
  const auto [again, second] = Call("POST", "/api/zarvik/etims/connect");
  EXPECT_EQ(again, 200) << second.dump();
  // A wrong serial is refused in plain words.
  SaveSettings({{"etimsDeviceSerial", "NOT-A-DEVICE"}});
  const auto [wrong, message] = Call("POST", "/api/zarvik/etims/connect");
  EXPECT_EQ(wrong, 422);
  EXPECT_NE(message["error"].get<std::string>().find("device serial"), std::string::npos) << message.dump();
  // A refused connect must not leave the earlier connection showing as valid for the new serial.
  EXPECT_FALSE(Status()["connected"].get<bool>());
}

TEST_F(EtimsTest, a_day_of_sales_goes_in_order_with_the_reference_sums_and_the_sale_view_shows_the_receipt) {
  Connect();
  const std::string first = Sell({{syrup, 2}, {tablets, 1}});
  const std::string second = Sell({{tablets, 3}}, "M-Pesa");
  const std::string third = Sell({{syrup, 1}}, "M-Pesa");
  // The sale is queued at checkout and shows as waiting before a pass has touched it.
  EXPECT_EQ(SaleView(first)["etims"]["status"], "waiting");
  Pass();
  // The message after << is evaluated when the check fails, so front() is not called on an empty
  // list.
  EXPECT_TRUE(kra.Problems().empty()) << kra.Problems().front();
  // Numbers follow the order of the sales, starting at 1 for the first sale after connecting.
  ASSERT_EQ(AcceptedNumbers(), (std::vector<std::int64_t>{1, 2, 3}));
  const Json sale = kra.AcceptedSales()[0];
  // 2 x 580.00 = 1160.00, holding 160.00 of tax; the single exempt pack gives the 150.00 under
  // type A.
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
  // The QR text ends in the PIN, then 00, then the signature, with no separators between them.
  EXPECT_EQ(view["qrText"], "https://etims-sbx.kra.go.ke/common/link/etims/receipt/indexEtimsReceiptData?Data=" +
                                std::string(TFakeKra::kPin) + "00" + view["receiptSignature"].get<std::string>());
  const Json state = Status();
  EXPECT_EQ(state["sent"], 3);
  EXPECT_EQ(state["waiting"], 0);
  // Each product was registered once, before its first sale.
  int registrations = 0;
  // Counts the log of calls and not the accepted ones, so a needless repeat would show even if the
  // fake had refused it.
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
  // The fault hits a single sale call while two sales are waiting. Nothing is accepted in the pass
  // below, which shows that the pass stops at the first failure and does not let the second
  // invoice overtake.
  kra.FailSales(TFakeKra::TFault::kHttp503, 1);
  Sell({{tablets, 1}});
  Sell({{syrup, 1}});
  Pass();
  EXPECT_TRUE(AcceptedNumbers().empty());
  EXPECT_EQ(Status()["waiting"], 2);
  // A dropped connection must behave like the 503: nothing is filed and both invoices keep their
  // place.
  kra.FailSales(TFakeKra::TFault::kDrop, 1);
  Pass();
  EXPECT_TRUE(AcceptedNumbers().empty());
  // Filed by KRA, but the answer comes after the till stopped waiting.
  kra.FailSales(TFakeKra::TFault::kLateAnswer, 1, std::chrono::milliseconds(2500));
  Pass();
  EXPECT_EQ(AcceptedNumbers(), (std::vector<std::int64_t>{1}));
  // The fake has filed invoice 1, but the till had no answer and must not count it as sent. It
  // also did not go on to invoice 2, because the fate of the first was unknown.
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
  // 994 is the fake's answer to a number it already holds. One such answer means invoice 1 was
  // sent again once and was recovered without being filed twice.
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
  // The till registered tablets with the first sale and does not do so again, so this invoice goes
  // out for an item the fake no longer knows.
  const std::string refused = Sell({{tablets, 1}});
  Sell({{syrup, 1}});
  Pass();
  Json state = Status();
  // The refused invoice and the one behind it are counted apart. The syrup sale was not at fault,
  // but it waits to keep the numbers in order.
  EXPECT_EQ(state["refused"], 1);
  EXPECT_EQ(state["waiting"], 1);
  ASSERT_EQ(state["refusedInvoices"].size(), 1u);
  EXPECT_NE(state["refusedInvoices"][0]["message"].get<std::string>().find("not registered"), std::string::npos);
  const Json view = SaleView(refused)["etims"];
  EXPECT_EQ(view["status"], "refused");
  // There is no Pass between this call and the check of the numbers: the resend sends the refused
  // invoice and then the one held behind it within the same request.
  const auto [status, answer] = Call("POST", "/api/zarvik/etims/resend", {{"receiptNo", refused}});
  EXPECT_EQ(status, 200) << answer.dump();
  EXPECT_EQ(AcceptedNumbers(), (std::vector<std::int64_t>{1, 2, 3}));
  state = Status();
  EXPECT_EQ(state["refused"], 0);
  EXPECT_EQ(state["sent"], 3);
}

TEST_F(EtimsTest, a_day_with_a_refund_a_received_batch_and_an_adjustment_goes_in_order_and_the_stock_adds_up) {
  Connect();
  const std::string first = Sell({{syrup, 2}, {tablets, 1}});
  Sell({{tablets, 3}}, "M-Pesa");
  Pass();
  // KRA is down for the rest of the morning: the counter goes on.
  kra.SetDown(true);
  // Takes number 3, after the two sales already sent. The word "Damaged" leads to reason code 03.
  const std::string credit_note = Refund(first, {{syrup, 1, false}}, "Damaged bottle");
  std::int32_t received = 0;
  {
    std::lock_guard<std::mutex> held(*lock);
    received = AddBatch(
        engine->Store(),
        {.product_id = tablets, .batch_no = "B2", .expiry_date = "2031-06-30", .unit_cost_kes = 90, .qty = 40});
    store::TAdjustmentInput adjustment;
    // Counting the new batch of 40 down to 37 is a movement of its own, -3. It does not change the
    // movement that received 40.
    adjustment.batch_id = received;
    adjustment.new_qty = 37;
    adjustment.reason = "theft or loss";
    const auto adjusted = store::AdjustBatch(engine->Store(), adjustment);
    ASSERT_TRUE(adjusted) << adjusted.Refusal().message;
  }
  Sell({{syrup, 1}}, "M-Pesa");
  Pass();
  Json state = Status();
  EXPECT_EQ(state["creditNotes"]["waiting"], 1) << state.dump();
  // The return, the received batch, the adjustment and the last sale. The two earlier sales were
  // sent with their stock before the outage.
  EXPECT_EQ(state["stockMovements"]["waiting"], 4) << state.dump();
  // Sales alone: the credit note is waiting as well but is counted under creditNotes.
  EXPECT_EQ(state["waiting"], 1);
  const std::size_t before = kra.Accepted().size();
  Json refunds = Call("GET", "/api/refunds").second;
  EXPECT_EQ(refunds["refunds"][0]["etims"]["status"], "waiting") << refunds.dump();

  kra.SetDown(false);
  Pass();
  EXPECT_TRUE(kra.Problems().empty()) << kra.Problems().front();
  // In the trail below, the first ten entries come from the pass before the outage and the last
  // ten from this one. The first sale touches two items, so two quantities follow its movement.
  // IO02 is the batch of 40 and IO16 its adjustment by -3.
  EXPECT_GT(kra.Accepted().size(), before);
  // Each document before its stock; the opening stock of each item once,
  // before its first movement; every stock movement followed by the
  // quantity of each item it touched.
  EXPECT_EQ(AcceptedTrail(),
            (std::vector<std::string>{"item", "item", "S1", "IO06", "IO11", "M",    "M", "S2", "IO11", "M",
                                      "R3",   "IO03", "M",  "IO02", "M",    "IO16", "M", "S4", "IO11", "M"}));
  // The credit note refers to the sale it refunds, with the reason's code
  // and the amounts of the refunded line.
  Json note;
  // If no credit note was accepted, note stays null and the ASSERT below ends the test before its
  // fields are read.
  for (const auto& entry : kra.Accepted())
    if (entry.path == "/saveTrnsSalesOsdc" && entry.body["rcptTyCd"] == "R") note = entry.body;
  ASSERT_TRUE(note.is_object());
  EXPECT_EQ(note["orgInvcNo"], 1);
  EXPECT_EQ(note["trdInvcNo"], credit_note);
  EXPECT_EQ(note["rfdRsnCd"], "03");
  // One bottle of the two sold was refunded: 580.00, of which 580 x 16 / 116 = 80.00 is tax. The
  // amounts are positive; the type "R" marks the document as a refund.
  EXPECT_DOUBLE_EQ(note["taxblAmtB"].get<double>(), 580.0);
  EXPECT_DOUBLE_EQ(note["taxAmtB"].get<double>(), 80.0);
  EXPECT_DOUBLE_EQ(note["totAmt"].get<double>(), 580.0);
  // The received batch goes in with its expiry; the stock KRA holds is the till's.
  for (const auto& entry : kra.Accepted())
    if (entry.path == "/insertStockIO" && entry.body["sarTyCd"] == "02") {
      EXPECT_EQ(entry.body["itemList"][0]["itemExprDt"], "20310630");
      // The quantity as received, not the 37 left after the count, so the later adjustment is not
      // taken off twice.
      EXPECT_EQ(entry.body["itemList"][0]["qty"], 40);
    }
  std::set<std::int64_t> numbers;
  for (const auto& entry : kra.Accepted())
    if (entry.path == "/insertStockIO") {
      // insert reports false for a value already in the set, so a repeated movement number fails
      // here.
      EXPECT_TRUE(numbers.insert(entry.body["sarNo"].get<std::int64_t>()).second);
    }
  const auto stock = kra.Stock();
  // An item code ends in the product id padded to seven digits, so id 2 ends in 0000002. The fake
  // keeps quantities in hundredths, hence the factor 100: 533 packs are 53300.
  EXPECT_EQ(stock.at("KE2BQXU" + base::Format("%07d", syrup)), OnHand(syrup) * 100);
  EXPECT_EQ(stock.at("KE2NTPA" + base::Format("%07d", tablets)), OnHand(tablets) * 100);
  state = Status();
  EXPECT_EQ(state["sent"], 3);
  EXPECT_EQ(state["creditNotes"]["sent"], 1);
  // The trail holds seven stock calls, but the opening stock, IO06, is not one of the till's
  // movements and is left out of this count.
  EXPECT_EQ(state["stockMovements"]["sent"], 6);
  EXPECT_EQ(state["stockMovements"]["waiting"], 0);
  refunds = Call("GET", "/api/refunds").second;
  const Json view = refunds["refunds"][0]["etims"];
  EXPECT_EQ(view["status"], "sent");
  // The credit note took 3 from the sequence it shares with sales, which is why the last sale was
  // S4.
  EXPECT_EQ(view["invoiceNo"], 3);
  EXPECT_EQ(view["originalInvoiceNo"], 1);
  EXPECT_EQ(view["receiptSignature"].get<std::string>().size(), 16u);
  // Nothing is sent twice.
  const std::size_t after = kra.Accepted().size();
  Pass();
  EXPECT_EQ(kra.Accepted().size(), after);
}

TEST_F(EtimsTest, a_credit_note_waits_behind_its_refused_invoice_and_follows_it_after_the_resend) {
  Connect();
  Sell({{tablets, 1}});
  Pass();
  kra.ForgetItems();
  const std::string refused = Sell({{tablets, 2}});
  // The refund is made while its sale is still unsent, so the credit note would refer to an
  // invoice the fake does not have.
  Refund(refused, {{tablets, 1, false}}, "Customer changed mind");
  Pass();
  Json state = Status();
  EXPECT_EQ(state["refused"], 1);
  EXPECT_EQ(state["creditNotes"]["waiting"], 1);
  // Searches the log of calls, so this shows that the credit note was not even tried, not merely
  // that it was refused.
  for (const auto& entry : kra.Log()) EXPECT_FALSE(entry.path == "/saveTrnsSalesOsdc" && entry.body["rcptTyCd"] == "R");
  const auto [status, answer] = Call("POST", "/api/zarvik/etims/resend", {{"receiptNo", refused}});
  EXPECT_EQ(status, 200) << answer.dump();
  EXPECT_TRUE(kra.Problems().size() == 1) << kra.Problems().back();  // only the refusal that was fixed
  const std::vector<std::string> trail = AcceptedTrail();
  // Looks at the end of the trail alone: what went before, including how the item was registered
  // again, is not part of this check. The refused sale keeps number 2, so the credit note can
  // refer to it.
  const std::vector<std::string> tail(trail.end() - 6, trail.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"S2", "IO11", "M", "R3", "IO03", "M"}));
  state = Status();
  EXPECT_EQ(state["creditNotes"]["sent"], 1);
  EXPECT_EQ(state["stockMovements"]["waiting"], 0);
}

TEST_F(EtimsTest, an_expired_token_is_renewed_once_and_the_sale_goes) {
  Connect();
  // Connecting has already fetched a token, so the test compares with this count and not with
  // zero.
  const int tokens = kra.TokenCalls();
  kra.ExpireTokens();
  Sell({{tablets, 1}});
  Pass();
  EXPECT_EQ(AcceptedNumbers(), (std::vector<std::int64_t>{1}));
  // One more token serves the whole pass. A larger count would mean that the item, the sale and
  // the stock calls were each fetching their own.
  EXPECT_EQ(kra.TokenCalls(), tokens + 1);
}

// Uses the real executable, because a SIGKILL must end a whole process. What the second process
// knows of the queue can come solely from what the first had stored in the home folder.
TEST(EtimsEngine, a_kill_during_sends_loses_and_doubles_nothing_and_the_rest_goes_after_the_restart) {
  TFakeKra kra;
  // Slows sending so that the sales below pile up faster than they are filed and some are still
  // waiting at the kill.
  kra.SetSaleDelay(std::chrono::milliseconds(250));
  // Stock answers come late too, so that the kill below lands after KRA
  // filed a customer return's movement and before the till heard of it.
  kra.SetStockDelay(std::chrono::milliseconds(250));
  TTempFolder home, logs;
  // Both processes get this same environment, so the restart finds the same home folder and the
  // same fake. Port 0 lets the system choose a free port, which is why the address is read from
  // engine.Url().
  const std::vector<std::string> environment =
      EnvironmentWith({"APOTRAX_HOME=" + home.Path(), "APOTRAX_PORT=0", "ZARVIK_API_BASE=http://127.0.0.1:9",
                       "ZARVIK_ENDPOINTS=" + EtimsEndpoints(logs, kra)});
  constexpr int kSales = 8;
  {
    TEngineProcess engine(APOTRAX_EXECUTABLE, environment, logs.File("first.log"));
    ASSERT_FALSE(engine.Url().empty()) << engine.Log();
    // The environment is not set here; the endpoint map sends the live and sandbox names to the
    // same fake.
    const Json settings = {{"etimsEnabled", true},
                           {"etimsPin", TFakeKra::kPin},
                           {"etimsBranchId", TFakeKra::kBranch},
                           {"etimsDeviceSerial", TFakeKra::kSerial},
                           {"etimsConsumerKey", TFakeKra::kConsumerKey},
                           {"etimsConsumerSecret", TFakeKra::kConsumerSecret}};
    ASSERT_EQ(HttpPost(engine.Url() + "/api/zarvik/integrations", settings.dump()).status, 200);
    const THttpAnswer connected = HttpPost(engine.Url() + "/api/zarvik/etims/connect", "");
    ASSERT_EQ(connected.status, 200) << connected.body;
    // Created after connecting, so its first 100 bottles are a movement that the till records and
    // sends, unlike the stock of the fixture.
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
      // The steps below run once, after the second sale. The refund therefore gets number 3 and
      // the remaining six sales get 4 to 9.
      if (i != 1) continue;
      // Mid-day: a refund of the first sale, a batch received and adjusted.
      const THttpAnswer refund = HttpPost(engine.Url() + "/api/refund",
                                          R"({"receiptNo":"PHM-2026-0001","reason":"Damaged","refundMode":"Cash"})");
      ASSERT_EQ(refund.status, 200) << refund.body;
      // Receives 20 bottles and then counts them down to 18, which makes two movements: +20 and
      // -2.
      const THttpAnswer batch =
          HttpPost(engine.Url() + "/api/batch", R"({"productId":)" + id +
                                                    R"(,"batchNo":"B2","expiryDate":"2031-01-31","costPriceKES":400,)"
                                                    R"("qtyAdded":20})");
      ASSERT_EQ(batch.status, 200) << batch.body;
      const std::string batch_id = std::to_string(Parsed(batch.body).value("batchId", 0));
      const THttpAnswer adjusted = HttpPost(engine.Url() + "/api/stock-adjustment",
                                            R"({"batchId":)" + batch_id + R"(,"newQty":18,"reason":"damaged"})");
      ASSERT_EQ(adjusted.status, 200) << adjusted.body;
    }
    // Killed once KRA filed the customer return's movement, before its answer.
    ASSERT_TRUE(WaitUntil(
        [&] {
          for (const auto& entry : kra.Log())
            if (entry.path == "/insertStockIO" && entry.body.value("sarTyCd", "") == "03") return true;
          return false;
        },
        20000))
        << engine.Log();
    ::kill(engine.Pid(), SIGKILL);
    engine.WaitForExit(std::chrono::seconds(10));
  }
  const std::size_t before_restart = kra.AcceptedSales().size();
  // Shows that the kill left work to do; otherwise the restart would have nothing to prove.
  EXPECT_LT(before_restart, static_cast<std::size_t>(kSales));
  // Neither settings nor connect are posted again: the new process must go on from the stored
  // connection and queue.
  TEngineProcess engine(APOTRAX_EXECUTABLE, environment, logs.File("second.log"));
  ASSERT_FALSE(engine.Url().empty()) << engine.Log();
  // Every movement: the product's opening batch, 8 sales, the return, the
  // batch received and its adjustment.
  constexpr int kMovements = kSales + 4;
  // No pass is started by the test here. The engine sends in the background, so the test polls the
  // status until all 8 sales and 12 movements are sent, for up to 30 seconds.
  ASSERT_TRUE(WaitUntil(
      [&] {
        const Json state = Parsed(HttpGet(engine.Url() + "/api/zarvik/etims/status").body);
        return state.value("sent", 0) == kSales && state["stockMovements"].value("sent", 0) == kMovements;
      },
      30000))
      << kra.AcceptedSales().size() << " accepted\n"
      << engine.Log();
  // Sales and the credit note (after the second sale) share one sequence,
  // each filed once, in order.
  std::vector<std::int64_t> numbers;
  for (const Json& sale : kra.AcceptedSales()) numbers.push_back(sale["invcNo"].get<std::int64_t>());
  EXPECT_EQ(numbers, (std::vector<std::int64_t>{1, 2, 3, 4, 5, 6, 7, 8, 9}));
  // The third document filed is the credit note, right after the second sale, although six more
  // sales were made behind it.
  EXPECT_EQ(kra.AcceptedSales()[2]["rcptTyCd"], "R");
  // Movement numbers run 1, 2, 3... with none filed twice, and the fake
  // checked every quantity against the movements it had (no problems).
  std::vector<std::int64_t> movements;
  for (const auto& entry : kra.Accepted())
    if (entry.path == "/insertStockIO") movements.push_back(entry.body["sarNo"].get<std::int64_t>());
  // Compares each number with its position, so a gap, a repeat or a swap fails at the first place
  // it occurs.
  for (std::size_t i = 0; i < movements.size(); ++i) EXPECT_EQ(movements[i], static_cast<std::int64_t>(i) + 1);
  // The opening batch came after the connection: no opening stock to tell.
  EXPECT_EQ(movements.size(), static_cast<std::size_t>(kMovements));
  EXPECT_TRUE(kra.Problems().empty()) << kra.Problems().front();
  // The return's movement was filed before the kill: sent again after the
  // restart, it was answered as a duplicate and counted once.
  int duplicates = 0;
  // Counts the duplicate answers to stock calls alone, since a resent invoice would be answered
  // with the same code.
  for (const auto& entry : kra.Log()) duplicates += entry.path == "/insertStockIO" && entry.result_code == "994";
  EXPECT_EQ(duplicates, 1);
  const Json state = Parsed(HttpGet(engine.Url() + "/api/zarvik/etims/status").body);
  EXPECT_EQ(state["waiting"], 0);
  EXPECT_EQ(state["refused"], 0);
  EXPECT_EQ(state["creditNotes"]["sent"], 1);
  EXPECT_EQ(state["stockMovements"]["waiting"], 0);
  // There is one product, so the first entry is its stock: 100 - 8 sold + 1 returned + 20 received
  // - 2 adjusted = 111 bottles, held as 11100 hundredths.
  EXPECT_EQ(kra.Stock().begin()->second, (100 - kSales + 1 + 20 - 2) * 100);
}

}  // namespace
}  // namespace apotrax::testing
