// The export compared byte for byte with files the export wrote before it
// streamed its rows and took a range (tests/documents/golden/, written by the
// earlier whole-store export of the same store): a small store whose every
// sale, refund and controlled movement falls on the pinned day, exported for
// that day. The two registers now state their period in one line of their
// own, which the earlier files did not have; that line is checked and taken
// out before the comparison. Also the sinks the reports are written through.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "documents/ureport.h"
#include "tests/support/temp_folder.h"

namespace apotrax::documents {
namespace {

using apotrax::testing::ReadFile;
using apotrax::testing::StoreTest;

// Fills a small store with one day of sales, stock, refunds and controlled movements, then renders
// its reports and compares them with stored files or expected rows. The fixture inserts the same
// rows before each of its tests, so the expected counts and references depend on that data. One
// path runs the full export into a folder, another renders the controlled register page by page
// into a string. The last two tests leave the reports aside and feed the JSON and file sinks
// directly, with awkward bytes and line ends.
const char* const kGoldenFiles[] = {"1_closing_sales_vat_signoff.html", "2_fefo_expiry_watchlist.html",
                                    "3_controlled_drugs_register.html", "4_dispensing_sales_register.html",
                                    "dispensing_sales_audit.csv"};

std::string GoldenFolder() {
  return std::string(APOTRAX_SOURCE_DIR) + "/tests/documents/golden/";
}

class ExportGolden : public StoreTest {
 protected:
  // The base SetUp has to run first, since the inserts need the store it prepares. The rows then
  // go in with fixed ids, because batches, sales and register rows refer to them by number.
  void SetUp() override {
    StoreTest::SetUp();
    ExecSql(
        "INSERT INTO products (id, sku_code, product_name, unit_label, sell_price_kes, is_controlled, created_at) "
        "VALUES (1, 'MOR', 'Morphine 10mg', 'Amp', 250, 1, '2026-01-01 08:00:00'), (2, 'PCM', 'Paracetamol "
        "\"500\" <mg> & co', 'Tab', 5, 0, '2026-01-01 08:00:00'), (3, 'AMX', 'Amoxicillin Ñandú', 'Cap', 12.5, 0, "
        "'2026-01-01 08:00:00');");
    // All four batches still have stock, so all count in the watchlist. On 15 June 2026 A1 is past
    // its expiry, P1 has 16 days left, M1 and A2 expire later, and A2 is quarantined.
    ExecSql(
        "INSERT INTO stock_batches (product_id, batch_no, expiry_date, cost_price_kes, qty_received, qty_remaining, "
        "status, received_at) VALUES (1, 'M1', '2027-03-31', 120, 20, 6, 'ACTIVE', '2026-01-01 08:00:00'), (2, "
        "'P1', '2026-07-01', 2.5, 500, 480, 'ACTIVE', '2026-01-01 08:00:00'), (3, 'A1', '2026-05-01', 6.25, 100, "
        "40, 'ACTIVE', '2026-01-01 08:00:00'), (3, 'A2', '2028-01-31', 6.5, 100, 100, 'QUARANTINED', '2026-01-01 "
        "08:00:00');");
    // Sales 1 and 3 sit on the first and last second of the day, so a range that leaves out either
    // end loses a row. Sale 2 carries quotes, a comma and a line feed, which the CSV has to quote,
    // and its net and VAT add up: 86.21 + 13.79 = 100. The client name of sale 3 starts with "=",
    // which a spreadsheet could take for a formula.
    ExecSql(
        "INSERT INTO dispense_sales (id, receipt_no, payment_mode, ref_code, client_name, client_phone, "
        "prescriber_name, exempt_subtotal_kes, taxable_net_kes, vat16_kes, total_kes, total_cost_kes, notes, "
        "created_at) VALUES (1, 'PHM-0001', 'Cash', NULL, '', '', '', 500, 0, 0, 500, 240, '', '2026-06-15 "
        "00:00:00'), (2, 'PHM-0002', 'M-Pesa Till', 'QWE\"1', 'Mama \"Njeri\", Ltd', '254712345678', 'Dr. Otieno', "
        "0, 86.21, 13.79, 100, 50, 'first line' || char(10) || 'second line', '2026-06-15 09:15:00'), (3, "
        "'PHM-0003', 'Visa card', 'C-9', '=HYPERLINK(1)', '', '', 250, 0, 0, 250, 120, '', '2026-06-15 "
        "23:59:59');");
    ExecSql(
        "INSERT INTO controlled_register (sale_id, receipt_no, dispensed_at, sku_code, product_name, batch_summary, "
        "qty, client_name, client_phone, prescriber_name, balance_after) VALUES (1, 'PHM-0001', '2026-06-15 "
        "00:00:00', 'MOR', 'Morphine 10mg', 'M1', 2, 'Amina', '254700000001', 'Dr. Otieno', 8), (3, 'PHM-0003', "
        "'2026-06-15 23:59:59', 'MOR', 'Morphine 10mg', 'M1', 1, 'Baraka', '', 'Dr. Wanjiru', 6);");
    // Together with the register rows above, the balances form one chain: 8 after the first sale,
    // +1 gives 9, -2 gives 7, and the last sale of 1 gives 6, the quantity left in batch M1. Keep
    // the chain whole when changing a quantity.
    ExecSql(
        "INSERT INTO controlled_movements (moved_at, kind, reference, product_id, sku_code, product_name, batch_no, "
        "qty_change, balance_after, actor, note) VALUES ('2026-06-15 12:00:00', 'REFUND', 'CRN-2026-0001', 1, "
        "'MOR', 'Morphine 10mg', 'M1', 1, 9, 'owner', 'sealed <pack>'), ('2026-06-15 13:00:00', 'ADJUSTMENT', "
        "'ADJ-1', 1, 'MOR', 'Morphine 10mg', 'M1', -2, 7, 'owner', 'damaged');");
    ExecSql(
        "INSERT INTO customer_refunds (credit_note_no, sale_id, receipt_no, reason, refund_mode, refund_ref, "
        "total_kes, created_at) VALUES ('CRN-2026-0001', 1, 'PHM-0001', 'sealed pack', 'M-Pesa', 'QRV1', 250, "
        "'2026-06-15 12:00:00');");
  }
};

// The range has the same day at both ends, which covers that whole day, and the stored files hold
// the full content of the store, so any row dropped or added shows as a difference.
TEST_F(ExportGolden, export_of_the_day_equals_the_earlier_whole_store_export) {
  store::TReportSnapshot snapshot(*db, store::TReportSnapshot::TSameConnection{});
  TExportProgress progress;
  const TExportResult result = ExportReports(snapshot, base.Path(), {"2026-06-15", "2026-06-15"}, &progress);
  const std::string period_line =
      "<div class=\"jr-period\" style=\"font-size:13px;font-weight:800;margin-bottom:12px\">Period: 15 Jun "
      "2026</div>";
  for (const char* name : kGoldenFiles) {
    SCOPED_TRACE(name);
    std::string written = ReadFile(result.folder + name);
    const bool is_register = std::string(name).find("register") != std::string::npos;
    const std::size_t line = written.find(period_line);
    // The period line must be there in the two files with "register" in their name and absent from
    // the others. Taking it out unchecked would let a missing or stray line pass.
    EXPECT_EQ(line != std::string::npos, is_register);
    if (line != std::string::npos) written.erase(line, period_line.size());
    EXPECT_EQ(written, ReadFile(GoldenFolder() + name));
  }
  // 3 sales twice (register and audit), 1 credit note, 4 stocked batches, 4 controlled rows.
  EXPECT_EQ(progress.rows_total.load(), 15);
  EXPECT_EQ(progress.rows_done.load(), 15);
}

// The controlled register a page at a time gives the same rows as all at
// once, including rows of the same time from both sources.
TEST_F(ExportGolden, controlled_register_pages_follow_each_other_without_gaps_or_repeats) {
  // DSP-1 shares its second with sale PHM-0003, to test the order between the two sources. ADJ-0
  // lies one day earlier and must stay out of the range.
  ExecSql(
      "INSERT INTO controlled_movements (moved_at, kind, reference, product_id, sku_code, product_name, batch_no, "
      "qty_change, balance_after, actor, note) VALUES ('2026-06-15 23:59:59', 'DISPOSAL', 'DSP-1', 1, 'MOR', "
      "'Morphine 10mg', 'M1', -1, 5, 'owner', ''), ('2026-06-14 09:00:00', 'ADJUSTMENT', 'ADJ-0', 1, 'MOR', "
      "'Morphine 10mg', 'M1', 1, 10, 'owner', '');");
  store::TReportSnapshot snapshot(*db, store::TReportSnapshot::TSameConnection{});
  // Pulls the reference of each row from the HTML by the exact style of its cell, reading up to
  // the next "<". A change to that style in the report makes the list come back empty, so the
  // string here must follow it.
  auto references = [](const std::string& html) {
    std::vector<std::string> out;
    const std::string cell = "<div style=\"font-weight:700;font-family:monospace\">";
    for (std::size_t at = html.find(cell); at != std::string::npos; at = html.find(cell, at + 1)) {
      const std::size_t start = at + cell.size();
      out.push_back(html.substr(start, html.find('<', start) - start));
    }
    return out;
  };
  std::string whole;
  TTextSink whole_sink(whole);
  const TReportPageInfo all = RenderReport(snapshot, "controlled", {"2026-06-15", "2026-06-15"}, {}, whole_sink);
  EXPECT_TRUE(all.next.empty());
  const std::vector<std::string> expected = {"DSP-1", "PHM-0003", "ADJ-1", "CRN-2026-0001", "PHM-0001"};
  EXPECT_EQ(references(whole), expected) << "the day only, newest first; a movement after a sale of its second";

  // A limit of 1 puts a page break between the two rows of 23:59:59, where a marker holding only
  // the time would skip or repeat one. A limit of 2 gives pages of 2, 2 and 1, and 5 fills one
  // page exactly.
  for (std::int64_t limit : {1, 2, 4, 5}) {
    SCOPED_TRACE(limit);
    std::vector<std::string> paged;
    TReportPaging paging{"", limit};
    // Five rows need far fewer than ten pages; the cap ends the loop if a marker ever fails to
    // move on, and the comparison below then reports the repeats.
    for (int page = 0; page < 10; ++page) {
      std::string html;
      TTextSink sink(html);
      const TReportPageInfo info = RenderReport(snapshot, "controlled", {"2026-06-15", "2026-06-15"}, paging, sink);
      const std::vector<std::string> got = references(html);
      EXPECT_LE(static_cast<std::int64_t>(got.size()), limit);
      paged.insert(paged.end(), got.begin(), got.end());
      if (info.next.empty()) break;
      EXPECT_TRUE(IsReportMarker("controlled", info.next)) << info.next;
      paging.after = info.next;
    }
    EXPECT_EQ(paged, expected);
  }
}

TEST(ReportSinks, json_sink_escapes_in_one_pass_and_replaces_bytes_that_are_not_utf8) {
  // Valid multi-byte characters pass unchanged, while each byte that belongs to no valid sequence
  // becomes its own U+FFFD (EF BF BD): the cut E2 82 gives two, the surrogate ED A0 80 gives
  // three.
  const struct {
    std::string in;
    std::string shown;  // the string a JSON reader gets back
  } cases[] = {
      {"<td style=\"a\">x</td>", "<td style=\"a\">x</td>"},
      {"back\\slash, tab\t, line\r\n, bell\x07", "back\\slash, tab\t, line\r\n, bell\x07"},
      {"Ñandú \xE2\x82\xAC \xF0\x9F\x92\x8A", "Ñandú \xE2\x82\xAC \xF0\x9F\x92\x8A"},
      {"bad \xFF byte, cut \xE2\x82, overlong \xC0\xAF, surrogate \xED\xA0\x80",
       "bad \xEF\xBF\xBD byte, cut \xEF\xBF\xBD\xEF\xBF\xBD, overlong \xEF\xBF\xBD\xEF\xBF\xBD, surrogate "
       "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    // The sink writes only the inside of the JSON string, so the quotes and braces around it are
    // added here by hand.
    std::string body = "{\"html\":\"";
    {
      TJsonTextSink sink(body);
      sink += c.in;
      sink += std::string(70 * 1024, 'x');  // past one chunk
      // Whatever the sink still holds has to reach body before the closing quote is appended, or
      // the end of the text would land outside the string.
      sink.Flush();
    }
    body += "\"}";
    // With exceptions turned off, bad JSON gives a discarded value, so the assertion can print the
    // start of the body.
    const auto parsed = nlohmann::json::parse(body, nullptr, false);
    ASSERT_FALSE(parsed.is_discarded()) << body.substr(0, 200);
    EXPECT_EQ(parsed["html"].get<std::string>(), c.shown + std::string(70 * 1024, 'x'));
  }
}

TEST_F(ExportGolden, file_sink_writes_what_crlf_lines_gives_whatever_the_pieces_and_nothing_when_it_fails) {
  // The texts mix CRLF, lone CR and lone LF, and include a CR as the last byte, where no following
  // byte tells whether it was half of a pair.
  const char* const texts[] = {"", "a", "a\n", "a\r\nb\rc\nd", "\r\n\r\n", "x\r", "\n\rend"};
  for (const char* text : texts) {
    SCOPED_TRACE(::testing::PrintToString(std::string(text)));
    for (bool one_byte_pieces : {false, true}) {
      const std::string path = base.File("sink/out.html");
      {
        TFileSink sink(path, /*crlf_lines=*/true);
        if (one_byte_pieces) {
          for (const char* c = text; *c; ++c) {
            // One byte per write splits every CRLF across two flushes, so the sink must remember a
            // CR from the previous piece or it would count one line end as two.
            sink += *c;
            sink.Flush();
          }
        } else {
          sink += text;
        }
        // Finish completes the file; the block then destroys the sink before the file is read
        // back.
        sink.Finish();
      }
      EXPECT_EQ(ReadFile(path), CrLfLines(text));
    }
  }
  {
    TFileSink sink(base.File("sink/broken.html"), true);
    sink += "half a page";
    // Flushed so that the half page has left the buffer before the sink is dropped. Afterwards
    // neither the final name nor the .part file may remain, so a broken export cannot be mistaken
    // for a finished one.
    sink.Flush();
  }  // dropped without Finish: a failure part way
  EXPECT_FALSE(std::filesystem::exists(base.File("sink/broken.html")));
  EXPECT_FALSE(std::filesystem::exists(base.File("sink/broken.html.part")));
}

}  // namespace
}  // namespace apotrax::documents
