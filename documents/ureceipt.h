#pragma once
// Everything the system prints or exports: money and words, the official
// receipt, bag labels and the 80 mm thermal text. All operations are pure
// functions of their inputs; numbers never depend on the machine's locale.
#include <string>
#include <string_view>

#include "base/text.h"
#include "store/checkout.h"
#include "store/database.h"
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
  static std::string RenderOfficialReceipt(const store::TSaleReceiptRecord& sale,
                                           const store::TPharmacySettings& settings);
  // The bag-sticker sheet fragment: one sticker per sale line.
  static std::string RenderBagLabels(const store::TSaleReceiptRecord& sale, const store::TPharmacySettings& settings);
  // Plain text, `width` columns (counted in code points; kThermalColumns80mm
  // or kThermalColumns58mm, any other width taken as the nearest of the two),
  // every line within them and ending in CR LF, nothing escaped.
  static std::string RenderThermalReceipt(const store::TSaleReceiptRecord& sale,
                                          const store::TPharmacySettings& settings, int width = kThermalColumns80mm);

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
