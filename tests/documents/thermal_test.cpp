/*
 * Pins down, character by character, the text that TReceiptFormatter lays out for receipt
 * printers, on lines of 42 columns or, when a width of 32 is passed, on narrower ones. The
 * whole-receipt tests take a sample sale and settings, change a few fields, render them, and pass
 * the text through Lines, which checks the line ends before anything is compared. The later tests
 * drive the layout helpers on their own with tables of inputs and expected lines. Widths are
 * counted in code points throughout, so accented letters and emoji take one column each. The tests
 * share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "documents/ureceipt.h"
#include "documents/utf8_text.h"
#include "tests/documents/sample_sale.h"

namespace apotrax::documents {
namespace {

using F = TReceiptFormatter;

// Callers pass zero or more: a negative count would turn into a huge size in the cast, and the
// string constructor would throw.
std::string Blanks(int n) {
  return std::string(static_cast<std::size_t>(n), ' ');
}

// Splits printed text into its lines, failing the test unless every line ends
// in CR LF and no CR or LF appears inside a line.
std::vector<std::string> Lines(const std::string& text) {
  // Empty text gives an empty list without a failure, which the blank-input case of WrapText
  // relies on.
  std::vector<std::string> lines;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t end = text.find("\r\n", pos);
    if (end == std::string::npos) {
      // Records the failure without stopping the test. The unterminated tail is left out of the
      // result, so a later comparison shows it as missing too.
      ADD_FAILURE() << "text does not end in CR LF: " << text.substr(pos);
      break;
    }
    const std::string line = text.substr(pos, end - pos);
    // Searching for the pair above passes over a lone CR or LF, so it would end up inside a line.
    // This search takes the two characters as a set and finds either one.
    EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos) << "stray line break in: " << line;
    lines.push_back(line);
    pos = end + 2;
  }
  return lines;
}

std::string Repeat(const std::string& unit, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += unit;
  return out;
}

// Line limits are compared with this count and not with size(), which would report lines holding
// accented letters as too wide.
std::size_t Width(const std::string& line) {
  return utf8::Length(line);
}

// True when the text is well-formed UTF-8, i.e. no sequence was cut.
bool IsWellFormed(const std::string& text) {
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t length = utf8::SequenceLength(text, pos);
    // One-byte characters end at 0x7F in UTF-8, so a length of 1 on a higher byte means that the
    // byte belongs to no complete sequence.
    if (length == 1 && static_cast<unsigned char>(text[pos]) >= 0x80) return false;
    pos += length;
  }
  return true;
}

TEST(ThermalReceipt, prints_the_whole_sale_in_42_columns) {
  const std::string text = F::RenderThermalReceipt(testing::SampleSale(), testing::SampleSettings());
  // The item and total lines have a left part of 29 columns and a right-aligned figure of 13: "
  // 20 x 5.00" is 11 wide plus 18 blanks, then 7 blanks and the 6 of "100.00". Centred lines round
  // the left margin down, so the 15-column address gets 13 blanks, from 27 / 2.
  const std::vector<std::string> expected = {
      std::string(42, '='),
      Blanks(9) + "MJI ZARODUD & HEALTHCARE",
      Blanks(13) + "P.O. Box 9 Meru",
      Blanks(10) + "PPB P1234 / P05123456",
      std::string(42, '='),
      "RECEIPT NO     : PHM-2026-0001",
      "Date & Time    : 2026-06-15 10:30:00",
      "Patient / Custo: Amina Wanjiru",
      "Prescriber     : Dr. Otieno",
      "Payment        : M-Pesa [QFT7XK2LM9]",
      std::string(42, '-'),
      " DISPENSED ITEM / BATCH" + Blanks(6) + Blanks(4) + "TOTAL KES",
      std::string(42, '-'),
      "Paracétamol 500mg Tablets",  // wrapped texts start at column 0; only later lines are indented
      "  20 x 5.00" + Blanks(18) + Blanks(7) + "100.00",
      "Batch: LOT7 (Exp 2027-03-31) x20",
      "Amoxicillin 250mg Capsules",
      "  2 x 1,160.00" + Blanks(15) + Blanks(5) + "2,320.00",
      "Batch: AMX-22 (Exp 2026-12-31) x2",
      std::string(42, '-'),
      " Zero-Rated / Exempt" + Blanks(9) + Blanks(7) + "100.00",
      " Taxable Net (16%)" + Blanks(11) + Blanks(5) + "2,000.00",
      " VAT 16% Output" + Blanks(14) + Blanks(7) + "320.00",
      std::string(42, '='),
      " GRAND TOTAL (KES)" + Blanks(11) + Blanks(5) + "2,420.00",
      std::string(42, '='),
      "In Words: Kenya Shillings Two Thousand",
      "  Four Hundred Twenty Only",
      std::string(42, '-'),
      "Follow prescribed dosage carefully. Store",
      "medicines away from children.",
      "Dispensing Pharmacist / Tech:",
      "___________________",
  };
  EXPECT_EQ(Lines(text), expected);
}

TEST(ThermalReceipt, item_heading_and_total_lines_are_42_columns_wide_and_never_wider) {
  store::TSaleReceiptRecord sale = testing::SampleSale();
  // The figure 99,999,999.99 is 13 characters long, the widest that still fits its field with no
  // padding.
  sale.items = {testing::SampleLine("Big order", 1, 99999999.99, "EXEMPT", "L1", "", false)};
  sale.exempt_subtotal_kes = sale.total_kes = 99999999.99;
  std::vector<std::string> lines = Lines(F::RenderThermalReceipt(sale, testing::SampleSettings()));
  for (const char* start : {"  1 x 99,999,999.99", " DISPENSED ITEM", " Zero-Rated", " GRAND TOTAL"}) {
    SCOPED_TRACE(start);
    // Without this flag the width check would pass unnoticed if no printed line began with the
    // expected text.
    bool seen = false;
    for (const std::string& line : lines) {
      if (line.rfind(start, 0) != 0) continue;
      seen = true;
      EXPECT_EQ(Width(line), 42u) << line;
    }
    EXPECT_TRUE(seen);
  }

  // A figure wider than 13 columns is not cut: its field widens and the line keeps to 42 columns.
  sale.items[0].line_total_kes = sale.items[0].unit_price_kes = 123456789.0;
  // The figure is now 14 characters long, so the left part gives up one column: 20 characters and
  // 8 blanks make 28, and 28 + 14 is 42.
  lines = Lines(F::RenderThermalReceipt(sale, testing::SampleSettings()));
  bool seen = false;
  for (const std::string& line : lines) {
    if (line.rfind("  1 x 123,456,789.00", 0) != 0) continue;
    seen = true;
    EXPECT_EQ(line, "  1 x 123,456,789.00" + Blanks(8) + "123,456,789.00");
  }
  EXPECT_TRUE(seen);
}

// Every letter of `text` but blanks, line breaks and the rules' marks, in order:
// what must survive any layout.
std::string Letters(const std::string& text) {
  std::string out;
  // The cast matters where char is signed: bytes of multi-byte letters would be negative there,
  // fail the comparison and drop out of the check. Hyphens inside words go as well, which is
  // harmless because both receipts are treated alike.
  for (const char c : text)
    if (static_cast<unsigned char>(c) > 32 && c != '=' && c != '-') out += c;
  return out;
}

TEST(ThermalReceipt, prints_the_whole_sale_in_32_columns_for_58mm_paper) {
  const std::string text = F::RenderThermalReceipt(testing::SampleSale(), testing::SampleSettings(), 32);
  const std::vector<std::string> lines = Lines(text);
  for (const std::string& line : lines) EXPECT_LE(Width(line), 32u) << line;
  // Labels shrink to 12 columns here, which leaves 18 for the value after the colon and blank. The
  // date with its time is 19 long, so the time moves down. The item heading (23) and "TOTAL KES"
  // (9) would fill all 32 columns with no blank between them, so they take two lines. The first
  // batch text is exactly 32 long and stays whole; the second is 33 and wraps.
  const std::vector<std::string> expected = {
      std::string(32, '='),
      Blanks(4) + "MJI ZARODUD & HEALTHCARE",
      Blanks(8) + "P.O. Box 9 Meru",
      Blanks(5) + "PPB P1234 / P05123456",
      std::string(32, '='),
      "RECEIPT NO  : PHM-2026-0001",
      "Date & Time : 2026-06-15",
      "              10:30:00",
      "Patient / Cu: Amina Wanjiru",
      "Prescriber  : Dr. Otieno",
      "Payment     : M-Pesa",
      "              [QFT7XK2LM9]",
      std::string(32, '-'),
      " DISPENSED ITEM / BATCH",  // heading and its figure do not fit side by side
      Blanks(23) + "TOTAL KES",
      std::string(32, '-'),
      "Paracétamol 500mg Tablets",
      "  20 x 5.00" + Blanks(15) + "100.00",
      "Batch: LOT7 (Exp 2027-03-31) x20",
      "Amoxicillin 250mg Capsules",
      "  2 x 1,160.00" + Blanks(10) + "2,320.00",
      "Batch: AMX-22 (Exp 2026-12-31)",
      "    x2",
      std::string(32, '-'),
      " Zero-Rated / Exempt" + Blanks(6) + "100.00",
      " Taxable Net (16%)" + Blanks(6) + "2,000.00",
      " VAT 16% Output" + Blanks(11) + "320.00",
      std::string(32, '='),
      " GRAND TOTAL (KES)" + Blanks(6) + "2,420.00",
      std::string(32, '='),
      "In Words: Kenya Shillings Two",
      "  Thousand Four Hundred Twenty",
      "  Only",
      std::string(32, '-'),
      "Follow prescribed dosage",
      "carefully. Store medicines away",
      "from children.",
      "Dispensing Pharmacist / Tech:",
      "___________________",
  };
  EXPECT_EQ(lines, expected);
}

// Figures far wider than their field, long labels and words: every line stays
// within the paper at both widths, and every letter of the 80 mm receipt is on
// the 58 mm one too (the client label is cut to its field at both widths).
TEST(ThermalReceipt, nothing_is_lost_or_runs_past_the_paper_at_either_width) {
  store::TSaleReceiptRecord sale = testing::SampleSale();
  sale.items.push_back(testing::SampleLine("Supercalifragilisticexpialidocious-Syrup-Extra-Strength 100ml", 1234567,
                                           98765432.1, "VAT16", "VERYLONGBATCHCODE-0123456789-ABCDEFGHIJ x1", "",
                                           false));
  // The totals are set apart from the items and do not add up with them. They are still expected
  // in print, so the receipt takes them from the sale record and does not sum the lines.
  sale.exempt_subtotal_kes = 121932621734567.0;
  sale.taxable_net_kes = 1000000000.0;
  sale.vat16_kes = 160000000.5;
  sale.total_kes = 987654321987.25;
  store::TPharmacySettings settings = testing::SampleSettings();
  // The label must fit the 12-column field of the narrow receipt. A longer one would be cut at 15
  // columns on one receipt and at 12 on the other, and the final comparison of letters would fail.
  settings.client_singular = "Patient";
  settings.receipt_footer = "Asante sana! Karibu tena â Dawa salama, bei nafuu.";
  const std::string wide = F::RenderThermalReceipt(sale, settings, 42);
  const std::string narrow = F::RenderThermalReceipt(sale, settings, 32);
  for (const auto& [text, width] : {std::pair{wide, 42u}, std::pair{narrow, 32u}}) {
    SCOPED_TRACE(width);
    const std::vector<std::string> lines = Lines(text);
    for (const std::string& line : lines) EXPECT_LE(Width(line), width) << line;
    EXPECT_TRUE(IsWellFormed(text));
    // The last figure is the line total, 1234567 x 98765432.1. In exact decimals it ends in .70,
    // but the nearest values a double can hold give .69.
    for (const char* figure : {"121,932,621,734,567.00", "1,000,000,000.00", "160,000,000.50", "987,654,321,987.25",
                               "121,932,543,211,400.69"}) {
      bool whole = false;
      // Comparing letters alone would not notice a figure broken over two lines, because line
      // breaks are dropped there. Finding it inside a single line does.
      for (const std::string& line : lines) whole = whole || line.find(figure) != std::string::npos;
      EXPECT_TRUE(whole) << figure << " is not printed whole on one line";
    }
  }
  // Wrapping falls at different places on the two papers, but with blanks and breaks removed the
  // same characters must follow in the same order.
  EXPECT_EQ(Letters(narrow), Letters(wide));
}

TEST(ThermalReceipt, walk_in_sale_has_no_client_or_prescriber_field_and_special_characters_stay_raw) {
  store::TSaleReceiptRecord sale = testing::SampleSale();
  sale.client_name = "";
  sale.client_phone = "";
  sale.prescriber_name = "";
  sale.payment_mode = "Cash";
  sale.ref_code = "";
  sale.items[0].product_name = "Cream <B&C> \"Extra\"";
  const std::string text = F::RenderThermalReceipt(sale, testing::SampleSettings());
  const std::vector<std::string> lines = Lines(text);
  // Three centred lines between two rules take indexes 0 to 4 and the receipt number takes 5. With
  // the client and prescriber gone, payment comes straight after the date. FieldLine would print a
  // dash for an empty value, so it is the receipt that leaves these fields out.
  EXPECT_EQ(lines[6], "Date & Time    : 2026-06-15 10:30:00");
  EXPECT_EQ(lines[7], "Payment        : Cash");
  EXPECT_EQ(text.find("Prescriber"), std::string::npos);
  EXPECT_EQ(text.find("Patient"), std::string::npos);
  // The line breaks on both sides prove that the name stands alone on its line, with its quotes
  // and angle brackets unchanged.
  EXPECT_NE(text.find("\r\nCream <B&C> \"Extra\"\r\n"), std::string::npos);
  EXPECT_EQ(text.find("&amp;"), std::string::npos);
}

TEST(ThermalReceipt, sale_without_lines_has_an_empty_item_section) {
  store::TSaleReceiptRecord sale = testing::SampleSale();
  sale.items.clear();
  const std::string text = F::RenderThermalReceipt(sale, testing::SampleSettings());
  const std::string dashes = std::string(42, '-') + "\r\n";
  // The rule under the heading and the rule above the totals meet with nothing between them, not
  // even a blank line.
  EXPECT_NE(text.find("TOTAL KES\r\n" + dashes + dashes + " Zero-Rated"), std::string::npos);
}

// A width of zero or less gives an empty string. The emoji cases show the unit of counting: "Dawa"
// with a blank and two emoji is 7 columns but 13 bytes, so width 7 keeps it whole and width 6
// drops one complete emoji.
TEST(PadRight, cuts_or_fills_by_code_points) {
  struct Case {
    std::string text;
    int width;
    std::string padded;
  } cases[] = {
      {"abc", 5, "abc  "},
      {"abcdef", 3, "abc"},
      {"abc", 3, "abc"},
      {"abc", 0, ""},
      {"abc", -4, ""},
      {"", 2, "  "},
      {"Paracétamol", 6, "Paracé"},
      {"é", 3, "é  "},
      {"Dawa 🌿🌿", 7, "Dawa 🌿🌿"},
      {"Dawa 🌿🌿", 6, "Dawa 🌿"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text + "/" + std::to_string(c.width));
    EXPECT_EQ(F::PadRight(c.text, c.width), c.padded);
  }
}

// The indent applies from the second line on and uses up columns there: 85 letters with indent 1
// split into 42, 41 and 2. The tail of a cut word stays open for the next word, as in "cc dd".
// Text of blanks alone gives no line at all.
TEST(WrapText, wraps_words_and_cuts_long_words_within_42_columns) {
  const std::string x50(50, 'x');
  struct Case {
    std::string text;
    int indent;
    std::vector<std::string> lines;
  } cases[] = {
      {"   ", 1, {}},
      {"  short text  ", 3, {"short text"}},
      // A 50-character name: 42 characters, then the indent and the last 8.
      {x50, 1, {std::string(42, 'x'), " " + std::string(8, 'x')}},
      // Every cut piece ends within 42 columns, indent included.
      {std::string(85, 'y'), 1, {std::string(42, 'y'), " " + std::string(41, 'y'), " yy"}},
      {std::string(84, 'z'), 2, {std::string(42, 'z'), "  " + std::string(40, 'z'), "  zz"}},
      // A word that fills a whole line after a pending word is cut on its new line.
      {"ab " + std::string(42, 'w'), 1, {"ab", " " + std::string(41, 'w'), " w"}},
      {"aaaa bbbb " + std::string(40, 'c') + " dd", 4, {"aaaa bbbb", "    " + std::string(38, 'c'), "    cc dd"}},
      // Exactly 42 fits; one more goes to the next line.
      {std::string(20, 'a') + " " + std::string(21, 'b'), 2, {std::string(20, 'a') + " " + std::string(21, 'b')}},
      {std::string(20, 'a') + " " + std::string(22, 'b'), 2, {std::string(20, 'a'), "  " + std::string(22, 'b')}},
      // Blanks and line breaks inside the text only separate words.
      {"Line one\r\nLine\ttwo   three", 0, {"Line one Line two three"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // No width is passed, so these cases also hold the default of 42 columns in place.
    const std::string wrapped = F::WrapText(c.text, c.indent);
    EXPECT_EQ(Lines(wrapped), c.lines);
  }
}

TEST(WrapText, counts_multi_byte_characters_as_one_column_and_never_splits_them) {
  struct Case {
    std::string unit;  // one code point
    std::size_t bytes;
  } cases[] = {{"é", 2}, {"€", 3}, {"🌿", 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.unit);
    std::string word;
    for (int i = 0; i < 50; ++i) word += c.unit;
    const std::vector<std::string> lines = Lines(F::WrapText(word, 1));
    // Stops the test here if the count is wrong, since the checks below index both lines.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(Width(lines[0]), 42u);
    // The width alone would not show which unit was used. The byte size does: 42 emoji are 168
    // bytes, where a limit counted in bytes would have stopped after 10 of them.
    EXPECT_EQ(lines[0].size(), 42 * c.bytes);
    EXPECT_EQ(lines[1], " " + word.substr(42 * c.bytes));
    EXPECT_TRUE(IsWellFormed(lines[0]) && IsWellFormed(lines[1]));
  }

  // Mixed text: Swahili words with an accented and an emoji word wrap by code points.
  // The first line is 42 columns but 47 bytes.
  const std::string text = "Paracétamol ya kupunguza homa na maumivu 🌿 kwa watoto";
  const std::vector<std::string> lines = Lines(F::WrapText(text, 2));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "Paracétamol ya kupunguza homa na maumivu 🌿");
  EXPECT_EQ(lines[1], "  kwa watoto");
}

// Left margins are half the free columns, rounded down: 39 / 2 gives 19 for "abc". No blanks
// follow the text. Blank input gives an empty string with no line break. Text of 51 columns wraps
// first, and its lines of 30 and 20 then get margins of 6 and 11 of their own.
TEST(CenterText, centres_each_wrapped_line) {
  EXPECT_EQ(F::CenterText("abc"), Blanks(19) + "abc\r\n");
  EXPECT_EQ(F::CenterText("ab"), Blanks(20) + "ab\r\n");
  EXPECT_EQ(F::CenterText(std::string(42, 'q')), std::string(42, 'q') + "\r\n");
  EXPECT_EQ(F::CenterText("  \t "), "");
  EXPECT_EQ(F::CenterText("Duka la Dawa Ébène"), Blanks(12) + "Duka la Dawa Ébène\r\n");
  const std::string two = std::string(30, 'a') + " " + std::string(20, 'b');
  EXPECT_EQ(F::CenterText(two), Blanks(6) + std::string(30, 'a') + "\r\n" + Blanks(11) + std::string(20, 'b') + "\r\n");
}

TEST(FieldLine, packs_the_value_into_25_columns_behind_a_15_column_label) {
  // Later lines of a value start under its first character: 15 label columns plus the colon and a
  // blank.
  const std::string indent = Blanks(17);
  struct Case {
    std::string label;
    std::string value;
    std::vector<std::string> lines;
  } cases[] = {
      {"RECEIPT NO", "PHM-2026-0001", {"RECEIPT NO     : PHM-2026-0001"}},
      {"Payment", "   ", {"Payment        : -"}},
      {"Facility / Buyer", "Kisumu Clinic", {"Facility / Buye: Kisumu Clinic"}},
      {"  Prescriber  ", "  Dr. Otieno  ", {"Prescriber     : Dr. Otieno"}},
      // 60 characters without blanks: 25, 25 and 10.
      {"Payment",
       std::string(60, 'R'),
       {"Payment        : " + std::string(25, 'R'), indent + std::string(25, 'R'), indent + std::string(10, 'R')}},
      {"Client",
       "Mama Njeri wa Kamau Nairobi West Estate",
       {"Client         : Mama Njeri wa Kamau", indent + "Nairobi West Estate"}},
      // A long word flushes the pending words first; its pieces stand alone.
      {"Client",
       "Ali " + std::string(30, 'k') + " Juma",
       {"Client         : Ali", indent + std::string(25, 'k'), indent + "kkkkk", indent + "Juma"}},
      // Code points, not bytes: 25 accented letters fit on one line.
      {"Client", "Zoé " + Repeat("é", 21), {"Client         : Zoé " + Repeat("é", 21)}},
      {"Mteja 🌿", "Baraka", {"Mteja 🌿" + Blanks(8) + ": Baraka"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label + "|" + c.value);
    // Label and value are trimmed first, and a value with nothing left prints as a dash. Unlike in
    // WrapText, the last piece of a cut word is closed, so "Juma" does not join "kkkkk" although
    // it would fit within 25 columns.
    EXPECT_EQ(Lines(F::FieldLine(c.label, c.value)), c.lines);
  }
}

}  // namespace
}  // namespace apotrax::documents
