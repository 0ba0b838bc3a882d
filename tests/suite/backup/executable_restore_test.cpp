// The real executable: back up, sell, restore, and the engine answers the
// restored figures at once and keeps serving without a restart.
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/suite/suite_fixture.h"
#include "tests/support/engine_process.h"

namespace apotrax::testing {
namespace {

// The engine headless on a free port in `base`, its output in engine.out
// there, its per-user key under `config`.
class TBackupEngineProcess {
 public:
  TBackupEngineProcess(const TTempFolder& base, const TTempFolder& config)
      : process_(APOTRAX_EXECUTABLE,
                 EnvironmentWith({"APOTRAX_HOME=" + base.Path(), "APOTRAX_PORT=0", "XDG_CONFIG_HOME=" + config.Path()}),
                 base.File("engine.out")) {}
  int Stop() { return process_.Stop(); }
  Json Call(const std::string& method, const std::string& path, const Json& body = Json::object(), long status = 200,
            long timeout_ms = 30000) {
    const THttpAnswer answer = HttpRequest(method, process_.Url() + path, method == "GET" ? "" : body.dump(),
                                           {"Content-Type: application/json"}, timeout_ms);
    EXPECT_EQ(answer.status, status) << method << " " << path << ": " << answer.body.substr(0, 2000);
    return Json::parse(answer.body, nullptr, false);
  }
  const std::string& Url() const { return process_.Url(); }

 private:
  TEngineProcess process_;
};

TEST(BackupExecutable, back_up_sell_restore_and_the_engine_answers_the_restored_figures_at_once) {
  TTempFolder base, config;
  TBackupEngineProcess engine(base, config);
  ASSERT_FALSE(engine.Url().empty()) << ReadFile(base.File("engine.out"));

  const Json product = engine.Call("POST", "/api/product",
                                   {{"skuCode", "AMX500"},
                                    {"productName", "Amoxicillin 500mg"},
                                    {"sellPriceKES", 120},
                                    {"initBatchNo", "AMX-01"},
                                    {"initExpiryDate", "2030-01-31"},
                                    {"initQty", 50},
                                    {"initCostKES", 60}});
  const int product_id = product["productId"];
  const Json backup = engine.Call("POST", "/api/zarvik/backup/run-now", {{"passphrase", "till-secret"}});
  ASSERT_EQ(backup["status"], "ok") << backup.dump();

  engine.Call("POST", "/api/sale", {{"items", {{{"productId", product_id}, {"qty", 4}}}}, {"paymentMode", "Cash"}});
  Json state = engine.Call("GET", "/api/state");
  ASSERT_EQ(state["kpis"]["saleCount"], 1);
  ASSERT_EQ(state["batches"][0]["qtyRemaining"], 46);

  const Json restored = engine.Call("POST", "/api/zarvik/backup/restore",
                                    {{"filePath", backup["localPath"]}, {"passphrase", "till-secret"}});
  EXPECT_EQ(restored["ok"], true) << restored.dump();
  state = engine.Call("GET", "/api/state");
  EXPECT_EQ(state["kpis"]["saleCount"], 0);
  EXPECT_TRUE(state["recentSales"].empty());
  EXPECT_EQ(state["batches"][0]["qtyRemaining"], 50);
  EXPECT_TRUE(std::filesystem::exists(base.File("data/apotrax_pos.sqlite3.pre_restore.bak")));

  // Still serving: another sale goes through on the restored records.
  engine.Call("POST", "/api/sale", {{"items", {{{"productId", product_id}, {"qty", 2}}}}, {"paymentMode", "Cash"}});
  state = engine.Call("GET", "/api/state");
  EXPECT_EQ(state["kpis"]["saleCount"], 1);
  EXPECT_EQ(state["batches"][0]["qtyRemaining"], 48);
  EXPECT_EQ(engine.Stop(), 0);
}

// A backup far larger than an ordinary JSON request is uploaded and restored
// through the server: the restore route takes bodies of its own size.
TEST(BackupExecutable, an_uploaded_backup_larger_than_a_json_request_is_restored) {
  TTempFolder base, config;
  TBackupEngineProcess engine(base, config);
  ASSERT_FALSE(engine.Url().empty()) << ReadFile(base.File("engine.out"));
  std::string csv;
  for (int i = 0; i < 15000; ++i) {
    const std::string n = std::to_string(100000 + i);
    csv += "SKU" + n + ",Paracetamol 500mg tablets " + n + ",Analgesics,Tablet,12.50,VAT16,NO,B" + n +
           ",2030-06-30,8.75,100,Acme Pharma Ltd,Take 2 tablets 3 times a day\n";
  }
  // The import commits each row durably: on a busy machine (or a sanitizer
  // build) that takes well over the usual half minute.
  ASSERT_EQ(engine.Call("POST", "/api/import-stock", {{"csvContent", csv}}, 200, 600000)["importedCount"], 15000);
  const Json backup =
      engine.Call("POST", "/api/zarvik/backup/run-now", {{"passphrase", "till-secret"}, {"downloadBase64", true}});
  ASSERT_EQ(backup["status"], "ok") << backup.dump().substr(0, 500);
  const std::string upload = backup["dataBase64"];
  ASSERT_GT(upload.size(), std::size_t{2} << 20) << "the store should seal to more than 2 MiB";

  const Json restored =
      engine.Call("POST", "/api/zarvik/backup/restore", {{"passphrase", "till-secret"}, {"dataBase64", upload}});
  EXPECT_EQ(restored["ok"], true) << restored.dump();
  EXPECT_EQ(engine.Call("GET", "/api/state")["products"].size(), 15000u);
  EXPECT_EQ(engine.Stop(), 0);
}

}  // namespace
}  // namespace apotrax::testing
