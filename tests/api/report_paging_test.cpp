// Reports and exports through the real server: a sale is answered while a
// report holds its read open (the report reads a snapshot outside the
// pharmacy lock and does not see the sale), the sales register covers the
// chosen days a page at a time, bad page links and sizes are refused, and an
// export of a range can be followed by its progress.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "store/lists.h"
#include "tests/support/engine_inprocess.h"

namespace apotrax::api {
namespace {

using apotrax::testing::EngineTest;
using apotrax::testing::HttpRequest;
using J = nlohmann::ordered_json;

class ReportPaging : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    product_ = PostJson("/api/product", {{"skuCode", "PCM"},
                                         {"productName", "Paracetamol 500mg"},
                                         {"sellPriceKES", 50},
                                         {"initQty", 500},
                                         {"initBatchNo", "P-1"},
                                         {"initExpiryDate", "2028-01-31"}})
                   .value("productId", 0);
  }
  void TearDown() override {
    store::SetReportReadHook(nullptr);
    EngineTest::TearDown();
  }
  std::string Sell(long timeout_ms = 30000) {
    const J cart = {{"items", {{{"productId", product_}, {"qty", 1}}}}, {"paymentMode", "Cash"}};
    const testing::THttpAnswer answer =
        HttpRequest("POST", engine->Url("/api/sale"), cart.dump(), {"Content-Type: application/json"}, timeout_ms);
    if (answer.status != 200) return "";
    return J::parse(answer.body).value("receiptNo", "");
  }
  // The receipts shown on every page of the register for `query`, following "next".
  std::vector<std::string> RegisterReceipts(const std::string& query, int& pages) {
    std::vector<std::string> receipts;
    std::string after;
    pages = 0;
    do {
      const J page = GetJson("/api/report-preview?kind=register&" + query + (after.empty() ? "" : "&after=" + after));
      ++pages;
      const std::string html = page.value("html", "");
      // The sales' own receipt cells (a credit note names its receipt in a plainer cell).
      const std::string cell = "font-family:monospace;font-weight:800;\">";
      for (std::size_t at = html.find(cell + "PHM-"); at != std::string::npos; at = html.find(cell + "PHM-", at + 1)) {
        const std::size_t start = at + cell.size();
        receipts.push_back(html.substr(start, html.find('<', start) - start));
      }
      EXPECT_EQ(page["rows"].get<int>() >= 1, true);
      after = page["next"].is_string() ? page["next"].get<std::string>() : "";
      if (pages > 20) break;
    } while (!after.empty());
    return receipts;
  }
  int product_ = 0;
};

// A report, an export file and the export to the till each stop in the
// middle of their reads; a sale sent meanwhile is answered, and the report
// then finishes from the moment it began, without that sale.
TEST_F(ReportPaging, a_sale_is_answered_while_a_report_or_export_holds_its_read_open) {
  const struct {
    const char* method;
    const char* path;
  } cases[] = {
      {"GET", "/api/report-preview?kind=register"},
      {"GET", "/api/report-preview?kind=summary"},
      {"GET", "/api/export-file?name=4_dispensing_sales_register.html"},
      {"POST", "/api/export-reports"},
  };
  ASSERT_FALSE(Sell().empty());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // Shared with the hook by ownership: the engine's thread may still hold
    // its copy of the hook after the answer arrived here (the socket orders
    // the two, which a race detector cannot see).
    struct TGate {
      std::mutex mutex;
      std::condition_variable changed;
      bool inside = false;
      bool released = false;
    };
    const auto gate = std::make_shared<TGate>();
    store::SetReportReadHook([gate] {
      std::unique_lock<std::mutex> lock(gate->mutex);
      gate->inside = true;
      gate->changed.notify_all();
      // Bounded, so that an engine that keeps the sale waiting fails the test instead of hanging it.
      gate->changed.wait_for(lock, std::chrono::seconds(10), [&] { return gate->released; });
    });
    auto report = std::async(std::launch::async, [&] {
      return HttpRequest(c.method, engine->Url(c.path), std::string(c.method) == "POST" ? "{}" : "",
                         {"Content-Type: application/json"});
    });
    {
      std::unique_lock<std::mutex> lock(gate->mutex);
      ASSERT_TRUE(gate->changed.wait_for(lock, std::chrono::seconds(10), [&] { return gate->inside; }));
    }
    const std::string receipt = Sell(/*timeout_ms=*/5000);
    {
      std::lock_guard<std::mutex> lock(gate->mutex);
      gate->released = true;
      gate->changed.notify_all();
    }
    const testing::THttpAnswer answer = report.get();
    store::SetReportReadHook(nullptr);
    EXPECT_FALSE(receipt.empty()) << "the sale waited for the report";
    EXPECT_EQ(answer.status, 200) << answer.body;
    if (std::string(c.path).find("kind=register") != std::string::npos) {
      const std::string html = J::parse(answer.body).value("html", "");
      EXPECT_NE(html.find(">PHM-"), std::string::npos);
      EXPECT_EQ(html.find(">" + receipt + "<"), std::string::npos) << "the report read before the sale";
    }
  }
}

TEST_F(ReportPaging, the_register_covers_the_chosen_days_a_page_at_a_time) {
  std::vector<std::string> day_before;
  {
    platform::TClockPin pin({2026, 6, 14, 23, 59, 59});
    for (int i = 0; i < 2; ++i) day_before.push_back(Sell());
  }
  std::vector<std::string> today;
  for (int i = 0; i < 5; ++i) today.push_back(Sell());
  const std::vector<std::string> newest_first(today.rbegin(), today.rend());
  J refund = PostJson("/api/refund", {{"receiptNo", today[0]},
                                      {"lines", {{{"productId", product_}, {"qty", 1}, {"unfit", false}}}},
                                      {"reason", "wrong strength"},
                                      {"refundMode", "Cash"}});
  ASSERT_TRUE(refund.value("ok", false));

  int pages = 0;
  EXPECT_EQ(RegisterReceipts("limit=2", pages), newest_first) << "today by default";
  EXPECT_EQ(pages, 3) << "2 + 2 sales, then the last sale with the credit note";
  EXPECT_EQ(RegisterReceipts("date=2026-06-15&limit=5", pages), newest_first);
  EXPECT_EQ(pages, 2) << "five sales fill the first page; the credit note follows on a second";
  EXPECT_EQ(RegisterReceipts("date=2026-06-15", pages), newest_first);
  EXPECT_EQ(pages, 1);
  std::vector<std::string> both(newest_first);
  both.insert(both.end(), day_before.rbegin(), day_before.rend());
  EXPECT_EQ(RegisterReceipts("from=2026-06-14&to=2026-06-15&limit=3", pages), both);

  // Every page carries the whole period's totals; the credit note comes after the sales.
  const J first = GetJson("/api/report-preview?kind=register&limit=2");
  EXPECT_NE(first.value("html", "").find("GRAND TOTAL (5 Receipts)"), std::string::npos);
  EXPECT_EQ(first.value("from", ""), "2026-06-15");
  const J last = GetJson("/api/report-preview?kind=register&limit=2&after=" + first["next"].get<std::string>());
  const J third = GetJson("/api/report-preview?kind=register&limit=2&after=" + last["next"].get<std::string>());
  EXPECT_NE(third.value("html", "").find("REFUNDS (1 Credit Notes)"), std::string::npos);
  EXPECT_NE(third.value("html", "").find("GRAND TOTAL (5 Receipts)"), std::string::npos);
  EXPECT_TRUE(third["next"].is_null());
  const J yesterday = GetJson("/api/report-preview?kind=register&date=2026-06-14");
  EXPECT_NE(yesterday.value("html", "").find("No refunds recorded."), std::string::npos);
}

TEST_F(ReportPaging, bad_page_links_page_sizes_and_dates_are_refused_in_plain_words) {
  const struct {
    const char* query;
    const char* message;
  } cases[] = {
      {"kind=register&after=x1", "This page link is not one the report gave."},
      {"kind=register&after=c1-5", "This page link is not one the report gave."},
      {"kind=controlled&after=s5", "This page link is not one the report gave."},
      {"kind=register&limit=0", "The page size must be a whole number from 1 to 2000."},
      {"kind=register&limit=2001", "The page size must be a whole number from 1 to 2000."},
      {"kind=controlled&date=2026-02-30", "is not a date"},
      {"kind=register&from=2026-06-15&to=2026-06-01", "The start date 2026-06-15 is after the end date 2026-06-01."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    const J answer = GetJson(std::string("/api/report-preview?") + c.query, 400);
    EXPECT_NE(answer.value("error", "").find(c.message), std::string::npos) << answer.dump();
  }
}

TEST_F(ReportPaging, an_export_of_a_range_reports_its_progress_and_leaves_other_days_out) {
  {
    platform::TClockPin pin({2026, 5, 31, 12, 0, 0});
    ASSERT_FALSE(Sell().empty());
  }
  const std::string june = Sell();
  const J done = PostJson("/api/export-reports", {{"progressId", "export-test-1"}});
  EXPECT_EQ(done.value("from", ""), "2026-06-01") << "the current month by default";
  EXPECT_EQ(done.value("to", ""), "2026-06-15");
  const J progress = GetJson("/api/export-progress?id=export-test-1");
  EXPECT_TRUE(progress.value("finished", false));
  EXPECT_FALSE(progress.value("failed", true));
  EXPECT_GT(progress.value("rowsTotal", 0), 0);
  EXPECT_EQ(progress.value("rowsDone", -1), progress.value("rowsTotal", 0));
  const std::string folder = done.value("exportDir", "");
  const std::string csv = testing::ReadFile(folder + "dispensing_sales_audit.csv");
  EXPECT_NE(csv.find(june), std::string::npos);
  EXPECT_EQ(csv.find("2026-05-31"), std::string::npos);
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    EXPECT_NE(entry.path().extension(), ".part") << "no half-written file is left";

  const J may = PostJson("/api/export-reports", {{"from", "2026-05-01"}, {"to", "2026-05-31"}});
  EXPECT_NE(testing::ReadFile(folder + "dispensing_sales_audit.csv").find("2026-05-31"), std::string::npos);
  EXPECT_EQ(GetJson("/api/export-progress?id=unknown-id", 404).value("ok", true), false);
  EXPECT_NE(PostJson("/api/export-reports", {{"progressId", "bad id!"}}, 400).value("error", "").find("progress id"),
            std::string::npos);
  const J archive = GetJson("/api/export-archive?from=2026-05-01&to=2026-05-31");
  EXPECT_TRUE(archive.value("ok", false));
}

}  // namespace
}  // namespace apotrax::api
