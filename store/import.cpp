// Stock CSV import and the blank template the import expects.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <stdexcept>
#include <thread>

#include "base/failure.h"
#include "base/text.h"
#include "platform/clock.h"
#include "platform/private_files.h"
#include "store/catalogue.h"
#include "store/database.h"
#include "store/db_impl.h"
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

// A decimal number with a point, whatever the locale; nothing for anything
// else (trailing text, infinities, NaN). Thousands may be grouped with commas
// as spreadsheets write them ("1,250.00"), but only in groups of three.
std::optional<double> ParseDecimal(std::string_view text) {
  text = WithoutPlus(text);
  std::string plain;
  if (text.find(',') != std::string_view::npos) {
    const std::size_t point = std::min(text.find('.'), text.size());
    std::string_view whole = text.substr(0, point);
    if (!whole.empty() && whole[0] == '-') whole.remove_prefix(1);
    // Groups: 1 to 3 digits, then ",ddd" repeated.
    const std::size_t first_comma = whole.find(',');
    if (first_comma == 0 || first_comma > 3 || (whole.size() - first_comma) % 4 != 0) return std::nullopt;
    for (std::size_t i = first_comma; i < whole.size(); i += 4)
      if (whole[i] != ',') return std::nullopt;
    if (text.substr(point).find(',') != std::string_view::npos) return std::nullopt;
    for (char c : text)
      if (c != ',') plain += c;
    text = plain;
  }
  double value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value, std::chars_format::fixed | std::chars_format::scientific);
  if (ec != std::errc() || ptr != end || !std::isfinite(value)) return std::nullopt;
  return value;
}

// A whole number ("12", "12.0", "1,000"); nothing for fractions and anything
// else. Values beyond the 32-bit range are clamped, so the registry's ceiling
// refuses them.
std::optional<std::int32_t> ParseWhole(std::string_view text) {
  const std::optional<double> value = ParseDecimal(text);
  if (!value || std::trunc(*value) != *value) return std::nullopt;
  constexpr double kMin = std::numeric_limits<std::int32_t>::min();
  constexpr double kMax = std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(std::clamp(*value, kMin, kMax));
}

std::string_view Field(const std::vector<std::string>& fields, size_t column) {
  return column < fields.size() ? std::string_view(fields[column]) : std::string_view();
}

// Splits on CR LF, LF and lone CR alike.
// Hands out the lines of a text one at a time (CR, LF or CR LF ends a line),
// so a file of millions of short lines costs no index beside its text.
class TLineReader {
 public:
  explicit TLineReader(std::string_view text) : text_(text) {}
  bool Next(std::string_view& line) {
    if (pos_ >= text_.size()) return false;
    std::size_t end = pos_;
    while (end < text_.size() && text_[end] != '\r' && text_[end] != '\n') ++end;
    line = text_.substr(pos_, end - pos_);
    pos_ = end;
    if (pos_ < text_.size()) {
      const bool crlf = text_[pos_] == '\r' && pos_ + 1 < text_.size() && text_[pos_ + 1] == '\n';
      pos_ += crlf ? 2 : 1;
    }
    return true;
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

// One allocation of the file's size: the upload is read back without a
// stream buffer and a second copy of it.
std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) throw std::runtime_error("Could not read the CSV file: " + path);
  const std::streamoff size = in.tellg();
  if (size < 0) throw std::runtime_error("Could not read the CSV file: " + path);
  std::string content(static_cast<std::size_t>(size), '\0');
  in.seekg(0);
  if (size > 0 && !in.read(content.data(), size)) throw std::runtime_error("Could not read the CSV file: " + path);
  return content;
}

}  // namespace

std::optional<std::string> ReadImportTaxMode(std::string_view text) {
  std::string key;
  for (char c : text)
    if (static_cast<unsigned char>(c) > 32) key += c;
  key = base::UpperAscii(key);
  for (const char* vat : {"VAT16", "VAT16%", "16%", "16", "B"})
    if (key == vat) return std::string("VAT16");
  for (const char* exempt : {"EXEMPT", "E", "0%", "A"})
    if (key == exempt) return std::string("EXEMPT");
  return std::nullopt;
}

std::optional<std::string> ReadImportDate(std::string_view text) {
  const std::string trimmed = Trim(text);
  text = trimmed;
  if (base::TryParseIsoDate(text)) return trimmed;
  // Day first, as dates are written in Kenya: d/m/yyyy or d-m-yyyy, one or two
  // digits for the day and the month.
  const char separator = text.find('/') != std::string_view::npos ? '/' : '-';
  int parts[3] = {0, 0, 0};
  int digits[3] = {0, 0, 0};
  int part = 0;
  for (char c : text) {
    if (c == separator) {
      if (++part > 2) return std::nullopt;
    } else if (c >= '0' && c <= '9') {
      if (++digits[part] > 4) return std::nullopt;
      parts[part] = parts[part] * 10 + (c - '0');
    } else {
      return std::nullopt;
    }
  }
  if (part != 2 || digits[0] < 1 || digits[0] > 2 || digits[1] < 1 || digits[1] > 2 || digits[2] != 4)
    return std::nullopt;
  const std::string iso = base::Format("%04d-%02d-%02d", parts[2], parts[1], parts[0]);
  if (!base::TryParseIsoDate(iso)) return std::nullopt;
  return iso;
}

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

namespace {

// One data row read from the file, ready to be written: its product and, when
// the row carries one, its batch. Everything that needs no store is checked
// while reading, outside the lock.
struct TImportRow {
  std::int32_t line = 0;
  TProductInput product;
  std::optional<TBatchReceipt> batch;
};

class TImportRun {
 public:
  TImportRun(TApotraxDB& db, std::string_view text, const TImportOptions& options)
      : db_(db), lines_(text), options_(options) {}

  TImportSummary Run() {
    std::vector<TImportRow> rows;
    while (ReadChunk(rows)) {
      std::size_t written = 0;
      while (written < rows.size()) written += WriteChunk(rows, written);
      rows.clear();
    }
    // Thousands of new rows make the planner's statistics stale at once.
    Locked([this] { db_.RefreshPlannerStatistics(); });
    return std::move(summary_);
  }

 private:
  // Takes the store lock, when the import was given one, around `work`.
  template <class TWork>
  void Locked(TWork&& work) {
    if (!options_.store_lock) return work();
    std::lock_guard<std::mutex> held(*options_.store_lock);
    work();
  }

  // Rows refused by the store are known only after the rows read with them
  // were checked, so the first few are kept in file order by sorting; a row
  // dropped here is never needed again, since every later chunk holds later
  // lines.
  void Skip(std::int32_t line, std::string reason) {
    ++summary_.skipped;
    std::vector<TSkippedRow>& first = summary_.first_skipped;
    first.push_back({line, std::move(reason)});
    std::stable_sort(first.begin(), first.end(),
                     [](const TSkippedRow& a, const TSkippedRow& b) { return a.line < b.line; });
    if (first.size() > kMaxSkippedReasons) first.pop_back();
  }

  // Reads up to max_chunk_rows data rows into `rows`, skipping with their
  // reason the rows that can be refused without the store. False at the end
  // of the file with nothing read.
  bool ReadChunk(std::vector<TImportRow>& rows) {
    std::string_view line;
    while (rows.size() < std::max<std::size_t>(options_.max_chunk_rows, 1) && lines_.Next(line)) {
      const auto line_no = static_cast<std::int32_t>(++line_index_);
      if (Trim(line).empty()) continue;
      const std::vector<std::string> fields = SplitCsvLine(line);
      if (fields.size() < kRequiredColumns) {
        Skip(line_no, "Only " + std::to_string(fields.size()) + (fields.size() == 1 ? " column" : " columns") +
                          "; a row needs at least 9 (SKU to ExpiryYYYY-MM-DD).");
        continue;
      }
      if (EqualsIgnoreCaseAscii(fields[kSku], "SKU") || EqualsIgnoreCaseAscii(fields[kSku], "SkuCode")) continue;

      // Empty number columns read as 0 (a missing price is then refused by the
      // registry, a missing quantity makes a product-only row); text that is
      // not a number is never read as one.
      const std::string_view price_text = fields[kSellPrice];
      const std::optional<double> price = price_text.empty() ? 0.0 : ParseDecimal(price_text);
      if (!price) {
        Skip(line_no, "SellPriceKES is not a number.");
        continue;
      }
      const std::string_view cost_text = Field(fields, kUnitCost);
      const std::optional<double> cost = cost_text.empty() ? 0.0 : ParseDecimal(cost_text);
      if (!cost) {
        Skip(line_no, "UnitCostKES is not a number.");
        continue;
      }
      const std::string_view qty_text = Field(fields, kQtyReceived);
      const std::optional<std::int32_t> qty = qty_text.empty() ? 0 : ParseWhole(qty_text);
      if (!qty) {
        Skip(line_no, "QtyReceived is not a whole number.");
        continue;
      }
      if (*qty < 0) {
        Skip(line_no, "QtyReceived cannot be negative.");
        continue;
      }

      const std::optional<std::string> tax = ReadImportTaxMode(fields[kTaxMode]);
      if (!tax) {
        Skip(line_no, "Tax mode \"" + fields[kTaxMode] +
                          "\" is not one this import reads: write VAT16 (or VAT 16%, 16%, 16, B) or EXEMPT (or E, "
                          "0%, A).");
        continue;
      }
      // A row without a batch number or quantity registers the product alone.
      const bool has_batch = !fields[kBatchNo].empty() && *qty > 0;
      std::optional<std::string> expiry;
      if (has_batch) {
        expiry = ReadImportDate(fields[kExpiry]);
        if (!expiry) {
          Skip(line_no, "Expiry date \"" + fields[kExpiry] +
                            "\" is not a date this import reads: write YYYY-MM-DD, DD/MM/YYYY or DD-MM-YYYY.");
          continue;
        }
      }

      TImportRow& row = rows.emplace_back();
      row.line = line_no;
      const std::string_view controlled = fields[kControlled];
      TProductInput& product = row.product;
      product.sku = fields[kSku];
      product.product_name = fields[kProductName];
      product.category_name = fields[kCategory];
      product.unit_label = fields[kUnit];
      product.sell_price_kes = *price;
      product.tax_mode = *tax;
      product.is_controlled = EqualsIgnoreCaseAscii(controlled, "YES") || controlled == "1";
      product.reorder_level = 10;
      product.default_dosage = std::string(Field(fields, kDefaultDosage));
      if (has_batch) {
        row.batch.emplace();
        row.batch->batch_no = fields[kBatchNo];
        row.batch->expiry_date = *expiry;
        row.batch->supplier_name = std::string(Field(fields, kSupplier));
        row.batch->unit_cost_kes = *cost;
        row.batch->qty = *qty;
        // A supplier's file is the pharmacist's word for every batch in it:
        // stock near its expiry goes in, expired stock is still refused.
        row.batch->confirm_near_expiry = true;
      }
    }
    return !rows.empty();
  }

  // Writes rows from `first` on in one transaction under the lock, until
  // they run out or the chunk has taken its time; the number written. The
  // commit reaches the disk after the lock is released.
  std::size_t WriteChunk(const std::vector<TImportRow>& rows, std::size_t first) {
    std::size_t next = first;
    std::int32_t imported = 0;
    std::vector<TSkippedRow> refused;
    TSafetyChanges changes;
    std::uint64_t ticket = 0;
    try {
      Locked([&] {
        const auto deadline = std::chrono::steady_clock::now() + options_.chunk_time;
        TSharedFlush flush(db_);
        // One transaction for the chunk: a refused row still rolls back its
        // own savepoint alone, but the rows share one commit (thousands of
        // rows would otherwise wait for thousands of disk flushes), and a
        // failure of the database itself leaves none of the chunk behind.
        db_.Impl().RunBulk([&] {
          do {
            const TImportRow& row = rows[next++];
            const base::TResult<std::int32_t> stored =
                UpsertProductWithBatch(db_, row.product, row.batch, options_.rights, &changes);
            if (stored)
              ++imported;
            else
              refused.push_back({row.line, stored.Refusal().message});
          } while (next < rows.size() && std::chrono::steady_clock::now() < deadline);
        });
        ticket = flush.Finish();
      });
    } catch (const base::TFailure& failure) {
      if (summary_.chunks == 0) throw;
      throw base::TFailure(base::Format("The stock import stopped at line %d of the file. The rows before that line "
                                        "were imported and stay; import only the rows from line %d on again.",
                                        rows[first].line, rows[first].line),
                           failure.what());
    }
    if (!db_.WaitDurable(ticket))
      throw base::TFailure(base::Format("The stock import could not be confirmed as saved on this computer's disk "
                                        "(from line %d of the file). Restart ApotraxPOS and check the stock list "
                                        "before importing again.",
                                        rows[first].line),
                           "the disk refused to flush an imported chunk");
    ++summary_.chunks;
    summary_.imported += imported;
    for (TSkippedRow& row : refused) Skip(row.line, std::move(row.reason));
    summary_.safety_changes.insert(summary_.safety_changes.end(), changes.begin(), changes.end());
    // A mutex does not queue its waiters: taken again at once, the lock
    // could go back to the import before a woken till runs. A short pause
    // lets a till waiting for it take it first.
    if (options_.store_lock) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return next - first;
  }

  TApotraxDB& db_;
  TLineReader lines_;
  const TImportOptions& options_;
  std::size_t line_index_ = 0;
  TImportSummary summary_;
};

}  // namespace

base::TResult<TImportSummary> ImportStockCsv(TApotraxDB& db, const std::string& file_path,
                                             const TImportOptions& options) {
  std::error_code ec;
  if (file_path.empty() || !std::filesystem::exists(file_path, ec) || std::filesystem::is_directory(file_path, ec))
    return base::Refuse(base::refusal::kNotFound, "CSV file not found: " + file_path);
  std::string content = ReadWholeFile(file_path);
  // Spreadsheet programs often save CSV with a UTF-8 byte-order mark; left in,
  // it would become part of the first SKU (or hide the header row).
  std::string_view text(content);
  if (text.substr(0, kUtf8Bom.size()) == kUtf8Bom) text.remove_prefix(kUtf8Bom.size());
  return TImportRun(db, text, options).Run();
}

std::optional<std::string> FindStockImport(TApotraxDB& db, const std::string& digest) {
  TStatementUse st(db.Impl().Prepared("SELECT imported_at FROM stock_imports WHERE digest = :d;"));
  st->Bind("d", digest);
  if (!st->Step()) return std::nullopt;
  return st->Text("imported_at");
}

void RecordStockImport(TApotraxDB& db, const std::string& digest, std::int32_t rows) {
  TApotraxDB::TImpl& d = db.Impl();
  const base::TResult<> stored = d.RunWrite([&] {
    TStatementUse st(d.Prepared(
        "INSERT INTO stock_imports (digest, imported_at, imported_rows) VALUES (:d, :t, :n) ON CONFLICT(digest) DO "
        "UPDATE SET imported_at = :t, imported_rows = imported_rows + :n;"));
    st->Bind("d", digest).Bind("t", platform::NowIsoSeconds()).Bind("n", rows);
    st->Step();
  });
  if (!stored)
    throw base::TFailure("The stock import was saved, but could not be noted as imported.", stored.Refusal().message);
}

bool WriteStockTemplate(const std::string& file_path) {
  platform::WritePrivateFile(file_path, std::string(kTemplateHeader) + "\r\n");
  return true;
}

}  // namespace apotrax::store
