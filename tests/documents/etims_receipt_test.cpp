// The tax invoice on the printed receipts: the control data and verification
// address of a signed invoice, and the plain "not a tax invoice" wording while
// it waits or after it was refused.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "documents/ureceipt.h"
#include "documents/utf8_text.h"
#include "tests/documents/sample_sale.h"

namespace apotrax::documents {
namespace {

using F = TReceiptFormatter;

// Renders one sample sale as an HTML receipt and as thermal text, and looks for the tax invoice
// parts that belong to the state of the invoice passed in: sent, waiting, refused or none.
// SignedInvoice supplies the sent one, while Lines and Joined take the thermal text apart so that
// widths and wrapped strings can be examined. The formatter's building blocks, the control data
// rows and the QR drawing, are also tested by themselves. This address is both the QR content and
// the text expected in print.
const std::string kUrl =
    "https://etims-sbx.kra.go.ke/common/link/etims/receipt/indexEtimsReceiptData?Data=P051234567X00QUII27MATATSHFRB";

// The values are picked so that each can be recognised in the output: 17, 41 and 58 differ, and
// the 26 letters of the internal data do not divide evenly by four.
store::TEtimsInvoice SignedInvoice() {
  store::TEtimsInvoice invoice;
  invoice.status = "sent";
  invoice.invoice_no = 17;
  invoice.receipt_no = "PHM-2026-0017";
  invoice.current_receipt_no = "41";
  invoice.total_receipt_no = "58";
  invoice.internal_data = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  invoice.receipt_signature = "QUII27MATATSHFRB";
  invoice.control_unit_time = "20261218103005";
  invoice.control_unit_id = "KRACU0100000001";
  invoice.mrc_no = "WIS00000001";
  invoice.qr_text = kUrl;
  return invoice;
}

// Splits at CRLF and keeps empty lines, so "a\r\n\r\nb" gives "a", "" and "b"; a CRLF at the very
// end adds no further line. Without a last CRLF, end is npos and substr stops at the end of the
// text by itself.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t end = text.find("\r\n", pos);
    lines.push_back(text.substr(pos, end - pos));
    pos = end == std::string::npos ? text.size() : end + 2;
  }
  return lines;
}

// Puts nothing in place of the line breaks, so a string the printer had to wrap can be found again
// as one piece.
std::string Joined(const std::string& text) {
  std::string out;
  for (const std::string& line : Lines(text)) out += line;
  return out;
}

TEST(EtimsReceiptTest, ControlDataAreGroupedAndLabelled) {
  EXPECT_EQ(F::GroupsOfFour("ABCDEFGHIJ"), "ABCD-EFGH-IJ");
  EXPECT_EQ(F::GroupsOfFour("ABCDEFGH"), "ABCD-EFGH");
  EXPECT_EQ(F::GroupsOfFour(""), "");

  const auto rows = F::TaxControlData(SignedInvoice());
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"Date & Time", "18/12/2026 10:30:05"},
      {"SCU ID", "KRACU0100000001"},
      {"CU Invoice No", "KRACU0100000001/17"},
      {"Receipt No", "41/58 NS"},
      {"Internal Data", "ABCD-EFGH-IJKL-MNOP-QRST-UVWX-YZ"},
      {"Receipt Sign.", "QUII-27MA-TATS-HFRB"},
      {"MRC", "WIS00000001"},
  };
  // Comparing whole vectors also fixes the order of the rows and rules out an extra one.
  EXPECT_EQ(rows, expected);
}

TEST(EtimsReceiptTest, SignedInvoiceCarriesControlDataAndQrOnEveryReceipt) {
  const store::TEtimsInvoice invoice = SignedInvoice();
  const std::string html = F::RenderOfficialReceipt(testing::SampleSale(), testing::SampleSettings(), &invoice);
  for (const char* part : {"TAX INVOICE", "KRACU0100000001/17", "41/58 NS", "ABCD-EFGH-IJKL-MNOP-QRST-UVWX-YZ",
                           "QUII-27MA-TATS-HFRB", "WIS00000001", "18/12/2026 10:30:05", "<svg", "data-etims-qr"})
    EXPECT_NE(html.find(part), std::string::npos) << part;
  EXPECT_NE(html.find(F::HtmlEscape(kUrl)), std::string::npos);
  EXPECT_EQ(html.find("PENDING"), std::string::npos);
  // The search for "TAX INVOICE" above would also succeed inside "NOT A TAX INVOICE", so the
  // absence of the longer heading has to be tested separately.
  EXPECT_EQ(html.find("NOT A TAX INVOICE"), std::string::npos);

  for (int width : {kThermalColumns80mm, kThermalColumns58mm}) {
    const std::string text = F::RenderThermalReceipt(testing::SampleSale(), testing::SampleSettings(), width, &invoice);
    for (const char* part : {"KRACU0100000001/17", "41/58 NS", "QUII-27MA-TATS-HFRB", "WIS00000001"})
      EXPECT_NE(text.find(part), std::string::npos) << part << " at " << width;
    // The limit is in characters, not bytes: size() would count a letter such as Ñ twice in UTF-8
    // and reject a line that fits.
    for (const std::string& line : Lines(text)) EXPECT_LE(utf8::Length(line), static_cast<std::size_t>(width)) << line;
    // The address is printed whole, only broken across lines.
    EXPECT_NE(Joined(text).find(kUrl), std::string::npos) << "at " << width;
  }
}

TEST(EtimsReceiptTest, WaitingAndRefusedReceiptsSayTheyAreNotTaxInvoices) {
  store::TEtimsInvoice waiting;
  waiting.status = "waiting";
  store::TEtimsInvoice refused;
  refused.status = "refused";
  refused.message = "Item <KE2NTXU0000001> is not registered";
  struct TCase {
    const store::TEtimsInvoice* invoice;
    std::string html_words;
    std::string thermal_words;
  };
  // Each row points at an invoice declared above, which outlives the loop, so the temporary list
  // can hold plain pointers.
  for (const TCase& c : {TCase{&waiting, "TAX INVOICE PENDING", "TAX INVOICE PENDING"},
                         TCase{&refused, "TAX INVOICE NOT ISSUED", "TAX INVOICE NOT ISSUED"}}) {
    const std::string html = F::RenderOfficialReceipt(testing::SampleSale(), testing::SampleSettings(), c.invoice);
    const std::string text = F::RenderThermalReceipt(testing::SampleSale(), testing::SampleSettings(), 42, c.invoice);
    EXPECT_NE(html.find(c.html_words), std::string::npos);
    EXPECT_NE(html.find("not a tax invoice"), std::string::npos);
    // The search is case-sensitive, so the lower-case sentence and this upper-case heading must
    // both be present.
    EXPECT_NE(html.find("NOT A TAX INVOICE"), std::string::npos);  // the heading does not claim one
    EXPECT_EQ(html.find("data-etims-qr"), std::string::npos);
    EXPECT_EQ(html.find("SCU ID"), std::string::npos);
    EXPECT_NE(text.find(c.thermal_words), std::string::npos);
    EXPECT_NE(Joined(text).find("not a tax invoice"), std::string::npos);
    EXPECT_EQ(text.find("SCU ID"), std::string::npos);
  }
  // The refusal message comes from outside the template and holds angle brackets, so it must reach
  // the page as &lt; and &gt; and not as a tag.
  const std::string html = F::RenderOfficialReceipt(testing::SampleSale(), testing::SampleSettings(), &refused);
  EXPECT_NE(html.find("Item &lt;KE2NTXU0000001&gt; is not registered"), std::string::npos);
  EXPECT_EQ(html.find("<KE2NTXU0000001>"), std::string::npos);
}

// Leaves the invoice argument out altogether, which differs from passing one that is waiting: no
// pending notice may appear either.
TEST(EtimsReceiptTest, WithoutTaxInvoiceNothingAboutEtimsIsPrinted) {
  const std::string html = F::RenderOfficialReceipt(testing::SampleSale(), testing::SampleSettings());
  const std::string text = F::RenderThermalReceipt(testing::SampleSale(), testing::SampleSettings());
  for (const std::string& document : {html, text}) {
    EXPECT_EQ(document.find("eTIMS"), std::string::npos);
    EXPECT_EQ(document.find("PENDING"), std::string::npos);
  }
  EXPECT_NE(html.find("DISPENSING TAX RECEIPT"), std::string::npos);
}

TEST(EtimsReceiptTest, QrCodeIsSquareSvgWithQuietZone) {
  const std::string svg = F::QrCodeSvg(kUrl, 136);
  // Searching backwards from position 0 can match only at the start, so this is a "begins with"
  // test.
  ASSERT_EQ(svg.rfind("<svg", 0), 0u);
  // 110 bytes need version 7 at level M: 45 modules plus 4 of quiet zone each side.
  EXPECT_NE(svg.find("viewBox=\"0 0 53 53\""), std::string::npos) << svg.substr(0, 120);
  // The 136 sets only the drawn size; the viewBox stays in modules, 45 + 4 + 4 = 53, whatever
  // width is asked for.
  EXPECT_NE(svg.find("width=\"136\""), std::string::npos);
  // The finder pattern's top row starts at the quiet zone's edge: seven dark modules.
  EXPECT_NE(svg.find("M4 4h7v1h-7z"), std::string::npos);
  EXPECT_EQ(F::QrCodeSvg("", 100), "");
}

}  // namespace
}  // namespace apotrax::documents
