#include <algorithm>
#include <cstdio>
#include <iterator>
#include <vector>

#include "platform/private_files.h"
#include "store/catalogue.h"
#include "store/db_impl.h"
#include "store/settings.h"

namespace apotrax::store {
namespace {

// Applied straight on the connection at every open; a failing pragma is not
// fatal. synchronous=FULL makes every committed sale survive a power cut.
// Every connection to the store: temporary data in memory, an 8 MB page
// cache, 32 MB of the file mapped, and a wait for a busy file.
constexpr const char* kConnectionPragmas =
    "PRAGMA temp_store=MEMORY; PRAGMA cache_size=-8000; PRAGMA mmap_size=33554432; PRAGMA busy_timeout=5000; ";
// The writer's own: the journal mode, durable commits, foreign keys.
constexpr const char* kWriterPragmas = "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; PRAGMA foreign_keys=ON;";
// The reader's: query_only refuses any write made through it by mistake.
constexpr const char* kReaderPragmas = "PRAGMA query_only=ON;";

constexpr const char* kMigration = "ALTER TABLE products ADD COLUMN generic_name TEXT NOT NULL DEFAULT '';";

// Version 1: the designed schema. The generic-name column is added to a
// products table made before it existed (see MigrateToVersion1).
const char* const kSchemaVersion1[] = {
    "CREATE TABLE IF NOT EXISTS pharmacy_settings (  id INTEGER PRIMARY KEY CHECK (id = 1),  outlet_name TEXT NOT "
    "NULL,  outlet_type TEXT NOT NULL,  tagline TEXT NOT NULL,  address_line TEXT NOT NULL,  phone_email TEXT NOT "
    "NULL,  license_pin_info TEXT NOT NULL,  till_paybill_info TEXT NOT NULL,  expiry_warn_days INTEGER NOT NULL "
    "DEFAULT 90,  receipt_footer TEXT NOT NULL,  logo_data_uri TEXT NOT NULL DEFAULT '',  brand_color TEXT NOT NULL "
    "DEFAULT '#0d9488',  item_singular TEXT NOT NULL,  item_plural TEXT NOT NULL,  client_singular TEXT NOT NULL,  "
    "prescriber_label TEXT NOT NULL,  license_label TEXT NOT NULL,  sign1_title TEXT NOT NULL,  sign2_title TEXT NOT "
    "NULL,  sign3_title TEXT NOT NULL);",
    "CREATE TABLE IF NOT EXISTS products (  id INTEGER PRIMARY KEY AUTOINCREMENT,  sku_code TEXT NOT NULL UNIQUE,  "
    "product_name TEXT NOT NULL,  generic_name TEXT NOT NULL DEFAULT '',  category_name TEXT NOT NULL DEFAULT "
    "'General',  unit_label TEXT NOT NULL DEFAULT 'Pack',  sell_price_kes REAL NOT NULL,  tax_mode TEXT NOT NULL "
    "DEFAULT 'EXEMPT',  is_controlled INTEGER NOT NULL DEFAULT 0,  reorder_level INTEGER NOT NULL DEFAULT 10,  "
    "default_dosage TEXT NOT NULL DEFAULT '',  created_at TEXT NOT NULL);",
    "CREATE TABLE IF NOT EXISTS stock_batches (  id INTEGER PRIMARY KEY AUTOINCREMENT,  product_id INTEGER NOT NULL "
    "REFERENCES products(id),  batch_no TEXT NOT NULL,  expiry_date TEXT NOT NULL,  supplier_name TEXT NOT NULL "
    "DEFAULT '',  cost_price_kes REAL NOT NULL DEFAULT 0,  qty_received INTEGER NOT NULL,  qty_remaining INTEGER NOT "
    "NULL,  status TEXT NOT NULL DEFAULT 'ACTIVE',  received_at TEXT NOT NULL,  UNIQUE(product_id, batch_no));",
    "CREATE INDEX IF NOT EXISTS idx_batches_fefo ON stock_batches(product_id, expiry_date);",
    "CREATE TABLE IF NOT EXISTS dispense_sales (  id INTEGER PRIMARY KEY AUTOINCREMENT,  receipt_no TEXT NOT NULL "
    "UNIQUE,  payment_mode TEXT NOT NULL,  ref_code TEXT UNIQUE,  client_name TEXT NOT NULL DEFAULT '',  "
    "client_phone TEXT NOT NULL DEFAULT '',  prescriber_name TEXT NOT NULL DEFAULT '',  exempt_subtotal_kes REAL NOT "
    "NULL DEFAULT 0,  taxable_net_kes REAL NOT NULL DEFAULT 0,  vat16_kes REAL NOT NULL DEFAULT 0,  total_kes REAL "
    "NOT NULL,  total_cost_kes REAL NOT NULL DEFAULT 0,  notes TEXT NOT NULL DEFAULT '',  created_at TEXT NOT NULL);",
    "CREATE TABLE IF NOT EXISTS dispense_items (  id INTEGER PRIMARY KEY AUTOINCREMENT,  sale_id INTEGER NOT NULL "
    "REFERENCES dispense_sales(id),  product_id INTEGER NOT NULL REFERENCES products(id),  sku_code TEXT NOT NULL,  "
    "product_name TEXT NOT NULL,  unit_label TEXT NOT NULL,  qty INTEGER NOT NULL,  unit_price_kes REAL NOT NULL,  "
    "line_total_kes REAL NOT NULL,  line_cost_kes REAL NOT NULL DEFAULT 0,  tax_mode TEXT NOT NULL,  batches_used "
    "TEXT NOT NULL,  dosage_text TEXT NOT NULL DEFAULT '',  is_controlled INTEGER NOT NULL DEFAULT 0);",
    "CREATE TABLE IF NOT EXISTS controlled_register (  id INTEGER PRIMARY KEY AUTOINCREMENT,  sale_id INTEGER NOT "
    "NULL REFERENCES dispense_sales(id),  receipt_no TEXT NOT NULL,  dispensed_at TEXT NOT NULL,  sku_code TEXT NOT "
    "NULL,  product_name TEXT NOT NULL,  batch_summary TEXT NOT NULL,  qty INTEGER NOT NULL,  client_name TEXT NOT "
    "NULL,  client_phone TEXT NOT NULL DEFAULT '',  prescriber_name TEXT NOT NULL,  balance_after INTEGER NOT "
    "NULL);",
    "CREATE TABLE IF NOT EXISTS patient_refills (  id INTEGER PRIMARY KEY AUTOINCREMENT,  patient_name TEXT NOT "
    "NULL,  phone TEXT NOT NULL DEFAULT '',  condition_name TEXT NOT NULL DEFAULT 'Wellness',  medicine_name TEXT NOT "
    "NULL,  dosage_note TEXT NOT NULL DEFAULT '',  last_dispensed TEXT NOT NULL,  next_refill_date TEXT NOT NULL,  "
    "status TEXT NOT NULL DEFAULT 'Active');",
    "CREATE TABLE IF NOT EXISTS supplier_returns (  id INTEGER PRIMARY KEY AUTOINCREMENT,  return_date TEXT NOT "
    "NULL,  supplier_name TEXT NOT NULL,  medicine_name TEXT NOT NULL,  batch_no TEXT NOT NULL DEFAULT '',  qty "
    "INTEGER NOT NULL,  credit_value_kes REAL NOT NULL DEFAULT 0,  reason TEXT NOT NULL DEFAULT '');",
};

// Version 2, beside the designed tables.
const char* const kSchemaVersion2[] = {
    // The Idempotency-Keys of counter sales, so a sale retried after a lost
    // answer is answered, not stored twice.
    "CREATE TABLE IF NOT EXISTS sale_idempotency (  idem_key TEXT PRIMARY KEY,  body_digest TEXT NOT NULL,  "
    "sale_id INTEGER NOT NULL REFERENCES dispense_sales(id),  receipt_no TEXT NOT NULL,  created_at TEXT NOT NULL);",
    // Lines are read by sale (receipt reprint, item counts of recent sales);
    // without this index each such read scans every line ever sold.
    "CREATE INDEX IF NOT EXISTS idx_items_sale ON dispense_items(sale_id);",
};

// Version 3, beside the designed tables: refill reminders. One row per refill
// and due date, so a reminder is never sent twice for the same due date
// whatever restarts or passes come between; the "no reminders" mark of a
// refill lives in a table of its own rather than in a new column of the
// designed refill register. Neither refers to the register by a foreign key,
// so a restore that replaces the register never fails on them.
const char* const kSchemaVersion3[] = {
    "CREATE TABLE IF NOT EXISTS refill_reminders (  id INTEGER PRIMARY KEY AUTOINCREMENT,  refill_id INTEGER NOT "
    "NULL,  due_date TEXT NOT NULL,  status TEXT NOT NULL,  channel TEXT NOT NULL DEFAULT '',  recipient TEXT NOT "
    "NULL DEFAULT '',  detail TEXT NOT NULL DEFAULT '',  attempts INTEGER NOT NULL DEFAULT 0,  created_at TEXT NOT "
    "NULL,  updated_at TEXT NOT NULL,  sent_at TEXT NOT NULL DEFAULT '',  UNIQUE(refill_id, due_date));",
    "CREATE INDEX IF NOT EXISTS idx_refill_reminders_updated ON refill_reminders(updated_at);",
    "CREATE TABLE IF NOT EXISTS refill_reminder_optouts (  refill_id INTEGER PRIMARY KEY,  created_at TEXT NOT "
    "NULL);",
};

// Version 4, beside the designed tables: stock movements other than sales and
// receipts. Adjustments (by hand, from a count, from a disposal) keep the
// batch's quantity before and after; refunds keep their lines and the batch
// each unit went back to; register rows for controlled products moved outside
// a sale live in a table of their own (the designed register ties every row
// to a sale); the outbox keeps every movement and credit note in the order it
// happened for the tax authority. No foreign keys, so a restore that replaces
// the designed tables never fails on them.
const char* const kSchemaVersion4[] = {
    "CREATE TABLE IF NOT EXISTS stock_adjustments (  id INTEGER PRIMARY KEY AUTOINCREMENT,  batch_id INTEGER NOT "
    "NULL,  product_id INTEGER NOT NULL,  qty_before INTEGER NOT NULL,  qty_after INTEGER NOT NULL,  reason TEXT NOT "
    "NULL,  note TEXT NOT NULL DEFAULT '',  source TEXT NOT NULL DEFAULT 'MANUAL',  actor TEXT NOT NULL DEFAULT '',  "
    "created_at TEXT NOT NULL,  CHECK (qty_after >= 0));",
    "CREATE INDEX IF NOT EXISTS idx_adjustments_batch ON stock_adjustments(batch_id);",
    "CREATE TABLE IF NOT EXISTS customer_refunds (  id INTEGER PRIMARY KEY AUTOINCREMENT,  credit_note_no TEXT NOT "
    "NULL UNIQUE,  sale_id INTEGER NOT NULL,  receipt_no TEXT NOT NULL,  reason TEXT NOT NULL DEFAULT '',  "
    "refund_mode TEXT NOT NULL,  refund_ref TEXT NOT NULL DEFAULT '',  total_kes REAL NOT NULL,  actor TEXT NOT NULL "
    "DEFAULT '',  created_at TEXT NOT NULL);",
    "CREATE INDEX IF NOT EXISTS idx_refunds_sale ON customer_refunds(sale_id);",
    "CREATE TABLE IF NOT EXISTS customer_refund_lines (  id INTEGER PRIMARY KEY AUTOINCREMENT,  refund_id INTEGER "
    "NOT NULL,  product_id INTEGER NOT NULL,  sku_code TEXT NOT NULL,  product_name TEXT NOT NULL,  batch_id INTEGER "
    "NOT NULL,  batch_no TEXT NOT NULL,  to_batch_id INTEGER NOT NULL,  qty INTEGER NOT NULL CHECK (qty > 0),  "
    "unit_price_kes REAL NOT NULL,  "
    "line_total_kes REAL NOT NULL,  unfit INTEGER NOT NULL DEFAULT 0,  is_controlled INTEGER NOT NULL DEFAULT 0);",
    "CREATE INDEX IF NOT EXISTS idx_refund_lines_refund ON customer_refund_lines(refund_id);",
    "CREATE TABLE IF NOT EXISTS refund_idempotency (  idem_key TEXT PRIMARY KEY,  body_digest TEXT NOT NULL,  "
    "refund_id INTEGER NOT NULL,  credit_note_no TEXT NOT NULL,  created_at TEXT NOT NULL);",
    "CREATE TABLE IF NOT EXISTS controlled_movements (  id INTEGER PRIMARY KEY AUTOINCREMENT,  moved_at TEXT NOT "
    "NULL,  kind TEXT NOT NULL,  reference TEXT NOT NULL,  product_id INTEGER NOT NULL,  sku_code TEXT NOT NULL,  "
    "product_name TEXT NOT NULL,  batch_no TEXT NOT NULL,  qty_change INTEGER NOT NULL,  balance_after INTEGER NOT "
    "NULL,  actor TEXT NOT NULL DEFAULT '',  note TEXT NOT NULL DEFAULT '');",
    "CREATE TABLE IF NOT EXISTS tax_outbox (  id INTEGER PRIMARY KEY AUTOINCREMENT,  kind TEXT NOT NULL,  "
    "reference TEXT NOT NULL,  product_id INTEGER NOT NULL DEFAULT 0,  batch_id INTEGER NOT NULL DEFAULT 0,  "
    "qty_change INTEGER NOT NULL DEFAULT 0,  amount_kes REAL NOT NULL DEFAULT 0,  created_at TEXT NOT NULL,  sent_at "
    "TEXT NOT NULL DEFAULT '');",
    // Stock counts: the session with its scope (a category, or product ids
    // "1,2,3", or everything), and one line per counted batch holding the
    // batch's quantity at the moment it was counted.
    "CREATE TABLE IF NOT EXISTS stock_counts (  id INTEGER PRIMARY KEY AUTOINCREMENT,  category TEXT NOT NULL "
    "DEFAULT '',  product_ids TEXT NOT NULL DEFAULT '',  status TEXT NOT NULL DEFAULT 'OPEN',  started_by TEXT NOT "
    "NULL DEFAULT '',  started_at TEXT NOT NULL,  closed_by TEXT NOT NULL DEFAULT '',  closed_at TEXT NOT NULL "
    "DEFAULT '');",
    "CREATE TABLE IF NOT EXISTS stock_count_lines (  count_id INTEGER NOT NULL,  batch_id INTEGER NOT NULL,  "
    "expected_qty INTEGER NOT NULL,  counted_qty INTEGER NOT NULL CHECK (counted_qty >= 0),  counted_by TEXT NOT "
    "NULL DEFAULT '',  counted_at TEXT NOT NULL,  PRIMARY KEY (count_id, batch_id));",
    // Disposals of expired or unfit stock, with what each batch held.
    "CREATE TABLE IF NOT EXISTS stock_disposals (  id INTEGER PRIMARY KEY AUTOINCREMENT,  method TEXT NOT NULL,  "
    "witness_name TEXT NOT NULL,  reference TEXT NOT NULL DEFAULT '',  total_value_kes REAL NOT NULL DEFAULT 0,  "
    "actor TEXT NOT NULL DEFAULT '',  created_at TEXT NOT NULL);",
    "CREATE TABLE IF NOT EXISTS stock_disposal_lines (  id INTEGER PRIMARY KEY AUTOINCREMENT,  disposal_id INTEGER "
    "NOT NULL,  batch_id INTEGER NOT NULL,  product_name TEXT NOT NULL,  batch_no TEXT NOT NULL,  expiry_date TEXT "
    "NOT NULL,  qty INTEGER NOT NULL,  unit_cost_kes REAL NOT NULL,  value_kes REAL NOT NULL);",
};

// Version 5: the digests of imported stock files (a file imported again is
// asked about before its stock is added twice), why a batch was quarantined,
// and supplier returns of goods that were never in stock. The added columns
// are found by reading the tables (MigrateToVersion5), so the step is safe on
// a file that already has them.
const char* const kSchemaVersion5[] = {
    "CREATE TABLE IF NOT EXISTS stock_imports (  digest TEXT PRIMARY KEY,  imported_at TEXT NOT NULL,  "
    "imported_rows INTEGER NOT NULL DEFAULT 0);",
    // Times the counter and the day's figures look up by range: expired
    // Idempotency-Keys are found without reading the month of keys, and a
    // day's sales and refunds without reading every sale.
    "CREATE INDEX IF NOT EXISTS idx_sale_idempotency_created ON sale_idempotency(created_at);",
    "CREATE INDEX IF NOT EXISTS idx_refund_idempotency_created ON refund_idempotency(created_at);",
    "CREATE INDEX IF NOT EXISTS idx_sales_created ON dispense_sales(created_at);",
    "CREATE INDEX IF NOT EXISTS idx_refunds_created ON customer_refunds(created_at);",
};
struct TAddedColumn {
  const char* table;
  const char* column;
  const char* statement;
};
const TAddedColumn kVersion5Columns[] = {
    {"stock_batches", "quarantine_reason",
     "ALTER TABLE stock_batches ADD COLUMN quarantine_reason TEXT NOT NULL DEFAULT '';"},
    {"stock_batches", "quarantine_note",
     "ALTER TABLE stock_batches ADD COLUMN quarantine_note TEXT NOT NULL DEFAULT '';"},
    {"supplier_returns", "not_from_stock",
     "ALTER TABLE supplier_returns ADD COLUMN not_from_stock INTEGER NOT NULL DEFAULT 0;"},
    // Products registered before the flag take their category's default (set
    // in the step); lines sold before it were all dispensed.
    {"products", "is_dispensed", "ALTER TABLE products ADD COLUMN is_dispensed INTEGER NOT NULL DEFAULT 1;"},
    {"dispense_items", "is_dispensed",
     "ALTER TABLE dispense_items ADD COLUMN is_dispensed INTEGER NOT NULL DEFAULT 1;"},
};

// Version 6: tax invoices through the tax authority's online control unit: small
// key/value state, the authority's code lists and item classes, each
// product's item registration, and one row per transmitted sale keyed by the
// sale (no foreign keys, as for the outbox).
const char* const kSchemaVersionEtims[] = {
    "CREATE TABLE IF NOT EXISTS etims_meta (  meta_key TEXT PRIMARY KEY,  meta_value TEXT NOT NULL);",
    "CREATE TABLE IF NOT EXISTS etims_codes (  class_code TEXT NOT NULL,  code TEXT NOT NULL,  name TEXT NOT NULL,  "
    "user_defined1 TEXT NOT NULL DEFAULT '',  in_use INTEGER NOT NULL DEFAULT 1,  PRIMARY KEY (class_code, code));",
    "CREATE TABLE IF NOT EXISTS etims_item_classes (  code TEXT PRIMARY KEY,  name TEXT NOT NULL,  tax_type TEXT NOT "
    "NULL DEFAULT '',  in_use INTEGER NOT NULL DEFAULT 1);",
    "CREATE TABLE IF NOT EXISTS etims_products (  product_id INTEGER PRIMARY KEY,  item_code TEXT NOT NULL UNIQUE,  "
    "item_class TEXT NOT NULL,  packaging_unit TEXT NOT NULL,  quantity_unit TEXT NOT NULL,  tax_type TEXT NOT NULL,  "
    "registered_digest TEXT NOT NULL DEFAULT '');",
    "CREATE TABLE IF NOT EXISTS etims_invoices (  sale_id INTEGER PRIMARY KEY,  outbox_id INTEGER NOT NULL UNIQUE,  "
    "invoice_no INTEGER NOT NULL UNIQUE,  receipt_no TEXT NOT NULL,  status TEXT NOT NULL,  result_code TEXT NOT NULL "
    "DEFAULT '',  message TEXT NOT NULL DEFAULT '',  attempts INTEGER NOT NULL DEFAULT 0,  payload TEXT NOT NULL "
    "DEFAULT '',  last_attempt_at TEXT NOT NULL DEFAULT '',  sent_at TEXT NOT NULL DEFAULT '',  current_receipt_no "
    "TEXT NOT NULL DEFAULT '',  total_receipt_no TEXT NOT NULL DEFAULT '',  internal_data TEXT NOT NULL DEFAULT '',  "
    "receipt_signature TEXT NOT NULL DEFAULT '',  control_unit_time TEXT NOT NULL DEFAULT '',  control_unit_id TEXT "
    "NOT NULL DEFAULT '',  mrc_no TEXT NOT NULL DEFAULT '',  qr_text TEXT NOT NULL DEFAULT '');",
    // The sender starts after the last sale accepted, and a sale view finds
    // its outbox row by receipt, without scanning the outbox.
    "CREATE INDEX IF NOT EXISTS idx_etims_invoices_status ON etims_invoices(status, outbox_id);",
    "CREATE INDEX IF NOT EXISTS idx_tax_outbox_reference ON tax_outbox(reference);",
};

// Version 7: credit notes and stock movements for the tax authority: one row
// per transmitted refund (its own invoice number and the original's), one
// row per stock-moving outbox row (the calls it is made of, stored before
// the first one leaves, and how many of them were accepted), and per product
// the quantity last reported as on hand (NULL: never reported).
const char* const kSchemaVersionEtimsStock[] = {
    "CREATE TABLE IF NOT EXISTS etims_credit_notes (  refund_id INTEGER PRIMARY KEY,  outbox_id INTEGER NOT NULL "
    "UNIQUE,  sale_id INTEGER NOT NULL,  invoice_no INTEGER NOT NULL DEFAULT 0,  original_invoice_no INTEGER NOT NULL "
    "DEFAULT 0,  credit_note_no TEXT NOT NULL,  status TEXT NOT NULL,  result_code TEXT NOT NULL DEFAULT '',  message "
    "TEXT NOT NULL DEFAULT '',  attempts INTEGER NOT NULL DEFAULT 0,  payload TEXT NOT NULL DEFAULT '',  "
    "last_attempt_at TEXT NOT NULL DEFAULT '',  sent_at TEXT NOT NULL DEFAULT '',  current_receipt_no TEXT NOT NULL "
    "DEFAULT '',  total_receipt_no TEXT NOT NULL DEFAULT '',  internal_data TEXT NOT NULL DEFAULT '',  "
    "receipt_signature TEXT NOT NULL DEFAULT '',  control_unit_time TEXT NOT NULL DEFAULT '',  control_unit_id TEXT "
    "NOT NULL DEFAULT '',  mrc_no TEXT NOT NULL DEFAULT '',  qr_text TEXT NOT NULL DEFAULT '');",
    "CREATE TABLE IF NOT EXISTS etims_stock_moves (  outbox_id INTEGER PRIMARY KEY,  kind TEXT NOT NULL,  reference "
    "TEXT NOT NULL,  status TEXT NOT NULL,  result_code TEXT NOT NULL DEFAULT '',  message TEXT NOT NULL DEFAULT '',  "
    "attempts INTEGER NOT NULL DEFAULT 0,  plan TEXT NOT NULL DEFAULT '[]',  done_steps INTEGER NOT NULL DEFAULT 0,  "
    "last_attempt_at TEXT NOT NULL DEFAULT '',  sent_at TEXT NOT NULL DEFAULT '');",
    "CREATE INDEX IF NOT EXISTS idx_etims_stock_moves_status ON etims_stock_moves(status, outbox_id);",
};

// Result set over a statement prepared for this one read.
class TStatementResult final : public TQueryResult {
 public:
  TStatementResult(std::unique_ptr<TSqlStatement> stmt, int& live) : stmt_(std::move(stmt)), live_(live) {
    // Counted only once the first step succeeded: a throwing step means no
    // object, so no destructor to take the count back.
    eof_ = !stmt_->Step();
    ++live_;
  }
  ~TStatementResult() override { --live_; }
  bool Eof() const override { return eof_; }
  void Next() override {
    if (!eof_) eof_ = !stmt_->Step();
  }
  std::int64_t Int(std::string_view column) const override { return stmt_->Int(column); }
  double Real(std::string_view column) const override { return stmt_->Real(column); }
  std::string Text(std::string_view column) const override { return stmt_->Text(column); }
  bool IsNull(std::string_view column) const override { return stmt_->IsNull(column); }

 private:
  std::unique_ptr<TSqlStatement> stmt_;
  int& live_;
  bool eof_ = true;
};

std::int64_t ReadInt(TSqlConnection& conn, const std::string& sql) {
  auto st = conn.Prepare(sql, /*persistent=*/false);
  return st->Step() ? sqlite3_column_int64(st->Raw(), 0) : 0;
}

bool ColumnExists(TSqlConnection& conn, const char* table, const char* column) {
  auto st =
      conn.Prepare(std::string("SELECT COUNT(*) AS n FROM pragma_table_info('") + table + "') WHERE name = :c;", false);
  st->Bind("c", column);
  return st->Step() && st->Int("n") > 0;
}

void MigrateToVersion1(TSqlConnection& conn) {
  for (const char* statement : kSchemaVersion1) {
    conn.Exec(statement);
    // A products table from before the generic name gets the column; the
    // check reads the table's columns instead of relying on an error text.
    if (std::string_view(statement).find("CREATE TABLE IF NOT EXISTS products") == 0 &&
        !ColumnExists(conn, "products", "generic_name"))
      conn.Exec(kMigration);
  }
}

void MigrateToVersion2(TSqlConnection& conn) {
  for (const char* statement : kSchemaVersion2) conn.Exec(statement);
}

void MigrateToVersion3(TSqlConnection& conn) {
  for (const char* statement : kSchemaVersion3) conn.Exec(statement);
}

void MigrateToVersion4(TSqlConnection& conn) {
  for (const char* statement : kSchemaVersion4) conn.Exec(statement);
}

void MigrateToVersion5(TSqlConnection& conn) {
  for (const char* statement : kSchemaVersion5) conn.Exec(statement);
  const bool had_dispensed_flag = ColumnExists(conn, "products", "is_dispensed");
  for (const TAddedColumn& added : kVersion5Columns)
    if (!ColumnExists(conn, added.table, added.column)) conn.Exec(added.statement);
  if (!had_dispensed_flag) {
    // The statement holds only the fixed category words, never stored text.
    std::string sql = "UPDATE products SET is_dispensed = 0 WHERE 0";
    for (const char* word : kNotDispensedCategoryWords)
      sql += std::string(" OR lower(category_name) LIKE '%") + word + "%'";
    conn.Exec(sql + ";");
  }
}

void MigrateToEtims(TSqlConnection& conn) {
  for (const char* statement : kSchemaVersionEtims) conn.Exec(statement);
}

void MigrateToEtimsStock(TSqlConnection& conn) {
  for (const char* statement : kSchemaVersionEtimsStock) conn.Exec(statement);
  if (!ColumnExists(conn, "etims_products", "reported_qty"))
    conn.Exec("ALTER TABLE etims_products ADD COLUMN reported_qty INTEGER;");
}

// The steps from version N-1 to N, in order.
void (*const kMigrations[])(TSqlConnection&) = {
    &MigrateToVersion1, &MigrateToVersion2, &MigrateToVersion3,   &MigrateToVersion4,
    &MigrateToVersion5, &MigrateToEtims,    &MigrateToDayTotals, &MigrateToEtimsStock};
static_assert(std::size(kMigrations) == kSchemaVersion);

}  // namespace

void RunSchemaSteps(TSqlConnection& conn, std::int64_t from, std::int64_t to) {
  for (std::int64_t step = std::max<std::int64_t>(from, 0); step < std::min<std::int64_t>(to, kSchemaVersion); ++step)
    kMigrations[step](conn);
}

namespace {

// A table's statistics are gathered again once it holds this many times more
// (or fewer) rows than they record, and at least kStaleMinRows rows apart.
constexpr std::int64_t kStaleFactor = 10;
constexpr std::int64_t kStaleMinRows = 100;

bool RowCountsApart(std::int64_t recorded, std::int64_t actual) {
  const std::int64_t low = std::min(recorded, actual);
  const std::int64_t high = std::max(recorded, actual);
  return high - low >= kStaleMinRows && high >= low * kStaleFactor;
}

std::string QuotedName(const std::string& name) {
  std::string quoted = "\"";
  for (char c : name) {
    quoted += c;
    if (c == '"') quoted += '"';
  }
  return quoted + "\"";
}

// The tables whose recorded row count is far from what they hold now. The
// largest row id bounds a table's row count from above at the cost of one
// index lookup; only a table it flags as grown is counted exactly (rows may
// have been removed below that id).
std::vector<std::string> TablesWithStaleStatistics(TSqlConnection& conn) {
  std::vector<std::string> stale;
  if (ReadInt(conn, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = 'sqlite_stat1';") == 0)
    return stale;
  struct TRecorded {
    std::string table;
    std::int64_t rows;
  };
  std::vector<TRecorded> recorded;
  {
    // The first number of every statistics row of a table is its row count.
    auto st = conn.Prepare(
        "SELECT tbl, MAX(CAST(stat AS INTEGER)) AS n FROM sqlite_stat1 WHERE tbl IN (SELECT name FROM sqlite_master "
        "WHERE type = 'table' AND name NOT LIKE 'sqlite_%') GROUP BY tbl;",
        false);
    while (st->Step()) recorded.push_back({st->Text("tbl"), st->Int("n")});
  }
  for (const TRecorded& entry : recorded) {
    const std::string table = QuotedName(entry.table);
    const std::int64_t bound = ReadInt(conn, "SELECT COALESCE(MAX(rowid), 0) FROM " + table + ";");
    if (!RowCountsApart(entry.rows, bound)) continue;
    if (bound > entry.rows && !RowCountsApart(entry.rows, ReadInt(conn, "SELECT COUNT(*) FROM " + table + ";")))
      continue;
    stale.push_back(entry.table);
  }
  return stale;
}

}  // namespace

void TApotraxDB::RefreshPlannerStatistics() noexcept {
  TImpl& d = *impl_;
  if (d.in_write || d.live_results > 0) return;
  try {
    d.Commit();
    // What SQLite recommends for a connection that lives long; the analysis
    // limit keeps any ANALYZE it starts to a few hundred rows per index.
    d.conn.Exec("PRAGMA analysis_limit=400; PRAGMA optimize=0x10002;");
    // PRAGMA optimize looks only at tables whose statistics the planner used
    // on this connection (on every table only in newer SQLite), so right
    // after an open it may do nothing: tables known to be off are analysed here.
    for (const std::string& table : TablesWithStaleStatistics(d.conn))
      d.conn.Exec("ANALYZE " + QuotedName(table) + ";");
  } catch (const std::exception& e) {
    // Kept quiet beyond the log: the store works, only slower than it could.
    std::fprintf(stderr, "apotrax-pos: planner statistics not refreshed: %s\n", e.what());
  }
}

TSqlStatement& TApotraxDB::TImpl::Prepared(const std::string& sql) {
  auto it = statements.find(sql);
  if (it != statements.end()) return *it->second;
  auto stmt = conn.Prepare(sql, /*persistent=*/true);
  TSqlStatement& ref = *stmt;
  statements.emplace(sql, std::move(stmt));
  return ref;
}

void TApotraxDB::TImpl::BeginIfNeeded() {
  if (transaction_open) return;
  RefuseWriteAfterFailedFlush(*this);
  conn.Exec("BEGIN IMMEDIATE;");
  transaction_open = true;
}

void TApotraxDB::TImpl::Commit() {
  if (!transaction_open) return;
  conn.Exec("COMMIT;");
  transaction_open = false;
}

void TApotraxDB::TImpl::Rollback() noexcept {
  if (!transaction_open) return;
  conn.ExecUnchecked("ROLLBACK;");
  transaction_open = false;
}

TDbError::TDbError(const std::string& detail, int code)
    : base::TFailure(
          "The pharmacy database could not complete this request. Nothing was changed; please try "
          "again, and tell the administrator if it keeps failing.",
          detail),
      code_(code) {}

base::TResult<> TApotraxDB::TImpl::RunWrite(const std::function<void()>& body) {
  return RunCheckedWrite([&body]() -> base::TResult<> {
    body();
    return {};
  });
}

base::TResult<> TApotraxDB::TImpl::RunCheckedWrite(const std::function<base::TResult<>()>& body) {
  struct TWriteFlag {
    bool& flag;
    bool previous;
    explicit TWriteFlag(bool& f) : flag(f), previous(f) { flag = true; }
    ~TWriteFlag() { flag = previous; }
  } write_flag(in_write);
  if (in_bulk) return RunSavepoint(body);
  // Inside another write: part of its transaction, which the outer write
  // commits or rolls back as a whole (an inner commit would end it early).
  if (write_flag.previous) return body();
  try {
    BeginIfNeeded();
    base::TResult<> done = body();
    if (!done) {
      Rollback();
      return done;
    }
    Commit();
    return done;
  } catch (const TDbError& e) {
    Rollback();
    if (e.IsConstraint()) return base::Refuse(base::refusal::kInvalidInput, e.what());
    throw;
  } catch (...) {
    Rollback();
    throw;
  }
}

base::TResult<> TApotraxDB::TImpl::RunSavepoint(const std::function<base::TResult<>()>& body) {
  conn.Exec("SAVEPOINT bulk_step;");
  const auto undo = [this]() noexcept { conn.ExecUnchecked("ROLLBACK TO bulk_step; RELEASE bulk_step;"); };
  try {
    base::TResult<> done = body();
    if (!done) {
      undo();
      return done;
    }
    conn.Exec("RELEASE bulk_step;");
    return done;
  } catch (const TDbError& e) {
    undo();
    if (e.IsConstraint()) return base::Refuse(base::refusal::kInvalidInput, e.what());
    throw;
  } catch (...) {
    undo();
    throw;
  }
}

void TApotraxDB::TImpl::RunBulk(const std::function<void()>& body) {
  if (in_bulk || in_write) {
    body();
    return;
  }
  Commit();
  struct TBulkFlags {
    TImpl& impl;
    explicit TBulkFlags(TImpl& i) : impl(i) { impl.in_bulk = impl.in_write = true; }
    ~TBulkFlags() { impl.in_bulk = impl.in_write = false; }
  } flags(*this);
  try {
    BeginIfNeeded();
    body();
    Commit();
  } catch (...) {
    Rollback();
    throw;
  }
}

TApotraxDB::TApotraxDB(const std::string& database_path) {
  // The store holds patient data. A new file is created 0600 in a 0700 folder
  // before SQLite opens it; SQLite gives the WAL and shared-memory files the
  // mode of the database file, so they are private too. An existing file keeps
  // the mode it has (the start-up check warns about a shared one).
  platform::EnsurePrivateFile(database_path);
  impl_ = std::make_unique<TImpl>(database_path);
  TSqlConnection& conn = impl_->conn;

  // The version is read before anything is written (the journal-mode pragma
  // writes the file header), so a file of a newer program stays untouched.
  const std::int64_t version = ReadInt(conn, "PRAGMA user_version;");
  if (version > kSchemaVersion) {
    throw TSchemaTooNewError("The store " + database_path + " was written by a newer version of this program " +
                             "(data version " + std::to_string(version) + "; this program reads up to " +
                             std::to_string(kSchemaVersion) + "). It was left untouched: install the newer " +
                             "version to open it.");
  }
  conn.ExecUnchecked(std::string(kConnectionPragmas) + kWriterPragmas);
  BringSchemaUpToDate(*impl_);
  EnsureDayTotals(*impl_);
  SeedDefaultSettings(*this);
  AdoptJournalFile(*impl_);
  LoadReceiptMark(*impl_);
  RefreshPlannerStatistics();
}

TApotraxDB::TApotraxDB(const std::string& database_path, TReadOnly) {
  impl_ = std::make_unique<TImpl>(database_path);
  impl_->read_only = true;
  // The writer keeps the file in WAL mode.
  impl_->conn.ExecUnchecked(std::string(kConnectionPragmas) + kReaderPragmas);
}

TApotraxDB::TImpl::~TImpl() {
  DropDerivedFigures(*this);
}

void BringSchemaUpToDate(TApotraxDB::TImpl& impl) {
  // A file without a version is either new or a store made before versions
  // were recorded. Every step is written to be safe on tables that already
  // exist, and the one column a pre-version products table may lack is found
  // by reading the table's columns, so both run every step from the start.
  // All steps and the new version commit together or not at all.
  TSqlConnection& conn = impl.conn;
  const std::int64_t from = ReadInt(conn, "PRAGMA user_version;");
  if (from > kSchemaVersion)
    throw TSchemaTooNewError("The store was written by a newer version of this program (data version " +
                             std::to_string(from) + ").");
  impl.BeginIfNeeded();
  try {
    for (std::int64_t step = from; step < kSchemaVersion; ++step) kMigrations[step](conn);
    if (from != kSchemaVersion) conn.Exec("PRAGMA user_version = " + std::to_string(kSchemaVersion) + ";");
    impl.Commit();
  } catch (...) {
    impl.Rollback();
    throw;
  }
}

int TApotraxDB::SchemaVersion() {
  return static_cast<int>(OpenQuery("PRAGMA user_version;")->Int("user_version"));
}

TApotraxDB::~TApotraxDB() {
  if (!impl_) return;
  if (impl_->read_only) {
    impl_->statements.clear();
    return;
  }
  if (impl_->transaction_open) {
    try {
      impl_->Commit();
    } catch (const TDbError&) {
      impl_->Rollback();
    }
  }
  StopSharedFlushes(*impl_);
  // An orderly close leaves the exact mark, so the next start continues
  // without a gap; a failure here keeps the reservation already on disk.
  try {
    SaveReceiptMarkExactly(*impl_);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "ApotraxPOS: %s\n", e.what());
  }
  impl_->statements.clear();
  impl_->conn.ExecUnchecked("PRAGMA wal_checkpoint(TRUNCATE); PRAGMA optimize;");
}

const std::string& TApotraxDB::DatabasePath() const {
  return impl_->database_path;
}

std::unique_ptr<TQueryResult> TApotraxDB::OpenQuery(const std::string& sql, std::initializer_list<TBoundText> texts) {
  TImpl& d = *impl_;
  auto open = [&] {
    auto stmt = d.conn.Prepare(sql, /*persistent=*/false);
    for (const TBoundText& text : texts) stmt->Bind(text.name, text.value);
    return std::make_unique<TStatementResult>(std::move(stmt), d.live_results);
  };
  // Inside a write operation the read sees its uncommitted work; a failure
  // fails the operation (TDbError reaches RunWrite).
  if (d.in_write) return open();
  if (d.transaction_open && d.live_results == 0) d.Commit();
  try {
    return open();
  } catch (const TDbError&) {
    d.Rollback();
    return open();
  }
}

}  // namespace apotrax::store
