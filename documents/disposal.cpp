/*
 * Renders a recorded disposal of medicines as an A4 HTML fragment with one table row per line and
 * places for two signatures. Text fields are escaped on the way in, while numbers and FormatMoney
 * results are added directly.
 */
#include "documents/udisposal.h"

#include "documents/ureceipt.h"

namespace apotrax::documents {

std::string RenderDisposalA4(const store::TDisposal& disposal, const store::TPharmacySettings& settings) {
  const auto esc = [](const std::string& text) { return TReceiptFormatter::HtmlEscape(text); };
  std::string html = "<div class=\"official-report a4\"><h2>" + esc(settings.outlet_name) + "</h2><p>" +
                     esc(settings.address_line) + "<br>" + esc(settings.license_pin_info) +
                     "</p><h3>Disposal of expired / unfit medicines</h3><p>Disposal no. " +
                     std::to_string(disposal.id) + "<br>Date: " + esc(disposal.created_at) +
                     "<br>Method: " + esc(disposal.method) + "<br>Reference: " + esc(disposal.reference) +
                     "</p><table><thead><tr><th>Medicine</th><th>Batch</th><th>Expiry</th><th>Qty</th><th>Unit "
                     "cost</th><th>Value (KES)</th></tr></thead><tbody>";
  // A disposal without lines still gives a complete page with an empty table body.
  for (const store::TDisposalLine& line : disposal.lines)
    html += "<tr><td>" + esc(line.product_name) + "</td><td>" + esc(line.batch_no) + "</td><td>" +
            esc(line.expiry_date) + "</td><td>" + std::to_string(line.qty) + "</td><td>" +
            FormatMoney(line.unit_cost_kes) + "</td><td>" + FormatMoney(line.value_kes) + "</td></tr>";
  // The total comes from the record and is not summed from the rows above, so whoever fills the
  // record must keep the two in step.
  html += "</tbody></table><p><strong>Total value: KES " + FormatMoney(disposal.total_value_kes) + "</strong></p><p>" +
          esc(settings.sign1_title) + ": ____________________ &nbsp; Witness (" + esc(disposal.witness_name) +
          "): ____________________</p></div>";
  return html;
}

}  // namespace apotrax::documents
