// The stock CSV: SplitCsvLine on any line, the quoting round trip, and
// ImportStockCsv on any file against a fresh store. Whatever the file holds,
// the import answers, stores only rows that pass the registry's rules, and a
// second import of the same file adds exactly the same stock again.
#include <fuzzer/FuzzedDataProvider.h>
#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "base/text.h"
#include "platform/clock.h"
#include "store/catalogue.h"
#include "store/checkout.h"
#include "store/database.h"
#include "store/indicators.h"
#include "store/records.h"
#include "store/settings.h"
#include "tests/fuzz/fuzz_support.h"

using apotrax::base::Trim;
using apotrax::fuzzing::Check;
using apotrax::fuzzing::Fail;

namespace {

// Only the two end bytes count; blanks inside a field are allowed. The casts matter where char is
// signed: without them a byte from 128 up, as in UTF-8 text, would be negative and pass for a
// blank.
bool IsTrimmed(const std::string& field) {
  return field.empty() ||
         (static_cast<unsigned char>(field.front()) > 32 && static_cast<unsigned char>(field.back()) > 32);
}

// The brackets make empty fields and field borders visible in a failure message: the fields "a"
// and "" show as [a][].
std::string JoinForDetail(const std::vector<std::string>& fields) {
  std::string out;
  for (const auto& f : fields) out += "[" + f + "]";
  return out;
}

// The expected fields are worked out here a second way, without the quoting rules, so the splitter
// is not compared with itself.
void CheckSplitAnyLine(const std::string& line) {
  const std::vector<std::string> fields = apotrax::store::SplitCsvLine(line);
  Check(!fields.empty(), "SplitCsvLine yields at least one field", line);
  for (const auto& f : fields) Check(IsTrimmed(f), "SplitCsvLine trims every field", line);
  // Without quotes the line is just comma-separated.
  if (line.find('"') == std::string::npos) {
    std::vector<std::string> plain;
    std::size_t start = 0;
    while (true) {
      const std::size_t comma = line.find(',', start);
      // At the last field comma is npos, so the length is huge and substr cuts it at the end of
      // the line. A trailing comma leaves start equal to the size, which is still valid: "a,"
      // gives "a" and an empty field, and an empty line gives one empty field.
      plain.push_back(Trim(std::string_view(line).substr(start, comma - start)));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
    Check(fields == plain, "an unquoted line splits at every comma", line + " -> " + JoinForDetail(fields));
  }
}

// Fields written the way a spreadsheet saves them (every field quoted, inner
// quotes doubled, optional blanks around) read back as the trimmed fields.
void CheckQuotedRoundTrip(FuzzedDataProvider& in) {
  const int count = in.ConsumeIntegralInRange<int>(1, 14);
  std::vector<std::string> written;
  std::string line;
  for (int k = 0; k < count; ++k) {
    std::string field = in.ConsumeRandomLengthString(40);
    // A field with a comma or a quote must be quoted, since a bare comma would be read as a
    // separator. For other fields the input chooses, so both ways of writing are tried on one
    // line.
    const bool quote =
        in.ConsumeBool() || field.find_first_of(",\"") != std::string::npos || Trim(field).rfind('"', 0) == 0;
    if (k > 0) line += ',';
    if (quote) {
      line += std::string(in.ConsumeIntegralInRange<int>(0, 2), ' ') + '"';
      // A quote inside the field is written twice: a"b becomes "a""b" once the outer quotes are
      // added.
      for (char c : field) line += c == '"' ? std::string("\"\"") : std::string(1, c);
      line += '"';
      line += std::string(in.ConsumeIntegralInRange<int>(0, 2), ' ');
    } else {
      line += field;
    }
    // Trimmed even when the field was quoted: quotes do not protect blanks at the ends, so " x "
    // in quotes must read back as x.
    written.push_back(Trim(field));
  }
  const std::vector<std::string> read = apotrax::store::SplitCsvLine(line);
  Check(read == written, "quoted fields read back as written",
        line + " -> " + JoinForDetail(read) + " vs " + JoinForDetail(written));
}

using TBatchKey = std::tuple<std::int64_t, std::string>;
// The received count is compared between two imports; the remaining count only has to equal it
// within one reading of the table.
struct TBatchQty {
  std::int64_t received = 0;
  std::int64_t remaining = 0;
};

// Every stored row obeys the registry's rules; returns the batch quantities.
std::map<TBatchKey, TBatchQty> CheckStoredRows(apotrax::store::TApotraxDB& db) {
  {
    auto q = db.OpenQuery("SELECT sku_code, product_name, sell_price_kes, tax_mode FROM products;");
    for (; !q->Eof(); q->Next()) {
      const std::string sku = q->Text("sku_code");
      Check(!sku.empty() && apotrax::base::NormalizeSku(sku) == sku, "stored SKUs are normalised", sku);
      const std::string name = q->Text("product_name");
      Check(!name.empty() && Trim(name) == name, "stored product names are trimmed and present", name);
      const double price = q->Real("sell_price_kes");
      // The lower bound lets 0.01 through and refuses 0 or 0.005. A cost, checked further down,
      // may be zero.
      Check(std::isfinite(price) && price > 0.009 && price <= apotrax::store::kMaxAmountKES,
            "stored prices are real prices within the ceiling", std::to_string(price));
      const std::string tax = q->Text("tax_mode");
      Check(tax == "VAT16" || tax == "EXEMPT", "stored tax modes are known", tax);
    }
  }
  std::map<TBatchKey, TBatchQty> batches;
  auto q = db.OpenQuery(
      "SELECT product_id, batch_no, expiry_date, cost_price_kes, qty_received, qty_remaining FROM stock_batches;");
  for (; !q->Eof(); q->Next()) {
    const std::string batch_no = q->Text("batch_no");
    Check(!batch_no.empty() && apotrax::base::UpperAscii(Trim(batch_no)) == batch_no,
          "stored batch numbers are trimmed upper case", batch_no);
    Check(apotrax::base::TryParseIsoDate(q->Text("expiry_date")), "stored expiry dates are real dates",
          q->Text("expiry_date"));
    const double cost = q->Real("cost_price_kes");
    Check(std::isfinite(cost) && cost >= 0 && cost <= apotrax::store::kMaxAmountKES,
          "stored costs are finite, not negative and within the ceiling", std::to_string(cost));
    TBatchQty qty{q->Int("qty_received"), q->Int("qty_remaining")};
    // Nothing is sold from this store, so both counts must move together: 10/10 after one import,
    // 20/20 after the second.
    Check(qty.received > 0 && qty.received == qty.remaining, "imported stock is whole and untouched",
          batch_no + " " + std::to_string(qty.received) + "/" + std::to_string(qty.remaining));
    Check(qty.received <= apotrax::store::kMaxQuantity, "no batch receives more than the ceiling",
          batch_no + " " + std::to_string(qty.received));
    // The same batch number under two products makes two entries, because the product id is part
    // of the key.
    batches[{q->Int("product_id"), batch_no}] = qty;
  }
  return batches;
}

// Gives the upper bound for the rows an import may report. The loop runs one step past the last
// byte so that a final line without a break counts too. The empty piece between \r and \n is blank
// and adds nothing: "a\r\n\r\nb" gives 2.
std::size_t NonBlankLines(const std::string& text) {
  std::size_t count = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && text[i] != '\r' && text[i] != '\n') continue;
    if (!Trim(std::string_view(text).substr(start, i - start)).empty()) ++count;
    start = i + 1;
  }
  return count;
}

// One store for the whole run (opening a store costs far more than a run);
// before every input a second connection empties the registry and restarts its
// ids, so each input meets the same empty store.
struct TImportHarness {
  // Members are built in this order and the later ones need the earlier: the folder gives the
  // path, the path opens the store. They are destroyed in reverse, so the store closes before its
  // folder object goes.
  apotrax::fuzzing::TScratchFolder scratch;
  apotrax::platform::TClockPin pin{apotrax::platform::TLocalTime{2026, 6, 15, 10, 30, 0}};
  std::string db_path = scratch.Path() + "data/apotrax_pos.sqlite3";
  apotrax::store::TApotraxDB db{db_path};
  sqlite3* cleaner = nullptr;

  TImportHarness() {
    // Opened without the create flag, so the database file must exist by now; db, being a member,
    // is built before this body runs.
    if (sqlite3_open_v2(db_path.c_str(), &cleaner, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK)
      Fail("cannot open the cleaning connection", db_path);
    // The store's own connection may hold a lock for a moment; this waits up to five seconds
    // instead of failing at once.
    sqlite3_busy_timeout(cleaner, 5000);
  }
  ~TImportHarness() { sqlite3_close_v2(cleaner); }

  void Empty() {
    char* error = nullptr;
    // Batches go before the products they refer to. Clearing the sqlite_sequence rows makes
    // automatic ids start from 1 again, and one transaction keeps a half-emptied registry from
    // being left behind.
    if (sqlite3_exec(cleaner,
                     "BEGIN IMMEDIATE; DELETE FROM stock_batches; DELETE FROM products; "
                     "DELETE FROM sqlite_sequence WHERE name IN ('products', 'stock_batches'); COMMIT;",
                     nullptr, nullptr, &error) != SQLITE_OK) {
      // The text is copied before it is freed, because Fail still needs it; the pointer may be
      // null.
      const std::string message = error ? error : "";
      sqlite3_free(error);
      Fail("cannot empty the registry", message);
    }
  }
};

// Imports one file twice into the emptied store and compares the batches after each pass. The
// registry must not be emptied in between, as the second pass is meant to add to the first.
void CheckImport(const std::string& content) {
  static TImportHarness harness;
  harness.Empty();
  const std::string csv_path = harness.scratch.Path() + "stock.csv";
  {
    // Binary mode keeps the line breaks exactly as fuzzed, and the block closes the stream, which
    // flushes it, before the import opens the file.
    std::ofstream out(csv_path, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out) Fail("cannot write the fuzzed CSV file", csv_path);
  }
  apotrax::store::TApotraxDB* db = &harness.db;

  const auto first_import = apotrax::store::ImportStockCsv(*db, csv_path);
  Check(first_import.Ok(), "an existing file is always imported", first_import.Message());
  const apotrax::store::TImportSummary summary =
      first_import.Ok() ? first_import.Value() : apotrax::store::TImportSummary{};
  const std::int32_t imported = summary.imported;
  // The sign tests come first, so the casts never see a negative count. The sum may be lower than
  // the line count, as a line may be neither imported nor skipped.
  Check(imported >= 0 && summary.skipped >= 0 &&
            static_cast<std::size_t>(imported) + static_cast<std::size_t>(summary.skipped) <= NonBlankLines(content),
        "at most one row is imported or skipped per line",
        std::to_string(imported) + " + " + std::to_string(summary.skipped));
  Check(summary.first_skipped.size() ==
            std::min<std::size_t>(static_cast<std::size_t>(summary.skipped), apotrax::store::kMaxSkippedReasons),
        "the first skipped rows are listed", std::to_string(summary.first_skipped.size()));
  // Starting from 0 demands line numbers from 1 up, and the strict comparison rules out listing a
  // line twice.
  std::int32_t previous_line = 0;
  for (const apotrax::store::TSkippedRow& row : summary.first_skipped) {
    Check(row.line > previous_line && !row.reason.empty(), "skipped rows come in file order with a reason",
          std::to_string(row.line) + " " + row.reason);
    previous_line = row.line;
  }
  const auto first = CheckStoredRows(*db);

  const auto second_import = apotrax::store::ImportStockCsv(*db, csv_path);
  Check(second_import.Ok(), "the same file imports again", second_import.Message());
  // Run before the early return below, so the stored rows are checked even when a doubled batch
  // would pass the ceiling.
  CheckStoredRows(*db);
  // A second import doubles every batch, unless that would take one past the
  // ceiling (then its rows are refused the second time).
  for (const auto& [key, qty] : first)
    if (2 * qty.received > apotrax::store::kMaxQuantity) return;
  // A failed import gives -1, which can never equal the first count, already checked not to be
  // negative.
  const std::int32_t again = second_import.Ok() ? second_import.Value().imported : -1;
  Check(again == imported, "the same file imports the same number of rows",
        std::to_string(imported) + " then " + std::to_string(again));
  const auto second = CheckStoredRows(*db);
  // Equal sizes, together with finding every first key below, prove that both passes hold the same
  // batches.
  Check(second.size() == first.size(), "a second import adds no new batch");
  for (const auto& [key, qty] : first) {
    const auto it = second.find(key);
    Check(it != second.end() && it->second.received == 2 * qty.received,
          "a second import adds the same stock to every batch", std::get<1>(key));
  }
}

}  // namespace

// The input is the CSV file itself, so seeds are plain CSV files. Each of its
// lines also goes through the splitter alone, and the same bytes, read as
// choices, drive the quoting round trip.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string content(reinterpret_cast<const char*>(data), size);
  std::size_t start = 0;
  for (std::size_t i = 0; i <= content.size(); ++i) {
    // The end of the input closes the last line, so an empty input still sends one empty line to
    // the splitter.
    if (i < content.size() && content[i] != '\r' && content[i] != '\n') continue;
    CheckSplitAnyLine(content.substr(start, i - start));
    start = i + 1;
  }
  // When the bytes run out the provider falls back to the lowest values: an empty input gives one
  // empty, unquoted field, which must read back as one empty field.
  FuzzedDataProvider in(data, size);
  CheckQuotedRoundTrip(in);
  CheckImport(content);
  return 0;
}
