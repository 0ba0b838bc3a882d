// The day's figures through the real server: the closing report for a chosen
// day or range against sums the test works out itself from a table of sales
// over three days (several payment modes, a refund, sales either side of
// local midnight), the state's figures for today and their cache through a
// sale, a refund and a change of day, bad dates, and the exports downloaded.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "api/state.h"
#include "platform/clock.h"
#include "store/backup_copy.h"
#include "tests/support/engine_inprocess.h"
#include "tests/support/temp_folder.h"

namespace apotrax::api {
namespace {

using apotrax::testing::HttpRequest;
using apotrax::testing::THttpAnswer;
using J = nlohmann::ordered_json;

// The engine with a clock the test moves: pinned once, before the engine starts.
class ReportsRoutes : public ::testing::Test {
 protected:
  // Makes sales and refunds at chosen moments through the running engine, then compares what it
  // reports with sums worked out here. At moves the time, Sell records a receipt and Report
  // fetches the closing page, from which ModeLines and GrandTotal read the figures back. The clock
  // asks the function given here for the time, so a change made by At reaches the engine without a
  // restart. Both sides share the time under one mutex. The other tests read the state, the
  // downloads and the dashboard charts in the same way.
  ReportsRoutes()
      : clock_([this] {
          std::lock_guard<std::mutex> lock(now_mutex_);
          return now_;
        }) {}
  void SetUp() override {
    // Built here and not in the constructor, when the clock is already pinned, so the engine
    // starts on the test's time. The order of the products matters too: the dashboard test writes
    // batches for product 1, the first one added.
    engine = std::make_unique<testing::TInProcessEngine>(base.Path());
    cheap_ = AddProduct("PCM", "Paracetamol 500mg", 50);
    dear_ = AddProduct("AMX", "Amoxicillin 250mg", 120.5);
  }
  // Stops the engine while the clock function, the mutex and the data folder it works on still
  // exist.
  void TearDown() override { engine.reset(); }

  // The month is always June 2026; only the day and the time of day move. Nothing stops a test
  // from going backwards.
  void At(int day, int hour, int minute, int second) {
    std::lock_guard<std::mutex> lock(now_mutex_);
    now_ = {2026, 6, day, hour, minute, second};
  }
  J Json(const THttpAnswer& a, long expect = 200) {
    EXPECT_EQ(a.status, expect) << a.body;
    // Parsing without exceptions turns a body that is not JSON into a discarded value, so the
    // status failure above is reported and no parse error is thrown.
    return J::parse(a.body, nullptr, false);
  }
  J GetJson(const std::string& path, long expect = 200) { return Json(testing::HttpGet(engine->Url(path)), expect); }
  // Expects status 200. The Idempotency-Key header is sent only when a key is given, as the
  // refunds in these tests do.
  J PostJson(const std::string& path, const J& body, const std::string& key = "") {
    std::vector<std::string> headers = {"Content-Type: application/json"};
    if (!key.empty()) headers.push_back("Idempotency-Key: " + key);
    return Json(HttpRequest("POST", engine->Url(path), body.dump(), headers));
  }
  // Each product starts with 500 units in a batch named after its SKU, far more than a test sells.
  // The result is 0 when the answer holds no productId.
  int AddProduct(const std::string& sku, const std::string& name, double price) {
    const J answer = PostJson("/api/product", {{"skuCode", sku},
                                               {"productName", name},
                                               {"sellPriceKES", price},
                                               {"initQty", 500},
                                               {"initBatchNo", sku + "-1"},
                                               {"initExpiryDate", "2028-01-31"}});
    return answer.value("productId", 0);
  }
  // Sells one line and gives back the receipt number, or "" when the answer has none. Cash sales
  // pass an empty reference, the other modes a code.
  std::string Sell(int product, int qty, const std::string& mode, const std::string& ref) {
    const J sale = PostJson(
        "/api/sale", {{"items", {{{"productId", product}, {"qty", qty}}}}, {"paymentMode", mode}, {"refCode", ref}});
    return sale.value("receiptNo", "");
  }
  // An empty query asks for no dates at all, which the route takes as today.
  std::string Report(const std::string& query) {
    return GetJson("/api/report-preview?kind=summary&" + query).value("html", "");
  }
  // A state member as the engine answers it and as a fresh build gives it.
  std::pair<J, J> StateMember(const char* name) {
    // The request is finished before the lock is taken, so this thread does not hold the pharmacy
    // lock while it waits for an answer. The fresh build does need the lock, since it reads the
    // engine's own store from the test's thread.
    const J served = GetJson("/api/state")[name];
    std::lock_guard<std::mutex> lock(engine->Api().Router().PharmacyLock());
    return {served, BuildStateJSON(engine->Store())[name]};
  }

  // The order of these members matters. The mutex and the time come before the clock that reads
  // them, and the engine comes after the clock and the folder, so each is built before its user
  // and destroyed after it.
  std::mutex now_mutex_;
  platform::TLocalTime now_{2026, 6, 14, 8, 0, 0};
  testing::TTempFolder base;
  platform::TClockPin clock_;
  std::unique_ptr<testing::TInProcessEngine> engine;
  int cheap_ = 0, dear_ = 0;
};

// "KES 1,234.50" -> 1234.50
double Amount(std::string text) {
  // Drops the currency and the thousands commas, because std::stod would stop at a comma and read
  // 1,234.50 as 1. Text with nothing left counts as 0.
  std::string digits;
  for (char c : text)
    if ((c >= '0' && c <= '9') || c == '.' || c == '-') digits += c;
  return digits.empty() ? 0.0 : std::stod(digits);
}

// One table row in the order of its cells after the mode: receipts, sales, refunds, net.
struct TModeLine {
  int receipts = 0;
  double sales = 0, refunds = 0, net = 0;
};

// The payment-mode lines of a closing report, by mode.
std::map<std::string, TModeLine> ModeLines(const std::string& html) {
  std::map<std::string, TModeLine> lines;
  // The lazy match ends at the first closing tag, so two rows do not run together. The dot does
  // not match a line break, so a row has to stand on one line of the page.
  const std::regex row("<tr class=\"jr-mode\">(.*?)</tr>");
  // Matches cells of plain text only. A cell with a tag inside it is not found, and the count of
  // five below then reports the row.
  const std::regex cell("<td[^>]*>([^<]*)</td>");
  for (auto it = std::sregex_iterator(html.begin(), html.end(), row); it != std::sregex_iterator(); ++it) {
    // A named copy, because the inner iterator keeps pointing into this string for as long as the
    // loop runs.
    const std::string cells = (*it)[1];
    std::vector<std::string> text;
    for (auto c = std::sregex_iterator(cells.begin(), cells.end(), cell); c != std::sregex_iterator(); ++c)
      text.push_back((*c)[1]);
    if (text.size() != 5) {
      // Records the failure and goes on with the next row, so the cells missing here are not read
      // below.
      ADD_FAILURE() << "a mode line without its five cells: " << cells;
      continue;
    }
    lines[text[0]] = {std::stoi(text[1]), Amount(text[2]), Amount(text[3]), Amount(text[4])};
  }
  return lines;
}

// The period's grand total and its receipt count.
std::pair<int, double> GrandTotal(const std::string& html) {
  std::smatch m;
  // The amount is taken from the cell right after the label. If the label is not found the result
  // is -1 for both values, which differs from a day without sales, where the count is 0.
  const std::regex total("GRAND TOTAL VERIFIED SALES \\((\\d+) Receipts\\)</td><td[^>]*>([^<]*)</td>");
  if (!std::regex_search(html, m, total)) return {-1, -1};
  return {std::stoi(m[1]), Amount(m[2])};
}

TEST_F(ReportsRoutes, closing_report_of_a_day_or_range_equals_the_sales_of_those_days) {
  struct TSale {
    // The moment of the sale, which decides the day it must be reported under: 23:59:59 on the
    // 14th belongs to that day and 00:00:00 to the 15th.
    int day, hour, minute, second;
    bool dear;
    int qty;
    const char* mode;
  };
  // Two sales either side of midnight between the 14th and the 15th.
  const TSale sales[] = {
      {14, 9, 0, 0, false, 2, "Cash"},
      {14, 13, 5, 0, true, 1, "M-Pesa"},
      {14, 23, 59, 59, false, 3, "Card"},
      {15, 0, 0, 0, true, 2, "Cash"},
      {15, 11, 0, 0, false, 1, "SHA / Insurance"},
      {15, 12, 0, 0, true, 3, "M-Pesa"},
      {16, 8, 30, 0, false, 4, "Card"},
      {16, 18, 0, 0, true, 1, "Cash"},
  };
  // Worked out from the table alone and not from the engine's answers. The days come to 370.50,
  // 652.50 and 320.50.
  std::map<int, std::map<std::string, double>> expected;  // day -> mode -> takings
  std::map<int, int> receipts;
  std::string first_receipt;
  int n = 0;
  for (const TSale& s : sales) {
    At(s.day, s.hour, s.minute, s.second);
    const std::string mode = s.mode;
    // The counter moves only for sales that are not cash, so these get the references QAB1000010
    // to QAB1000014, all different and of equal length.
    const std::string receipt =
        Sell(s.dear ? dear_ : cheap_, s.qty, mode, mode == "Cash" ? "" : "QAB10000" + std::to_string(10 + n++));
    ASSERT_FALSE(receipt.empty());
    // The first sale is two cheap units paid in cash on the 14th; the refund below returns one of
    // them.
    if (first_receipt.empty()) first_receipt = receipt;
    expected[s.day][mode] += s.qty * (s.dear ? 120.5 : 50.0);
    ++receipts[s.day];
  }
  // On the 15th, one unit of the first sale (the 14th's, cash) goes back by M-Pesa.
  At(15, 16, 0, 0);
  // The sale was cash on the 14th, the refund goes out by M-Pesa on the 15th. It has to count on
  // its own day and in its own mode, leaving the figures of the 14th as they were.
  const J refund = PostJson("/api/refund",
                            {{"receiptNo", first_receipt},
                             {"lines", {{{"productId", cheap_}, {"qty", 1}}}},
                             {"reason", "wrong strength"},
                             {"refundMode", "M-Pesa"},
                             {"refundRef", "QRV1234567"}},
                            "refund-1");
  ASSERT_TRUE(refund.value("ok", false)) << refund.dump();
  std::map<int, std::map<std::string, double>> refunded = {{15, {{"M-Pesa", 50.0}}}};

  // Later than the last sale, so the 14th and the 15th are reported as past days and the 16th as
  // today.
  At(16, 19, 0, 0);
  for (int day : {14, 15, 16}) {
    SCOPED_TRACE("day " + std::to_string(day));
    const std::string date = "2026-06-" + std::to_string(day);
    const std::string html = Report("date=" + date);
    double total = 0;
    for (const auto& [mode, amount] : expected[day]) total += amount;
    const auto [count, shown_total] = GrandTotal(html);
    EXPECT_EQ(count, receipts[day]);
    // Sums of doubles are compared with a margin of a tenth of a cent, not for equality.
    EXPECT_NEAR(shown_total, total, 0.001);
    EXPECT_NE(html.find(">CLS-202606" + std::to_string(day) + "<"), std::string::npos) << "numbered for its day";

    const std::map<std::string, TModeLine> lines = ModeLines(html);
    double line_sum = 0, refund_sum = 0;
    for (const auto& [mode, line] : lines) {
      // Looking up a mode that had no sales that day adds it with 0, so an unexpected line with
      // money in it fails here.
      EXPECT_NEAR(line.sales, expected[day][mode], 0.001) << mode;
      EXPECT_NEAR(line.refunds, refunded[day][mode], 0.001) << mode;
      // On the 15th the M-Pesa line has sales of 361.50 and refunds of 50, so its net is 311.50.
      EXPECT_NEAR(line.net, line.sales - line.refunds, 0.001) << mode;
      line_sum += line.sales;
      refund_sum += line.refunds;
    }
    // Counts amounts above zero because the lookups above may have added modes with 0. The days
    // give 3, 3 and 2 lines; the refund adds none, since M-Pesa also had sales on the 15th.
    std::size_t modes_with_money = 0;
    for (const auto& [mode, amount] : expected[day]) modes_with_money += amount > 0 ? 1 : 0;
    for (const auto& [mode, amount] : refunded[day]) modes_with_money += expected[day].count(mode) ? 0 : 1;
    EXPECT_EQ(lines.size(), modes_with_money);
    EXPECT_NEAR(line_sum, total, 0.001) << "the mode lines add up to the total";
    const double refunds = day == 15 ? 50.0 : 0.0;
    EXPECT_NEAR(refund_sum, refunds, 0.001);
    // The label carries the number of refunds, so the 14th must show 0 although one of its sales
    // was later refunded.
    EXPECT_NE(html.find("NET TAKINGS (" + std::to_string(day == 15 ? 1 : 0) + " Refunds)"), std::string::npos);
    // Card is its own line and never shown as insurance.
    EXPECT_EQ(html.find("SHA / Insurance / Corporate Accounts"), std::string::npos);
  }

  // The three days as one range, and the lifetime column beside them.
  const std::string range = Report("from=2026-06-14&to=2026-06-16");
  double all = 0;
  for (const auto& [day, modes] : expected)
    for (const auto& [mode, amount] : modes) all += amount;
  // The three days add up to 1343.50 over 3 + 3 + 2 = 8 receipts. The refund does not lower this
  // total of sales.
  EXPECT_NEAR(GrandTotal(range).second, all, 0.001);
  EXPECT_EQ(GrandTotal(range).first, 8);
  // A range takes its number from its last day, here the 16th.
  EXPECT_NE(range.find(">CLS-20260616<"), std::string::npos);
  EXPECT_NE(range.find("14 Jun 2026 &ndash; 16 Jun 2026"), std::string::npos);
  // Today (the 16th) by default; a day without sales shows none.
  EXPECT_EQ(GrandTotal(Report("")).second, GrandTotal(Report("date=2026-06-16")).second);
  // The label is still printed on an empty day, with a count of 0; a missing label would give -1.
  EXPECT_EQ(GrandTotal(Report("date=2026-06-13")).first, 0);
}

TEST_F(ReportsRoutes, bad_dates_are_refused_with_a_clear_message) {
  struct TCase {
    const char* query;
    const char* says;
  };
  // The texts are looked for in the raw JSON body, where a quote is written as a backslash and a
  // quote, hence the triple escape in the first case. The cases cover a month 13, the wrong
  // format, a range turned round, a day given together with a range, and a word.
  const TCase cases[] = {
      {"date=2026-13-01", "\\\"2026-13-01\\\" is not a date"},
      {"date=15/06/2026", "Write it as YYYY-MM-DD"},
      {"from=2026-06-16&to=2026-06-14", "is after the end date"},
      {"date=2026-06-15&from=2026-06-14", "not both"},
      {"to=yesterday", "The end date"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.query);
    const THttpAnswer a = testing::HttpGet(engine->Url("/api/report-preview?kind=summary&" + std::string(c.query)));
    EXPECT_EQ(a.status, 400);
    EXPECT_NE(a.body.find(c.says), std::string::npos) << a.body;
  }
}

TEST_F(ReportsRoutes, state_figures_for_today_follow_sales_refunds_and_the_day) {
  At(15, 9, 0, 0);
  // Two units at 120.50 make the 241 in cash, and the card sale after it adds 50.
  const std::string receipt = Sell(dear_, 2, "Cash", "");
  Sell(cheap_, 1, "Card", "QAB1000001");
  // Each figure is checked twice: the served state against one built afresh, and both against the
  // sums given. The first catches kept figures that went stale, the second a sum that is wrong in
  // both. Revenue is before refunds; only the net figure takes them off.
  auto check = [&](double cash_sales, double card_sales, double refunds, int sale_count) {
    const auto [today, fresh_today] = StateMember("kpisToday");
    const auto [modes, fresh_modes] = StateMember("paymentModeTotals");
    EXPECT_EQ(today, fresh_today) << "the kept figures equal a fresh build";
    EXPECT_EQ(modes, fresh_modes);
    EXPECT_EQ(today.value("saleCount", -1), sale_count);
    EXPECT_NEAR(today.value("totalRevenueKES", -1.0), cash_sales + card_sales, 0.001);
    EXPECT_NEAR(today.value("cashTotalKES", -1.0), cash_sales, 0.001);
    EXPECT_NEAR(today.value("insuranceTotalKES", -1.0), card_sales, 0.001) << "the designed 'other' channel";
    EXPECT_NEAR(modes["today"].value("Cash", 0.0), cash_sales, 0.001);
    EXPECT_NEAR(modes["today"].value("Card", 0.0), card_sales, 0.001);
    EXPECT_NEAR(modes.value("todayRefundsKES", -1.0), refunds, 0.001);
    EXPECT_NEAR(modes.value("todayNetKES", -1.0), cash_sales + card_sales - refunds, 0.001);
  };
  check(241, 50, 0, 2);
  // Taken when the lifetime revenue stands at 291, before the next sale of 100.
  const J lifetime_kpis = GetJson("/api/state")["kpis"];

  Sell(cheap_, 2, "Cash", "");
  // The two cheap units raise the cash from 241 to 341. Kept figures not renewed by the sale would
  // still say 241.
  check(341, 50, 0, 3);
  const J refund = PostJson("/api/refund",
                            {{"receiptNo", receipt},
                             {"lines", {{{"productId", dear_}, {"qty", 1}}}},
                             {"reason", "not needed"},
                             {"refundMode", "Cash"}},
                            "refund-state");
  ASSERT_TRUE(refund.value("ok", false));
  // The refund leaves the sales at 341 and the count at 3. It shows as 120.50 in refunds and
  // brings the net of the day to 270.50.
  check(341, 50, 120.5, 3);
  EXPECT_NEAR(GetJson("/api/state")["paymentModeTotals"]["todayNet"].value("Cash", 0.0), 341 - 120.5, 0.001);

  // Whatever the figures read, a copy of the store stays one a restore takes (no index of our own).
  {
    // Held while the copy is made, so nothing guarded by this lock changes the store meanwhile.
    // The check after the block reads only the copy and needs no lock.
    std::lock_guard<std::mutex> lock(engine->Api().Router().PharmacyLock());
    store::CopyStoreTo(engine->Store(), base.File("copy.sqlite3"));
  }
  const base::TResult<> restorable = store::CheckRestorableDatabase(base.File("copy.sqlite3"));
  EXPECT_TRUE(restorable.Ok()) << (restorable.Ok() ? "" : restorable.Refusal().message);

  // A new day: today's figures start again, the lifetime ones stay.
  At(16, 7, 0, 0);
  // Nothing was sold or refunded since the last check, only the date moved, so kept figures have
  // to depend on the day as well as on changes to the store.
  check(0, 0, 0, 0);
  const J state = GetJson("/api/state");
  // 291 before plus the 100 sold since. The refund is listed separately below and does not reduce
  // the revenue.
  EXPECT_NEAR(state["kpis"].value("totalRevenueKES", 0.0), lifetime_kpis.value("totalRevenueKES", 0.0) + 100, 0.001);
  EXPECT_NEAR(state["paymentModeTotals"]["lifetime"].value("Cash", 0.0), 341, 0.001);
  EXPECT_NEAR(state["paymentModeTotals"].value("lifetimeRefundsKES", 0.0), 120.5, 0.001);
  // The new members come after the designed ones.
  std::vector<std::string> keys;
  // The ordered JSON type keeps the members as they were sent, so the last two keys here are the
  // last two in the answer.
  for (auto it = state.begin(); it != state.end(); ++it) keys.push_back(it.key());
  // With fewer than two keys the subtraction below would wrap round, so the test stops first.
  ASSERT_GE(keys.size(), 2u);
  EXPECT_EQ(keys[keys.size() - 2], "kpisToday");
  EXPECT_EQ(keys.back(), "paymentModeTotals");
}

std::string FromBase64(const std::string& text) {
  // Gives the 6-bit value of a character, or -1 for one outside the alphabet, which includes the =
  // used as padding.
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    return c == '+' ? 62 : c == '/' ? 63 : -1;
  };
  std::string out;
  int bits = 0, buffer = 0;
  for (char c : text) {
    const int v = value(c);
    if (v < 0) break;
    // Each character pushes 6 bits in from the right, and a byte is taken as soon as 8 are
    // waiting. For "TQ==", 19 and 16 give 1232 with 12 bits; shifting off the 4 spare ones leaves
    // 77, the letter M, and the first = ends the loop.
    buffer = (buffer << 6) | v;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      // The mask is needed because bytes already written are still in the upper part of the
      // buffer.
      out += static_cast<char>((buffer >> bits) & 0xFF);
    }
  }
  return out;
}

TEST_F(ReportsRoutes, exports_download_one_by_one_and_as_one_archive_without_a_server_path) {
  At(15, 9, 0, 0);
  const std::string receipt = Sell(dear_, 1, "Cash", "");
  const J csv = GetJson("/api/export-file?name=dispensing_sales_audit.csv");
  EXPECT_EQ(csv.value("fileName", ""), "dispensing_sales_audit.csv");
  const std::string csv_text = FromBase64(csv.value("dataBase64", ""));
  EXPECT_EQ(csv_text.rfind("ReceiptNo,Date,", 0), 0u);
  EXPECT_NE(csv_text.find(receipt), std::string::npos);
  const J page = GetJson("/api/export-file?name=1_closing_sales_vat_signoff.html");
  EXPECT_NE(FromBase64(page.value("dataBase64", "")).find(">CLS-20260615<"), std::string::npos);
  // A path leading upwards, no name, a known name followed by an encoded zero byte, and an encoded
  // slash: each is answered 404.
  for (const char* bad : {"../../etc/passwd", "", "dispensing_sales_audit.csv%00.html", "exports%2F1_closing.html"}) {
    EXPECT_EQ(testing::HttpGet(engine->Url(std::string("/api/export-file?name=") + bad)).status, 404) << bad;
  }

  const J archive = GetJson("/api/export-archive");
  EXPECT_EQ(archive.value("fileName", ""), "apotrax_reports_20260615.zip");
  // Searches the whole answer, so the data folder may not appear in any member, whatever its name.
  EXPECT_EQ(archive.dump().find(base.Path()), std::string::npos) << "no server path in the answer";
  const std::string zip_path = base.File("downloaded.zip");
  {
    // Binary mode, and closed at the end of this block, so the archive is completely written
    // before unzip opens it.
    std::ofstream out(zip_path, std::ios::binary);
    out << FromBase64(archive.value("dataBase64", ""));
  }
  // An independent reader: unzip tests every entry's CRC and lists the names.
  const std::string listing_path = base.File("listing.txt");
  // Needs unzip on the machine. Its error output goes into the listing too, which is what a
  // failure prints.
  ASSERT_EQ(std::system(("unzip -t '" + zip_path + "' > '" + listing_path + "' 2>&1").c_str()), 0)
      << testing::ReadFile(listing_path);
  const std::string listing = testing::ReadFile(listing_path);
  for (const char* name :
       {"1_closing_sales_vat_signoff.html", "2_fefo_expiry_watchlist.html", "3_controlled_drugs_register.html",
        "4_dispensing_sales_register.html", "dispensing_sales_audit.csv"})
    EXPECT_NE(listing.find(std::string("apotrax_reports_20260615/") + name), std::string::npos) << name;
  // The -p option writes the bytes of the entry alone, replacing the earlier listing. Error output
  // is kept out of the file here, because the file is compared with the download next.
  ASSERT_EQ(std::system(("unzip -p '" + zip_path + "' apotrax_reports_20260615/dispensing_sales_audit.csv > '" +
                         listing_path + "'")
                            .c_str()),
            0);
  // The single download and the archived copy must match byte for byte. No sale was made between
  // the two requests, so both describe the same store.
  EXPECT_EQ(testing::ReadFile(listing_path), csv_text);
}

TEST_F(ReportsRoutes, dashboard_charts_give_thirty_days_by_mode_and_twelve_months_of_expiry) {
  At(14, 10, 0, 0);
  Sell(cheap_, 2, "Cash", "");
  At(15, 10, 0, 0);
  Sell(dear_, 1, "M-Pesa", "QAB1000002");
  {
    // Stock worth 3 x 10 expiring in August, 2 x 7 already expired, 4 x 5 quarantined, 1 x 9 in 2028,
    // written through a connection of its own.
    std::lock_guard<std::mutex> lock(engine->Api().Router().PharmacyLock());
    // A second connection to the file the engine has open. The pharmacy lock is held around it, so
    // these changes do not meet a write the engine makes under that lock.
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(base.File("data/apotrax_pos.sqlite3").c_str(), &raw), SQLITE_OK);
    // The opening stock of both products is set to 0 first, so that only the four batches inserted
    // next have a value in the chart.
    for (const char* sql :
         {"UPDATE stock_batches SET qty_remaining = 0;",
          "INSERT INTO stock_batches (product_id, batch_no, expiry_date, cost_price_kes, qty_received, qty_remaining, "
          "status, received_at) VALUES (1, 'AUG', '2026-08-20', 10, 3, 3, 'ACTIVE', '2026-01-01 08:00:00'), (1, "
          "'OLD', '2026-06-01', 7, 2, 2, 'ACTIVE', '2026-01-01 08:00:00'), (1, 'QTN', '2027-01-01', 5, 4, 4, "
          "'QUARANTINED', '2026-01-01 08:00:00'), (1, 'FAR', '2028-01-31', 9, 1, 1, 'ACTIVE', '2026-01-01 08:00:00');"})
      EXPECT_EQ(sqlite3_exec(raw, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(raw);
    sqlite3_close(raw);
  }
  const J charts = GetJson("/api/dashboard-charts");
  const J& takings = charts["takings"];
  // The thirty days include today: 17 to 31 May are fifteen and 1 to 15 June are fifteen more.
  ASSERT_EQ(takings["days"].size(), 30u);
  EXPECT_EQ(takings["days"].back(), "2026-06-15");
  EXPECT_EQ(takings["days"].front(), "2026-05-17");
  // Only modes with takings in the period are listed, here two.
  ASSERT_EQ(takings["modes"].size(), 2u);
  EXPECT_EQ(takings["modes"][0]["mode"], "Cash");
  // Index 29 is today, so 28 is the 14th with its two units at 50.
  EXPECT_EQ(takings["modes"][0]["values"][28], 100.0);
  EXPECT_EQ(takings["modes"][1]["mode"], "M-Pesa");
  EXPECT_EQ(takings["modes"][1]["values"][29], 120.5);
  const J& expiry = charts["expiry"];
  ASSERT_EQ(expiry["months"].size(), 12u);
  // The months begin with the current one, so index 2 below is August and index 11 is May 2027.
  EXPECT_EQ(expiry["months"][0], "2026-06");
  EXPECT_EQ(expiry["months"][11], "2027-05");
  EXPECT_EQ(expiry["valueKES"][2], 30.0);
  // The batch that expired on 1 June counts as expired, even though June is the first month shown:
  // 2 x 7.
  EXPECT_EQ(expiry["expiredKES"], 14.0);
  // Its date in January 2027 lies within the twelve months, but the quarantined status decides
  // where the 4 x 5 are counted.
  EXPECT_EQ(expiry["quarantinedKES"], 20.0);
  // January 2028 is past the last month shown, so its 1 x 9 is given as a sum of its own.
  EXPECT_EQ(expiry["laterKES"], 9.0);
}

}  // namespace
}  // namespace apotrax::api
