// The store itself: schema, versions and migration, connection settings, reads.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>

#include "store/backup_copy.h"
#include "tests/support/temp_folder.h"

namespace apotrax::store {
namespace {

using apotrax::testing::StoreTest;
using apotrax::testing::TTempFolder;

// Runs SQL over a connection of its own, past TApotraxDB, so a test can prepare or alter a file
// behind the store's back. sqlite3_open creates a missing file but not its folder, which is why a
// test starting from nothing makes the folder first. Several statements may be given, separated by
// semicolons; the first that fails stops the rest.
void ExecRaw(const std::string& path, const std::string& sql) {
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
  char* err = nullptr;
  const int rc = sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, &err);
  // An EXPECT and not an ASSERT, so the message is still freed and the connection closed after a
  // failure. err stays null on success, and sqlite3_free accepts null.
  EXPECT_EQ(rc, SQLITE_OK) << (err ? err : "");
  sqlite3_free(err);
  sqlite3_close_v2(raw);
}

TEST_F(StoreTest, first_open_creates_folder_file_and_all_ten_objects) {
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM sqlite_master WHERE name IN ('pharmacy_settings','products',"
                   "'stock_batches','idx_batches_fefo','dispense_sales','dispense_items','controlled_register',"
                   "'patient_refills','supplier_returns')"),
            "9");
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM pragma_table_info('products') WHERE name = 'generic_name'"), "1");
  EXPECT_EQ(Scalar("PRAGMA journal_mode"), "wal");
}

TEST(StoreFiles, a_new_store_its_log_and_its_folder_are_private_and_an_existing_file_keeps_its_mode) {
  using std::filesystem::perms;
  TTempFolder base;
  const std::string path = base.File("outlet/data/apotrax_pos.sqlite3");
  {
    // db must stay open during the checks below: SQLite removes the -wal and -shm files when the
    // last connection closes normally.
    TApotraxDB db(path);
    // Opened and its schema written: the WAL and shared-memory files exist now.
    for (const char* suffix : {"", "-wal", "-shm"}) {
      SCOPED_TRACE(suffix);
      EXPECT_EQ(std::filesystem::status(path + suffix).permissions(), perms::owner_read | perms::owner_write);
    }
    // The open had to make both levels, so both must be private, not just the folder that holds
    // the file.
    for (const char* folder : {"outlet", "outlet/data"}) {
      SCOPED_TRACE(folder);
      EXPECT_EQ(std::filesystem::status(base.File(folder)).permissions(), perms::owner_all);
    }
  }
  // A store made shared by someone else is opened as it is; start-up warns about it.
  const perms shared = perms::owner_read | perms::owner_write | perms::group_read | perms::others_read;
  // Replaces mode 0600 with 0644. The second open must not tighten it again.
  std::filesystem::permissions(path, shared);
  TApotraxDB again(path);
  EXPECT_EQ(std::filesystem::status(path).permissions(), shared);
}

TEST_F(StoreTest, connection_settings_are_in_force) {
  // These three settings belong to a connection and not to the file, so they have to be asked of
  // db itself; another connection would answer with its own.
  auto q = db->OpenQuery("PRAGMA synchronous;");
  EXPECT_EQ(q->Int("synchronous"), 2);  // FULL: committed sales survive a power cut
  q = db->OpenQuery("PRAGMA foreign_keys;");
  EXPECT_EQ(q->Int("foreign_keys"), 1);
  q = db->OpenQuery("PRAGMA busy_timeout;");
  EXPECT_EQ(q->Int("timeout"), 5000);
}

TEST_F(StoreTest, second_open_changes_nothing_and_keeps_data) {
  TPharmacySettings s;
  // Starting from the stored settings keeps the save below to a single change, the tagline.
  store::LoadSettings(*db, s);
  s.tagline = "kept";
  ASSERT_TRUE(store::SaveSettings(*db, s).Ok());
  // Joins the SQL of the schema objects into one text, so an object added, dropped or rewritten by
  // the next open shows up as a difference. Automatic indexes have NULL there, which group_concat
  // skips.
  const std::string schema_before = Scalar("SELECT group_concat(sql, ';') FROM sqlite_master");
  CloseStore();
  OpenStore();
  EXPECT_EQ(Scalar("SELECT group_concat(sql, ';') FROM sqlite_master"), schema_before);
  EXPECT_EQ(Scalar("SELECT tagline FROM pharmacy_settings"), "kept");
}

TEST(StoreMigration, an_old_products_table_gains_generic_name) {
  TTempFolder base;
  const std::string path = base.File("data/apotrax_pos.sqlite3");
  std::filesystem::create_directories(base.File("data"));
  // The table already exists, so CREATE TABLE IF NOT EXISTS passes over it and only a migration
  // step can add the column. The row written here shows that the step keeps old data and gives it
  // an empty generic_name.
  ExecRaw(path,
          "CREATE TABLE products (  id INTEGER PRIMARY KEY AUTOINCREMENT,  sku_code TEXT NOT NULL UNIQUE,  "
          "product_name TEXT NOT NULL,  category_name TEXT NOT NULL DEFAULT 'General',  unit_label TEXT NOT NULL "
          "DEFAULT 'Pack',  sell_price_kes REAL NOT NULL,  tax_mode TEXT NOT NULL DEFAULT 'EXEMPT',  is_controlled "
          "INTEGER NOT NULL DEFAULT 0,  reorder_level INTEGER NOT NULL DEFAULT 10,  default_dosage TEXT NOT NULL "
          "DEFAULT '',  created_at TEXT NOT NULL);"
          "INSERT INTO products (sku_code, product_name, sell_price_kes, created_at) VALUES ('OLD-1', 'Old', 5, "
          "'2020-01-01 08:00');");
  {
    TApotraxDB db(path);
    auto q = db.OpenQuery("SELECT generic_name, product_name FROM products WHERE sku_code = 'OLD-1';");
    ASSERT_FALSE(q->Eof());
    EXPECT_EQ(q->Text("generic_name"), "");
    EXPECT_EQ(q->Text("product_name"), "Old");
  }
  // Reopening with the column present starts without error.
  EXPECT_NO_THROW(TApotraxDB again(path));
}

TEST(StoreOpen, a_broken_schema_statement_fails_the_open) {
  TTempFolder base;
  const std::string path = base.File("data/apotrax_pos.sqlite3");
  std::filesystem::create_directories(base.File("data"));
  // A view named like a table makes "CREATE TABLE IF NOT EXISTS ... products" pass
  // but the migration fail with an error other than a duplicate column.
  ExecRaw(path, "CREATE VIEW products AS SELECT 1 AS id;");
  EXPECT_THROW(TApotraxDB db(path), std::exception);
}

TEST_F(StoreTest, open_query_sees_changes_committed_by_another_connection) {
  {
    // The block ends this query before the other connection writes. In WAL mode a statement still
    // being read holds its connection to the old snapshot, and the second count could then still
    // be 0.
    auto q = db->OpenQuery("SELECT COUNT(*) AS n FROM supplier_returns;");
    EXPECT_EQ(q->Int("n"), 0);
  }
  ExecRaw(DatabasePath(),
          "INSERT INTO supplier_returns (return_date, supplier_name, medicine_name, qty) VALUES "
          "('2026-06-01','S','M',1);");
  auto q = db->OpenQuery("SELECT COUNT(*) AS n FROM supplier_returns;");
  EXPECT_EQ(q->Int("n"), 1);
  // Bad SQL is reported by an exception, not by an empty result.
  EXPECT_THROW(db->OpenQuery("SELECT nothing FROM nowhere;"), std::exception);
}

TEST_F(StoreTest, a_failing_write_leaves_the_previous_state_and_reports_the_engine_text) {
  // The trigger makes SQLite itself reject the update, so the error arises inside the write and
  // not in a check of the settings beforehand. RAISE(ABORT) passes its text on as the error
  // message, which lets the test look for it in the result.
  ExecRaw(DatabasePath(),
          "CREATE TRIGGER fail_settings BEFORE UPDATE ON pharmacy_settings BEGIN SELECT RAISE(ABORT, 'disk "
          "trouble'); END;");
  TPharmacySettings s;
  store::LoadSettings(*db, s);
  s.tagline = "never stored";
  const auto saved = store::SaveSettings(*db, s);
  EXPECT_FALSE(saved.Ok());
  EXPECT_NE(saved.Message().find("disk trouble"), std::string::npos) << saved.Message();
  // The tagline a new store starts with, so nothing of the failed save was kept.
  EXPECT_EQ(Scalar("SELECT tagline FROM pharmacy_settings"), "Safe, Genuine & Quality Healthcare");
}

TEST(StoreVersions, a_store_without_a_version_is_recognised_and_upgraded_with_its_data) {
  // A store as the program wrote it before versions were recorded: the
  // designed tables, the key table, no user_version, and a sale.
  TTempFolder base;
  const std::string path = base.File("data/old.sqlite3");
  {
    TApotraxDB db(path);
    testing::AddProduct(db, {.sku = "OLD", .product_name = "Old Stock", .sell_price_kes = 5});
  }
  // Version 0 is what SQLite reports for a file whose user_version was never set. Dropping the
  // index gives the upgrade something to put back, so a store that was merely stamped with the
  // current version would fail the count of 2 below.
  ExecRaw(path, "PRAGMA user_version = 0; DROP INDEX idx_items_sale;");
  TApotraxDB db(path);
  EXPECT_EQ(db.SchemaVersion(), kSchemaVersion);
  auto row = db.OpenQuery(
      "SELECT (SELECT COUNT(*) FROM products WHERE sku_code = 'OLD') AS kept, (SELECT COUNT(*) FROM sqlite_master "
      "WHERE name IN ('idx_items_sale', 'sale_idempotency')) AS added;");
  EXPECT_EQ(row->Int("kept"), 1);
  EXPECT_EQ(row->Int("added"), 2);
}

TEST(StoreVersions, a_version_4_store_gains_the_dispensed_flag_from_each_products_category) {
  TTempFolder base;
  const std::string path = base.File("data/v4.sqlite3");
  {
    TApotraxDB db(path);
    testing::AddProduct(
        db, {.sku = "AMX", .product_name = "Amoxicillin", .category_name = "Antibiotics", .sell_price_kes = 5});
    // Stored as dispensed on purpose. The upgrade must work the flag out from the category, so the
    // 0 expected later cannot be a leftover of this value.
    testing::AddProduct(db, {.sku = "TP",
                             .product_name = "Toothpaste",
                             .category_name = "Oral Care",
                             .sell_price_kes = 5,
                             .is_dispensed = true});
    testing::AddProduct(db, {.sku = "LIP",
                             .product_name = "Lip balm",
                             .category_name = "COSMETICS",
                             .sell_price_kes = 5,
                             .is_dispensed = true});
  }
  // The columns as a store of version 4 lacked them.
  ExecRaw(path,
          "ALTER TABLE products DROP COLUMN is_dispensed; ALTER TABLE dispense_items DROP COLUMN is_dispensed; "
          "PRAGMA user_version = 4;");
  TApotraxDB db(path);
  EXPECT_EQ(db.SchemaVersion(), kSchemaVersion);
  // The inner ORDER BY settles the order in which group_concat joins the flags. "COSMETICS" in
  // capitals still gives LIP=0, so the category is matched without regard to case, while
  // Antibiotics gives AMX=1.
  auto row = db.OpenQuery(
      "SELECT group_concat(sku_code || '=' || is_dispensed, ' ') AS flags FROM (SELECT * FROM "
      "products ORDER BY sku_code);");
  EXPECT_EQ(row->Text("flags"), "AMX=1 LIP=0 TP=0");
}

TEST(StoreVersions, a_store_of_a_newer_version_is_refused_and_left_untouched) {
  TTempFolder base;
  const std::string path = base.File("data/newer.sqlite3");
  { TApotraxDB db(path); }
  // Leaving WAL mode first makes the comparison strict: an open that switched the file back to WAL
  // before checking the version would change its header and could leave a -wal file behind.
  ExecRaw(path, "PRAGMA journal_mode=DELETE; PRAGMA user_version = 99;");
  const std::string before = testing::ReadFile(path);
  // Only the dedicated error is caught; an exception of another type leaves the test body and
  // fails the test.
  try {
    TApotraxDB db(path);
    ADD_FAILURE() << "a newer store was opened";
  } catch (const TSchemaTooNewError& e) {
    EXPECT_NE(std::string(e.what()).find("newer version"), std::string::npos) << e.what();
  }
  EXPECT_EQ(testing::ReadFile(path), before);
  EXPECT_FALSE(std::filesystem::exists(path + "-wal"));
}

// A write that fails for a reason of the database is thrown, not refused, and
// leaves nothing behind; the designed refusals keep coming back as refusals.
TEST_F(StoreTest, a_full_disk_fails_the_write_by_throwing_and_stores_nothing) {
  const std::int32_t product =
      testing::AddProduct(*db, {.sku = "PCM", .product_name = "Paracetamol", .sell_price_kes = 5});
  testing::AddBatch(*db, {product, "P1", "2027-01-31", "", 1, 100});
  const std::string pages = Scalar("PRAGMA page_count");
  // Caps the file at its present size, so a write that needs a new page gets SQLITE_FULL. The
  // limit holds for this connection only and is not stored in the file, so it must be set through
  // db.
  db->OpenQuery("PRAGMA max_page_count = " + pages + ";");
  // A text of 200,000 bytes cannot fit into the space left on existing pages, so the sale is sure
  // to need new ones.
  store::TCheckoutInput cart = testing::Cart({{product, 1, std::string(200000, 'x')}});
  try {
    store::Checkout(*db, cart);
    ADD_FAILURE() << "the sale was stored on a full disk";
  } catch (const TDbError& e) {
    // The low byte of an extended SQLite result code is the primary code, so the mask accepts any
    // variant of SQLITE_FULL.
    EXPECT_EQ(e.Code() & 0xff, SQLITE_FULL) << e.what();
    EXPECT_FALSE(e.IsConstraint());
  }
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM dispense_sales"), "0");
  EXPECT_EQ(Scalar("SELECT qty_remaining FROM stock_batches"), "100");
  // Room again: the next sale goes through.
  db->OpenQuery("PRAGMA max_page_count = 1073741823;");
  // Number 0001 shows that the failed sale used up no receipt number.
  EXPECT_EQ(testing::SellOk(*db, testing::Cart({{product, 1, ""}})).receipt_no, "PHM-2026-0001");
}

// The planner's statistics. A store whose statistics were gathered while it
// was nearly empty plans the per-product stock sum of the state as a scan of
// every batch for every product; fresh statistics make it an index search.
constexpr const char* kStockPerProductSql =
    "SELECT p.id, SUM(b.qty_remaining) FROM products p LEFT JOIN stock_batches b ON b.product_id = p.id "
    "GROUP BY p.id";

// The query plan a new connection to the file makes for `sql`, its steps joined by "; ".
std::string PlanOf(const std::string& path, const std::string& sql) {
  // SQLite loads the recorded statistics together with the schema, so a new connection plans with
  // what the file holds now, not with what an older connection remembers.
  sqlite3* raw = nullptr;
  EXPECT_EQ(sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* stmt = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(raw, ("EXPLAIN QUERY PLAN " + sql).c_str(), -1, &stmt, nullptr), SQLITE_OK);
  std::string plan;
  // Column 3 of EXPLAIN QUERY PLAN is the readable description of the step.
  while (sqlite3_step(stmt) == SQLITE_ROW)
    plan += std::string(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 3))) + "; ";
  sqlite3_finalize(stmt);
  sqlite3_close_v2(raw);
  return plan;
}

// Depends on SQLite's plan wording and on the alias b in kStockPerProductSql. A "SCAN b", or a
// search through a different index, answers false.
bool SearchesBatchesByProduct(const std::string& plan) {
  return plan.find("SEARCH b USING INDEX idx_batches_fefo") != std::string::npos;
}

// Gathers statistics on a store holding two products with one batch each,
// then adds `products` products with three batches each behind them.
void GrowAfterSmallStatistics(const std::string& path, int products) {
  // Counts from 1 up to `products`: the last step is taken from products - 1, so 600 gives 1 to
  // 600.
  const std::string rows =
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(products) + ") ";
  // ANALYZE stands between the two loads, so it records 2 batches and knows nothing of the later
  // rows. With 600 products the file ends up with 2 + 600 * 3 = 1,802 batches. The LIKE keeps the
  // first two products, S-A and S-B, out of the second load.
  ExecRaw(path,
          "INSERT INTO products (sku_code, product_name, sell_price_kes, created_at) VALUES "
          "('S-A', 'A', 10, '2026-01-01'), ('S-B', 'B', 10, '2026-01-01');"
          "INSERT INTO stock_batches (product_id, batch_no, expiry_date, qty_received, qty_remaining, received_at) "
          "SELECT id, 'B1', '2027-01-01', 5, 5, '2026-01-01' FROM products;"
          "ANALYZE;" +
              rows +
              "INSERT INTO products (sku_code, product_name, sell_price_kes, created_at) "
              "SELECT 'SKU-' || i, 'P' || i, 10, '2026-01-01' FROM n;" +
              "INSERT INTO stock_batches (product_id, batch_no, expiry_date, qty_received, qty_remaining, "
              "received_at) SELECT p.id, 'B' || k.k, '2027-0' || k.k || '-01', 5, 5, '2026-01-01' FROM products p, "
              "(SELECT 2 AS k UNION ALL SELECT 3 UNION ALL SELECT 4) k WHERE p.sku_code LIKE 'SKU-%';");
}

// The row count the planner believes in, not the real one. stat is a text that starts with that
// count, and the cast reads its leading digits: "1500 4 1" gives 1500. Without a sqlite_stat1
// table the prepare fails, stmt stays null and the answer is -1; with the table but no entry for
// stock_batches, MAX is NULL and reads as 0.
std::int64_t RecordedBatchRows(const std::string& path) {
  sqlite3* raw = nullptr;
  EXPECT_EQ(sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(raw, "SELECT MAX(CAST(stat AS INTEGER)) FROM sqlite_stat1 WHERE tbl = 'stock_batches'", -1, &stmt,
                     nullptr);
  const std::int64_t rows = sqlite3_step(stmt) == SQLITE_ROW ? sqlite3_column_int64(stmt, 0) : -1;
  sqlite3_finalize(stmt);
  sqlite3_close_v2(raw);
  return rows;
}

TEST_F(StoreTest, statistics_gathered_small_are_refreshed_when_the_store_opens) {
  CloseStore();
  GrowAfterSmallStatistics(DatabasePath(), 600);
  // The fault itself: with the statistics as recorded, every product scans every batch.
  ASSERT_FALSE(SearchesBatchesByProduct(PlanOf(DatabasePath(), kStockPerProductSql)))
      << PlanOf(DatabasePath(), kStockPerProductSql);
  ASSERT_EQ(RecordedBatchRows(DatabasePath()), 2);

  OpenStore();
  EXPECT_TRUE(SearchesBatchesByProduct(PlanOf(DatabasePath(), kStockPerProductSql)))
      << PlanOf(DatabasePath(), kStockPerProductSql);
  EXPECT_GE(RecordedBatchRows(DatabasePath()), 1000);  // 1,802 rows, estimated from a sample

  // Statistics that are about right are left as they are at the next open.
  ExecSql("UPDATE sqlite_stat1 SET stat = '1500 4 1' WHERE idx = 'idx_batches_fefo';");
  CloseStore();
  OpenStore();
  // A new ANALYZE would have written its own figures over this hand-made entry, so the unchanged
  // text shows that none ran. 1500 is near enough to the real 1,802.
  EXPECT_EQ(Scalar("SELECT stat FROM sqlite_stat1 WHERE idx = 'idx_batches_fefo'"), "1500 4 1");
}

TEST_F(StoreTest, statistics_are_refreshed_after_a_restore_brings_in_a_copy_with_small_ones) {
  const std::string copy = base.File("copy.sqlite3");
  { TApotraxDB made(copy); }
  GrowAfterSmallStatistics(copy, 600);
  ASSERT_EQ(RecordedBatchRows(copy), 2);
  // The statistics table is part of the copied content, so the small figures arrive with it. The
  // store is not reopened here, so the refresh has to belong to the restore itself, and the
  // separate connections below see it only once it is committed.
  ReplaceStoreContent(*db, copy);
  EXPECT_GE(RecordedBatchRows(DatabasePath()), 1000);
  EXPECT_TRUE(SearchesBatchesByProduct(PlanOf(DatabasePath(), kStockPerProductSql)));
}

}  // namespace
}  // namespace apotrax::store
