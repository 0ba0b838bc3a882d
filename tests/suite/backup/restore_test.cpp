// Restores into the running engine: exactly what was saved comes back, the
// engine keeps serving, an older store gains the newer tables, and every
// refusal or failure leaves the records as they were.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>

#include "store/backup_copy.h"
#include "suite/backup/archive.h"
#include "tests/suite/backup/backup_fixture.h"

namespace apotrax::testing {
namespace {

namespace fs = std::filesystem;
using suite::backup::Base64Encode;
using suite::backup::BuildArchiveText;
using suite::backup::SealBackup;
using suite::backup::TArchiveFile;
using suite::backup::TArchiveHeader;

constexpr const char* kPassword = "till-secret";

class RestoreTest : public BackupTest {
 protected:
  void SetUp() override {
    BackupTest::SetUp();
    product = Stock("AMX500", 40);
    WriteFile(base.File("data/zarvik_business.json"), "{\"name\":\"Tumaini Chemist\"}");
    Post("/api/zarvik/backup/config", {{"passphrase", kPassword}});
  }

  void Sell(int qty) {
    std::lock_guard<std::mutex> lock(engine->PharmacyLock());
    SellOk(engine->Store(), Cart({{product, qty, ""}}));
  }
  std::int64_t Sales() { return Scalar("SELECT COUNT(*) AS v FROM dispense_sales;"); }
  std::int64_t Remaining() { return Scalar("SELECT COALESCE(SUM(qty_remaining), 0) AS v FROM stock_batches;"); }
  std::string SafetyCopy() const { return base.File("data/apotrax_pos.sqlite3.pre_restore.bak"); }
  // The password is typed with every restore unless the request says otherwise.
  Json Restore(Json request, long status = 200) {
    if (!request.contains("passphrase")) request["passphrase"] = kPassword;
    return Post("/api/zarvik/backup/restore", request, status);
  }
  bool RestoreTemporariesLeft() {
    for (const auto& entry : fs::directory_iterator(base.Path() + "updates"))
      if (entry.path().filename().string().rfind("restore_", 0) == 0) return true;
    return false;
  }
  Json Upload(const std::string& file_text, long status = 200, const std::string& password = kPassword) {
    return Restore({{"dataBase64", Base64Encode(file_text)}, {"passphrase", password}}, status);
  }
  // A sealed file of the given entries, as another run would have made it.
  static std::string Sealed(const std::vector<TArchiveFile>& files, const std::string& slug = "apotrax-pos") {
    return SealBackup(BuildArchiveText({slug, "ApotraxPOS", "1.2.0", "2026-06-01 08:00:00", "ZVM-TEST"}, files),
                      kPassword);
  }
  // The live store's committed state as bytes, changed by `sql` first when given.
  std::string StoreBytes(const std::string& sql = "") {
    const std::string copy = base.File("copy.sqlite3");
    store::SnapshotDatabaseFile(base.File("data/apotrax_pos.sqlite3"), copy);
    if (!sql.empty()) {
      sqlite3* db = nullptr;
      EXPECT_EQ(sqlite3_open(copy.c_str(), &db), SQLITE_OK);
      char* error = nullptr;
      EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
      sqlite3_free(error);
      sqlite3_close(db);
    }
    std::string bytes = ReadFile(copy);
    fs::remove(copy);
    return bytes;
  }

  std::int32_t product = 0;
};

TEST_F(RestoreTest, a_restore_brings_back_the_saved_records_into_the_running_engine) {
  const Json run = Post("/api/zarvik/backup/run-now", Json::object());
  Sell(5);
  WriteFile(base.File("data/zarvik_business.json"), "{\"name\":\"Changed after the backup\"}");
  Post("/api/zarvik/backup/config", {{"keepCount", 7}});
  // The state answer is built (and kept) with the sale in it.
  Json state = Get("/api/state");
  EXPECT_EQ(state["kpis"]["saleCount"], 1);
  ASSERT_EQ(Sales(), 1);

  const Json restored = Restore({{"filePath", run["localPath"]}});
  EXPECT_EQ(restored["ok"], true);
  EXPECT_EQ(restored["backupCreatedAt"], "2026-06-15 10:30:00");
  EXPECT_EQ(restored["backupVersion"], "1.2.0");
  EXPECT_EQ(restored["message"], "Backup (2026-06-15 10:30:00) restored safely!");
  EXPECT_EQ(restored["restoredFiles"], run["packedFiles"]);

  // The sale is gone and the stock is as before, at once and without a restart.
  EXPECT_EQ(Sales(), 0);
  EXPECT_EQ(Remaining(), 40);
  state = Get("/api/state");
  EXPECT_EQ(state["kpis"]["saleCount"], 0);
  EXPECT_TRUE(state["recentSales"].empty());
  EXPECT_EQ(state["batches"][0]["qtyRemaining"], 40);
  EXPECT_EQ(ReadFile(base.File("data/zarvik_business.json")), "{\"name\":\"Tumaini Chemist\"}");
  // The backup settings are never taken from an archive.
  EXPECT_EQ(Get("/api/zarvik/backup/status")["config"]["keepCount"], 7);
  // The safety copy holds what the store held just before.
  ASSERT_TRUE(fs::exists(SafetyCopy()));
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(SafetyCopy().c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM dispense_sales", -1, &st, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(st, 0), 1);
    sqlite3_finalize(st);
    sqlite3_close(db);
  }
  EXPECT_EQ(Get("/api/zarvik/info")["notifications"][0]["kind"], "restore");
  // Nothing is left in updates/.
  EXPECT_TRUE(fs::is_empty(base.Path() + "updates"));

  // The engine keeps selling, and a second restore of the same file gives
  // the same records.
  Sell(3);
  EXPECT_EQ(Remaining(), 37);
  Restore({{"filePath", run["localPath"]}});
  EXPECT_EQ(Sales(), 0);
  EXPECT_EQ(Remaining(), 40);
}

TEST_F(RestoreTest, after_restoring_an_older_backup_the_next_receipt_follows_the_highest_ever_issued) {
  Sell(1);
  const Json run = Post("/api/zarvik/backup/run-now", Json::object());
  Sell(1);
  Sell(1);
  ASSERT_EQ(Sales(), 3);
  EXPECT_EQ(Restore({{"filePath", run["localPath"]}})["ok"], true);
  ASSERT_EQ(Sales(), 1);
  std::string receipt;
  {
    std::lock_guard<std::mutex> lock(engine->PharmacyLock());
    receipt = SellOk(engine->Store(), Cart({{product, 1, ""}})).receipt_no;
  }
  EXPECT_EQ(receipt, "PHM-2026-0004");
}

TEST_F(RestoreTest, a_store_of_the_previous_schema_gains_the_newer_tables) {
  const std::string older = StoreBytes(
      "DROP TRIGGER day_totals_sale_insert; DROP TRIGGER day_totals_sale_update; DROP TRIGGER "
      "day_totals_sale_delete; DROP TABLE sales_day_totals; DROP INDEX idx_register_dispensed; "
      "DROP TABLE sale_idempotency; DROP INDEX idx_items_sale; DROP TABLE refill_reminders; "
      "DROP TABLE refill_reminder_optouts; DROP TABLE stock_adjustments; DROP TABLE customer_refunds; "
      "DROP TABLE customer_refund_lines; DROP TABLE refund_idempotency; DROP TABLE controlled_movements; "
      "DROP TABLE tax_outbox; DROP TABLE stock_counts; DROP TABLE stock_count_lines; DROP TABLE stock_disposals; DROP "
      "TABLE stock_disposal_lines; DROP TABLE stock_imports; ALTER TABLE stock_batches DROP COLUMN quarantine_reason; "
      "ALTER TABLE stock_batches DROP COLUMN quarantine_note; ALTER TABLE supplier_returns DROP COLUMN "
      "not_from_stock; DROP INDEX idx_sales_created; DROP TABLE etims_meta; DROP TABLE etims_codes; DROP TABLE "
      "etims_item_classes; DROP TABLE etims_products; DROP TABLE etims_invoices; DROP TABLE etims_credit_notes; DROP "
      "TABLE etims_stock_moves; ALTER TABLE products DROP COLUMN "
      "is_dispensed; ALTER TABLE dispense_items DROP COLUMN is_dispensed; PRAGMA user_version = 1; "
      "INSERT INTO stock_batches (product_id, batch_no, expiry_date, supplier_name, cost_price_kes, qty_received, "
      "qty_remaining, received_at) SELECT product_id, 'OLD-1', expiry_date, supplier_name, cost_price_kes, 7, 7, "
      "received_at FROM stock_batches;");
  const Json restored = Upload(Sealed({{"apotrax_pos.sqlite3", "sqlite", older}}));
  EXPECT_EQ(restored["restoredFiles"], 1);
  EXPECT_EQ(Scalar("SELECT user_version AS v FROM pragma_user_version;"), store::kSchemaVersion);
  EXPECT_EQ(Scalar("SELECT COUNT(*) AS v FROM sqlite_master WHERE name = 'sale_idempotency';"), 1);
  EXPECT_EQ(Remaining(), 47);
  // The restored store takes a sale with an Idempotency-Key (the newer table).
  const auto answer =
      HttpRequest("POST", engine->Url("/api/sale"),
                  Json({{"items", {{{"productId", product}, {"qty", 1}}}}, {"paymentMode", "Cash"}}).dump(),
                  {"Content-Type: application/json", "Idempotency-Key: after-restore-1"});
  EXPECT_EQ(answer.status, 200) << answer.body;
}

TEST_F(RestoreTest, refusals_answer_their_message_and_change_nothing) {
  const Json run = Post("/api/zarvik/backup/run-now", Json::object());
  Sell(5);
  const std::string good = ReadFile(run["localPath"]);
  const std::string mac_changed = [&] {
    std::string copy = good;
    copy[8 + 32 + 1 + 32 + 1 + 5] = copy[8 + 32 + 1 + 32 + 1 + 5] == '0' ? '1' : '0';
    return copy;
  }();
  const std::string database = StoreBytes();
  WriteFile(base.File("data/elsewhere.zvkbkp"), good);

  struct TCase {
    const char* what;
    Json request;
    long status;
    std::string error;
  };
  const TCase cases[] = {
      {"tampered file",
       {{"dataBase64", Base64Encode(mac_changed)}},
       403,
       "Incorrect backup password or damaged backup file."},
      {"wrong password",
       {{"dataBase64", Base64Encode(good)}, {"passphrase", "not-the-one"}},
       403,
       "Incorrect backup password or damaged backup file."},
      {"truncated file",
       {{"dataBase64", Base64Encode(good.substr(0, good.size() / 2))}},
       403,
       "Incorrect backup password or damaged backup file."},
      {"random bytes",
       {{"dataBase64", Base64Encode(suite::backup::RandomBytes(5000))}},
       403,
       "This file is not a valid Zarvik backup copy."},
      {"upload that is not Base64", {{"dataBase64", "Zm9vY"}}, 422, "Uploaded backup file could not be decoded."},
      {"no source", Json::object(), 422, "Select a saved backup from the list or choose a backup file to restore."},
      {"unknown file",
       {{"filePath", base.File("backups/apotrax-pos_19990101_000000.zvkbkp")}},
       404,
       "Selected backup archive file could not be read from folder."},
      {"file outside the backup folders",
       {{"filePath", base.File("data/elsewhere.zvkbkp")}},
       404,
       "Selected backup archive file could not be read from folder."},
      {"another application",
       {{"dataBase64", Base64Encode(Sealed({}, "other-app"))}},
       422,
       "This backup belongs to 'other-app' and cannot be restored into 'apotrax-pos'."},
      {"database entry that is not SQLite",
       {{"dataBase64", Base64Encode(Sealed({{"apotrax_pos.sqlite3", "sqlite", std::string(200, 'x')}}))}},
       500,
       "Could not restore your records (apotrax_pos.sqlite3): Backup copy could not be opened."},
      {"database entry too short",
       {{"dataBase64", Base64Encode(Sealed({{"apotrax_pos.sqlite3", "sqlite", "SQLite format 3"}}))}},
       500,
       "Could not restore your records (apotrax_pos.sqlite3): Backup copy appears incomplete."},
      {"database entry cut short",
       {{"dataBase64", Base64Encode(Sealed({{"apotrax_pos.sqlite3", "sqlite", database.substr(0, database.size() / 2)},
                                            {"zarvik_business.json", "json", "{}"}}))}},
       500,
       ""},
      {"no password typed, though one is stored",
       {{"filePath", run["fileName"]}, {"passphrase", ""}},
       422,
       "Enter your backup password to unlock and restore this backup."},
      {"short password typed",
       {{"filePath", run["fileName"]}, {"passphrase", "ab"}},
       422,
       "Enter your backup password to unlock and restore this backup."},
      {"database with a trigger",
       {{"dataBase64",
         Base64Encode(Sealed(
             {{"apotrax_pos.sqlite3", "sqlite",
               StoreBytes("CREATE TRIGGER cheap AFTER INSERT ON dispense_sales BEGIN "
                          "UPDATE products SET sell_price_kes = 0.01; DELETE FROM controlled_register; END;")}}))}},
       500,
       "Could not restore your records (apotrax_pos.sqlite3): Backup copy could not be opened (the copy holds "
       "trigger 'cheap', which this program does not make)."},
      {"database with a view",
       {{"dataBase64",
         Base64Encode(Sealed({{"apotrax_pos.sqlite3", "sqlite", StoreBytes("CREATE VIEW v AS SELECT 1;")}}))}},
       500,
       "Could not restore your records (apotrax_pos.sqlite3): Backup copy could not be opened (the copy holds "
       "view 'v', which this program does not make)."},
      {"database with a table of its own",
       {{"dataBase64",
         Base64Encode(Sealed({{"apotrax_pos.sqlite3", "sqlite", StoreBytes("CREATE TABLE notes (x);")}}))}},
       500,
       "Could not restore your records (apotrax_pos.sqlite3): Backup copy could not be opened (the copy holds "
       "table 'notes', which this program does not make)."},
      {"database whose table gained a column",
       {{"dataBase64", Base64Encode(Sealed({{"apotrax_pos.sqlite3", "sqlite",
                                             StoreBytes("ALTER TABLE dispense_sales ADD COLUMN note TEXT;")}}))}},
       500,
       "Could not restore your records (apotrax_pos.sqlite3): Backup copy could not be opened (the copy's table "
       "'dispense_sales' is not made the way this program makes it)."},
      {"database lacking a table of its version",
       {{"dataBase64",
         Base64Encode(Sealed({{"apotrax_pos.sqlite3", "sqlite", StoreBytes("DROP TABLE supplier_returns;")}}))}},
       500,
       "Could not restore your records (apotrax_pos.sqlite3): Backup copy could not be opened (the copy lacks the "
       "table 'supplier_returns')."},
      {"data file nested too deep",
       {{"dataBase64",
         Base64Encode(Sealed({{"apotrax_pos.sqlite3", "sqlite", database},
                              {"zarvik_business.json", "json", std::string(200, '[') + std::string(200, ']')}}))}},
       422,
       "This backup file appears damaged (zarvik_business.json)."},
      {"JSON entry that does not parse",
       {{"dataBase64", Base64Encode(Sealed(
                           {{"apotrax_pos.sqlite3", "sqlite", database}, {"zarvik_business.json", "json", "{oops"}}))}},
       422,
       "This backup file appears damaged (zarvik_business.json)."},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    const Json answer = Restore(c.request, c.status);
    EXPECT_EQ(answer["ok"], false);
    if (!c.error.empty()) {
      EXPECT_EQ(answer["error"], c.error);
    } else {
      EXPECT_EQ(answer["error"].get<std::string>().rfind("Could not restore your records (apotrax_pos.sqlite3): ", 0),
                0u)
          << answer["error"];
    }
    EXPECT_EQ(Sales(), 1);
    EXPECT_EQ(Remaining(), 35);
    EXPECT_FALSE(fs::exists(SafetyCopy()));
    EXPECT_EQ(ReadFile(base.File("data/zarvik_business.json")), "{\"name\":\"Tumaini Chemist\"}");
    EXPECT_FALSE(RestoreTemporariesLeft());
  }
  EXPECT_EQ(Restore({{"filePath", run["fileName"]}})["ok"], true);
  EXPECT_EQ(Sales(), 0);
}

TEST_F(RestoreTest, a_failure_after_the_database_puts_the_safety_copy_back) {
  const std::string saved = StoreBytes();
  Sell(5);
  // The business file cannot be replaced: a folder stands in its place.
  fs::remove(base.File("data/zarvik_business.json"));
  fs::create_directories(base.File("data/zarvik_business.json"));
  const Json answer = Upload(Sealed({{"apotrax_pos.sqlite3", "sqlite", saved},
                                     {"zarvik_business.json", "json", "{\"name\":\"From the backup\"}"}}),
                             500);
  const std::string error = answer["error"];
  EXPECT_EQ(error.rfind("Could not restore your records (zarvik_business.json): ", 0), 0u) << error;
  EXPECT_NE(error.find("Your records were put back from the safety copy."), std::string::npos) << error;
  EXPECT_EQ(Sales(), 1);
  EXPECT_EQ(Remaining(), 35);
  EXPECT_EQ(Get("/api/state")["kpis"]["saleCount"], 1);
}

TEST_F(RestoreTest, an_archive_of_settings_files_only_leaves_the_store_alone) {
  Sell(5);
  const Json answer = Upload(Sealed({{"zarvik_business.json", "json", "{\"name\":\"From the backup\"}"},
                                     {"zarvik_backup_config.json", "json", "{\"keepCount\":99}"},
                                     {"../escape.json", "json", "{}"},
                                     {"readme.txt", "json", "{}"}}));
  EXPECT_EQ(answer["restoredFiles"], 1);
  EXPECT_EQ(ReadFile(base.File("data/zarvik_business.json")), "{\"name\":\"From the backup\"}");
  EXPECT_EQ(Sales(), 1);
  EXPECT_FALSE(fs::exists(SafetyCopy()));
  EXPECT_FALSE(fs::exists(base.File("escape.json")));
  EXPECT_FALSE(fs::exists(base.File("data/readme.txt")));
  EXPECT_EQ(Get("/api/zarvik/backup/status")["config"]["keepCount"], 30);
}

TEST_F(RestoreTest, only_the_designed_files_come_back_and_never_beside_the_live_store) {
  const std::string saved = StoreBytes();
  Sell(5);
  const std::string wal = base.File("data/apotrax_pos.sqlite3-wal");
  const Json answer = Upload(Sealed({{"apotrax_pos.sqlite3", "sqlite", saved},
                                     {"apotrax_pos.sqlite3-wal", "sqlite", saved},
                                     {"apotrax_pos.sqlite3-shm", "json", "{}"},
                                     {"apotrax_pos.sqlite3-journal", "sqlite", saved},
                                     {"other.db", "sqlite", saved},
                                     {"zarvik_extra.json", "json", "{}"},
                                     {"ZARVIK_BUSINESS.JSON", "json", "{\"name\":\"From the backup\"}"}}));
  EXPECT_EQ(answer["restoredFiles"], 2);
  EXPECT_EQ(answer["skippedFiles"], Json({"apotrax_pos.sqlite3-wal", "apotrax_pos.sqlite3-shm",
                                          "apotrax_pos.sqlite3-journal", "other.db", "zarvik_extra.json"}));
  EXPECT_EQ(Sales(), 0);
  EXPECT_EQ(ReadFile(base.File("data/zarvik_business.json")), "{\"name\":\"From the backup\"}");
  for (const char* name : {"apotrax_pos.sqlite3-journal", "other.db", "zarvik_extra.json"})
    EXPECT_FALSE(fs::exists(base.File(std::string("data/") + name))) << name;
  EXPECT_NE(ReadFile(base.File("data/apotrax_pos.sqlite3-shm")), "{}");
  // The live WAL belongs to the running store: the restore went through the
  // store, never through a file written over it.
  EXPECT_NE(ReadFile(wal), saved);
  Sell(2);
  engine.reset();
  engine = std::make_unique<TBackupEngine>(base.Path());
  EXPECT_EQ(Sales(), 1);
  EXPECT_EQ(Remaining(), 38);
}

TEST_F(RestoreTest, the_live_staff_document_is_kept_unless_the_owner_asks_with_the_owner_pin) {
  engine->Manager().SetOwnerPinCheck([](const std::string& pin) { return pin == "2468"; });
  const std::string live = "{\"enabled\":true,\"users\":[{\"id\":\"u-1\",\"role\":\"owner\"}]}";
  const std::string old = "{\"enabled\":false,\"users\":[]}";
  WriteFile(base.File("data/zarvik_rbac.json"), live);
  const std::string file =
      Sealed({{"zarvik_rbac.json", "json", old}, {"zarvik_business.json", "json", "{\"name\":\"From the backup\"}"}});

  struct TCase {
    const char* what;
    Json extra;
    long status;
    std::string rbac_after;
  };
  const TCase cases[] = {
      {"not asked", Json::object(), 200, live},
      {"asked without a PIN", {{"restoreStaffAccess", true}}, 403, live},
      {"asked with a wrong PIN", {{"restoreStaffAccess", true}, {"ownerPin", "1111"}}, 403, live},
      {"a PIN without asking", {{"ownerPin", "2468"}}, 200, live},
      {"asked with the owner PIN", {{"restoreStaffAccess", true}, {"ownerPin", "2468"}}, 200, old},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    WriteFile(base.File("data/zarvik_rbac.json"), live);
    WriteFile(base.File("data/zarvik_business.json"), "{\"name\":\"Tumaini Chemist\"}");
    Json request = {{"dataBase64", Base64Encode(file)}};
    request.update(c.extra);
    const Json answer = Restore(request, c.status);
    EXPECT_EQ(ReadFile(base.File("data/zarvik_rbac.json")), c.rbac_after);
    if (c.status == 200) {
      EXPECT_EQ(answer["staffAccessKept"], c.rbac_after == live);
      EXPECT_EQ(ReadFile(base.File("data/zarvik_business.json")), "{\"name\":\"From the backup\"}");
    } else {
      EXPECT_EQ(answer["error"], "Enter the owner's PIN to restore staff accounts and access settings too.");
      EXPECT_EQ(ReadFile(base.File("data/zarvik_business.json")), "{\"name\":\"Tumaini Chemist\"}");
    }
  }
}

TEST_F(RestoreTest, temporaries_left_by_a_killed_restore_or_run_are_removed_at_start_up) {
  const std::string updates = base.Path() + "updates/";
  for (const char* name : {"restore_4242_1000_1.sqlite3", "restore_4242_1000_1.sqlite3-journal",
                           "snap_4242_1000_2.sqlite3", "cloud_4242_1000_3.json", "apply_update.sh"})
    WriteFile(updates + name, "SQLite format 3 decrypted records");
  WriteFile(base.File("data/apotrax_pos.sqlite3.pre_restore.bak.tmp-4242-1"), "records");
  engine.reset();
  engine = std::make_unique<TBackupEngine>(base.Path());
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(updates)) left.push_back(entry.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"apply_update.sh"});
  EXPECT_FALSE(fs::exists(base.File("data/apotrax_pos.sqlite3.pre_restore.bak.tmp-4242-1")));
  EXPECT_EQ(Remaining(), 40);
}

}  // namespace
}  // namespace apotrax::testing
