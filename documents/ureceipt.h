#pragma once
// Everything the system prints or exports: money and words, the official
// receipt, bag labels and the 80 mm thermal text. All operations are pure
// functions of their inputs; numbers never depend on the machine's locale.
#include <string>
#include <string_view>

#include "store/udb.h"

namespace apotrax::documents {

// "#,##0.00", rounded to two decimals, point as the decimal separator.
std::string FormatMoney(double amount);
// Words for 0..999 ("" for 0).
std::string GroupWords(int n);
// "Kenya Shillings ... Only", cents rounded half to even.
std::string AmountInWords(double amount);

class TReceiptFormatter {
 public:
  static std::string RenderOfficialReceipt(const store::TSaleReceiptRecord& sale,
                                           const store::TPharmacySettings& settings);
  static std::string RenderBagLabels(const store::TSaleReceiptRecord& sale,
                                     const store::TPharmacySettings& settings);
  // 42 columns, every line ending in CR LF.
  static std::string RenderThermalReceipt(const store::TSaleReceiptRecord& sale,
                                          const store::TPharmacySettings& settings);

  static std::string HtmlEscape(std::string_view text);
  // The brand colour of documents (the settings' colour or the default).
  static std::string BrandColor(const store::TPharmacySettings& settings);
  static std::string OutletMark(const store::TPharmacySettings& settings, int size_px);
  static std::string OfficialStamp(const store::TPharmacySettings& settings, const std::string& date_text,
                                   const std::string& word);
  static std::string ReceiptBarcode(const std::string& text);

  // Thermal layout steps; widths count Unicode code points, never bytes.
  static std::string PadRight(const std::string& text, int width);
  static std::string WrapText(const std::string& text, int indent);
  static std::string CenterText(const std::string& text);
  static std::string FieldLine(const std::string& label, const std::string& value);
};

}  // namespace apotrax::documents
