// The real executable: back up, sell, restore, and the engine answers the
// restored figures at once and keeps serving without a restart.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <regex>

#include "tests/suite/suite_fixture.h"

extern char** environ;

namespace apotrax::testing {
namespace {

// The engine headless on a free port, its output in a file.
class TEngineProcess {
 public:
  TEngineProcess(const TTempFolder& base, const TTempFolder& config) : out_(base.File("engine.out")) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    env.push_back("APOTRAX_HOME=" + base.Path());
    env.push_back("APOTRAX_PORT=0");
    env.push_back("XDG_CONFIG_HOME=" + config.Path());
    std::vector<std::string> argv = {APOTRAX_EXECUTABLE, "--headless"};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, out_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    std::vector<char*> args, vars;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    for (auto& v : env) vars.push_back(v.data());
    vars.push_back(nullptr);
    if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), vars.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    const std::regex listening(R"(listening at (http://127\.0\.0\.1:[0-9]+)/)");
    WaitUntil(
        [&] {
          std::smatch match;
          std::string text;
          try {
            text = ReadFile(out_);
          } catch (const std::exception&) {
            return false;
          }
          if (!std::regex_search(text, match, listening)) return false;
          url_ = match[1];
          return true;
        },
        20000);
  }
  ~TEngineProcess() {
    if (pid_ > 0) Stop();
  }
  int Stop() {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  Json Call(const std::string& method, const std::string& path, const Json& body = Json::object(), long status = 200) {
    const THttpAnswer answer =
        HttpRequest(method, url_ + path, method == "GET" ? "" : body.dump(), {"Content-Type: application/json"});
    EXPECT_EQ(answer.status, status) << method << " " << path << ": " << answer.body.substr(0, 2000);
    return Json::parse(answer.body, nullptr, false);
  }
  const std::string& Url() const { return url_; }

 private:
  std::string out_, url_;
  pid_t pid_ = -1;
};

TEST(BackupExecutable, back_up_sell_restore_and_the_engine_answers_the_restored_figures_at_once) {
  TTempFolder base, config;
  TEngineProcess engine(base, config);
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

  const Json restored = engine.Call("POST", "/api/zarvik/backup/restore", {{"filePath", backup["localPath"]}});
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
  TEngineProcess engine(base, config);
  ASSERT_FALSE(engine.Url().empty()) << ReadFile(base.File("engine.out"));
  std::string csv;
  for (int i = 0; i < 15000; ++i) {
    const std::string n = std::to_string(100000 + i);
    csv += "SKU" + n + ",Paracetamol 500mg tablets " + n + ",Analgesics,Tablet,12.50,VAT16,NO,B" + n +
           ",2030-06-30,8.75,100,Acme Pharma Ltd,Take 2 tablets 3 times a day\n";
  }
  ASSERT_EQ(engine.Call("POST", "/api/import-stock", {{"csvContent", csv}})["importedCount"], 15000);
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
