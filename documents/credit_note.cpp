/*
 * Renders one refund record as a credit note, either as an HTML fragment for an A4 page or as
 * plain text 42 columns wide for an 80 mm printer. Both renderers work only from the record and
 * settings passed in and return the finished string, so they neither read nor change the store.
 * Totals are printed as recorded, not added up again from the lines, and money goes through
 * FormatMoney in both.
 */
#include "documents/ucredit_note.h"

#include <cstdio>

#include "documents/ureceipt.h"

namespace apotrax::documents {
namespace {

std::string Esc(const std::string& text) {
  return TReceiptFormatter::HtmlEscape(text);
}

// Left text and right text on one line of `width` characters.
std::string Row(const std::string& left, const std::string& right, std::size_t width = 42) {
  // Pads between the two texts so the right one ends at `width`: "  2 x 150.00" (12) and "300.00"
  // (6) get 24 spaces. When they fill the line or more, one space still parts them and the line
  // runs over.
  const std::size_t used = left.size() + right.size();
  return left + std::string(used < width ? width - used : 1, ' ') + right + "\n";
}

}  // namespace

// Text fields pass through Esc because they land inside markup; quantities and FormatMoney results
// hold no HTML characters and go in directly. An empty client name or refund reference drops its
// label or brackets as well.
std::string RenderCreditNoteA4(const store::TRefundRecord& refund, const store::TPharmacySettings& settings) {
  std::string html =
      "<div class=\"credit-note a4\"><h2>" + Esc(settings.outlet_name) + "</h2><p>" + Esc(settings.address_line) +
      "<br>" + Esc(settings.phone_email) + "<br>" + Esc(settings.license_pin_info) + "</p><h3>CREDIT NOTE " +
      Esc(refund.credit_note_no) + "</h3><p>Date: " + Esc(refund.created_at) +
      "<br>Original receipt: " + Esc(refund.receipt_no) +
      (refund.client_name.empty() ? "" : "<br>" + Esc(settings.client_singular) + ": " + Esc(refund.client_name)) +
      "<br>Reason: " + Esc(refund.reason) +
      "</p><table><thead><tr><th>Item</th><th>Batch</th><th>Qty</th><th>Unit price</th><th>Amount</th>"
      "<th>Returned to</th></tr></thead><tbody>";
  for (const store::TRefundLine& line : refund.lines)
    html += "<tr><td>" + Esc(line.product_name) + "</td><td>" + Esc(line.batch_no) + "</td><td>" +
            std::to_string(line.qty) + "</td><td>" + FormatMoney(line.unit_price_kes) + "</td><td>" +
            FormatMoney(line.line_total_kes) + "</td><td>" + (line.unfit ? "Quarantine (unfit)" : "Stock") +
            "</td></tr>";
  html += "</tbody></table><p><strong>Total refunded: KES " + FormatMoney(refund.total_kes) +
          "</strong><br>Refunded by: " + Esc(refund.refund_mode) +
          (refund.refund_ref.empty() ? "" : " (" + Esc(refund.refund_ref) + ")") +
          "</p><p>Pharmacist: ____________________ &nbsp; Customer: ____________________</p></div>";
  return html;
}

std::string RenderCreditNote80mm(const store::TRefundRecord& refund, const store::TPharmacySettings& settings) {
  // Plain text, so nothing is escaped here; Esc would print entities such as &amp; on the slip.
  std::string text = settings.outlet_name + "\n" + "CREDIT NOTE " + refund.credit_note_no + "\n" + refund.created_at +
                     "\n" + "Receipt: " + refund.receipt_no + "\n" + std::string(42, '-') + "\n";
  for (const store::TRefundLine& line : refund.lines) {
    text += line.product_name.substr(0, 42) + "\n";
    text +=
        Row("  " + std::to_string(line.qty) + " x " + FormatMoney(line.unit_price_kes) + (line.unfit ? " (unfit)" : ""),
            FormatMoney(line.line_total_kes));
  }
  text += std::string(42, '-') + "\n" + Row("REFUND TOTAL KES", FormatMoney(refund.total_kes));
  text += "Mode: " + refund.refund_mode + (refund.refund_ref.empty() ? "" : " " + refund.refund_ref) + "\n";
  text += "Reason: " + refund.reason + "\n";
  return text;
}

}  // namespace apotrax::documents
