/*
 * Runs a whole engine inside the test process and talks to it over loopback HTTP. The constructor
 * builds the store, the manager, the server and the backup service, registers their routes, and
 * starts the server before the manager; the destructor stops the threads before it frees those
 * objects. Tests reach the engine through the HTTP helpers, or touch the store directly while
 * holding the router's pharmacy lock.
 */
#include "tests/suite/backup/backup_fixture.h"

#include <gtest/gtest.h>

#include "suite/core/identity.h"
#include "suite/core/routes.h"

namespace apotrax::testing {

TBackupEngine::TBackupEngine(const std::string& base_folder) : scheduler_(pool_) {
  db_ = std::make_unique<store::TApotraxDB>(base_folder + "data/apotrax_pos.sqlite3");
  manager_ =
      std::make_unique<suite::TZarvikManager>(suite::kAppSlug, suite::kAppName, base_folder, 0, pool_, scheduler_);
  api_ = std::make_unique<api::TApotraxApiThread>(*db_, base_folder, 0);
  service_ = std::make_unique<suite::backup::TBackupService>(*manager_, *db_, api_->Router().PharmacyLock());
  suite::RegisterSuiteCore(api_->Router(), *manager_);
  suite::backup::RegisterBackup(api_->Router(), *manager_, *service_);
  api_->Start();
  if (!api_->WaitUntilListening(std::chrono::seconds(10))) throw std::runtime_error("engine did not listen");
  // The server was built with port 0, so its port is known only once it listens; the manager must
  // have it before it starts.
  manager_->SetPort(api_->Port());
  manager_->Start();
}

TBackupEngine::~TBackupEngine() {
  // The scheduler, the pool and the server thread end before any reset below; the store goes last
  // because the service and the server were built on it.
  scheduler_.Shutdown();
  pool_.Shutdown();
  api_->StopServer();
  api_->WaitFor();
  manager_.reset();
  service_.reset();
  api_.reset();
  db_.reset();
}

std::string TBackupEngine::Url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(api_->Port()) + path;
}

THttpAnswer TBackupEngine::Call(const std::string& method, const std::string& path, const std::string& body) {
  return HttpRequest(method, Url(path), body, {"Content-Type: application/json"}, 120000);
}

Json TBackupEngine::CallJson(const std::string& method, const std::string& path, const Json& body, long status) {
  // A null body, which Get passes, is sent as no text at all, while an empty object is sent as {}.
  const THttpAnswer answer = Call(method, path, body.is_null() ? "" : body.dump());
  EXPECT_EQ(answer.status, status) << method << " " << path << " answered " << answer.body.substr(0, 2000);
  const Json parsed = Json::parse(answer.body, nullptr, /*allow_exceptions=*/false);
  EXPECT_FALSE(parsed.is_discarded()) << path << " answered " << answer.body.substr(0, 2000);
  return parsed;
}

BackupTest::BackupTest() : xdg_config("XDG_CONFIG_HOME", config_home.Path()), clock(kPinnedNow) {}

void BackupTest::SetUp() {
  engine = std::make_unique<TBackupEngine>(base.Path());
}

std::int32_t BackupTest::Stock(const std::string& sku, int qty) {
  std::lock_guard<std::mutex> lock(engine->PharmacyLock());
  store::TProductInput product;
  product.sku = sku;
  product.product_name = "Product " + sku;
  product.sell_price_kes = 100;
  const std::int32_t id = AddProduct(engine->Store(), product);
  AddBatch(engine->Store(), {id, "B-" + sku, "2028-01-31", "Supplier", 40, qty});
  return id;
}

std::int64_t BackupTest::Scalar(const std::string& sql) {
  std::lock_guard<std::mutex> lock(engine->PharmacyLock());
  auto row = engine->Store().OpenQuery(sql);
  // An empty result gives -1, which no COUNT(*) can return; the query must name its column v.
  return row->Eof() ? -1 : row->Int("v");
}

}  // namespace apotrax::testing
