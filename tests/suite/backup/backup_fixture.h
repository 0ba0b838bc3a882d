#pragma once
// An engine in the test process with the suite core and the backup module
// registered, laid out as the real one: the store at data/apotrax_pos.sqlite3
// under a private base folder, the per-user secret key in a private config
// folder, the worker pool, scheduler and suite manager, the server on a free
// loopback port.
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "api/uapi.h"
#include "jobs/scheduler.h"
#include "jobs/worker_pool.h"
#include "store/database.h"
#include "suite/backup/backup.h"
#include "suite/core/uzarvik.h"
#include "tests/suite/suite_fixture.h"
#include "tests/support/http_client.h"
#include "tests/support/temp_folder.h"

namespace apotrax::testing {

class TBackupEngine {
 public:
  explicit TBackupEngine(const std::string& base_folder);
  ~TBackupEngine();
  TBackupEngine(const TBackupEngine&) = delete;
  TBackupEngine& operator=(const TBackupEngine&) = delete;

  std::string Url(const std::string& path) const;
  store::TApotraxDB& Store() { return *db_; }
  suite::TZarvikManager& Manager() { return *manager_; }
  suite::backup::TBackupService& Service() { return *service_; }
  std::mutex& PharmacyLock() { return api_->Router().PharmacyLock(); }

  THttpAnswer Call(const std::string& method, const std::string& path, const std::string& body = "");
  // Calls, expects `status` and a JSON body, and returns it parsed.
  Json CallJson(const std::string& method, const std::string& path, const Json& body = Json::object(),
                long status = 200);

 private:
  std::unique_ptr<store::TApotraxDB> db_;
  jobs::TWorkerPool pool_;
  jobs::TScheduler scheduler_;
  std::unique_ptr<suite::TZarvikManager> manager_;
  std::unique_ptr<api::TApotraxApiThread> api_;
  std::unique_ptr<suite::backup::TBackupService> service_;
};

// Each test: its own base folder and config folder, the clock pinned, an
// engine, and a few helpers over the store.
class BackupTest : public ::testing::Test {
 protected:
  static constexpr platform::TLocalTime kPinnedNow{2026, 6, 15, 10, 30, 0};
  BackupTest();
  void SetUp() override;
  void TearDown() override { engine.reset(); }

  Json Post(const std::string& path, const Json& body, long status = 200) {
    return engine->CallJson("POST", path, body, status);
  }
  Json Get(const std::string& path, long status = 200) { return engine->CallJson("GET", path, Json(), status); }
  // A product with one batch of `qty`; its id.
  std::int32_t Stock(const std::string& sku, int qty);
  std::int64_t Scalar(const std::string& sql);
  std::string BackupsFolder() const { return base.Path() + "backups/"; }

  TTempFolder base;
  TTempFolder config_home;
  TScopedEnv xdg_config;
  platform::TClockPin clock;
  std::unique_ptr<TBackupEngine> engine;
};

}  // namespace apotrax::testing
