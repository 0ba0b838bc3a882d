/*
 * Fills a small store with SQL rows, renders the reports from it and searches the resulting HTML
 * for exact fragments. The fixture's helpers write products, batches and sales; RenderReport then
 * turns a kind, with or without a date or period, into markup, and RowWith narrows a check to one
 * table row so that a figure in another row cannot satisfy it. Expected dates and document numbers
 * rest on a clock standing at 2026-06-15 10:30 unless a test pins another time. The page tests go
 * on to the saved file, and the line-ending helper is tested without a store.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include "documents/ureport.h"
#include "tests/documents/comma_locale.h"
#include "tests/support/temp_folder.h"

namespace apotrax::documents {
namespace {

using apotrax::testing::ReadFile;
using apotrax::testing::StoreTest;

// A comma-decimal locale (C and C++) for the life of the object, when the
// machine can provide one; month names and numbers must not change under it.
class TForeignLocale {
 public:
  TForeignLocale() {
    // With no comma locale to be had, the optional stays empty and the test still runs in the
    // locale already set, rather than being skipped.
    if (!testing::CommaLocaleName().empty()) scope_.emplace(testing::CommaLocaleName());
  }

 private:
  std::optional<testing::TCommaLocaleScope> scope_;
};

class ReportTest : public StoreTest {
 protected:
  void Product(int id, const std::string& name, const std::string& unit = "Pack") {
    // The text is joined in unescaped, so a name or unit holding a single quote would break the
    // statement. The SKU follows from the id: product 1 gets SKU1.
    ExecSql("INSERT INTO products (id, sku_code, product_name, unit_label, sell_price_kes, created_at) VALUES (" +
            std::to_string(id) + ", 'SKU" + std::to_string(id) + "', '" + name + "', '" + unit +
            "', 100, '2026-01-01 08:00:00');");
  }

  void Batch(int product_id, const std::string& batch_no, const std::string& expiry, int qty, double cost,
             const std::string& status = "ACTIVE") {
    // One qty fills both the received and the remaining column, so 0 gives a batch with nothing
    // left. std::to_string prints the cost through the C locale, so call this before a
    // TForeignLocale exists: with a decimal comma, 2.5 would become 2,500000 and read as two SQL
    // values.
    ExecSql(
        "INSERT INTO stock_batches (product_id, batch_no, expiry_date, cost_price_kes, qty_received, "
        "qty_remaining, status, received_at) VALUES (" +
        std::to_string(product_id) + ", '" + batch_no + "', '" + expiry + "', " + std::to_string(cost) + ", " +
        std::to_string(qty) + ", " + std::to_string(qty) + ", '" + status + "', '2026-01-01 08:00:00');");
  }

  // `values` lists receipt_no, payment_mode, ref_code, client_name, client_phone, prescriber_name, exempt,
  // taxable, vat, total, cost, notes, created_at as SQL literals.
  void Sale(const std::string& values) {
    // Passing literals keeps NULL, an empty string and a blank string apart, which the
    // reference-code cases need. The totals are stored as given, so the caller supplies figures
    // that add up, such as 100 + 50 + 8 = 158.
    ExecSql(
        "INSERT INTO dispense_sales (receipt_no, payment_mode, ref_code, client_name, client_phone, "
        "prescriber_name, exempt_subtotal_kes, taxable_net_kes, vat16_kes, total_kes, total_cost_kes, notes, "
        "created_at) VALUES (" +
        values + ");");
  }
};

// The markup of the table row that holds `cell_text` as a whole cell.
std::string RowWith(const std::string& html, const std::string& cell_text) {
  // The match takes in the bracket before the text and the closing tag after it, so "18" does not
  // find a cell reading "118". Only the first such cell on the page counts, so pick a text that no
  // earlier row has as a whole cell. A text that is not found gives an empty string.
  const std::size_t at = html.find(">" + cell_text + "</td>");
  if (at == std::string::npos) return {};
  const std::size_t start = html.rfind("<tr", at);
  return html.substr(start, html.find("</tr>", at) - start);
}

// Matches do not overlap, because the search resumes after the whole piece. The piece must not be
// empty, or the position would never move on.
std::size_t Count(const std::string& text, const std::string& piece) {
  std::size_t n = 0;
  for (std::size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + piece.size())) ++n;
  return n;
}

// Blanks and line breaks come off the ends only. The blank inside "reg ister" stays, so that kind
// is unknown and gets a CLS number, as the empty kind does.
TEST_F(ReportTest, kind_is_trimmed_and_lower_cased_and_unknown_kinds_give_the_closing_report) {
  struct TCase {
    const char* kind;
    const char* number;
    const char* title;
  };
  const TCase cases[] = {
      {" Expiry ", "EXP-20260615", "FEFO Batch Valuation, Near-Expiry &amp; Quarantine Watchlist"},
      {"CONTROLLED", "DRG-20260615", "Official Controlled &amp; Prescription Drugs Inspection Register"},
      {"register\n", "REG-20260615", "Official Dispensing Sales &amp; Payment Audit Register"},
      {"summary", "CLS-20260615", "Daily Closing Sales, Gross Margin &amp; KRA Tax Sign-Off Report"},
      {"weird", "CLS-20260615", "Daily Closing Sales, Gross Margin &amp; KRA Tax Sign-Off Report"},
      {"", "CLS-20260615", "Daily Closing Sales, Gross Margin &amp; KRA Tax Sign-Off Report"},
      {"reg ister", "CLS-20260615", "Daily Closing Sales, Gross Margin &amp; KRA Tax Sign-Off Report"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::string("kind '") + c.kind + "'");
    const std::string html = RenderReport(*db, c.kind);
    // The brackets on both sides make this the whole text of an element, so a number with anything
    // added before or after it fails.
    EXPECT_NE(html.find(">" + std::string(c.number) + "<"), std::string::npos);
    EXPECT_NE(html.find(">" + std::string(c.title) + "<"), std::string::npos);
  }
}

// No rows are inserted, so sums over nothing still have to print as 0.00 and counts as 0.
TEST_F(ReportTest, empty_store_gives_placeholders_zero_footings_letterhead_and_stamp_in_every_report) {
  struct TCase {
    const char* kind;
    std::vector<std::string> expected;
  };
  const TCase cases[] = {
      {"summary",
       {"TOTAL SALES", "GROSS MARGIN", "M-PESA RECEIVED", ">16% VAT OUTPUT<", "CLOSING RECONCILIATION LINE",
        "Zero-Rated / Exempt Medical &amp; Vet Supplies", "16% VATable Sundries (Net Exclusive of VAT)",
        "16% KRA VAT Output Collected", "M-Pesa Till / Paybill Collections", "Cash Drawer Collections",
        "All Other Payment Modes (Card, SHA / Insurance, Accounts, &hellip;)", "LIFETIME, ALL SALES (KES)",
        "GRAND TOTAL VERIFIED SALES (0 Receipts)", "No sales or refunds in this period.", "KES 0.00"}},
      {"expiry",
       {"No active batches received into inventory yet.", "TOTAL SHELF INVENTORY (0 Batches)", ">KES 0.00<",
        ">0 Blocked<", "colspan=\"6\""}},
      {"controlled", {"No controlled / prescription entries dispensed yet.", "colspan=\"6\"", "#7f1d1d"}},
      {"register", {"No sales recorded yet.", "colspan=\"7\"", "GRAND TOTAL (0 Receipts)", ">0.00<", ">KES 0.00<"}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.kind);
    const std::string html = RenderReport(*db, c.kind);
    // A reverse search from position 0 can match only at the very start, so this is a starts-with
    // test. The rendered report is a bare fragment; the doctype and head appear only in the saved
    // page.
    EXPECT_EQ(html.rfind("<div class=\"jr-paper\"", 0), 0u);
    for (const std::string& piece : c.expected) EXPECT_NE(html.find(piece), std::string::npos) << piece;
    // Letterhead, document panel, sign-off block and stamp.
    EXPECT_NE(html.find(">Our Zarodud &amp; Healthcare<"), std::string::npos);
    EXPECT_NE(html.find("P.O. Box, Kenya &middot; Pharmacist Tel | Email &middot; PPB License / KRA PIN"),
              std::string::npos);
    EXPECT_NE(html.find("DOCUMENT NO"), std::string::npos);
    EXPECT_NE(html.find(">15 Jun 2026 10:30<"), std::string::npos);
    EXPECT_NE(html.find("Prepared By &middot; Date: ____"), std::string::npos);
    EXPECT_NE(html.find("Inspected By &middot; Date: ____"), std::string::npos);
    EXPECT_NE(html.find("Approved By &middot; Date: ____"), std::string::npos);
    EXPECT_NE(html.find(">OFFICIAL<"), std::string::npos);
    EXPECT_NE(html.find(">AUDITED<"), std::string::npos);
  }
}

TEST_F(ReportTest, printed_time_uses_english_month_names_and_the_clock) {
  struct TCase {
    platform::TLocalTime now;
    const char* printed;
    const char* number;
  };
  // Seconds are dropped, not rounded: 23:05:59 prints as 23:05. The other cases cover midnight and
  // the leading zero of a day, month or hour.
  const TCase cases[] = {
      {{2027, 1, 9, 23, 5, 59}, ">09 Jan 2027 23:05<", ">REG-20270109<"},
      {{2026, 5, 31, 0, 0, 0}, ">31 May 2026 00:00<", ">REG-20260531<"},
      {{2026, 12, 1, 7, 45, 0}, ">01 Dec 2026 07:45<", ">REG-20261201<"},
  };
  // Held across the whole loop, so a month name taken from the current locale would show up as a
  // mismatch.
  TForeignLocale foreign;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.printed);
    // The pin ends with the loop body, before the next case sets its own time.
    platform::TClockPin pin(c.now);
    const std::string html = RenderReport(*db, "register");
    EXPECT_NE(html.find(c.printed), std::string::npos);
    EXPECT_NE(html.find(c.number), std::string::npos);
  }
}

TEST_F(ReportTest, watchlist_states_follow_report_date_warning_window_and_quarantine) {
  // Today is 2026-06-15 and the warning window is the seeded 90 days: 2026-09-13.
  Product(1, "Amoxil 500mg", "Caps");
  // The first four batches sit in pairs on either side of a boundary: 06-14 and 06-15 for expiry,
  // 09-13 and 09-14 for the warning window. A batch is still sellable on its expiry date, and day
  // 90 still belongs to the window.
  Batch(1, "B-YESTERDAY", "2026-06-14", 4, 10);
  Batch(1, "B-TODAY", "2026-06-15", 3, 2.5);
  Batch(1, "B-DAY90", "2026-09-13", 2, 100);
  Batch(1, "B-DAY91", "2026-09-14", 1, 1000);
  // The expiry is years ahead, so only the status can block this batch.
  Batch(1, "B-QUAR", "2030-01-01", 5, 1, "QUARANTINED");
  // The expiry falls inside the warning window, so only the zero stock can keep this batch off the
  // list.
  Batch(1, "B-EMPTY", "2026-07-01", 0, 50);

  const std::string html = RenderReport(*db, "expiry");
  struct TCase {
    const char* batch;
    const char* state;
    const char* color;
  };
  const TCase cases[] = {
      {"B-YESTERDAY", "BLOCKED / EXPIRED", "#b91c1c"}, {"B-TODAY", "SELL FIRST (NEAR EXP)", "#b45309"},
      {"B-DAY90", "SELL FIRST (NEAR EXP)", "#b45309"}, {"B-DAY91", "GOOD FEFO", "#15803d"},
      {"B-QUAR", "BLOCKED / EXPIRED", "#b91c1c"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.batch);
    const std::string row = RowWith(html, c.batch);
    ASSERT_FALSE(row.empty());
    // Colour and state are matched as one piece, so the right colour elsewhere in the row does not
    // count.
    EXPECT_NE(row.find(std::string("color:") + c.color + ";\">" + c.state + "</td>"), std::string::npos) << row;
  }
  EXPECT_EQ(html.find("B-EMPTY"), std::string::npos) << "a batch with no stock left is not listed";
  // Earliest expiry first.
  EXPECT_LT(html.find("B-YESTERDAY"), html.find("B-TODAY"));
  // A text that is not found yields npos, the largest value, and would pass as the later one. The
  // loop above has already shown that these batches are listed, so the comparisons really test the
  // order.
  EXPECT_LT(html.find("B-DAY91"), html.find("B-QUAR"));
  EXPECT_NE(RowWith(html, "B-TODAY").find(">3 Caps<"), std::string::npos);
  // Stock is valued at cost: 3 x 2.50 = 7.50. The selling price of 100 would give 300.00.
  EXPECT_NE(RowWith(html, "B-TODAY").find(">KES 7.50<"), std::string::npos);
  // 40 + 7.5 + 200 + 1000 + 5 on the shelf; the blocked count is the indicator's.
  EXPECT_NE(html.find("TOTAL SHELF INVENTORY (5 Batches)"), std::string::npos);
  // Blocked stock stays in the valuation. Without the 40 and the 5 the footing would read
  // 1,207.50.
  EXPECT_NE(html.find(">KES 1,252.50<"), std::string::npos);
  EXPECT_NE(html.find(">2 Blocked<"), std::string::npos);

  // A report date supplied by the caller moves the expiry boundary, not the warning window.
  const std::string later = RenderReport(*db, "expiry", std::string("2026-06-16"));
  // One day later the batch dated 2026-06-15 lies in the past, so it moves from near expiry to
  // blocked although the clock has not changed.
  EXPECT_NE(RowWith(later, "B-TODAY").find("BLOCKED / EXPIRED"), std::string::npos);
  EXPECT_NE(RowWith(later, "B-DAY90").find("SELL FIRST (NEAR EXP)"), std::string::npos);
}

TEST_F(ReportTest, register_lists_every_sale_newest_first_with_walk_in_and_reference_lines) {
  Sale("'PHM-0001', 'Cash', NULL, '', '', '', 1234.5, 0, 0, 1234.5, 800, '', '2020-01-02 09:15:33'");
  Sale(
      "'PHM-0002', 'M-Pesa Till', 'QWE123', 'Ann <b>\"A&B\"</b>', '254712345678', 'Dr Otieno', 100, 50, 8, 158, 90, "
      "'', '2026-06-15 10:01:02'");
  Sale("'PHM-0003', 'Cash', '   ', 'Juma', '', '', 10, 0, 1, 11, 5, '', '2026-06-15 10:20:00'");

  TForeignLocale foreign;
  // Both ends of the period are inclusive: the oldest sale falls on its first day and the other
  // two on its last. The foreign locale is in force while rendering, so amounts must keep the
  // point for decimals and the comma for thousands.
  const std::string html = RenderReport(*db, "register", TReportPeriod{"2020-01-02", "2026-06-15"});
  EXPECT_LT(html.find("PHM-0003"), html.find("PHM-0002"));
  EXPECT_LT(html.find("PHM-0002"), html.find("PHM-0001"));

  const std::string walk_in = RowWith(html, "PHM-0001");
  EXPECT_NE(walk_in.find(">Walk-In<"), std::string::npos) << walk_in;
  EXPECT_NE(walk_in.find(">2020-01-02 09:15<"), std::string::npos) << walk_in;
  // The bracket right after the mode proves that the cell ends there, since a reference would put
  // a line break in between.
  EXPECT_NE(walk_in.find(">Cash<"), std::string::npos) << "no reference line for a missing code";
  EXPECT_NE(walk_in.find(">1,234.50<"), std::string::npos);
  EXPECT_NE(walk_in.find(">KES 1,234.50<"), std::string::npos);

  const std::string with_ref = RowWith(html, "PHM-0002");
  EXPECT_NE(with_ref.find("Ann &lt;b&gt;&quot;A&amp;B&quot;&lt;/b&gt;"), std::string::npos) << with_ref;
  EXPECT_NE(with_ref.find("M-Pesa Till<br><span"), std::string::npos);
  EXPECT_NE(with_ref.find(">QWE123</span>"), std::string::npos);
  // The stored code here is three blanks, not NULL, and both have to print alike.
  EXPECT_EQ(RowWith(html, "PHM-0003").find("<br>"), std::string::npos) << "a blank reference adds no line";

  EXPECT_NE(html.find(">PATIENT / CUSTOMER<"), std::string::npos);
  EXPECT_NE(html.find("GRAND TOTAL (3 Receipts)"), std::string::npos);
  // The footings add up the three sales: exempt 1,234.50 + 100 + 10 = 1,344.50, VAT 0 + 8 + 1 =
  // 9.00 and total 1,234.50 + 158 + 11 = 1,403.50.
  EXPECT_NE(html.find(">1,344.50<"), std::string::npos) << "exempt footing";
  EXPECT_NE(html.find(">9.00<"), std::string::npos) << "VAT footing";
  EXPECT_NE(html.find(">KES 1,403.50<"), std::string::npos) << "listed total";
  // This searches the whole page, so it holds only as long as the report's own markup has no bare
  // bold tag either.
  EXPECT_EQ(html.find("<b>"), std::string::npos) << "stored markup never reaches the page";
}

TEST_F(ReportTest, controlled_register_shows_entries_newest_first_with_phone_line_only_when_stored) {
  Sale("'PHM-0001', 'Cash', NULL, 'Mary', '', 'Dr Kim', 0, 0, 0, 10, 0, '', '2026-06-01 08:00:00'");
  // Both entries point to sale 1, yet the second names another client, with a phone number the
  // sale does not have. The page therefore has to print the entry's own columns and not those of
  // the sale.
  ExecSql(
      "INSERT INTO controlled_register (sale_id, receipt_no, dispensed_at, sku_code, product_name, batch_summary, "
      "qty, client_name, client_phone, prescriber_name, balance_after) VALUES "
      "(1, 'PHM-0001', '2026-06-01 08:00:00', 'TRM', 'Tramadol 50mg', 'T1 x2', 2, 'Mary', '', 'Dr Kim', 18), "
      "(1, 'PHM-0001', '2026-06-02 09:30:45', 'DZP', 'Diazepam <5mg>', 'D9 x1', 1, 'Peter', '254700111222', "
      "'Dr Wanjiru', 7);");
  store::TPharmacySettings settings;
  // Loading first keeps the remaining settings at their stored values when the record is saved
  // back. The prescriber heading checked below comes from one of them.
  store::LoadSettings(*db, settings);
  settings.client_singular = "Patient & Kin";
  ASSERT_TRUE(store::SaveSettings(*db, settings).Ok());

  const std::string html = RenderReport(*db, "controlled", TReportPeriod{"2026-06-01", "2026-06-02"});
  EXPECT_LT(html.find("Diazepam &lt;5mg&gt;"), html.find("Tramadol 50mg"));
  // The heading is upper-cased but the entity stays in lower case, so upper-casing has to come
  // before escaping; the other way round would spoil the entity.
  EXPECT_NE(html.find(">PATIENT &amp; KIN<"), std::string::npos);
  EXPECT_NE(html.find(">PRESCRIBING DOCTOR / CLINICIAN<"), std::string::npos);
  EXPECT_NE(html.find(">2026-06-02 09:30<"), std::string::npos);
  EXPECT_NE(html.find(">+254700111222</div>"), std::string::npos);
  EXPECT_NE(html.find("<div>Mary</div><div style=\"font-size:10.5px;color:#64748b\"></div>"), std::string::npos)
      << "an entry without phone keeps an empty small line";
  // The row is found by its balance of 18, and the quantity of 2 must stand in that same row.
  EXPECT_NE(RowWith(html, "18").find(">2<"), std::string::npos);
  EXPECT_EQ(html.find("No controlled / prescription entries dispensed yet."), std::string::npos);
  EXPECT_EQ(html.find("<tfoot>"), std::string::npos);
}

TEST_F(ReportTest, closing_report_covers_its_day_with_every_stored_sale_in_the_lifetime_column) {
  // One sale lies years before today and one years after, which tells the two columns apart: the
  // day holds only the 316.00 sale, while the lifetime column adds 1,000 + 316 + 1,234.50 =
  // 2,550.50.
  Sale("'PHM-0001', 'M-Pesa Till', 'A1', '', '', '', 1000, 0, 0, 1000, 600, '', '2019-03-01 10:00:00'");
  Sale("'PHM-0002', 'Cash', NULL, '', '', '', 200, 100, 16, 316, 100, '', '2026-06-15 09:00:00'");
  Sale("'PHM-0003', 'SHA Insurance', 'S1', '', '', '', 1234.5, 0, 0, 1234.5, 1000, '', '2030-01-01 09:00:00'");

  TForeignLocale foreign;
  const std::string html = RenderReport(*db, "summary");
  // Today (the 15th) holds one sale; the lifetime column keeps the designed figures.
  EXPECT_NE(html.find("GRAND TOTAL VERIFIED SALES (1 Receipts)"), std::string::npos);
  EXPECT_NE(html.find(">3 Receipts<"), std::string::npos);
  EXPECT_NE(html.find(">KES 2,550.50<"), std::string::npos) << "total sales";
  // Margin is total less cost, with VAT still in the total: 2,550.50 - (600 + 100 + 1,000) =
  // 850.50.
  EXPECT_NE(html.find(">KES 850.50<"), std::string::npos) << "gross margin";
  EXPECT_NE(html.find(">KES 1,000.00<"), std::string::npos) << "M-Pesa";
  EXPECT_NE(html.find(">KES 316.00<"), std::string::npos) << "cash";
  EXPECT_NE(html.find(">KES 1,234.50<"), std::string::npos) << "insurance";
  EXPECT_NE(html.find(">KES 2,434.50<"), std::string::npos) << "exempt";
  EXPECT_NE(html.find(">KES 100.00<"), std::string::npos) << "taxable net";
  EXPECT_NE(html.find(">KES 16.00<"), std::string::npos) << "VAT output";
}

TEST_F(ReportTest, report_page_is_a_whole_document_with_crlf_line_breaks) {
  store::TPharmacySettings settings;
  store::LoadSettings(*db, settings);
  // The stored text mixes the three styles of line break, so the conversion has to reach the
  // content and not just the page's own markup.
  settings.tagline = "line one\nline two\r\nline three\rend";
  ASSERT_TRUE(store::SaveSettings(*db, settings).Ok());

  const std::string path = base.File("exports/nested/page.html");
  std::string stale;
  // 55,000 characters of old text, long enough to leave a visible tail if a shorter page were
  // written over it without truncating the file.
  for (int i = 0; i < 5000; ++i) stale += "STALE-PAGE ";
  testing::WriteFile(path, stale);
  ASSERT_TRUE(SaveReportPage(*db, "expiry", path));
  const std::string page = ReadFile(path);
  EXPECT_EQ(page.rfind("<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>ApotraxPOS Official "
                       "Report</title><style>body{background:#f1f5f9;margin:24px;font-family:system-ui,sans-serif}"
                       "@media print{body{background:#fff;margin:0}.jr-paper{border:none!important}}</style></head>"
                       "<body><div class=\"jr-paper\"",
                       0),
            0u);
  // Guards the next line: with a shorter page the unsigned subtraction would wrap round and substr
  // would throw. The expected ending is exactly 16 characters long.
  ASSERT_GE(page.size(), 16u);
  EXPECT_EQ(page.substr(page.size() - 16), "</body></html>\r\n");
  EXPECT_NE(page.find("line one\r\nline two\r\nline three\r\nend"), std::string::npos);
  // Equal counts mean that no line feed stands without a carriage return before it, and the next
  // check rules out a lone carriage return.
  EXPECT_EQ(Count(page, "\n"), Count(page, "\r\n"));
  EXPECT_EQ(Count(page, "\r"), Count(page, "\r\n"));
  EXPECT_EQ(page.find("STALE-PAGE"), std::string::npos) << "the earlier file is replaced, not appended to";
  EXPECT_NE(page.find(">EXP-20260615<"), std::string::npos);
}

TEST_F(ReportTest, report_page_that_cannot_be_written_throws) {
  std::filesystem::create_directories(base.File("exports/taken.html"));  // a folder where the file should go
  // A folder already has the target's name here; below, a plain file stands where the parent
  // folder should be. Both failures must surface as an exception, of a type left open, not as a
  // false result.
  EXPECT_THROW(SaveReportPage(*db, "summary", base.File("exports/taken.html")), std::exception);
  testing::WriteFile(base.File("blocker"), "a file, not a folder");
  EXPECT_THROW(SaveReportPage(*db, "summary", base.File("blocker/page.html")), std::exception);
}

TEST(CrLfLinesTest, every_line_break_becomes_crlf_and_the_last_line_is_ended) {
  // Empty text stays empty, as it has no line to end. Only a carriage return followed by a line
  // feed forms one break; in the reverse order they are two, so "a\n\r" gives an extra empty line.
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},
      {"a", "a\r\n"},
      {"a\n", "a\r\n"},
      {"a\r\n", "a\r\n"},
      {"a\rb", "a\r\nb\r\n"},
      {"a\n\nb", "a\r\n\r\nb\r\n"},
      {"a\r\n\r\nb\n", "a\r\n\r\nb\r\n"},
      {"\n", "\r\n"},
      {"a\n\r", "a\r\n\r\n"},
  };
  for (const auto& [in, out] : cases) {
    // PrintToString shows the line breaks as escapes, which keeps the failing case readable.
    SCOPED_TRACE(::testing::PrintToString(std::string(in)));
    EXPECT_EQ(CrLfLines(in), out);
  }
}

}  // namespace
}  // namespace apotrax::documents

namespace apotrax::documents {
namespace {

// Movements outside a sale sit in the controlled register's time line with their balance, and the
// sales register lists the credit notes with the net takings.
TEST_F(ReportTest, registers_list_controlled_movements_in_time_order_and_credit_notes_with_the_net) {
  // The balances form one chain: the sale of 3 leaves 7, the refund puts 1 back for 8, and the
  // adjustment takes 2 away for 6. The times rise in the same order, so the newest-first page must
  // list them in reverse.
  Sale("'PHM-0001', 'Cash', NULL, '', '', '', 300, 0, 0, 300, 100, '', '2026-06-14 10:00:00'");
  ExecSql(
      "INSERT INTO controlled_register (sale_id, receipt_no, dispensed_at, sku_code, product_name, batch_summary, qty, "
      "client_name, prescriber_name, balance_after) VALUES (1, 'PHM-0001', '2026-06-14 10:00:00', 'MOR', 'Morphine "
      "10mg', 'M1', 3, 'Amina', 'Dr. Otieno', 7);");
  ExecSql(
      "INSERT INTO controlled_movements (moved_at, kind, reference, product_id, sku_code, product_name, batch_no, "
      "qty_change, balance_after, actor, note) VALUES ('2026-06-14 12:00:00', 'REFUND', 'CRN-2026-0001', 1, 'MOR', "
      "'Morphine 10mg', 'M1', 1, 8, 'owner', 'sealed pack'), ('2026-06-15 08:00:00', 'ADJUSTMENT', 'ADJ-1', 1, "
      "'MOR', 'Morphine 10mg', 'M1', -2, 6, 'owner', 'damaged');");
  ExecSql(
      "INSERT INTO customer_refunds (credit_note_no, sale_id, receipt_no, reason, refund_mode, refund_ref, total_kes, "
      "created_at) VALUES ('CRN-2026-0001', 1, 'PHM-0001', 'sealed pack', 'M-Pesa', 'QRV1', 100, '2026-06-14 "
      "12:00:00');");

  const TReportPeriod both_days{"2026-06-14", "2026-06-15"};
  const std::string controlled = RenderReport(*db, "controlled", both_days);
  const std::size_t adjustment = controlled.find("ADJ-1");
  const std::size_t refund = controlled.find("CRN-2026-0001");
  const std::size_t sale = controlled.find(">PHM-0001<");
  // Presence is asserted before order, because a missing later text would be npos and satisfy the
  // comparison.
  ASSERT_NE(adjustment, std::string::npos);
  ASSERT_NE(refund, std::string::npos);
  ASSERT_NE(sale, std::string::npos);
  EXPECT_LT(adjustment, refund) << "newest first";
  EXPECT_LT(refund, sale);
  EXPECT_NE(controlled.find("Customer refund"), std::string::npos);
  EXPECT_NE(controlled.find(">+1 back<"), std::string::npos);
  EXPECT_NE(RowWith(controlled, "6").find("Stock adjustment"), std::string::npos) << "balance after the adjustment";

  const std::string reg = RenderReport(*db, "register", both_days);
  EXPECT_NE(reg.find(">CRN-2026-0001<"), std::string::npos);
  EXPECT_NE(reg.find("REFUNDS (1 Credit Notes)"), std::string::npos);
  // The fragment stops at the colour property on purpose of matching: label and figure cell must
  // be neighbours, while the colour value is left open.
  EXPECT_NE(reg.find("NET TAKINGS (SALES LESS REFUNDS)</td><td style=\"padding:10px;border-top:2px solid "
                     "#94a3b8;text-align:right;font-family:monospace;color:"),
            std::string::npos);
  EXPECT_NE(reg.find(">KES 200.00<"), std::string::npos) << "300 sold less 100 refunded";
}

}  // namespace
}  // namespace apotrax::documents
