#pragma once
// Chronic-medicine refills, supplier returns and the stock CSV import.
// Refusals carry the designed messages; database failures throw TDbError.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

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
};

// Stores a new refill or updates one; the record id.
base::TResult<std::int32_t> SaveRefill(TApotraxDB& db, const TRefillInput& input);
// Records a return and takes its units off the matching batch; the return id.
base::TResult<std::int32_t> SaveSupplierReturn(TApotraxDB& db, const TSupplierReturnInput& input);

// Imports a stock CSV row by row; how many rows were imported.
base::TResult<std::int32_t> ImportStockCsv(TApotraxDB& db, const std::string& file_path);
// Writes the header-only template; throws when the file cannot be written.
bool WriteStockTemplate(const std::string& file_path);
// One line of a stock CSV split into trimmed fields: commas separate fields; a
// field opening with a double quote runs to its closing quote, may hold commas,
// and "" inside it stands for one quote; a trailing comma adds an empty field.
std::vector<std::string> SplitCsvLine(std::string_view line);

}  // namespace apotrax::store
