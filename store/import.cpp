// Stock CSV import and the blank template the import expects.
#include <charconv>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "base/text.h"
#include "store/catalogue.h"
#include "store/records.h"

namespace apotrax::store {
namespace {

using base::EqualsIgnoreCaseAscii;
using base::Trim;

constexpr const char* kTemplateHeader =
    "SKU,ProductName,Category,Unit,SellPriceKES,TaxMode(EXEMPT_or_VAT16),Controlled(YES_or_NO),BatchNo,"
    "ExpiryYYYY-MM-DD,UnitCostKES,QtyReceived,Supplier,DefaultDosage";

// Columns of one stock row, counted from 0.
enum EStockColumn : size_t {
  kSku = 0,
  kProductName,
  kCategory,
  kUnit,
  kSellPrice,
  kTaxMode,
  kControlled,
  kBatchNo,
  kExpiry,
  kUnitCost,
  kQtyReceived,
  kSupplier,
  kDefaultDosage,
};
constexpr size_t kRequiredColumns = kExpiry + 1;

constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

// One leading '+' is accepted as a sign; what from_chars then sees must not
// carry a sign of its own.
std::string_view WithoutPlus(std::string_view text) {
  if (text.size() > 1 && text[0] == '+' && text[1] != '-' && text[1] != '+') return text.substr(1);
  return text;
}

// A decimal number with a point, whatever the locale; anything else (empty,
// trailing text, thousands separators, infinities, NaN) reads as 0.
double ParseDecimal(std::string_view text) {
  text = WithoutPlus(text);
  double value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value, std::chars_format::fixed | std::chars_format::scientific);
  if (ec != std::errc() || ptr != end || !std::isfinite(value)) return 0;
  return value;
}

// A whole number in 32 bits; anything else (fractions, overflow) reads as 0.
std::int32_t ParseWhole(std::string_view text) {
  text = WithoutPlus(text);
  std::int32_t value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc() || ptr != end) return 0;
  return value;
}

std::string_view Field(const std::vector<std::string>& fields, size_t column) {
  return column < fields.size() ? std::string_view(fields[column]) : std::string_view();
}

// Splits on CR LF, LF and lone CR alike.
std::vector<std::string_view> SplitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\r' && text[i] != '\n') continue;
    lines.push_back(text.substr(start, i - start));
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    start = i + 1;
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  if (in) content << in.rdbuf();
  if (!in || in.bad()) throw std::runtime_error("Could not read the CSV file: " + path);
  return content.str();
}

}  // namespace

std::vector<std::string> SplitCsvLine(std::string_view line) {
  std::vector<std::string> fields;
  std::string field;
  size_t i = 0;
  const size_t n = line.size();
  while (true) {
    field.clear();
    // Blanks before an opening quote do not stop it from quoting the field.
    size_t first = i;
    while (first < n && static_cast<unsigned char>(line[first]) <= 32) ++first;
    if (first < n && line[first] == '"') {
      i = first + 1;
      while (i < n) {
        if (line[i] != '"') {
          field += line[i++];
        } else if (i + 1 < n && line[i + 1] == '"') {
          field += '"';
          i += 2;
        } else {
          ++i;  // the closing quote
          break;
        }
      }
    }
    // Unquoted text, or whatever follows a closing quote, runs to the next comma.
    while (i < n && line[i] != ',') field += line[i++];
    fields.push_back(Trim(field));
    if (i >= n) break;
    ++i;  // past the comma; a comma at the very end yields one more, empty, field
  }
  return fields;
}

base::TResult<std::int32_t> ImportStockCsv(TApotraxDB& db, const std::string& file_path) {
  std::int32_t imported = 0;
  std::error_code ec;
  if (file_path.empty() || !std::filesystem::exists(file_path, ec) || std::filesystem::is_directory(file_path, ec))
    return base::Refuse(base::refusal::kNotFound, "CSV file not found: " + file_path);
  std::string content = ReadWholeFile(file_path);
  // Spreadsheet programs often save CSV with a UTF-8 byte-order mark; left in,
  // it would become part of the first SKU (or hide the header row).
  std::string_view text(content);
  if (text.substr(0, kUtf8Bom.size()) == kUtf8Bom) text.remove_prefix(kUtf8Bom.size());

  for (std::string_view line : SplitLines(text)) {
    if (Trim(line).empty()) continue;
    const std::vector<std::string> fields = SplitCsvLine(line);
    if (fields.size() < kRequiredColumns) continue;
    if (EqualsIgnoreCaseAscii(fields[kSku], "SKU") || EqualsIgnoreCaseAscii(fields[kSku], "SkuCode")) continue;

    const std::string_view controlled = fields[kControlled];
    const bool is_controlled = EqualsIgnoreCaseAscii(controlled, "YES") || controlled == "1";
    // Each row commits on its own; a refused row is skipped and the count
    // tells the user how many went in.
    TProductInput product;
    product.sku = fields[kSku];
    product.product_name = fields[kProductName];
    product.category_name = fields[kCategory];
    product.unit_label = fields[kUnit];
    product.sell_price_kes = ParseDecimal(fields[kSellPrice]);
    product.tax_mode = fields[kTaxMode];
    product.is_controlled = is_controlled;
    product.reorder_level = 10;
    product.default_dosage = std::string(Field(fields, kDefaultDosage));
    const base::TResult<std::int32_t> product_id = UpsertProduct(db, product);
    if (!product_id) continue;

    const std::string& batch_no = fields[kBatchNo];
    const std::int32_t qty = ParseWhole(Field(fields, kQtyReceived));
    if (batch_no.empty() || qty <= 0) {
      ++imported;  // a product-only row
      continue;
    }
    TBatchReceipt receipt;
    receipt.product_id = product_id.Value();
    receipt.batch_no = batch_no;
    receipt.expiry_date = fields[kExpiry];
    receipt.supplier_name = std::string(Field(fields, kSupplier));
    receipt.unit_cost_kes = ParseDecimal(Field(fields, kUnitCost));
    receipt.qty = qty;
    if (ReceiveBatch(db, receipt)) ++imported;
  }
  return imported;
}

bool WriteStockTemplate(const std::string& file_path) {
  std::filesystem::path path(file_path);
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  std::ofstream out(file_path, std::ios::binary | std::ios::trunc);
  if (out) out << kTemplateHeader << "\r\n";
  out.close();
  if (!out) throw std::runtime_error("Could not write the stock template: " + file_path);
  return true;
}

}  // namespace apotrax::store
