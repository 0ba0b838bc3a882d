/*
 * Checks the documents printed for a sale: the official receipt, the bag labels, the thermal
 * receipt and the parts they are built from, such as the outlet mark and the barcode. Most tests
 * take the sample sale and settings, change a few fields, render, and look for exact fragments of
 * markup. The sample has two lines, an exempt one of KES 100.00 and a taxed one of KES 2,320.00,
 * and many expected figures follow from these. Small helpers search the HTML, count matches and
 * find ampersands that were not escaped. Only the escaping test needs a database, to load its
 * settings.
 */
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "documents/ureceipt.h"
#include "tests/documents/sample_sale.h"
#include "tests/support/temp_folder.h"

namespace apotrax::documents {
namespace {

using F = TReceiptFormatter;

// Many fragments passed here start with > and end with <, which ties them to the whole text of an
// element. Without those marks a longer text around the fragment would match as well.
bool Has(const std::string& html, const std::string& part) {
  return html.find(part) != std::string::npos;
}

// Counts matches that do not overlap. The part must not be empty: an empty text is found at every
// position and the search would never move on.
std::size_t Count(const std::string& html, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t pos = html.find(part); pos != std::string::npos; pos = html.find(part, pos + part.size())) ++count;
  return count;
}

// The first "KES " figure after the given text, up to the end of its element.
std::string FigureAfter(const std::string& html, const std::string& label) {
  const std::size_t at = html.find(label);
  // Failures come back as readable text, so the comparison in the test prints which of the two
  // searches missed.
  if (at == std::string::npos) return "(label missing)";
  // The search starts behind the label because a label may hold a figure itself: the VAT label
  // contains "KES 320.00", and the wanted figure is the 2,320.00 after it.
  const std::size_t start = html.find("KES ", at + label.size());
  if (start == std::string::npos) return "(figure missing)";
  return html.substr(start, html.find('<', start) - start);
}

// Every ampersand in markup must start an entity; a raw one means a stored
// text went in unescaped.
void ExpectOnlyEntities(const std::string& html) {
  // The lookahead lists the named entities that count as valid, plus decimal ones. If a renderer
  // starts to use another named entity, it has to be added here or every page containing it fails.
  static const std::regex kRawAmpersand("&(?!amp;|lt;|gt;|quot;|middot;|mdash;|#[0-9]+;)");
  std::smatch match;
  // Reports the first match only, with up to 40 characters from the ampersand on, enough to
  // recognise the field it came from.
  if (std::regex_search(html, match, kRawAmpersand))
    ADD_FAILURE() << "raw & at: " << html.substr(static_cast<std::size_t>(match.position(0)), 40);
}

// The order matters because the other replacements produce ampersands. With & handled last, <
// would first become &lt; and then &amp;lt;. Single quotes are left alone, so escaped text belongs
// only in attributes written with double quotes.
TEST(HtmlEscape, escapes_the_four_characters_ampersand_first) {
  struct Case {
    const char* text;
    const char* escaped;
  } cases[] = {
      {"", ""},
      {"plain 'quoted' text", "plain 'quoted' text"},
      {"A&B", "A&amp;B"},
      {"<b>\"x\"</b>", "&lt;b&gt;&quot;x&quot;&lt;/b&gt;"},
      {"&lt;", "&amp;lt;"},  // an entity already in the text is shown, not interpreted
      {"Paracétamol & 🌿", "Paracétamol &amp; 🌿"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(F::HtmlEscape(c.text), c.escaped);
  }
}

// The colour ends up inside markup, so a value that does not match as a whole is replaced by the
// default instead of being escaped. Hex colours with three or six digits pass and five digits do
// not; rgb(1,2,3) followed by anything more is refused too. Accepted values keep their letter
// case.
TEST(BrandColor, trims_defaults_and_refuses_values_that_are_not_colours) {
  struct Case {
    const char* stored;
    const char* used;
  } cases[] = {
      {"#0d9488", "#0d9488"},
      {"  #1D4ED8 \t", "#1D4ED8"},
      {"", "#0d9488"},
      {"   ", "#0d9488"},
      {"#abc", "#abc"},
      {"teal", "teal"},
      {"rgb(13, 148, 136)", "rgb(13, 148, 136)"},
      {"#12345", "#0d9488"},
      {"red;background:url(https://x.example/a.png)", "#0d9488"},
      {"#fff\"><script>alert(1)</script>", "#0d9488"},
      {"rgb(1,2,3);position:fixed", "#0d9488"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    store::TPharmacySettings settings;
    settings.brand_color = c.stored;
    EXPECT_EQ(F::BrandColor(settings), c.used);
  }
}

// A name that is empty or only spaces becomes "Walk-In" plus the configured word for a client. The
// phone is stored without a plus sign; the receipt adds it and puts the number in brackets, also
// behind a walk-in.
TEST(OfficialReceipt, shows_client_phone_prescriber_and_payment_as_stored) {
  struct Case {
    const char* client;
    const char* phone;
    const char* singular;
    const char* shown;
  } cases[] = {
      {"", "", "Patient", ">Walk-In Patient<"},
      {"  ", "", "Patient", ">Walk-In Patient<"},
      {"", "254700000001", "Farmer / Client", ">Walk-In Farmer / Client (+254700000001)<"},
      {"Amina Wanjiru", "254712345678", "Patient", ">Amina Wanjiru (+254712345678)<"},
      {"Amina Wanjiru", "", "Patient", ">Amina Wanjiru<"},
      {"Tom & \"Jerry\"", "", "Patient", ">Tom &amp; &quot;Jerry&quot;<"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    store::TSaleReceiptRecord sale = testing::SampleSale();
    sale.client_name = c.client;
    sale.client_phone = c.phone;
    store::TPharmacySettings settings = testing::SampleSettings();
    settings.client_singular = c.singular;
    const std::string html = F::RenderOfficialReceipt(sale, settings);
    EXPECT_TRUE(Has(html, c.shown));
    // These labels hold nothing to escape, so the order of the two calls makes no difference here.
    // The renderer must uppercase first: the later test with "Client & Co" expects CLIENT &amp;
    // CO, and the other order would give &AMP;.
    EXPECT_TRUE(Has(html, ">" + base::UpperAscii(F::HtmlEscape(c.singular)) + " &amp; PRESCRIPTION<"));
  }

  store::TSaleReceiptRecord sale = testing::SampleSale();
  std::string html = F::RenderOfficialReceipt(sale, testing::SampleSettings());
  EXPECT_TRUE(Has(html, "Prescribing Doctor / Clinician: <b>Dr. Otieno</b>"));
  EXPECT_FALSE(Has(html, "OTC / Direct Counter Dispense"));
  // The reference is shown as typed; nothing on the sale says a gateway
  // confirmed it, so no "verified" claim and no batch-check badge for the customer.
  EXPECT_TRUE(Has(html, ">M-Pesa</div><div style=\"color:#475569\">Payment reference: <b>QFT7XK2LM9</b>"));
  EXPECT_FALSE(Has(html, "VERIFIED"));

  // A prescriber of only spaces counts as missing and switches the line to the counter-sale text.
  // An empty reference drops its whole line, label included.
  sale.prescriber_name = "  ";
  sale.ref_code = "";
  sale.payment_mode = "Cash";
  html = F::RenderOfficialReceipt(sale, testing::SampleSettings());
  EXPECT_TRUE(Has(html, "OTC / Direct Counter Dispense"));
  EXPECT_FALSE(Has(html, "Prescribing Doctor"));
  EXPECT_FALSE(Has(html, "Payment reference"));
  EXPECT_TRUE(Has(html, ">Cash</div>"));
}

TEST(OfficialReceipt, item_rows_carry_badges_tax_marks_and_dosage) {
  store::TSaleReceiptRecord sale = testing::SampleSale();
  // Both added lines must show as exempt. The tax mode is compared with its letter case, so
  // "vat16" does not count as taxed, and neither does an empty mode. The dosage of three spaces
  // must not produce a dosage line.
  sale.items.push_back(testing::SampleLine("Lower Case Mode", 1, 10, "vat16", "B3", "   ", false));
  sale.items.push_back(testing::SampleLine("Empty Mode", 1, 10, "", "B4", "", true));
  const std::string html = F::RenderOfficialReceipt(sale, testing::SampleSettings());

  // Split the body into its rows and look at each in turn.
  const std::size_t body = html.find("<tbody>");
  const std::size_t body_end = html.find("</tbody>");
  ASSERT_NE(body, std::string::npos);
  const std::string rows = html.substr(body, body_end - body);
  // Has to stop the test when it fails: the loop below indexes the table of four expectations by
  // row number.
  ASSERT_EQ(Count(rows, "<tr"), 4u);
  std::vector<std::string> row;
  for (std::size_t pos = rows.find("<tr"); pos != std::string::npos;) {
    // Searching from three characters further on steps over the "<tr" just found. The last row has
    // no successor and takes the rest of the text.
    const std::size_t next = rows.find("<tr", pos + 3);
    row.push_back(rows.substr(pos, next == std::string::npos ? std::string::npos : next - pos));
    pos = next;
  }
  struct Expect {
    bool rx;
    const char* tax;
    bool dosage;
  } expect[] = {
      {false, ">EXEMPT<", true}, {true, ">16% VAT<", false}, {false, ">EXEMPT<", false}, {true, ">EXEMPT<", false}};
  for (std::size_t i = 0; i < row.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(Has(row[i], ">Rx</span>"), expect[i].rx);
    EXPECT_TRUE(Has(row[i], expect[i].tax));
    EXPECT_EQ(Has(row[i], "Dosage: "), expect[i].dosage);
  }
  EXPECT_TRUE(Has(row[0], "Paracétamol 500mg Tablets</span> "));
  EXPECT_TRUE(Has(row[0], "FEFO Batch: <b>LOT7 (Exp 2027-03-31) x20</b>"));
  EXPECT_TRUE(Has(row[0], "Dosage: 2 tablets three times a day"));
  EXPECT_TRUE(Has(row[0], ">20 Tablet<"));
  // The unit price stands without a currency and the line total with one: 20 tablets at 5.00 make
  // KES 100.00.
  EXPECT_TRUE(Has(row[0], ">5.00<"));
  EXPECT_TRUE(Has(row[0], ">KES 100.00<"));
  EXPECT_TRUE(Has(row[1], ">KES 2,320.00<"));
}

TEST(OfficialReceipt, totals_words_notes_and_footing) {
  store::TSaleReceiptRecord sale = testing::SampleSale();
  std::string html = F::RenderOfficialReceipt(sale, testing::SampleSettings());
  EXPECT_TRUE(Has(html, "class=\"jr-paper\""));
  EXPECT_TRUE(Has(html, "class=\"jr-table-wrap\""));
  EXPECT_TRUE(Has(html, ">DISPENSING TAX RECEIPT<"));
  EXPECT_TRUE(Has(html, ">PHM-2026-0001<"));
  EXPECT_TRUE(Has(html, ">DISPENSED ITEM, BATCH &amp; DOSAGE<"));
  // The three figures have to agree: 100.00 exempt plus 2,320.00 taxed gives the 2,420.00 paid,
  // which the words below repeat. The taxed figure is 2,000.00 net plus 16 percent, 320.00.
  EXPECT_EQ(FigureAfter(html, ">Zero-Rated / Exempt Medical Supplies:<"), "KES 100.00");
  EXPECT_EQ(FigureAfter(html, ">16% VATable Net + 16% VAT Output (KES 320.00):<"), "KES 2,320.00");  // net + VAT
  EXPECT_EQ(FigureAfter(html, ">GRAND TOTAL PAID<"), "KES 2,420.00");
  EXPECT_TRUE(Has(html, "<b>Amount in Words:</b> <i>Kenya Shillings Two Thousand Four Hundred Twenty Only</i>"));
  EXPECT_FALSE(Has(html, "Note:"));
  EXPECT_TRUE(Has(html, "Mji Zarodud &amp; Healthcare"));
  EXPECT_TRUE(Has(html, "P.O. Box 9 Meru &middot; 0712 345678 | a@mji.ke"));
  EXPECT_TRUE(Has(html, "PPB P1234 / P05123456 &middot; M-Pesa Buy Goods Till No 512345"));
  EXPECT_TRUE(Has(html, ">Dispensing Pharmacist / Tech<"));
  EXPECT_TRUE(Has(html, ">Dispensed By &amp; Signature<"));
  // The barcode, stamp and outlet mark are rendered separately and must appear in the receipt
  // unchanged. This works only while they depend on nothing but their arguments, so a random id or
  // the current time in one of them would break it.
  EXPECT_TRUE(Has(html, F::ReceiptBarcode("PHM-2026-0001")));
  EXPECT_TRUE(Has(html, F::OfficialStamp(testing::SampleSettings(), "2026-06-15 10:30:00", "DISPENSED")));
  EXPECT_TRUE(Has(html, F::OutletMark(testing::SampleSettings(), 60)));
  ExpectOnlyEntities(html);

  sale.notes = "  Review in 5 days & call back  ";
  html = F::RenderOfficialReceipt(sale, testing::SampleSettings());
  // Notes are trimmed and escaped, then follow the amount in words on the same line. The sample
  // sale has none, and the check above makes sure that no empty "Note:" is printed.
  EXPECT_TRUE(Has(html, "Only</i> &middot; <b>Note:</b> Review in 5 days &amp; call back</div>"));

  sale.items.clear();
  html = F::RenderOfficialReceipt(sale, testing::SampleSettings());
  // A sale without lines still gives a complete table with an empty body.
  EXPECT_TRUE(Has(html, "<tbody></tbody>"));
}

TEST(BagLabels, one_sticker_per_line_with_client_directions_and_batch) {
  store::TSaleReceiptRecord sale = testing::SampleSale();
  sale.client_name = "";
  sale.client_phone = "254712345678";
  // Only the quantity is changed, so the label must show 3 from the line while the batch text
  // still reads x20 as stored.
  sale.items[0].qty = 3;
  store::TPharmacySettings settings = testing::SampleSettings();
  settings.client_singular = "Patient";
  std::string html = F::RenderBagLabels(sale, settings);
  EXPECT_TRUE(Has(html, "class=\"jr-paper\""));
  EXPECT_TRUE(Has(html, ">DISPENSING BAG STICKERS (2 LABELS)<"));
  // The warning appears once on a sticker, so counting it counts the stickers.
  EXPECT_EQ(Count(html, "KEEP OUT OF REACH OF CHILDREN"), 2u);
  // Without a name the line is left blank for handwriting, never filled with a placeholder.
  EXPECT_EQ(Count(html, "Patient: <span style=\"display:inline-block;width:190px;border-bottom:"), 2u);
  EXPECT_FALSE(Has(html, "Patient / Client"));
  // Bag labels leave the client's phone out, even when it is the only contact stored on the sale.
  EXPECT_FALSE(Has(html, "254712345678"));
  EXPECT_TRUE(Has(html, "<b>PHM-2026-0001</b><br>2026-06-15<"));
  EXPECT_TRUE(Has(html, ">Paracétamol 500mg Tablets &mdash; Qty: 3 Tablet<"));
  EXPECT_TRUE(Has(html, "DIRECTIONS: 2 tablets three times a day<"));
  // The second line has no dosage text and gets this general direction instead, with the same
  // title that the receipt prints for the dispenser.
  EXPECT_TRUE(Has(html, "DIRECTIONS: Use strictly as directed by the Dispensing Pharmacist / Tech.<"));
  EXPECT_TRUE(Has(html, ">Batch: LOT7 (Exp 2027-03-31) x20<"));
  EXPECT_TRUE(Has(html, "P.O. Box 9 Meru &middot; 0712 345678 | a@mji.ke"));
  ExpectOnlyEntities(html);

  sale.client_name = "Amina Wanjiru";
  html = F::RenderBagLabels(sale, settings);
  EXPECT_EQ(Count(html, "Patient: <b style=\"font-size:13px;color:#0f172a\">Amina Wanjiru</b>"), 2u);

  // One sticker needs the singular in the heading, while zero takes the plural again below.
  sale.items.resize(1);
  html = F::RenderBagLabels(sale, settings);
  EXPECT_TRUE(Has(html, ">DISPENSING BAG STICKERS (1 LABEL)<"));

  sale.items.clear();
  html = F::RenderBagLabels(sale, settings);
  EXPECT_TRUE(Has(html, "(0 LABELS)"));
  EXPECT_FALSE(Has(html, "KEEP OUT OF REACH"));
}

// Toothpaste is sold without directions: no dosage on the receipt, no bag label.
TEST(BagLabels, only_dispensed_items_get_directions_and_a_sticker) {
  store::TSaleReceiptRecord sale = testing::SampleSale();
  // Only the flag changes; the dosage text stays on the item. Its absence from the receipt below
  // therefore has to come from the flag and not from an empty field.
  sale.items[0].is_dispensed = false;
  sale.items[0].product_name = "Toothpaste 100g";
  const store::TPharmacySettings settings = testing::SampleSettings();
  std::string html = F::RenderBagLabels(sale, settings);
  // The heading counts stickers, not sale lines: two lines, one of them dispensed, give one label.
  EXPECT_TRUE(Has(html, ">DISPENSING BAG STICKERS (1 LABEL)<"));
  EXPECT_EQ(Count(html, "KEEP OUT OF REACH OF CHILDREN"), 1u);
  EXPECT_FALSE(Has(html, "Toothpaste"));
  EXPECT_TRUE(Has(html, ">Amoxicillin 250mg Capsules &mdash; Qty: 2"));
  const std::string receipt = F::RenderOfficialReceipt(sale, settings);
  EXPECT_TRUE(Has(receipt, "Toothpaste 100g"));
  EXPECT_FALSE(Has(receipt, "Dosage: 2 tablets three times a day"));

  sale.items[1].is_dispensed = false;
  html = F::RenderBagLabels(sale, settings);
  EXPECT_TRUE(Has(html, "(0 LABELS)"));
  // With lines on the sale but none dispensed, the page explains why it is empty instead of
  // showing only a zero.
  EXPECT_TRUE(Has(html, "No bag labels: none of the items of this sale is dispensed."));
  EXPECT_FALSE(Has(html, "KEEP OUT OF REACH"));
}

// The outlet name carries an ampersand; with a hostile product, client,
// notes, dosage and settings every stored text must arrive escaped.
class DocumentsStoreTest : public testing::StoreTest {};

TEST_F(DocumentsStoreTest, stored_texts_are_escaped_in_both_html_documents) {
  store::TPharmacySettings settings;
  store::LoadSettings(*db, settings);
  ASSERT_EQ(settings.outlet_name, "Our Zarodud & Healthcare");  // the seeded sample, never printed
  settings.outlet_name = "Mji Zarodud & Healthcare";
  settings.tagline = "<script>alert(1)</script>";
  settings.receipt_footer = "Footer \"quoted\" & <i>";
  settings.sign3_title = "Tech <x>";
  settings.client_singular = "Client & Co";
  settings.prescriber_label = "Doc \"&\"";

  store::TSaleReceiptRecord sale = testing::SampleSale();
  // The values carry short marks that the loop below searches for in raw form: <1> comes from the
  // receipt number and the batch, <x> from the date and the signature title. A new text field
  // should get such a mark too.
  sale.receipt_no = "PHM-<1>";
  sale.client_name = "A<B>";
  sale.prescriber_name = "Dr \"Q\" & Sons";
  sale.payment_mode = "Card <visa>";
  sale.ref_code = "R&D";
  sale.notes = "<b>note</b>";
  sale.created_at = "2026-06-15 <x>";
  for (store::TSaleItemDetail& item : sale.items) {
    item.sku_code = "S&1";
    item.product_name = "Cream <B&C> \"Extra\"";
    item.unit_label = "<Pack>";
    item.batches_used = "L<1> & L2";
    item.dosage_text = "Apply \"twice\" & rub";
  }

  for (const std::string& html : {F::RenderOfficialReceipt(sale, settings), F::RenderBagLabels(sale, settings)}) {
    // The checks cover both directions: no raw ampersand and no raw tag may remain, and the
    // escaped forms must be present, so a renderer cannot pass by dropping the text.
    ExpectOnlyEntities(html);
    EXPECT_FALSE(Has(html, "<script"));
    EXPECT_FALSE(Has(html, "<B&C>"));
    EXPECT_FALSE(Has(html, "<Pack>"));
    EXPECT_FALSE(Has(html, "<1>"));
    EXPECT_FALSE(Has(html, "<x>"));
    EXPECT_TRUE(Has(html, "Cream &lt;B&amp;C&gt; &quot;Extra&quot;"));
    EXPECT_TRUE(Has(html, "Mji Zarodud &amp; Healthcare"));
  }
  const std::string receipt = F::RenderOfficialReceipt(sale, settings);
  EXPECT_TRUE(Has(receipt, "CLIENT &amp; CO &amp; PRESCRIPTION"));
  EXPECT_TRUE(Has(receipt, "Doc &quot;&amp;&quot;: <b>Dr &quot;Q&quot; &amp; Sons</b>"));
  EXPECT_TRUE(Has(receipt, "Card &lt;visa&gt;</div><div style=\"color:#475569\">Payment reference: <b>R&amp;D</b>"));
  EXPECT_TRUE(Has(receipt, "<b>Note:</b> &lt;b&gt;note&lt;/b&gt;"));
  EXPECT_FALSE(Has(receipt, "<b>note</b>"));
  EXPECT_TRUE(Has(receipt, "Footer &quot;quoted&quot; &amp; &lt;i&gt;"));
  EXPECT_TRUE(Has(receipt, "&lt;script&gt;alert(1)&lt;/script&gt;"));
  EXPECT_TRUE(Has(receipt, ">Tech &lt;x&gt;<"));
  EXPECT_TRUE(Has(receipt, ">PHM-&lt;1&gt;<"));

  // The thermal receipt is plain text for a printer, so the same values must stay raw. Escaping
  // them would put &amp; on the paper.
  const std::string thermal = F::RenderThermalReceipt(sale, settings);
  EXPECT_TRUE(Has(thermal, "Cream <B&C> \"Extra\""));
  EXPECT_TRUE(Has(thermal, "MJI ZARODUD & HEALTHCARE"));
}

TEST(OutletMark, uses_the_escaped_logo_or_the_default_crest) {
  store::TPharmacySettings settings = testing::SampleSettings();
  // The spaces around the colour check that the crest uses the trimmed value from BrandColor. Only
  // the first gradient stop follows the brand; the second is fixed.
  settings.brand_color = " #1d4ed8 ";
  std::string mark = F::OutletMark(settings, 60);
  EXPECT_EQ(mark.rfind("<svg", 0), 0u);
  EXPECT_TRUE(Has(mark, "width=\"60\" height=\"60\""));
  EXPECT_TRUE(Has(mark, "viewBox=\"0 0 72 72\""));
  EXPECT_TRUE(Has(mark, "<linearGradient id=\"apoCrest\" x1=\"0\" y1=\"0\" x2=\"1\" y2=\"1\">"));
  EXPECT_TRUE(Has(mark, "<stop offset=\"0%\" stop-color=\"#1d4ed8\"/>"));
  EXPECT_TRUE(Has(mark, "<stop offset=\"100%\" stop-color=\"#15803d\"/>"));
  // The fill refers to the gradient by its id, so the two names must change together or the crest
  // loses its colour.
  EXPECT_TRUE(Has(mark, "<rect x=\"8\" y=\"8\" width=\"56\" height=\"56\" rx=\"15\" fill=\"url(#apoCrest)\"/>"));
  EXPECT_TRUE(Has(mark, "<rect x=\"31\" y=\"18\" width=\"10\" height=\"36\" rx=\"3\" fill=\"#ffffff\"/>"));
  EXPECT_TRUE(Has(mark, "<rect x=\"18\" y=\"31\" width=\"36\" height=\"10\" rx=\"3\" fill=\"#ffffff\"/>"));

  // A logo of only spaces counts as none and falls back to the crest.
  settings.logo_data_uri = "   ";
  EXPECT_EQ(F::OutletMark(settings, 60).rfind("<svg", 0), 0u);

  // The logo text goes into a quoted src attribute. Its own quote has to become &quot;, or the
  // attribute would end there and the rest would be read as markup.
  settings.logo_data_uri = "data:image/png;base64,iVBO\"><script>x</script>&";
  mark = F::OutletMark(settings, 48);
  EXPECT_EQ(mark.rfind("<img src=\"data:image/png;base64,iVBO&quot;&gt;&lt;script&gt;x&lt;/script&gt;&amp;\"", 0), 0u);
  EXPECT_TRUE(Has(mark, "alt=\"Outlet Logo\""));
  EXPECT_TRUE(Has(mark, "width:48px;height:48px;object-fit:contain;border-radius:10px;display:block"));
  EXPECT_FALSE(Has(mark, "<script"));
}

TEST(ReceiptBarcode, draws_two_bars_per_character) {
  // Without characters only the margins remain: 4 on each side make the width of 8.
  EXPECT_EQ(F::ReceiptBarcode(""),
            "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"8\" height=\"30\" viewBox=\"0 0 8 30\" "
            "style=\"display:block\"></svg>");
  // 'A' is 65: widths 65 mod 3 + 1 = 3 and (65 div 4) mod 2 + 1 = 1.
  // '7' is 55: widths 55 mod 3 + 1 = 2 and (55 div 4) mod 2 + 1 = 2.
  EXPECT_EQ(F::ReceiptBarcode("A7"),
            "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"24\" height=\"30\" viewBox=\"0 0 24 30\" "
            "style=\"display:block\">"
            "<rect x=\"4\" y=\"2\" width=\"3\" height=\"26\" fill=\"#0f172a\"/>"
            "<rect x=\"9\" y=\"2\" width=\"1\" height=\"26\" fill=\"#0f172a\"/>"
            "<rect x=\"12\" y=\"2\" width=\"2\" height=\"26\" fill=\"#0f172a\"/>"
            "<rect x=\"16\" y=\"2\" width=\"2\" height=\"26\" fill=\"#0f172a\"/>"
            "</svg>");
  // A multi-byte character is one character of the pattern.
  EXPECT_EQ(Count(F::ReceiptBarcode("é"), "<rect"), 2u);
}

}  // namespace
}  // namespace apotrax::documents
