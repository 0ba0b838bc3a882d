// Staff access through the real executable: the gate's case table against
// the real pharmacy routes, the owner-PIN rule for switching it on, a
// suspended user's session ending at once, and other devices (another
// address of this machine stands in for a phone on the shop's network).
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "net/request_guard.h"
#include "suite/staff/staff.h"
#include "tests/suite/suite_fixture.h"
#include "tests/support/engine_process.h"
#include "tests/support/raw_socket.h"

namespace apotrax::testing {
namespace {

namespace staff = suite::staff;

Json Parsed(const std::string& text) {
  return Json::parse(text, nullptr, /*allow_exceptions=*/false);
}

std::string Envelope(const std::string& message) {
  return Json{{"ok", false}, {"error", message}}.dump();
}

class StaffEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    // The built page, so "/" answers as it does for a phone.
    std::filesystem::copy(std::string(APOTRAX_APP_DIR) + "/ui", home.File("ui"),
                          std::filesystem::copy_options::recursive);
    engine = std::make_unique<TEngineProcess>(
        APOTRAX_EXECUTABLE,
        EnvironmentWith({"APOTRAX_HOME=" + home.Path(), "APOTRAX_PORT=0", "XDG_CONFIG_HOME=" + home.File("config"),
                         "ZARVIK_API_BASE=http://127.0.0.1:9/"}),
        logs.File("engine.log"));
    ASSERT_FALSE(engine->Url().empty()) << engine->Log();
  }

  // `host` "127.0.0.1" is the till itself; another address is another device.
  THttpAnswer Call(const std::string& method, const std::string& path, const std::string& body = "",
                   const std::string& token = "", const std::string& host = "127.0.0.1") {
    std::vector<std::string> headers = {"Content-Type: application/json"};
    if (!token.empty()) headers.push_back(std::string(staff::kTokenHeader) + ": " + token);
    return HttpRequest(method, "http://" + host + ":" + std::to_string(engine->Port()) + path, body, headers);
  }
  std::string SignIn(const std::string& user, const std::string& pin, const std::string& host = "127.0.0.1") {
    const THttpAnswer answer = Call("POST", staff::kLoginPath, Json{{"userId", user}, {"pin", pin}}.dump(), "", host);
    EXPECT_EQ(answer.status, 200) << answer.body;
    return Parsed(answer.body).value("token", "");
  }
  int AddProduct() {
    const THttpAnswer answer =
        Call("POST", "/api/product",
             R"({"skuCode":"PCM-500","productName":"Paracetamol 500mg","sellPriceKES":10,"initQty":500,)"
             R"("initBatchNo":"B1","initExpiryDate":"2030-01-31"})");
    EXPECT_EQ(answer.status, 200) << answer.body;
    return Parsed(answer.body).value("productId", 0);
  }
  Json Users(const std::string& owner_pin) {
    Json users = Json::array();
    for (const auto& [id, role, pin] :
         std::vector<std::tuple<std::string, std::string, std::string>>{{"usr-admin", "admin", owner_pin},
                                                                        {"usr-cash", "cashier", "1111"},
                                                                        {"usr-view", "viewer", "3333"},
                                                                        {"usr-acct", "accountant", "2222"},
                                                                        {"usr-mgr", "manager", "4444"}}) {
      Json user = {{"id", id}, {"name", id}, {"roleId", role}, {"active", true}};
      if (!pin.empty()) user["pin"] = pin;
      users.push_back(user);
    }
    return users;
  }

  TTempFolder home, logs;
  std::unique_ptr<TEngineProcess> engine;
};

TEST_F(StaffEngine, the_gate_holds_its_case_table_against_the_pharmacy_routes) {
  const std::string sale =
      R"({"paymentMode":"Cash","items":[{"productId":)" + std::to_string(AddProduct()) + R"(,"qty":1}]})";
  // Off: everything passes, and switching on needs an owner with a PIN.
  THttpAnswer sold = Call("POST", "/api/sale", sale);
  ASSERT_EQ(sold.status, 200) << sold.body;
  const std::string receipt_view = "/api/sale-view?no=" + Parsed(sold.body).value("receiptNo", "");
  THttpAnswer answer = Call("POST", staff::kSavePath, Json{{"enabled", true}, {"users", Users("")}}.dump());
  EXPECT_EQ(answer.status, 422);
  EXPECT_EQ(answer.body, staff::kOwnerPinRequired);
  answer = Call("POST", staff::kSavePath, Json{{"enabled", true}, {"users", Users("1234")}}.dump());
  ASSERT_EQ(answer.status, 200) << answer.body;
  // On: changing the staff list now needs the owner's session or PIN.
  EXPECT_EQ(Call("POST", staff::kSavePath, R"({"enabled":false})").body, staff::kSaveDenied);

  const std::string cashier = SignIn("usr-cash", "1111");
  const std::string viewer = SignIn("usr-view", "3333");
  const std::string accountant = SignIn("usr-acct", "2222");
  const std::string owner = SignIn("usr-admin", "1234");
  const std::string not_available = Envelope("Requested action is not available.");
  struct Case {
    const char* who;
    std::string token;
    const char* method;
    std::string path;
    std::string body;
    long status;
    std::string answer;  // the whole answer; "" to check the status alone
  } cases[] = {
      {"nobody", "", "GET", "/api/state", "", 200, ""},
      {"nobody", "", "GET", receipt_view, "", 200, ""},
      {"nobody", "", "POST", "/api/sale", sale, 401, staff::kSignInRequired},
      {"nobody", "", "DELETE", "/api/zarvik/customers?id=x", "", 401, staff::kSignInRequired},
      {"nobody", "", "GET", "/api/zarvik/backup/download?source=local&file=x", "", 401, staff::kSignInRequired},
      {"nobody", "", "GET", "/api/zarvik/sync/export", "", 401, staff::kSignInRequired},
      {"nobody", "ZVKSESS-000000000000000000000000", "POST", "/api/sale", sale, 401, staff::kSignInRequired},
      {"cashier", cashier, "POST", "/api/sale", sale, 200, ""},
      {"cashier", cashier, "POST", "/api/settings", R"({"outletName":"Taken"})", 403, staff::kRestricted},
      {"cashier", cashier, "POST", "/api/preset", R"({"outletType":"clinic"})", 403, staff::kRestricted},
      {"cashier", cashier, "POST", "/api/export-reports", "{}", 403, staff::kExportDenied},
      {"cashier", cashier, "DELETE", "/api/zarvik/customers?id=x", "", 403, staff::kRestricted},
      {"viewer", viewer, "GET", "/api/state", "", 200, ""},
      {"viewer", viewer, "POST", "/api/sale", sale, 403, staff::kReadOnlyDenied},
      {"viewer", viewer, "POST", "/api/product", "{}", 403, staff::kReadOnlyDenied},
      {"viewer", viewer, "POST", "/api/report-preview", "{}", 404, not_available},  // no such route: no gate
      {"viewer", viewer, "GET", "/api/zarvik/backup/status", "", 403, staff::kExportDenied},
      {"accountant", accountant, "POST", "/api/export-reports", "{}", 200, ""},
      {"accountant", accountant, "POST", "/api/sale", sale, 403, staff::kReadOnlyDenied},
      {"owner", owner, "POST", "/api/settings", R"({"outletName":"Owner's Chemist"})", 200, ""},
      {"owner", owner, "DELETE", "/api/product", "", 404, not_available},
      {"owner", owner, "DELETE", "/api/zarvik/customers?id=x", "", 200, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.who) + " " + c.method + " " + c.path);
    answer = Call(c.method, c.path, c.body, c.token);
    EXPECT_EQ(answer.status, c.status) << answer.body;
    if (!c.answer.empty()) {
      EXPECT_EQ(answer.body, c.answer);
    }
  }
  // The session may also travel in the query or in the body.
  EXPECT_EQ(Call("POST", "/api/sale?_zvk_tok=" + cashier, sale).status, 200);
  std::string with_token = sale;
  with_token.insert(1, "\"_zvkToken\":\"" + cashier + "\",");
  EXPECT_EQ(Call("POST", "/api/sale", with_token).status, 200);

  // The owner suspends the cashier: the cashier's session ends at once.
  Json users = Parsed(Call("GET", std::string(staff::kConfigPath) + "?token=" + owner).body)["users"];
  users[1]["active"] = false;
  ASSERT_EQ(Call("POST", staff::kSavePath, Json{{"users", users}}.dump(), owner).status, 200);
  EXPECT_EQ(Call("POST", "/api/sale", sale, cashier).body, staff::kSignInRequired);
  EXPECT_EQ(Call("POST", staff::kLoginPath, R"({"userId":"usr-cash","pin":"1111"})").body, staff::kUserSuspended);
}

TEST_F(StaffEngine, other_devices_are_refused_while_off_and_need_a_session_while_on) {
  const std::string other = NonLoopbackIPv4();
  if (other.empty()) GTEST_SKIP() << "this machine has no IPv4 address besides loopback";
  const std::string sale =
      R"({"paymentMode":"Cash","items":[{"productId":)" + std::to_string(AddProduct()) + R"(,"qty":1}]})";

  for (const char* path : {"/", "/api/state", staff::kConfigPath, staff::kLoginPath}) {
    SCOPED_TRACE(path);
    const THttpAnswer answer = Call("GET", path, "", "", other);
    EXPECT_EQ(answer.status, 403);
    EXPECT_NE(answer.body.find(net::kOtherDeviceMessage), std::string::npos) << answer.body;
  }

  ASSERT_EQ(Call("POST", staff::kSavePath, Json{{"enabled", true}, {"users", Users("1234")}}.dump()).status, 200);
  const std::string sign_in = Envelope("Please sign in with your staff account to perform this action.");
  struct Case {
    const char* method;
    std::string path;
    std::string body;
    long status;
    std::string answer;  // "" to check the status alone
  } without_session[] = {
      {"GET", "/", "", 200, ""},  // the page loads, so it can show the sign-in
      {"GET", "/api/zarvik/info", "", 200, ""},
      {"GET", staff::kConfigPath, "", 200, ""},
      {"POST", staff::kLogoutPath, "{}", 200, staff::kOk},
      {"GET", "/api/state", "", 401, sign_in},  // reads need a session from another device
      {"GET", "/api/sale-view?no=x", "", 401, sign_in},
      {"POST", "/api/sale", sale, 401, sign_in},
      {"POST", staff::kAuditPath, R"({"event":"x","actor":"Owner"})", 401, sign_in},
      {"POST", staff::kSavePath, R"({"adminPin":"1234","enabled":false})", 401, sign_in},
      {"GET", "/api/zarvik/sync/ping", "", 401, sign_in},
  };
  for (const Case& c : without_session) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    const THttpAnswer answer = Call(c.method, c.path, c.body, "", other);
    EXPECT_EQ(answer.status, c.status) << answer.body;
    if (!c.answer.empty()) {
      EXPECT_EQ(answer.body, c.answer);
    }
  }
  // The config shown to a device without a session carries no audit log.
  EXPECT_EQ(Parsed(Call("GET", staff::kConfigPath, "", "", other).body)["auditLog"], Json::array());

  // Signed in from the device, the cashier sells, reads, and is still held
  // to the role's flags.
  const std::string cashier = SignIn("usr-cash", "1111", other);
  EXPECT_EQ(Call("GET", "/api/state", "", cashier, other).status, 200);
  EXPECT_EQ(Call("POST", "/api/sale", sale, cashier, other).status, 200);
  EXPECT_EQ(Call("POST", "/api/settings", R"({"outletName":"x"})", cashier, other).body, staff::kRestricted);
  // A token only in the body is not seen before the body is read.
  std::string with_token = sale;
  with_token.insert(1, "\"_zvkToken\":\"" + cashier + "\",");
  EXPECT_EQ(Call("POST", "/api/sale", with_token, "", other).status, 401);
  // Signed out, the device is back to the sign-in routes.
  ASSERT_EQ(Call("POST", staff::kLogoutPath, Json{{"token", cashier}}.dump(), "", other).status, 200);
  EXPECT_EQ(Call("GET", "/api/state", "", cashier, other).status, 401);
  // The till itself still reads without a session.
  EXPECT_EQ(Call("GET", "/api/state").status, 200);
}

// Who may call what, through the real executable: a representative route of
// each kind against each kind of caller. "pass" means the gate let the
// request through to the route (whatever the route then answered); the
// bodies are ones the routes refuse or answer harmlessly, so nothing is
// opened, sent or restarted.
TEST_F(StaffEngine, each_route_admits_exactly_the_callers_its_permission_names) {
  ASSERT_EQ(Call("POST", staff::kSavePath, Json{{"enabled", true}, {"users", Users("1234")}}.dump()).status, 200);
  const std::string owner = SignIn("usr-admin", "1234");
  const std::string manager = SignIn("usr-mgr", "4444");
  const std::string cashier = SignIn("usr-cash", "1111");
  const std::string viewer = SignIn("usr-view", "3333");
  const std::string other = NonLoopbackIPv4();

  enum Who { kOwner, kManager, kCashier, kViewer, kTill, kOtherDevice, kWhoCount };
  const char* const names[] = {
      "owner", "manager", "cashier", "viewer", "no session at the till", "no session from another device"};
  // P: the gate lets it through; R: 403; S: 401 (sign in).
  struct Case {
    const char* method;
    const char* path;
    const char* body;
    const char* expected;  // one letter per caller, in the order above
  } cases[] = {
      {"POST", "/api/zarvik/backup/cloud/status", "{}", "PPRRSS"},
      {"POST", "/api/zarvik/backup/cloud/restore", R"({"file":""})", "PRRRSS"},
      {"POST", "/api/zarvik/backup/cloud/delete", R"({"file":""})", "PRRRSS"},
      {"POST", "/api/zarvik/restart-update", R"({"x":1})", "-RRRSS"},
      {"POST", "/api/zarvik/open-url", R"({"url":"not a url"})", "PPPRSS"},
      {"POST", "/api/zarvik/notify", R"({"title":""})", "PPPRSS"},
      {"POST", "/api/zarvik/check-update", "{}", "PPRRSS"},
      {"POST", "/api/zarvik/integrations", "[]", "PRRRSS"},
      {"POST", "/api/product", "{}", "PPPRSS"},
      {"POST", "/api/batch", "{}", "PPPRSS"},
      {"POST", "/api/zarvik/customers", "[]", "PPPRSS"},
      {"DELETE", "/api/zarvik/customers?id=none", "", "PRRRSS"},
      {"POST", "/api/export-reports", R"({"kind":"none"})", "PPRRSS"},
      {"GET", "/api/state", "", "PPPPPS"},
  };
  for (const Case& c : cases) {
    for (int who = 0; who < kWhoCount; ++who) {
      const char expected = c.expected[who];
      if (expected == '-') continue;  // would really run (the owner's restart): left to the route's own tests
      if (who == kOtherDevice && other.empty()) continue;
      SCOPED_TRACE(std::string(c.method) + " " + c.path + " by " + names[who]);
      const std::string tokens[] = {owner, manager, cashier, viewer, "", ""};
      const THttpAnswer answer =
          Call(c.method, c.path, c.body, tokens[who], who == kOtherDevice ? other : std::string("127.0.0.1"));
      const bool refused_by_gate = answer.body.find("rbacDenied") != std::string::npos ||
                                   answer.body.find("rbacRequired") != std::string::npos ||
                                   answer.body.find("sign in with your staff account") != std::string::npos;
      switch (expected) {
        case 'P':
          EXPECT_FALSE(refused_by_gate) << answer.status << " " << answer.body;
          EXPECT_NE(answer.status, 401) << answer.body;
          EXPECT_NE(answer.status, 403) << answer.body;
          break;
        case 'R':
          EXPECT_EQ(answer.status, 403) << answer.body;
          EXPECT_TRUE(refused_by_gate) << answer.body;
          break;
        case 'S':
          EXPECT_EQ(answer.status, 401) << answer.body;
          break;
      }
    }
  }
}

}  // namespace
}  // namespace apotrax::testing
