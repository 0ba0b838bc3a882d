// The HTML documents of a sale: the official tax receipt and the bag labels,
// plus the escaping and colour rules every HTML document shares.
#include <qrencode.h>

#include <algorithm>
#include <memory>
#include <string>

#include "documents/ureceipt.h"
#include "documents/utf8_text.h"

namespace apotrax::documents {

namespace {

using base::Trim;
using base::UpperAscii;

// BrandColor falls back to this when the stored setting is blank or fails IsPlainColor, so the
// styles below have a usable colour in either case.
constexpr const char* kDefaultBrandColor = "#0d9488";

// Plain range tests give the same answer in any locale and accept a negative char, which
// std::isxdigit must not be given.
bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// IsPlainColor uses this to find where the leading word ends. The bytes of an accented letter fall
// outside both ranges.
bool IsAsciiLetter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// A value that can only ever be a colour inside a style property or an SVG
// paint attribute: "#" with 3, 4, 6 or 8 hex digits, a colour name, or an
// rgb()/rgba()/hsl()/hsla() value holding only numbers and separators.
bool IsPlainColor(const std::string& value) {
  // The length cap refuses a long text before any scan. The empty test has to come first, because
  // value.back() below needs at least one character.
  if (value.empty() || value.size() > 64) return false;
  if (value[0] == '#') {
    const std::size_t digits = value.size() - 1;
    // The count leaves out the "#": "#0d9488" has 7 characters and so 6 digits, which passes,
    // while "#12345" has 5 digits and is refused.
    if (digits != 3 && digits != 4 && digits != 6 && digits != 8) return false;
    for (std::size_t i = 1; i < value.size(); ++i)
      if (!IsHexDigit(value[i])) return false;
    return true;
  }
  // name_end stops at the first non-letter: 4 for "teal", which is its whole length, and 3 for
  // "rgb(1,2,3)", where the bracket follows.
  std::size_t name_end = 0;
  while (name_end < value.size() && IsAsciiLetter(value[name_end])) ++name_end;
  // Letters alone pass as a name without being looked up in a list. Such a value holds no quote,
  // semicolon or bracket, so it cannot end the style property it is put into.
  if (name_end == value.size()) return true;
  // Lower-casing lets "RGB(" through as well. A value that starts with a digit gives an empty word
  // here and is refused by the next test.
  const std::string function = base::LowerAscii(value.substr(0, name_end));
  if (function != "rgb" && function != "rgba" && function != "hsl" && function != "hsla") return false;
  // value[name_end] exists, because a value of letters alone has already returned.
  if (value[name_end] != '(' || value.back() != ')') return false;
  // The bounds skip the outer brackets, so a further one inside is refused. "rgba(13,148,136,0.5)"
  // passes; "hsl(120deg,50%,50%)" fails at the "d", since letters are not allowed here.
  for (std::size_t i = name_end + 1; i + 1 < value.size(); ++i) {
    const char c = value[i];
    const bool allowed =
        (c >= '0' && c <= '9') || c == '.' || c == ',' || c == '%' || c == ' ' || c == '/' || c == '+' || c == '-';
    if (!allowed) return false;
  }
  return true;
}

// Escape a value once, at the point where it enters the markup: a second pass would make the
// entities of the first show as text.
std::string Esc(std::string_view text) {
  return TReceiptFormatter::HtmlEscape(text);
}

// The two texts joined by a middle dot, as the documents show contact lines.
std::string JoinDot(const std::string& left, const std::string& right) {
  // Both arguments must be raw text, as they are escaped here. The dot is added afterwards, or its
  // entity would be escaped too.
  return Esc(left) + " &middot; " + Esc(right);
}

// Both papers append their own padding and maximum width straight after this text, so it has to
// end with a semicolon.
const char* kPaperStyle =
    "background:#ffffff;color:#0f172a;border-radius:14px;border:1px solid #cbd5e1;margin:0 auto;"
    "font-family:'Inter',system-ui,-apple-system,'Segoe UI',Roboto,Arial,sans-serif;overflow:hidden;"
    "box-sizing:border-box;";

const char* kCellStyle = "padding:9px 10px;border-bottom:1px solid #e2e8f0;vertical-align:top;";

// Builds one body row of the items table. Its six cells must stay in step with the six headings in
// RenderOfficialReceipt and with the five-column span of the footings.
std::string ItemRow(const store::TSaleItemDetail& item) {
  std::string row = "<tr>";
  row += std::string("<td style=\"") + kCellStyle + "font-family:monospace;font-size:11.5px;color:#475569\">" +
         Esc(item.sku_code) + "</td>";

  row += std::string("<td style=\"") + kCellStyle + "\"><span style=\"font-weight:800;color:#0f172a\">" +
         Esc(item.product_name) + "</span> ";
  if (item.is_controlled) {
    row +=
        "<span style=\"display:inline-block;background:#fee2e2;color:#991b1b;font-size:10px;font-weight:800;"
        "padding:1px 7px;border-radius:999px\">Rx</span>";
  }
  row += "<div style=\"font-size:11px;color:#475569;margin-top:3px\">FEFO Batch: <b>" + Esc(item.batches_used) +
         "</b></div>";
  // Directions appear only for a dispensed item whose dosage is more than blanks; otherwise the
  // text stays empty and the line is left out.
  const std::string dosage = item.is_dispensed ? Trim(item.dosage_text) : std::string();
  if (!dosage.empty())
    row += "<div style=\"font-size:11px;color:#0f766e;margin-top:2px\">Dosage: " + Esc(dosage) + "</div>";
  row += "</td>";

  row += std::string("<td style=\"") + kCellStyle + "text-align:center;font-weight:700\">" + std::to_string(item.qty) +
         " " + Esc(item.unit_label) + "</td>";
  row += std::string("<td style=\"") + kCellStyle + "text-align:right;font-family:monospace\">" +
         FormatMoney(item.unit_price_kes) + "</td>";
  // Only the exact text "VAT16" is shown as taxed; any other mode, an empty one included, prints
  // EXEMPT.
  row += std::string("<td style=\"") + kCellStyle + "text-align:center;font-size:11px;font-weight:700\">" +
         (item.tax_mode == "VAT16" ? "16% VAT" : "EXEMPT") + "</td>";
  row += std::string("<td style=\"") + kCellStyle + "text-align:right;font-family:monospace;font-weight:800\">KES " +
         FormatMoney(item.line_total_kes) + "</td>";
  row += "</tr>";
  return row;
}

// label_html goes in unescaped, so callers pass fixed markup or text escaped beforehand. The label
// spans five columns, which leaves the sixth for the amount.
std::string FootingRow(const std::string& label_html, double amount) {
  return "<tr><td colspan=\"5\" style=\"padding:8px 10px;text-align:right;color:#475569;font-weight:700\">" +
         label_html +
         "</td><td style=\"padding:8px 10px;text-align:right;font-family:monospace;font-weight:700\">KES " +
         FormatMoney(amount) + "</td></tr>";
}

// Builds the bag label of one item. `color` is written into the styles as it is, so it must come
// from BrandColor. RenderBagLabels chooses the items; is_dispensed is not tested again here.
std::string Sticker(const store::TSaleReceiptRecord& sale, const store::TSaleItemDetail& item,
                    const store::TPharmacySettings& settings, const std::string& color) {
  // Without a name the line is left blank, for the name to be written by hand.
  const std::string client = Trim(sale.client_name);
  const std::string dosage = Trim(item.dosage_text);
  // With a blank dosage and a sign3_title of "Pharmacist" the label reads "Use strictly as
  // directed by the Pharmacist." The text stays raw here and is escaped as a whole in the
  // DIRECTIONS box.
  const std::string directions =
      dosage.empty() ? "Use strictly as directed by the " + settings.sign3_title + "." : dosage;

  // break-inside, with its older form page-break-inside, asks the print layout to keep a label on
  // one page instead of cutting it in two.
  std::string html = "<div style=\"border:2px solid " + color +
                     ";border-radius:12px;background:#ffffff;padding:12px 14px;break-inside:avoid;"
                     "page-break-inside:avoid;box-sizing:border-box\">";
  html +=
      "<div style=\"display:flex;justify-content:space-between;align-items:flex-start;gap:10px;"
      "padding-bottom:8px;border-bottom:1.5px solid #cbd5e1\">";
  html += "<div><div style=\"font-size:13px;font-weight:900;color:" + color + ";text-transform:uppercase\">" +
          Esc(settings.outlet_name) + "</div><div style=\"font-size:10.5px;color:#475569\">" +
          JoinDot(settings.address_line, settings.phone_email) + "</div></div>";
  html +=
      "<div style=\"font-family:monospace;font-size:10.5px;color:#334155;text-align:right;white-space:nowrap\"><b>" +
      Esc(sale.receipt_no) + "</b><br>" + Esc(utf8::Head(sale.created_at, 10)) + "</div>";
  html += "</div>";
  // The non-breaking space gives the otherwise empty box a line of text, so the ruled gap for
  // handwriting keeps the height of a line.
  html += "<div style=\"font-size:11.5px;color:#334155;margin-top:8px\">" + Esc(settings.client_singular) + ": " +
          (client.empty() ? std::string("<span style=\"display:inline-block;width:190px;border-bottom:1px solid "
                                        "#334155\">&#160;</span>")
                          : "<b style=\"font-size:13px;color:#0f172a\">" + Esc(client) + "</b>") +
          "</div>";
  html += "<div style=\"font-size:15px;font-weight:900;margin-top:6px\">" + Esc(item.product_name) +
          " &mdash; Qty: " + std::to_string(item.qty) + " " + Esc(item.unit_label) + "</div>";
  html += "<div style=\"background:#f0fdfa;border:1.5px solid " + color +
          ";border-radius:8px;padding:8px 10px;margin-top:8px;font-size:13px;font-weight:800;color:#134e4a\">"
          "DIRECTIONS: " +
          Esc(directions) + "</div>";
  html +=
      "<div style=\"display:flex;justify-content:space-between;gap:8px;margin-top:8px;font-size:10px;"
      "font-weight:800;color:#991b1b;text-transform:uppercase\"><span>Batch: " +
      Esc(item.batches_used) + "</span><span>KEEP OUT OF REACH OF CHILDREN</span></div>";
  html += "</div>";
  return html;
}

// The receipt panel's heading: a signed invoice is a tax invoice; one that
// waits or was refused must not look like one.
std::string ReceiptHeading(const store::TEtimsInvoice* tax_invoice) {
  // The result is ready markup, since one heading holds an entity, so the caller inserts it
  // without Esc. A null pointer means that the caller gave no invoice, which gets the general
  // heading.
  if (!tax_invoice) return "DISPENSING TAX RECEIPT";
  if (tax_invoice->status == "sent") return "TAX INVOICE";
  return "RECEIPT &middot; NOT A TAX INVOICE";
}

// The tax authority's block: control data and QR code of a signed invoice,
// or the plain statement that the tax invoice is pending or was refused.
std::string TaxInvoiceBlock(const store::TEtimsInvoice& invoice) {
  // Only "sent" takes this branch, which returns a complete block of its own. The data-etims
  // attribute names the state here and in the two forms below.
  if (invoice.status == "sent") {
    std::string html =
        "<div data-etims=\"sent\" style=\"display:flex;justify-content:space-between;align-items:center;gap:18px;"
        "flex-wrap:wrap;border:1.5px solid #0f172a;border-radius:10px;padding:12px 16px;margin-bottom:18px\">";
    html +=
        "<div style=\"flex:1 1 300px;min-width:0\"><div style=\"font-size:11px;font-weight:900;letter-spacing:0.8px;"
        "margin-bottom:6px\">KRA eTIMS &middot; SCU INFORMATION</div><table style=\"border-collapse:collapse;"
        "font-size:12px\">";
    // TaxControlData leaves out blank fields, so the table has rows just for the values this
    // invoice holds.
    for (const auto& [label, value] : TReceiptFormatter::TaxControlData(invoice))
      html += "<tr><td style=\"padding:2px 12px 2px 0;color:#475569;font-weight:700;white-space:nowrap\">" +
              Esc(label) + "</td><td style=\"padding:2px 0;font-family:monospace;word-break:break-all\">" + Esc(value) +
              "</td></tr>";
    html += "</table></div>";
    // Without a text there is nothing to encode and the QR column is dropped. If encoding fails,
    // QrCodeSvg returns an empty text, but the text to verify is still printed.
    if (!invoice.qr_text.empty()) {
      html += "<div style=\"text-align:center;flex:none\"><div data-etims-qr=\"\">" +
              TReceiptFormatter::QrCodeSvg(invoice.qr_text, 136) +
              "</div><div style=\"font-size:10px;color:#475569;max-width:220px;word-break:break-all\">"
              "Scan to verify: " +
              Esc(invoice.qr_text) + "</div></div>";
    }
    html += "</div>";
    return html;
  }
  // A status other than "sent" or "refused", an empty or unknown one included, falls to the
  // waiting form, so it is not taken for a signed invoice.
  const bool refused = invoice.status == "refused";
  std::string html = std::string("<div data-etims=\"") + (refused ? "refused" : "waiting") +
                     "\" style=\"border:2px solid " + (refused ? "#b91c1c" : "#b45309") +
                     ";background:" + (refused ? "#fef2f2" : "#fffbeb") +
                     ";border-radius:10px;padding:12px 16px;margin-bottom:18px;font-size:12.5px\">";
  if (refused) {
    html += "<div style=\"font-size:13px;font-weight:900;color:#991b1b\">TAX INVOICE NOT ISSUED</div>";
    html += "<div>KRA eTIMS refused this invoice";
    // The reason is optional: with "Wrong PIN" the sentence reads "KRA eTIMS refused this invoice:
    // Wrong PIN." and with a blank message it ends after "invoice". The full stop comes from the
    // text added next.
    if (!Trim(invoice.message).empty()) html += ": " + Esc(Trim(invoice.message));
    html +=
        ". This receipt is not a tax invoice. The pharmacy will correct and resend it; ask for a reprint once "
        "it is signed.</div>";
  } else {
    html += "<div style=\"font-size:13px;font-weight:900;color:#92400e\">TAX INVOICE PENDING</div>";
    html +=
        "<div>This receipt is not a tax invoice yet: the invoice is waiting to be signed by KRA eTIMS. Ask for a "
        "reprint once it is signed; it will carry KRA's control data and QR code.</div>";
  }
  html += "</div>";
  return html;
}

// "dd/mm/yyyy hh:mm:ss" from the control unit's "yyyymmddhhmmss"; any other
// form is shown as it came.
std::string ControlUnitTime(const std::string& compact) {
  // "20240305143015" becomes "05/03/2024 14:30:15". The length test also keeps each substr below
  // inside the text; substr throws when its start lies past the end.
  if (compact.size() != 14 || !std::all_of(compact.begin(), compact.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return compact;
  return compact.substr(6, 2) + "/" + compact.substr(4, 2) + "/" + compact.substr(0, 4) + " " + compact.substr(8, 2) +
         ":" + compact.substr(10, 2) + ":" + compact.substr(12, 2);
}

}  // namespace

std::string TReceiptFormatter::GroupsOfFour(const std::string& text) {
  std::string out;
  // "ABCDEFGHIJ" becomes "ABCD-EFGH-IJ": substr shortens the last group by itself, and the dash
  // goes before each group but the first, so none trails. An empty text stays empty.
  for (std::size_t i = 0; i < text.size(); i += 4) {
    if (i > 0) out += '-';
    out += text.substr(i, 4);
  }
  return out;
}

// Returns label and value pairs as raw text, in the order in which TaxInvoiceBlock prints and
// escapes them. A field without a value gives no row, so the list may be empty.
std::vector<std::pair<std::string, std::string>> TReceiptFormatter::TaxControlData(
    const store::TEtimsInvoice& invoice) {
  std::vector<std::pair<std::string, std::string>> rows;
  // Holds the rule that blank values are dropped and others stored trimmed. A caller that adds a
  // separator or suffix must test for blanks itself, since the addition would make a blank value
  // look filled.
  const auto add = [&rows](const char* label, const std::string& value) {
    if (!Trim(value).empty()) rows.emplace_back(label, Trim(value));
  };
  add("Date & Time", ControlUnitTime(Trim(invoice.control_unit_time)));
  add("SCU ID", invoice.control_unit_id);
  // Both halves are required: id "CU1" with number 57 gives "CU1/57", while a blank id or a number
  // of 0 gives no row at all.
  if (!Trim(invoice.control_unit_id).empty() && invoice.invoice_no > 0)
    add("CU Invoice No", Trim(invoice.control_unit_id) + "/" + std::to_string(invoice.invoice_no));
  // Counter "12" with total "340" gives "12/340 NS", and without a total "12 NS".
  if (!Trim(invoice.current_receipt_no).empty()) {
    std::string number = Trim(invoice.current_receipt_no);
    if (!Trim(invoice.total_receipt_no).empty()) number += "/" + Trim(invoice.total_receipt_no);
    add("Receipt No", number + " NS");
  }
  // Trimmed before grouping, because a leading blank would count as a character and shift every
  // group by one.
  add("Internal Data", GroupsOfFour(Trim(invoice.internal_data)));
  add("Receipt Sign.", GroupsOfFour(Trim(invoice.receipt_signature)));
  add("MRC", invoice.mrc_no);
  return rows;
}

// Draws the code as one SVG path, which stays sharp at any print size. Returns an empty text when
// there is nothing to encode or the library gives no code, for instance because the text is too
// long.
std::string TReceiptFormatter::QrCodeSvg(const std::string& text, int size_px) {
  if (text.empty()) return "";
  // The deleter returns the code to the library on every way out. The length is passed along, so
  // the bytes need no closing zero. Version 0 lets the library choose the smallest size that fits.
  const std::unique_ptr<QRcode, void (*)(QRcode*)> code(
      QRcode_encodeData(static_cast<int>(text.size()), reinterpret_cast<const unsigned char*>(text.data()), 0,
                        QR_ECLEVEL_M),
      QRcode_free);
  if (!code) return "";
  // The QR standard asks for a margin of four light modules on each side, without which scanners
  // may miss the code. A code 21 modules wide therefore gives a side of 29.
  constexpr int kQuiet = 4;
  const int modules = code->width;
  const int side = modules + 2 * kQuiet;
  std::string path;
  // Each unbroken run of dark modules in a row becomes one rectangle, which keeps the path shorter
  // than one square per module would.
  for (int y = 0; y < modules; ++y) {
    int x = 0;
    while (x < modules) {
      // Only the lowest bit of each byte says whether the module is dark; libqrencode keeps other
      // flags in the higher bits.
      if (!(code->data[y * modules + x] & 1)) {
        ++x;
        continue;
      }
      int run = 1;
      while (x + run < modules && (code->data[y * modules + x + run] & 1)) ++run;
      // A run of 7 dark modules in the top left corner becomes "M4 4h7v1h-7z": start inside the
      // margin, 7 right, 1 down, 7 back, close.
      path += "M" + std::to_string(x + kQuiet) + " " + std::to_string(y + kQuiet) + "h" + std::to_string(run) + "v1h-" +
              std::to_string(run) + "z";
      x += run;
    }
  }
  // Keeps at least one pixel per module: 136 stands for a side of 29, but a code of 137 modules
  // has a side of 145 and is drawn at 145.
  const std::string px = std::to_string(std::max(size_px, side));
  return "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 " + std::to_string(side) + " " +
         std::to_string(side) + "\" width=\"" + px + "\" height=\"" + px +
         "\" shape-rendering=\"crispEdges\" role=\"img\" aria-label=\"QR code of " + Esc(text) + "\"><rect width=\"" +
         std::to_string(side) + "\" height=\"" + std::to_string(side) +
         "\" fill=\"#ffffff\"/><path fill=\"#000000\" d=\"" + path + "\"/></svg>";
}

std::string TReceiptFormatter::HtmlEscape(std::string_view text) {
  return base::EscapeHtml(text);
}

// The setting is trimmed, checked and, if it fails, replaced by the default. Callers write the
// result into style attributes without escaping it again.
std::string TReceiptFormatter::BrandColor(const store::TPharmacySettings& settings) {
  const std::string color = Trim(settings.brand_color);
  return HtmlEscape(IsPlainColor(color) ? color : kDefaultBrandColor);
}

// Assembles the receipt from top to bottom in one text, so the div tags have to balance across the
// pieces. tax_invoice may be null; then no tax block is printed.
std::string TReceiptFormatter::RenderOfficialReceipt(const store::TSaleReceiptRecord& sale,
                                                     const store::TPharmacySettings& outlet_settings,
                                                     const store::TEtimsInvoice* tax_invoice) {
  // The sample details of a new store are not the outlet's: they are left out.
  const store::TPharmacySettings settings = store::WithoutSampleDetails(outlet_settings);
  const std::string color = BrandColor(settings);
  std::string html =
      std::string("<div class=\"jr-paper\" style=\"") + kPaperStyle + "padding:34px 40px;max-width:880px\">";

  // Header band: the outlet on the left, the receipt panel on the right.
  html +=
      "<div style=\"display:flex;justify-content:space-between;align-items:flex-start;gap:18px;"
      "padding-bottom:16px;margin-bottom:18px;border-bottom:3px double " +
      color + "\">";
  html += "<div style=\"display:flex;align-items:center;gap:14px\">" + OutletMark(settings, 60) + "<div>";
  html += "<div style=\"font-size:20px;font-weight:900;color:" + color + ";text-transform:uppercase\">" +
          Esc(settings.outlet_name) + "</div>";
  html += "<div style=\"font-size:12.5px;font-style:italic;color:#475569\">" + Esc(settings.tagline) + "</div>";
  html += "<div style=\"font-size:11.5px;color:#64748b\">" + JoinDot(settings.address_line, settings.phone_email) +
          "</div>";
  html += "<div style=\"font-size:11.5px;font-weight:700;color:#334155\">" +
          JoinDot(settings.license_pin_info, settings.till_paybill_info) + "</div>";
  html += "</div></div>";
  html +=
      "<div style=\"background:#f8fafc;border:1px solid #cbd5e1;border-radius:10px;padding:10px 14px;"
      "min-width:175px;text-align:right;box-sizing:border-box\">"
      "<div style=\"font-size:10px;font-weight:800;letter-spacing:0.8px;color:#64748b\">" +
      ReceiptHeading(tax_invoice) +
      "</div>"
      "<div style=\"font-size:16px;font-weight:900;font-family:monospace\">" +
      Esc(sale.receipt_no) +
      "</div>"
      "<div style=\"font-size:11px;color:#475569\">" +
      Esc(sale.created_at) + "</div>";
  html += "</div></div>";

  // Client and payment panel.
  std::string client = Trim(sale.client_name);
  // A blank name prints as "Walk-In" and the outlet's own word for a client. The line is still raw
  // here and is escaped as a whole, phone included, when it is written out.
  if (client.empty()) client = "Walk-In " + settings.client_singular;
  if (!sale.client_phone.empty()) client += " (+" + sale.client_phone + ")";
  const std::string prescriber = Trim(sale.prescriber_name);
  html +=
      "<div style=\"display:grid;grid-template-columns:1fr 1fr;gap:16px;margin-bottom:18px;padding:14px 16px;"
      "background:#f8fafc;border:1px solid #e2e8f0;border-radius:10px;font-size:13px\">";
  // Upper-casing comes before escaping; the other way round it would also change the letters of
  // the entities that escaping puts in.
  html += "<div><div style=\"font-size:10.5px;font-weight:800;color:#64748b\">" +
          Esc(UpperAscii(settings.client_singular)) + " &amp; PRESCRIPTION</div>";
  html += "<div style=\"font-size:14.5px;font-weight:800;margin:3px 0\">" + Esc(client) + "</div>";
  if (!prescriber.empty()) {
    html += "<div style=\"color:#475569\">" + Esc(settings.prescriber_label) + ": <b>" + Esc(prescriber) + "</b></div>";
  } else {
    html += "<div style=\"color:#64748b\">OTC / Direct Counter Dispense</div>";
  }
  html += "</div>";
  html +=
      "<div style=\"text-align:right\"><div style=\"font-size:10.5px;font-weight:800;color:#64748b\">"
      "PAYMENT</div>";
  // The reference is what was typed at the counter; nothing on the sale says a
  // gateway confirmed it, so the receipt does not claim that it was.
  html += "<div style=\"font-size:14px;font-weight:800;margin:3px 0\">" + Esc(sale.payment_mode) + "</div>";
  if (!sale.ref_code.empty())
    html += "<div style=\"color:#475569\">Payment reference: <b>" + Esc(sale.ref_code) + "</b></div>";
  html += "</div></div>";

  // Items table.
  const char* head = "padding:9px 10px;font-weight:800;";
  html +=
      "<div class=\"jr-table-wrap\" style=\"width:100%;overflow-x:auto;margin-bottom:16px\">"
      "<table style=\"width:100%;border-collapse:collapse;border:1px solid #cbd5e1;font-size:12.5px\">";
  html += "<thead><tr style=\"background:" + color + ";color:#ffffff\">";
  html += std::string("<th style=\"") + head + "text-align:left;width:85px\">CODE</th>";
  html += std::string("<th style=\"") + head + "text-align:left\">DISPENSED ITEM, BATCH &amp; DOSAGE</th>";
  html += std::string("<th style=\"") + head + "text-align:center;width:85px\">QTY</th>";
  html += std::string("<th style=\"") + head + "text-align:right;width:95px\">UNIT KES</th>";
  html += std::string("<th style=\"") + head + "text-align:center;width:72px\">TAX</th>";
  html += std::string("<th style=\"") + head + "text-align:right;width:120px\">TOTAL</th>";
  html += "</tr></thead><tbody>";
  for (const store::TSaleItemDetail& item : sale.items) html += ItemRow(item);
  html += "</tbody><tfoot>";
  html += FootingRow("Zero-Rated / Exempt Medical Supplies:", sale.exempt_subtotal_kes);
  // The label names the VAT alone and the amount is net plus VAT: a net of 1000 with VAT of 160
  // shows 160 in the label and 1160 in the TOTAL column.
  html += FootingRow("16% VATable Net + 16% VAT Output (KES " + FormatMoney(sale.vat16_kes) + "):",
                     sale.taxable_net_kes + sale.vat16_kes);
  // The stored total is printed as it stands, not added up from the rows, so it agrees with the
  // amount in words, which uses the same field.
  html +=
      "<tr style=\"background:#f1f5f9;font-weight:900\">"
      "<td colspan=\"5\" style=\"padding:10px;text-align:right;color:#475569;font-size:13.5px;"
      "border-top:2px solid #94a3b8\">GRAND TOTAL PAID</td>"
      "<td style=\"padding:10px;text-align:right;font-family:monospace;font-size:15px;color:" +
      color + ";border-top:2px solid #94a3b8\">KES " + FormatMoney(sale.total_kes) + "</td></tr>";
  html += "</tfoot></table></div>";

  // Amount in words, with the counter notes.
  html +=
      "<div style=\"background:#fefce8;border-left:4px solid #eab308;border-radius:6px;padding:10px 14px;"
      "margin-bottom:18px;font-size:12.5px\"><b>Amount in Words:</b> <i>" +
      Esc(AmountInWords(sale.total_kes)) + "</i>";
  const std::string notes = Trim(sale.notes);
  if (!notes.empty()) html += " &middot; <b>Note:</b> " + Esc(notes);
  html += "</div>";
  if (tax_invoice) html += TaxInvoiceBlock(*tax_invoice);

  // Footing band: bar pattern and footer, signature place and stamp.
  html +=
      "<div style=\"display:flex;justify-content:space-between;align-items:flex-end;gap:18px;"
      "border-top:1px dashed #cbd5e1;padding-top:16px\">";
  html += "<div>" + ReceiptBarcode(sale.receipt_no) +
          "<div style=\"font-size:10.5px;color:#64748b;margin-top:6px;max-width:380px\">" +
          Esc(settings.receipt_footer) + "</div></div>";
  // The stamp is given the time of the sale and not of the printing, so a reprint carries the same
  // one.
  html +=
      "<div style=\"display:flex;align-items:flex-end;gap:14px\">"
      "<div style=\"text-align:center\"><div style=\"width:165px;height:36px;border-bottom:1.5px solid #334155\">"
      "</div><div style=\"font-size:12px;font-weight:800;margin-top:4px\">" +
      Esc(settings.sign3_title) +
      "</div><div style=\"font-size:10.5px;color:#64748b\">Dispensed By &amp; Signature</div></div>" +
      OfficialStamp(settings, sale.created_at, "DISPENSED") + "</div>";
  html += "</div>";

  html += "</div>";
  return html;
}

// Builds a sheet with one sticker for each dispensed item, in the order of the sale. With none it
// still returns a sheet, with a sentence in place of the labels.
std::string TReceiptFormatter::RenderBagLabels(const store::TSaleReceiptRecord& sale,
                                               const store::TPharmacySettings& outlet_settings) {
  // The sample details of a new store are not the outlet's: they are left out.
  const store::TPharmacySettings settings = store::WithoutSampleDetails(outlet_settings);
  const std::string color = BrandColor(settings);
  // Counted beforehand because the heading above the stickers states the number. The condition
  // must match the one in the loop below, or heading and labels would disagree.
  const auto labels = std::count_if(sale.items.begin(), sale.items.end(),
                                    [](const store::TSaleItemDetail& item) { return item.is_dispensed; });
  std::string html =
      std::string("<div class=\"jr-paper\" style=\"") + kPaperStyle + "padding:26px 30px;max-width:860px\">";
  html +=
      "<div style=\"font-size:11px;font-weight:800;text-transform:uppercase;letter-spacing:0.7px;"
      "color:#64748b;margin-bottom:14px\">DISPENSING BAG STICKERS (" +
      std::to_string(labels) + (labels == 1 ? " LABEL)" : " LABELS)") + "</div>";
  if (labels == 0)
    html +=
        "<div style=\"font-size:13px;color:#475569\">No bag labels: none of the items of this sale is "
        "dispensed.</div>";
  // Opened even when there are no labels, so the closing tags at the end fit both cases.
  html += "<div style=\"display:grid;grid-template-columns:repeat(auto-fit,minmax(320px,1fr));gap:14px\">";
  // Only dispensed items get a label with directions.
  for (const store::TSaleItemDetail& item : sale.items)
    if (item.is_dispensed) html += Sticker(sale, item, settings, color);
  html += "</div></div>";
  return html;
}

}  // namespace apotrax::documents
