// Who did it: every stock change made through the routes keeps the name of
// the signed-in user in its own rows (adjustment, count start, each counted
// line, count approval, disposal, refund), and "Till" while staff access is
// off. Through the real executable with staff access on.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/private_files.h"
#include "store/database.h"
#include "suite/staff/staff.h"
#include "tests/support/engine_process.h"
#include "tests/support/http_client.h"
#include "tests/support/store_builders.h"
#include "tests/support/temp_folder.h"

namespace apotrax::testing {
namespace {

using Json = nlohmann::ordered_json;
namespace staff = suite::staff;

// Runs the real executable on a private base folder, sends it HTTP requests with and without a
// staff token, and reads the rows they leave straight from the database file. SetUp has to put the
// expired batch into the store before the engine starts, because the engine then owns the folder's
// data. Requests go through Call, with Post adding the status check and JSON parsing and SignIn
// fetching the token that later posts carry. Scalar opens its own read-only connection for one
// value at a time, so the stored names are checked apart from what the routes answer.
class StockActor : public ::testing::Test {
 protected:
  void SetUp() override {
    {
      // A batch that expired on the shelf, received through the store before
      // its expiry (a receipt of expired stock is refused), before the engine starts.
      platform::CreatePrivateFolders(home.File("data"));
      // The store object lives only inside this block, so it is destroyed before the engine opens
      // the same file.
      store::TApotraxDB db(home.File("data/apotrax_pos.sqlite3"));
      const std::int32_t product =
          AddProduct(db, {.sku = "AMX", .product_name = "Amoxicillin 250mg", .sell_price_kes = 50});
      AddBatch(db,
               {.product_id = product, .batch_no = "OLD", .expiry_date = "2020-01-31", .unit_cost_kes = 5, .qty = 3});
    }
    engine = std::make_unique<TEngineProcess>(
        APOTRAX_EXECUTABLE, EnvironmentWith({"APOTRAX_HOME=" + home.Path(), "APOTRAX_PORT=0"}), logs.File("log"));
    // A fatal failure in SetUp makes GoogleTest skip the test body, so nothing is sent to an
    // engine that never gave its address.
    ASSERT_FALSE(engine->Url().empty()) << engine->Log();
  }
  THttpAnswer Call(const std::string& method, const std::string& path, const std::string& body,
                   const std::string& token = "") {
    std::vector<std::string> headers = {"Content-Type: application/json"};
    // An empty token sends no token header at all, which is how the calls made before staff access
    // is switched on go out.
    if (!token.empty()) headers.push_back(std::string(staff::kTokenHeader) + ": " + token);
    return HttpRequest(method, engine->Url() + path, body, headers);
  }
  Json Post(const std::string& path, const Json& body, const std::string& token = "", long expect = 200) {
    const THttpAnswer answer = Call("POST", path, body.dump(), token);
    EXPECT_EQ(answer.status, expect) << path << ": " << answer.body;
    // Parsing without exceptions turns a body that is not JSON into a discarded value, so the
    // status mismatch above is reported first; calling value() on such a result still throws.
    return Json::parse(answer.body, nullptr, false);
  }
  std::string SignIn(const std::string& user, const std::string& pin) {
    return Post(staff::kLoginPath, {{"userId", user}, {"pin", pin}}).value("token", "");
  }
  // Gives the first column of the first row as text. SQL NULL becomes an empty text, while no row,
  // or a statement that cannot be prepared, becomes "<no row>", so a missing name and a missing
  // row look different in a failure.
  std::string Scalar(const std::string& sql) {
    sqlite3* raw = nullptr;
    if (sqlite3_open_v2(home.File("data/apotrax_pos.sqlite3").c_str(), &raw, SQLITE_OPEN_READONLY, nullptr) !=
        SQLITE_OK) {
      // SQLite can hand back a handle even when opening fails, and it must be closed then too.
      sqlite3_close_v2(raw);
      throw std::runtime_error("cannot open database");
    }
    sqlite3_stmt* stmt = nullptr;
    std::string result = "<no row>";
    if (sqlite3_prepare_v2(raw, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW)
      result = sqlite3_column_text(stmt, 0) ? reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)) : "";
    // The statement is finalized before the connection closes; finalizing a null one, after a
    // failed prepare, does nothing.
    sqlite3_finalize(stmt);
    sqlite3_close_v2(raw);
    return result;
  }

  // Members are destroyed in reverse order, so the engine object goes before the folders its
  // process works in. Keep it declared last.
  TTempFolder home, logs;
  std::unique_ptr<TEngineProcess> engine;
};

TEST_F(StockActor, each_change_keeps_the_signed_in_users_name_and_the_till_without_staff_access) {
  const int product = Post("/api/product", {{"skuCode", "AMX"},
                                            {"productName", "Amoxicillin 250mg"},
                                            {"sellPriceKES", 50},
                                            {"initQty", 20},
                                            {"initBatchNo", "A1"},
                                            {"initExpiryDate", "2030-03-31"}})
                          .value("productId", 0);
  ASSERT_GT(product, 0);
  // std::stoi throws on "<no row>", so a batch that was not stored ends the test here.
  const int a1 = std::stoi(Scalar("SELECT id FROM stock_batches WHERE batch_no = 'A1'"));
  const int old = std::stoi(Scalar("SELECT id FROM stock_batches WHERE batch_no = 'OLD'"));
  // The 4 units sold here are what the manager later refunds 1 of.
  const std::string receipt =
      Post("/api/sale", {{"items", {{{"productId", product}, {"qty", 4}}}}, {"paymentMode", "Cash"}})
          .value("receiptNo", "");
  // Staff access off: the till itself.
  Post("/api/stock-adjustment", {{"batchId", a1}, {"newQty", 15}, {"reason", "damaged"}});
  EXPECT_EQ(Scalar("SELECT actor FROM stock_adjustments"), "Till");

  // The roles the engine reports are sent back unchanged with the users, so the test relies on its
  // built-in role ids and their rights.
  const Json config = Json::parse(HttpGet(engine->Url() + staff::kConfigPath).body);
  Json users = Json::array();
  for (const auto& [id, name, role, pin] : std::vector<std::tuple<const char*, const char*, const char*, const char*>>{
           {"usr-admin", "Owner", "admin", "1234"},
           {"usr-mgr", "Grace Wanjiru", "manager", "4444"},
           {"usr-cash", "Kevin Cashier", "cashier", "1111"}})
    users.push_back({{"id", id}, {"name", name}, {"roleId", role}, {"active", true}, {"pin", pin}});
  // This goes out without a token because staff access is still off; from here on the calls carry
  // one.
  Post(staff::kSavePath, {{"enabled", true}, {"roles", config.at("roles")}, {"users", users}});
  const std::string manager = SignIn("usr-mgr", "4444");
  const std::string cashier = SignIn("usr-cash", "1111");
  ASSERT_FALSE(manager.empty());

  // A cashier may do none of it, and leaves nothing behind.
  EXPECT_EQ(Call("POST", "/api/refund", Json{{"receiptNo", receipt}, {"reason", "r"}}.dump(), cashier).status, 403);
  EXPECT_EQ(Call("POST", "/api/stock-count/start", "{}", cashier).status, 403);
  // One text holds both counts, so a row left by either refused request shows in a single
  // comparison.
  EXPECT_EQ(Scalar("SELECT (SELECT COUNT(*) FROM customer_refunds) || '/' || (SELECT COUNT(*) FROM stock_counts)"),
            "0/0");

  Post("/api/stock-adjustment", {{"batchId", a1}, {"newQty", 14}, {"reason", "damaged"}}, manager);
  const int count = Post("/api/stock-count/start", {{"productIds", {product}}}, manager).value("countId", 0);
  // The extra braces make "lines" an array holding one object. The manager's adjustment left the
  // batch at 14, so counting 13 gives a variance of -1.
  Post("/api/stock-count/save", {{"countId", count}, {"lines", {{{"batchId", a1}, {"countedQty", 13}}}}}, manager);
  const Json sheet = Json::parse(Call("GET", "/api/stock-count", "", manager).body);
  EXPECT_EQ(sheet["count"]["startedBy"], "Grace Wanjiru");
  // Only the line of the counted batch is checked, as the count was started for the whole product.
  for (const Json& line : sheet["count"]["lines"])
    if (line["batchId"] == a1) {
      EXPECT_EQ(line["countedBy"], "Grace Wanjiru");
      EXPECT_FALSE(line["countedAt"].get<std::string>().empty());
    }
  // Reasons are keyed by batch id, written as text because JSON object keys are strings.
  Post("/api/stock-count/close",
       {{"countId", count}, {"approve", true}, {"reasons", {{std::to_string(a1), "count correction"}}}}, manager);
  Post("/api/disposal", {{"batchIds", {old}}, {"method", "incineration"}, {"witnessName", "W. Otieno"}}, manager);
  const Json refund = Post("/api/refund",
                           {{"receiptNo", receipt},
                            {"lines", {{{"productId", product}, {"qty", 1}}}},
                            {"reason", "wrong item"},
                            {"refundMode", "Cash"}},
                           manager);
  EXPECT_EQ(refund["actor"], "Grace Wanjiru");

  // The inner ORDER BY makes the joined text follow the order of the changes: two manual ones, the
  // count's correction, the disposal. The refund adds no row here.
  EXPECT_EQ(Scalar("SELECT group_concat(source || ':' || actor, ',') FROM (SELECT * FROM stock_adjustments ORDER BY "
                   "id)"),
            "MANUAL:Till,MANUAL:Grace Wanjiru,COUNT:Grace Wanjiru,DISPOSAL:Grace Wanjiru");
  // In SQL, joining NULL with || gives NULL, which Scalar returns as an empty text, so a single
  // missing name fails the whole comparison.
  EXPECT_EQ(Scalar("SELECT started_by || '/' || closed_by || '/' || status FROM stock_counts"),
            "Grace Wanjiru/Grace Wanjiru/CLOSED");
  EXPECT_EQ(Scalar("SELECT counted_by FROM stock_count_lines"), "Grace Wanjiru");
  EXPECT_EQ(Scalar("SELECT actor FROM stock_disposals"), "Grace Wanjiru");
  EXPECT_EQ(Scalar("SELECT actor FROM customer_refunds"), "Grace Wanjiru");
  // The oldest adjustment is the Till's, so this also fails if the route lists the oldest first.
  EXPECT_EQ(Json::parse(Call("GET", "/api/stock-adjustments", "", manager).body)["adjustments"][0]["actor"],
            "Grace Wanjiru");
}

}  // namespace
}  // namespace apotrax::testing
