#pragma once
// The pharmacy store: the one owner of the SQLite database and of every
// statement that changes it. Not safe for concurrent use: callers serialise
// all access (the API lock does that at run time).
//
// Write operations take their inputs plus an output message and return true on
// success (message empty) or false with the message set. Validation failures
// and database errors of their statements come back that way and are never
// thrown; reads that fail throw TDbError (see sqlite_wrap.h) or std::runtime_error.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace apotrax::store {

// ---- Shared value rules -----------------------------------------------------

// Removes every character with a code of 0..32 at both ends.
std::string Trim(std::string_view text);
// ASCII letters only; other bytes unchanged.
std::string UpperAscii(std::string_view text);
std::string LowerAscii(std::string_view text);
bool EqualsIgnoreCaseAscii(std::string_view a, std::string_view b);

struct TIsoDate {
  int year = 0;
  int month = 0;
  int day = 0;
};
// Exactly "yyyy-mm-dd", year 2000..2100, a real calendar date.
bool TryParseIsoDate(std::string_view text, TIsoDate* out = nullptr);
// The calendar date `days` after (or before, when negative) the given one.
TIsoDate AddDays(const TIsoDate& date, int days);
std::string FormatIsoDate(const TIsoDate& date);
// "yyyy-mm-dd" of today plus `days` days, from the engine clock.
std::string TodayPlusDays(int days);
// Digits only; Kenyan mobile numbers become "254" + 9 digits.
std::string NormalizePhone(std::string_view text);
// Trimmed, ASCII upper-cased, every inner blank (code 32) turned into '-'.
std::string NormalizeSku(std::string_view text);
// One line of a stock CSV split into trimmed fields: commas separate fields; a
// field opening with a double quote runs to its closing quote, may hold commas,
// and "" inside it stands for one quote; a trailing comma adds an empty field.
std::vector<std::string> SplitCsvLine(std::string_view line);

// ---- Records ----------------------------------------------------------------

struct TPharmacySettings {
  std::string outlet_name;
  std::string outlet_type;
  std::string tagline;
  std::string address_line;
  std::string phone_email;
  std::string license_pin_info;
  std::string till_paybill_info;
  std::int32_t expiry_warn_days = 0;
  std::string receipt_footer;
  std::string logo_data_uri;
  std::string brand_color;
  std::string item_singular;
  std::string item_plural;
  std::string client_singular;
  std::string prescriber_label;
  std::string license_label;
  std::string sign1_title;
  std::string sign2_title;
  std::string sign3_title;
};

struct TCartLineInput {
  std::int32_t product_id = 0;
  std::int32_t qty = 0;
  std::string dosage_note;
};

struct TBatchTake {
  std::int32_t batch_id = 0;
  std::string batch_no;
  std::string expiry_date;
  std::int32_t qty = 0;
  double cost_price_kes = 0;
};

struct TSaleItemDetail {
  std::int32_t product_id = 0;
  std::string sku_code;
  std::string product_name;
  std::string unit_label;
  std::int32_t qty = 0;
  double unit_price_kes = 0;
  double line_total_kes = 0;
  std::string tax_mode;
  std::string batches_used;
  std::string dosage_text;
  bool is_controlled = false;
};

struct TSaleReceiptRecord {
  std::int32_t sale_id = 0;
  std::string receipt_no;
  std::string payment_mode;
  std::string ref_code;
  std::string client_name;
  std::string client_phone;
  std::string prescriber_name;
  double exempt_subtotal_kes = 0;
  double taxable_net_kes = 0;
  double vat16_kes = 0;
  double total_kes = 0;
  double total_cost_kes = 0;
  std::string notes;
  std::string created_at;
  std::vector<TSaleItemDetail> items;
};

// The Idempotency-Key sent with a counter sale and the SHA-256 (lower-case
// hex) of the request body it came with.
struct TSaleIdempotency {
  std::string key;
  std::string digest;
};

struct TDashboardKpis {
  double totalRevenueKES = 0;
  double grossProfitKES = 0;
  double exemptSalesKES = 0;
  double taxableSalesKES = 0;
  double vat16OutputKES = 0;
  double mpesaTotalKES = 0;
  double cashTotalKES = 0;
  double insuranceTotalKES = 0;
  std::int32_t productCount = 0;
  std::int32_t activeBatchCount = 0;
  std::int32_t nearExpiryBatchCount = 0;
  std::int32_t expiredBatchCount = 0;
  std::int32_t lowStockCount = 0;
  std::int32_t saleCount = 0;
  std::int32_t controlledLogCount = 0;
  std::int32_t dueRefillsCount = 0;
};

// ---- Read results -------------------------------------------------------------

// A result set positioned on its first row. NULL columns read as 0, 0.0 or
// empty text. Reading a column name the statement does not have throws.
class TQueryResult {
 public:
  virtual ~TQueryResult() = default;
  virtual bool Eof() const = 0;
  virtual void Next() = 0;
  virtual std::int64_t Int(std::string_view column) const = 0;
  virtual double Real(std::string_view column) const = 0;
  virtual std::string Text(std::string_view column) const = 0;
  virtual bool IsNull(std::string_view column) const = 0;
};

// ---- The store ----------------------------------------------------------------

class TApotraxDB {
 public:
  // Creates the folder, opens or creates the file, applies the connection
  // settings, the schema (with its one migration) and seeds the settings row.
  // Throws when the file cannot be opened or a schema statement fails.
  explicit TApotraxDB(const std::string& database_path);
  // Commits anything open, checkpoints and truncates the WAL, closes.
  virtual ~TApotraxDB();
  TApotraxDB(const TApotraxDB&) = delete;
  TApotraxDB& operator=(const TApotraxDB&) = delete;

  const std::string& DatabasePath() const;

  // Runs a read statement. Outside a write operation an open transaction is
  // committed first so the read sees every committed change, and a failing
  // statement is retried once after a rollback; the second failure throws.
  std::unique_ptr<TQueryResult> OpenQuery(const std::string& sql);

  // Outlet settings.
  static void ApplyOutletPreset(const std::string& outlet_type, TPharmacySettings& settings);
  void LoadSettings(TPharmacySettings& settings);
  bool SaveSettings(const TPharmacySettings& settings, std::string& message);
  void SeedDefaultSettings();

  // Product and batch registry.
  bool UpsertProduct(const std::string& sku, const std::string& product_name, const std::string& generic_name,
                     const std::string& category_name, const std::string& unit_label, double sell_price_kes,
                     const std::string& tax_mode, bool is_controlled, std::int32_t reorder_level,
                     const std::string& default_dosage, std::int32_t& product_id, std::string& message);
  bool ReceiveBatch(std::int32_t product_id, const std::string& batch_no, const std::string& expiry_date,
                    const std::string& supplier_name, double unit_cost_kes, std::int32_t qty,
                    std::int32_t& batch_id, std::string& message);
  bool QuarantineBatch(std::int32_t batch_id, std::string& message);

  // Checkout and sale lookup.
  std::string NextReceiptNo();
  bool Checkout(const std::vector<TCartLineInput>& cart, const std::string& payment_mode,
                const std::string& payment_ref, const std::string& client_name, const std::string& client_phone,
                const std::string& prescriber_name, const std::string& notes, TSaleReceiptRecord& sale,
                std::string& message);
  // The same checkout; when `idempotency` is given, its key is stored with the
  // new sale inside the sale's own transaction (keys older than 30 days are
  // pruned there), so a sale and its key are stored together or not at all.
  bool Checkout(const std::vector<TCartLineInput>& cart, const std::string& payment_mode,
                const std::string& payment_ref, const std::string& client_name, const std::string& client_phone,
                const std::string& prescriber_name, const std::string& notes, const TSaleIdempotency* idempotency,
                TSaleReceiptRecord& sale, std::string& message);
  // True with the body digest and receipt number stored for a key younger than
  // 30 days; false when there is none. Database errors throw.
  bool FindSaleIdempotency(const std::string& key, std::string& digest, std::string& receipt_no);
  // False (record empty) when no sale has that number; database errors throw.
  bool LoadSaleByReceipt(const std::string& receipt_no, TSaleReceiptRecord& sale);

  // Stock CSV import and template.
  bool ImportStockCsv(const std::string& file_path, std::int32_t& imported, std::string& message);
  bool WriteStockTemplate(const std::string& file_path);

  // Chronic refills and supplier returns.
  bool SaveRefill(std::int32_t refill_id, const std::string& patient_name, const std::string& phone,
                  const std::string& condition_name, const std::string& medicine_name,
                  const std::string& dosage_note, const std::string& last_dispensed,
                  const std::string& next_refill_date, const std::string& status, std::int32_t& record_id,
                  std::string& message);
  bool SaveSupplierReturn(const std::string& return_date, const std::string& supplier_name,
                          const std::string& medicine_name, const std::string& batch_no, std::int32_t qty,
                          double credit_value_kes, const std::string& reason, std::int32_t& return_id,
                          std::string& message);

  // Dashboard indicators; database errors throw. The figures are kept between
  // calls and reused, or brought up to date from the sales added since, while
  // the data they come from and the date are unchanged; the answer is always
  // the one a full recomputation gives.
  void GetDashboardKpis(TDashboardKpis& kpis);

  // How GetDashboardKpis has answered so far (for tests and benchmarks).
  struct TKpiCacheCounters {
    std::uint64_t calls = 0;
    std::uint64_t sales_rescans = 0;      // sales totals computed over every sale
    std::uint64_t sales_extensions = 0;   // sales totals brought up to date from new sales only
    std::uint64_t shelf_rescans = 0;      // shelf figures computed over every batch and product
    std::uint64_t shelf_row_reads = 0;    // shelf figures brought up to date from changed rows only
    std::uint64_t groups_recomputed = 0;  // groups of figures not reused as they were, of five per call
  };
  TKpiCacheCounters KpiCacheCounters() const;

  // Change tracking for caches of figures derived from the data: for `table`
  // (any table when empty) a number that stays the same while its rows are
  // unchanged and moves on when they may have changed, through this store or
  // through another connection to the file (a restore). No number is handed
  // out twice in the process, not even by different store objects. Database
  // errors throw.
  std::uint64_t ChangeStamp(std::string_view table = {});
  // The rowids of `table` this store changed after `since` (a ChangeStamp of
  // that table), in the order changed, possibly repeated. False when that is
  // not known (another connection changed the file, or more changes were made
  // than are remembered): the caller must then read everything again.
  bool ChangedRowIds(std::string_view table, std::uint64_t since, std::vector<std::int64_t>& rowids);

  struct TImpl;  // shared by the store's source files only

 private:
  // Inside a checkout's write: prunes expired keys and stores this one for the
  // sale just inserted. Throws TDbError, which fails the whole checkout.
  void StoreSaleIdempotency(const TSaleIdempotency& idempotency, const TSaleReceiptRecord& sale);

  std::unique_ptr<TImpl> impl_;
};

}  // namespace apotrax::store
