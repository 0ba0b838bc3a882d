#pragma once
// Chronic-medicine refills, supplier returns and the stock CSV import.
// Refusals carry the designed messages; database failures throw TDbError.
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "store/catalogue.h"

namespace apotrax::store {

class TApotraxDB;

struct TRefillInput {
  std::int32_t refill_id = 0;  // 0: a new record
  std::string patient_name;
  std::string phone;
  std::string condition_name;
  std::string medicine_name;
  std::string dosage_note;
  std::string last_dispensed;
  std::string next_refill_date;
  std::string status;
};

struct TSupplierReturnInput {
  std::string return_date;
  std::string supplier_name;
  std::string medicine_name;
  std::string batch_no;
  std::int32_t qty = 0;
  double credit_value_kes = 0;
  std::string reason;
  // Goods that were never entered into stock (bought before the till, or a
  // batch the supplier numbered differently): recorded as returned, with no
  // batch looked up and no stock taken off.
  bool not_from_stock = false;
};

// Stores a new refill or updates one; the record id. Updating an id that
// names no record is refused (not_found) and stores nothing.
base::TResult<std::int32_t> SaveRefill(TApotraxDB& db, const TRefillInput& input);
// Records a return and, when it names a batch, takes its units off that batch
// of the product with the medicine's name; the return id. Refused, with
// nothing stored, when no product of that name has the batch (not_found) or
// the batch holds fewer units than are returned (insufficient_stock). A return
// marked not_from_stock is recorded with its flag and changes no stock.
base::TResult<std::int32_t> SaveSupplierReturn(TApotraxDB& db, const TSupplierReturnInput& input);

// A data row of a stock CSV that was not imported: its line in the file
// (counted from 1, header and blank lines included) and why.
struct TSkippedRow {
  std::int32_t line = 0;
  std::string reason;
};

struct TImportSummary {
  std::int32_t imported = 0;               // rows imported
  std::int32_t skipped = 0;                // data rows not imported
  std::vector<TSkippedRow> first_skipped;  // the first kMaxSkippedReasons of them, in file order
  std::int32_t chunks = 0;                 // transactions the rows were written in
  TSafetyChanges safety_changes;           // what the import changed in the safety rules
};
inline constexpr std::size_t kMaxSkippedReasons = 10;

struct TImportOptions {
  // What the importer may change beyond registering new products and batches;
  // a row that needs more is skipped with the reason.
  TChangeRights rights;
  // When given, the lock that guards the store: taken for each chunk of rows
  // only and released between chunks, so sales go on during a long import.
  // When not, the caller guards the store for the whole import.
  std::mutex* store_lock = nullptr;
  // A chunk ends after this many rows, or once its writing has taken this
  // long, whichever comes first.
  std::size_t max_chunk_rows = 1000;
  std::chrono::milliseconds chunk_time{40};
};

// Imports a stock CSV row by row, in chunks of rows each written in one
// transaction (reading and splitting the file happen outside it). Each row
// is all or nothing: its product and its batch are stored together or not at
// all, and a row that is not imported is counted with the reason. Refused
// only when the file is missing. When the database fails, the chunk being
// written is rolled back; chunks already written stay, and the failure
// (thrown as base::TFailure) names the line from which nothing was imported.
base::TResult<TImportSummary> ImportStockCsv(TApotraxDB& db, const std::string& file_path,
                                             const TImportOptions& options = {});
// The tax column as suppliers' and the tax authority's files write it:
// "VAT16", "VAT 16%", "16%", "16", "B" are VAT 16 %; "EXEMPT", "E", "0%", "A"
// are exempt (case and blanks aside); nothing for anything else.
std::optional<std::string> ReadImportTaxMode(std::string_view text);
// An expiry date as "yyyy-mm-dd", read from "yyyy-mm-dd", "dd/mm/yyyy" or
// "dd-mm-yyyy" (day first); nothing for anything else or a date that does not
// exist.
std::optional<std::string> ReadImportDate(std::string_view text);

// When a stock file with this digest was imported before: the time of its
// last import; nothing otherwise.
std::optional<std::string> FindStockImport(TApotraxDB& db, const std::string& digest);
// Remembers that the file with this digest was imported now (rows: how many).
void RecordStockImport(TApotraxDB& db, const std::string& digest, std::int32_t rows);

// Writes the header-only template; throws when the file cannot be written.
bool WriteStockTemplate(const std::string& file_path);
// One line of a stock CSV split into trimmed fields: commas separate fields; a
// field opening with a double quote runs to its closing quote, may hold commas,
// and "" inside it stands for one quote; a trailing comma adds an empty field.
std::vector<std::string> SplitCsvLine(std::string_view line);

}  // namespace apotrax::store
