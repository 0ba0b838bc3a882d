#pragma once
// Everything the system prints or exports: money and words, the official
// receipt, bag labels and the 80 mm thermal text. All operations are pure
// functions of their inputs; numbers never depend on the machine's locale.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/text.h"
#include "store/checkout.h"
#include "store/database.h"
#include "store/etims.h"
#include "store/settings.h"

namespace apotrax::documents {

// "#,##0.00": comma thousands groups, a point, exactly two decimals, a leading
// minus for negative amounts ("-0.00" never appears). The amount is rounded to
// whole cents by the same rule as AmountInWords (fraction x 100, half to even,
// 100 cents carried), so a figure and its words always agree. Non-finite
// amounts are not money and format as "0.00".
std::string FormatMoney(double amount);
// Words for 0..999 ("" for 0 and for anything outside that range), e.g.
// "One Hundred Twenty-One".
std::string GroupWords(int n);
// "Kenya Shillings <words> Only" or "Kenya Shillings <words> and <c>/100 Only".
// The sign is ignored; cents are fraction x 100 rounded half to even, and 100
// cents become one more shilling. Amounts of a thousand million and more spell
// their millions count in full ("One Thousand Million"); non-finite amounts
// read as zero.
std::string AmountInWords(double amount);

// Characters per line of the thermal receipt on 80 mm and 58 mm paper.
inline constexpr int kThermalColumns80mm = 42;
inline constexpr int kThermalColumns58mm = 32;

// Stateless renderer of every printed document; never instantiated.
class TReceiptFormatter {
 public:
  TReceiptFormatter() = delete;

  // The HTML tax receipt fragment (sheet class "jr-paper", table holder
  // "jr-table-wrap"), all styling inline. Every stored text is HTML-escaped.
  // With `tax_invoice` (the sale's invoice at the tax authority, status
  // "waiting", "refused" or "sent"), the receipt says what it is: a signed
  // invoice carries the control unit's data and the QR code of its
  // verification address; a waiting or refused one says plainly that the
  // receipt is not a tax invoice yet. Without it nothing about eTIMS is shown.
  static std::string RenderOfficialReceipt(const store::TSaleReceiptRecord& sale,
                                           const store::TPharmacySettings& settings,
                                           const store::TEtimsInvoice* tax_invoice = nullptr);
  // The bag-sticker sheet fragment: one sticker per sale line.
  static std::string RenderBagLabels(const store::TSaleReceiptRecord& sale, const store::TPharmacySettings& settings);
  // Plain text, `width` columns (counted in code points; kThermalColumns80mm
  // or kThermalColumns58mm, any other width taken as the nearest of the two),
  // every line within them and ending in CR LF, nothing escaped.
  // `tax_invoice` as for the official receipt; the verification address is
  // printed as text (the printer route adds the QR code itself).
  static std::string RenderThermalReceipt(const store::TSaleReceiptRecord& sale,
                                          const store::TPharmacySettings& settings, int width = kThermalColumns80mm,
                                          const store::TEtimsInvoice* tax_invoice = nullptr);

  // The control data of a signed invoice as printed, label and value:
  // control unit date and time ("dd/mm/yyyy hh:mm:ss"), SCU ID, CU invoice
  // number (control unit id / invoice number), receipt number
  // ("current/total NS"), internal data and receipt signature in hyphenated
  // groups of four, MRC. Empty values are left out.
  static std::vector<std::pair<std::string, std::string>> TaxControlData(const store::TEtimsInvoice& invoice);
  // "ABCD-EFGH-IJ": the text in groups of four joined by hyphens.
  static std::string GroupsOfFour(const std::string& text);
  // An SVG QR code (error correction M, four modules of quiet zone, black on
  // white) of `text`, `size_px` wide and high, labelled for screen readers;
  // "" when the text cannot be encoded.
  static std::string QrCodeSvg(const std::string& text, int size_px);

  // Replaces & < > " by &amp; &lt; &gt; &quot; (the ampersand first, so no
  // entity is escaped twice); nothing else changes. Every stored or configured
  // text placed into HTML must pass through it.
  static std::string HtmlEscape(std::string_view text);
  // The brand colour of documents, already HTML-escaped and ready to insert
  // into markup or inline styles: `brand_color` trimmed, or "#0d9488" when that
  // is empty or is not a plain colour value (a hex colour, a colour name, or an
  // rgb()/hsl() value), so a stored value can never leave its style property.
  static std::string BrandColor(const store::TPharmacySettings& settings);
  // The outlet's logo (an <img> of the stored data URI, escaped) or, without
  // one, the built-in crest SVG in the brand colour; `size_px` wide and high.
  static std::string OutletMark(const store::TPharmacySettings& settings, int size_px);
  // The round rubber-stamp SVG: the outlet name round the top (at most 34
  // characters), "VERIFIED * " and the first 10 characters of `date_text` round
  // the bottom, "OFFICIAL" and `word` (upper-cased; "DISPENSED" when empty) in
  // the middle. Angles are written with two decimals and a point.
  static std::string OfficialStamp(const store::TPharmacySettings& settings, const std::string& date_text,
                                   const std::string& word);
  // A decorative bar image derived from the text (no published symbology);
  // an empty text gives an 8-pixel-wide image without bars.
  static std::string ReceiptBarcode(const std::string& text);

  // Thermal layout steps. Widths count Unicode code points, never bytes, and a
  // UTF-8 sequence is never split.
  // The text cut to `width` code points or filled with blanks up to it; "" for
  // a width of 0 or less.
  static std::string PadRight(const std::string& text, int width);
  // Word wrap of the trimmed text to `width` columns (42 or 32), each line ending in CR LF; the
  // first line starts at column 0, later ones after `indent` blanks (clamped to
  // 0..32). Words longer than a line are cut into pieces that fit. Blanks and
  // control characters separate words, so no line break of the input survives
  // into a printed line. "" for a text that is empty after trimming.
  static std::string WrapText(const std::string& text, int indent, int width = kThermalColumns80mm);
  // Each wrapped line of the text centred in `width` columns, ending in CR LF.
  static std::string CenterText(const std::string& text, int width = kThermalColumns80mm);
  // "<label cut or padded to 15>: <value>" with the value packed into lines of
  // at most 25 columns, later lines behind 17 blanks; "-" for an empty value.
  // At 32 columns the label takes 12 and the value 18.
  static std::string FieldLine(const std::string& label, const std::string& value, int width = kThermalColumns80mm);
};

}  // namespace apotrax::documents
