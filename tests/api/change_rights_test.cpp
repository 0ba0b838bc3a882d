// Who may change what is already in the catalogue, through the real
// executable with staff access on: registering stays a create right, changing
// a stored product or batch needs edit rights, and turning the controlled flag
// off, lifting a quarantine or moving an expiry needs a manager, who leaves an
// audit entry with the value before and after. Refusals change nothing.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "suite/staff/staff.h"
#include "tests/support/engine_process.h"
#include "tests/support/http_client.h"
#include "tests/support/temp_folder.h"

namespace apotrax::testing {
namespace {

using Json = nlohmann::ordered_json;
namespace staff = suite::staff;

// Runs the real executable on an empty home folder and stocks a product and two batches while
// staff access is still off. It then switches staff access on, signs in four users and sends a
// table of requests, each with one user's token. Around each request the test reads the database
// file directly, so a refusal is judged by the stored rows as well as by the answer. The table
// runs in order against one store, and the closing checks on price, batch and audit log add up
// what its accepted rows did.
class ChangeRights : public ::testing::Test {
 protected:
  void SetUp() override {
    // Port 0 leaves the choice of port to the engine, so requests must be built from the address
    // it reports and never from a fixed number.
    engine = std::make_unique<TEngineProcess>(
        APOTRAX_EXECUTABLE, EnvironmentWith({"APOTRAX_HOME=" + home.Path(), "APOTRAX_PORT=0"}), logs.File("log"));
    // An empty address means the engine did not come up. The fatal assertion in SetUp keeps the
    // test body from running, and the engine's own log is printed as the cause.
    ASSERT_FALSE(engine->Url().empty()) << engine->Log();
  }

  // The method follows from the path: the staff configuration path is read with GET and everything
  // else is posted. With no token the header is left out altogether, which is how requests are
  // sent before staff access is on.
  THttpAnswer Call(const std::string& path, const std::string& body, const std::string& token = "") {
    std::vector<std::string> headers = {"Content-Type: application/json"};
    if (!token.empty()) headers.push_back(std::string(staff::kTokenHeader) + ": " + token);
    return HttpRequest(path.rfind("/api/zarvik/rbac/config", 0) == 0 ? "GET" : "POST", engine->Url() + path, body,
                       headers);
  }
  // The check on the status is not fatal, so a failed sign-in is reported here while the test goes
  // on. An answer object without a token gives "", and later calls with it would then go out
  // unsigned.
  std::string SignIn(const std::string& user, const std::string& pin) {
    const THttpAnswer answer = Call(staff::kLoginPath, Json{{"userId", user}, {"pin", pin}}.dump());
    EXPECT_EQ(answer.status, 200) << answer.body;
    return Json::parse(answer.body, nullptr, false).value("token", "");
  }
  // Reads the first column of the first row from the engine's database while the engine is
  // running. The read-only open means a check cannot change what it is checking.
  std::string Scalar(const std::string& sql) {
    sqlite3* raw = nullptr;
    if (sqlite3_open_v2(home.File("data/apotrax_pos.sqlite3").c_str(), &raw, SQLITE_OPEN_READONLY, nullptr) !=
        SQLITE_OK) {
      // SQLite can hand back a handle even when opening fails, so it is closed before the throw.
      sqlite3_close_v2(raw);
      throw std::runtime_error("cannot open database");
    }
    sqlite3_stmt* stmt = nullptr;
    // Tells a query that found nothing apart from one that found NULL, which becomes an empty
    // string below.
    std::string result = "<no row>";
    if (sqlite3_prepare_v2(raw, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW)
      result = sqlite3_column_text(stmt, 0) ? reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)) : "";
    // The column text belongs to the statement, so it had to be copied into the result before this
    // call. Finalizing a null statement, as after a failed prepare, does nothing.
    sqlite3_finalize(stmt);
    sqlite3_close_v2(raw);
    return result;
  }
  // Everything a refusal must leave as it was.
  std::string Catalogue() {
    // Puts products and batches into one string, such as "PCM-500,250.0,1" beside a batch with its
    // expiry, status and quantity. Sorting the rows first keeps the string the same for the same
    // data, so two snapshots can be compared as text.
    return Scalar(
        "SELECT group_concat(x, ' | ') FROM (SELECT sku_code || ',' || sell_price_kes || ',' || "
        "is_controlled AS x FROM products UNION ALL SELECT batch_no || ',' || expiry_date || ',' || "
        "status || ',' || qty_remaining FROM stock_batches ORDER BY 1)");
  }

  // Declared before the engine so that they are destroyed after it: the process goes first, then
  // the folders it writes to.
  TTempFolder home, logs;
  std::unique_ptr<TEngineProcess> engine;
};

TEST_F(ChangeRights, stored_products_and_batches_change_only_with_the_rights_for_it_and_safety_changes_are_audited) {
  // Before staff access: a controlled drug with a good batch and a quarantined
  // one.
  const std::string product =
      R"({"skuCode":"PCM-500","productName":"Pethidine 50mg","sellPriceKES":250,"isControlled":true,)"
      R"("initQty":100,"initBatchNo":"B1","initExpiryDate":"2030-01-31"})";
  THttpAnswer answer = Call("/api/product", product);
  ASSERT_EQ(answer.status, 200) << answer.body;
  const std::string pid = std::to_string(Json::parse(answer.body).value("productId", 0));
  // Batch Q1 starts with 5 units and is quarantined by the next request, which the later
  // quarantine cases and the final quantity of 10 depend on.
  answer = Call("/api/batch", R"({"productId":)" + pid + R"(,"batchNo":"Q1","expiryDate":"2029-01-31","qtyAdded":5})");
  ASSERT_EQ(answer.status, 200) << answer.body;
  ASSERT_EQ(Call("/api/quarantine", R"({"reason":"EXPIRED","batchId":)" +
                                        std::to_string(Json::parse(answer.body).value("batchId", 0)) + "}")
                .status,
            200);

  // Staff access on, with a stock clerk who may create and edit but is no manager.
  const Json config = Json::parse(HttpGet(engine->Url() + staff::kConfigPath).body);
  // Starts from the roles the engine already has, because the users below also refer to admin,
  // cashier and manager, and just the clerk is added here.
  Json roles = config.at("roles");
  roles.push_back({{"id", "clerk"},
                   {"name", "Stock clerk"},
                   {"fullAccess", false},
                   {"allowedViews", {"*"}},
                   {"allowedSuiteTabs", Json::array()},
                   {"actions", {{"canCreate", true}, {"canEdit", true}, {"canPrint", true}}}});
  Json users = Json::array();
  for (const auto& [id, role, pin] :
       std::vector<std::tuple<const char*, const char*, const char*>>{{"usr-admin", "admin", "1234"},
                                                                      {"usr-cash", "cashier", "1111"},
                                                                      {"usr-clerk", "clerk", "3333"},
                                                                      {"usr-mgr", "manager", "4444"}})
    users.push_back({{"id", id}, {"name", id}, {"roleId", role}, {"active", true}, {"pin", pin}});
  // Sent without a token, which works because staff access is still off at this point. From here
  // on the requests carry a token from SignIn.
  answer = Call(staff::kSavePath, Json{{"enabled", true}, {"roles", roles}, {"users", users}}.dump());
  ASSERT_EQ(answer.status, 200) << answer.body;
  // The owner's token is not used in the table; it reads the audit log at the end.
  const std::string cashier = SignIn("usr-cash", "1111"), clerk = SignIn("usr-clerk", "3333"),
                    manager = SignIn("usr-mgr", "4444"), owner = SignIn("usr-admin", "1234");

  // Applies the changes as a JSON merge patch to the product as first registered. Without initQty
  // no opening stock is sent unless a case adds it, but initBatchNo B1 and its expiry stay in the
  // body. So {"initQty":1,"initExpiryDate":"2031-01-31"} becomes a receipt into B1 with a moved
  // expiry.
  const auto product_with = [&](const std::string& changes) {
    Json body = Json::parse(product);
    body.erase("initQty");
    body.merge_patch(Json::parse(changes));
    return body.dump();
  };
  const auto batch_with = [&](const std::string& batch, const std::string& expiry, int qty) {
    return Json{{"productId", std::stoi(pid)}, {"batchNo", batch}, {"expiryDate", expiry}, {"qtyAdded", qty}}.dump();
  };
  // The order of the rows matters: the clerk raises the price to 260 before the manager drops the
  // flag, and the manager's body repeats 260 so that just the flag differs from what is stored.
  struct Case {
    const char* what;
    // A reference to one of the token strings above, which outlive the table.
    const std::string& token;
    const char* path;
    std::string body;
    long status;
    const char* words;  // in the answer's error; "" for a success
  } cases[] = {
      {"cashier cuts the price and drops the flag", cashier, "/api/product",
       product_with(R"({"sellPriceKES":0.01,"isControlled":false})"), 403,
       "Product PCM-500 is already registered. Changing it needs edit rights"},
      {"cashier tops up a stored batch", cashier, "/api/batch", batch_with("B1", "2030-01-31", 10), 403,
       "Batch B1 of PCM-500 is already in stock. Receiving more into it needs edit rights"},
      {"clerk drops the controlled flag", clerk, "/api/product", product_with(R"({"isControlled":false})"), 403,
       "Only a manager or the owner can turn the controlled-drug flag off."},
      {"clerk puts the quarantined batch back on sale", clerk, "/api/batch", batch_with("Q1", "2031-01-31", 1), 403,
       "Batch Q1 of PCM-500 is quarantined. Receiving into it would put it back on sale"},
      {"clerk moves an expiry", clerk, "/api/batch", batch_with("B1", "2031-01-31", 1), 403,
       "Batch B1 of PCM-500 expires on 2030-01-31. Only a manager or the owner can change its expiry date."},
      {"clerk's opening batch moves an expiry", clerk, "/api/product",
       product_with(R"({"initQty":1,"initExpiryDate":"2031-01-31"})"), 403, "Only a manager or the owner can change"},
      // Registering, and re-sending a product exactly as stored, stay a create right.
      {"cashier registers a new product", cashier, "/api/product",
       R"({"skuCode":"ORS-1","productName":"ORS Sachet","sellPriceKES":35})", 200, ""},
      {"cashier receives a new batch", cashier, "/api/batch", batch_with("B2", "2029-06-30", 10), 200, ""},
      {"cashier sends the product unchanged with a new batch", cashier, "/api/product",
       product_with(R"({"initQty":5,"initBatchNo":"B3"})"), 200, ""},
      {"clerk changes the price", clerk, "/api/product", product_with(R"({"sellPriceKES":260})"), 200, ""},
      {"clerk tops up a batch at its own expiry", clerk, "/api/batch", batch_with("B1", "2030-01-31", 10), 200, ""},
      {"manager drops the flag", manager, "/api/product", product_with(R"({"sellPriceKES":260,"isControlled":false})"),
       200, ""},
      {"manager lifts the quarantine and moves the expiry", manager, "/api/batch", batch_with("Q1", "2031-01-31", 5),
       200, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Taken anew for each case, since the accepted ones change the catalogue on the way.
    const std::string before = Catalogue();
    answer = Call(c.path, c.body, c.token);
    EXPECT_EQ(answer.status, c.status) << answer.body;
    if (c.status == 200) continue;
    // A part of the message is enough to show which rule refused the request, as several rules
    // answer 403.
    EXPECT_NE(Json::parse(answer.body, nullptr, false).value("error", "").find(c.words), std::string::npos)
        << answer.body;
    EXPECT_EQ(Catalogue(), before);
  }
  // The price of 260 is the clerk's accepted change and the 0 is the manager's; the cashier's 0.01
  // left no trace.
  EXPECT_EQ(Scalar("SELECT sell_price_kes || ',' || is_controlled FROM products WHERE sku_code = 'PCM-500'"),
            "260.0,0");
  // The 5 quarantined units plus the manager's 5 make 10. The clerk's refused single unit would
  // have made it 11.
  EXPECT_EQ(Scalar("SELECT expiry_date || ',' || status || ',' || qty_remaining FROM stock_batches WHERE batch_no = "
                   "'Q1'"),
            "2031-01-31,ACTIVE,10");

  // The manager's changes are in the log with before and after, in the
  // manager's name; nobody else's requests left safety entries.
  const Json log = Json::parse(HttpRequest("GET", engine->Url() + staff::kConfigPath, "",
                                           {std::string(staff::kTokenHeader) + ": " + owner})
                                   .body)
                       .at("auditLog");
  // Keeps the entries about a product or batch and passes over the rest of the log, such as
  // entries that do not begin with those words.
  std::vector<std::string> safety;
  for (const Json& entry : log) {
    const std::string event = entry.value("event", "");
    if (event.rfind("Product ", 0) == 0 || event.rfind("Batch ", 0) == 0)
      safety.push_back(entry.value("actor", "") + ": " + event);
  }
  // Newest first: the batch request came last and left two entries, one for the expiry and one for
  // the quarantine. Comparing the whole list also shows that the clerk's price change and top-up
  // added no entry of this kind.
  EXPECT_EQ(safety, (std::vector<std::string>{"usr-mgr: Batch Q1 of PCM-500: expiry 2029-01-31 → 2031-01-31",
                                              "usr-mgr: Batch Q1 of PCM-500: quarantine lifted, back on sale",
                                              "usr-mgr: Product PCM-500: controlled drug Yes → No"}));
}

}  // namespace
}  // namespace apotrax::testing
