// The store itself: schema, migration, connection settings, reads and the
// shared value rules.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "tests/support/temp_folder.h"

namespace apotrax::store {
namespace {

using apotrax::testing::StoreTest;
using apotrax::testing::TTempFolder;

void ExecRaw(const std::string& path, const std::string& sql) {
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
  char* err = nullptr;
  const int rc = sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, &err);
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

TEST_F(StoreTest, connection_settings_are_in_force) {
  auto q = db->OpenQuery("PRAGMA synchronous;");
  EXPECT_EQ(q->Int("synchronous"), 2);  // FULL: committed sales survive a power cut
  q = db->OpenQuery("PRAGMA foreign_keys;");
  EXPECT_EQ(q->Int("foreign_keys"), 1);
  q = db->OpenQuery("PRAGMA busy_timeout;");
  EXPECT_EQ(q->Int("timeout"), 5000);
}

TEST_F(StoreTest, second_open_changes_nothing_and_keeps_data) {
  TPharmacySettings s;
  db->LoadSettings(s);
  s.tagline = "kept";
  std::string message;
  ASSERT_TRUE(db->SaveSettings(s, message));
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
  { auto q = db->OpenQuery("SELECT COUNT(*) AS n FROM supplier_returns;"); EXPECT_EQ(q->Int("n"), 0); }
  ExecRaw(DatabasePath(),
          "INSERT INTO supplier_returns (return_date, supplier_name, medicine_name, qty) VALUES "
          "('2026-06-01','S','M',1);");
  auto q = db->OpenQuery("SELECT COUNT(*) AS n FROM supplier_returns;");
  EXPECT_EQ(q->Int("n"), 1);
  EXPECT_THROW(db->OpenQuery("SELECT nothing FROM nowhere;"), std::exception);
}

TEST_F(StoreTest, a_failing_write_leaves_the_previous_state_and_reports_the_engine_text) {
  ExecRaw(DatabasePath(),
          "CREATE TRIGGER fail_settings BEFORE UPDATE ON pharmacy_settings BEGIN SELECT RAISE(ABORT, 'disk "
          "trouble'); END;");
  TPharmacySettings s;
  db->LoadSettings(s);
  s.tagline = "never stored";
  std::string message;
  EXPECT_FALSE(db->SaveSettings(s, message));
  EXPECT_NE(message.find("disk trouble"), std::string::npos) << message;
  EXPECT_EQ(Scalar("SELECT tagline FROM pharmacy_settings"), "Safe, Genuine & Quality Healthcare");
}

TEST(ValueRules, iso_dates_must_be_real_calendar_dates_between_2000_and_2100) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {{"2024-02-29", true},  {"2023-02-29", false}, {"2024-02-30", false}, {"24-01-01", false},
               {"2101-01-01", false}, {"2100-12-31", true},  {"2000-01-01", true},  {"1999-12-31", false},
               {"2026-13-01", false}, {"2026-00-10", false}, {"2026-1-01x", false}, {"2026/01/01", false},
               {" 2026-01-01", false}, {"2026-0a-01", false}, {"", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(TryParseIsoDate(c.text), c.ok);
  }
  TIsoDate d;
  ASSERT_TRUE(TryParseIsoDate("2024-12-31", &d));
  EXPECT_EQ(FormatIsoDate(AddDays(d, 1)), "2025-01-01");
  EXPECT_EQ(FormatIsoDate(AddDays(TIsoDate{2024, 2, 28}, 1)), "2024-02-29");
  EXPECT_EQ(FormatIsoDate(AddDays(TIsoDate{2026, 3, 1}, -1)), "2026-02-28");
}

TEST(ValueRules, phone_numbers_become_digits_in_the_254_form) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"0712 345 678", "254712345678"}, {"712345678", "254712345678"}, {"112345678", "254112345678"},
               {"+254 712-345-678", "254712345678"}, {"812345678", "812345678"}, {"0712", "0712"},
               {"no digits", ""}, {"1712345678", "1712345678"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(NormalizePhone(c.in), c.out);
  }
}

TEST(ValueRules, trimming_removes_control_codes_and_blanks_only_at_the_ends) {
  EXPECT_EQ(Trim(std::string("\x01\t  a b \r\n\x1f", 10)), "a b");
  EXPECT_EQ(Trim("   "), "");
  EXPECT_EQ(UpperAscii("abc-é"), "ABC-é");
  EXPECT_EQ(NormalizeSku("  ab 12  "), "AB-12");
  EXPECT_EQ(NormalizeSku("a  b\tc"), "A--B\tC");
}

}  // namespace
}  // namespace apotrax::store
