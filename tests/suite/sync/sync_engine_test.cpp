// The automatic team sync through the real executable: the room is a
// scripted fake named by ZARVIK_API_BASE, and a background pass is asked for
// with check-update instead of waiting a minute for the periodic one.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "suite/core/identity.h"
#include "suite/sync/sync.h"
#include "tests/suite/suite_fixture.h"
#include "tests/support/engine_process.h"
#include "tests/support/http_fake_server.h"

namespace apotrax::testing {
namespace {

// Drives a started engine process over HTTP and judges it by two things: the requests the fake
// room received and what the engine's own routes report afterwards. Each test has its own home
// folder and room, and scripts the manifest answer before the engine starts, because the start
// itself asks for it. Queued actions travel in the room's answer to a push, are replayed into the
// engine, and the merged state goes back in a second push. One test takes this path through the
// background pass, the other through a signed-in request to cloud-now.
constexpr const char* kManifestPath = "/api/suite/apotrax-pos/update-manifest";

// With exceptions off, malformed text becomes a discarded value here instead of throwing, so a bad
// answer shows up in the checks that read it.
Json Parsed(const std::string& text) {
  return Json::parse(text, nullptr, /*allow_exceptions=*/false);
}

TEST(SyncEngine, the_background_pass_syncs_once_switched_on_and_merges_what_the_room_queued) {
  TTempFolder home, logs;
  TFakeServer room;
  const std::string push_path = suite::sync::PushPath(suite::kAppSlug);
  room.ScriptFor(kManifestPath, {.body = R"({"latest_version":"1.2.0"})"});
  // The queued action names no method and is replayed as a POST. The room's answers are used in
  // the order they are scripted, so this one meets the first push and the plain ok below meets the
  // second.
  room.ScriptFor(push_path, {.body = R"({"ok":true,"queued_actions":[{"path":"/api/zarvik/customers",)"
                                     R"("body":{"name":"Mobile Mary","phone":"0799"}}]})"});
  room.ScriptFor(push_path, {.body = R"({"ok":true})"});
  // Port 0 leaves the choice of a free port to the system, so the address has to be read back from
  // engine.Url().
  TEngineProcess engine(
      APOTRAX_EXECUTABLE,
      EnvironmentWith({"APOTRAX_HOME=" + home.Path(), "APOTRAX_PORT=0", "ZARVIK_API_BASE=" + room.Url("/")}),
      logs.File("engine.log"));
  ASSERT_FALSE(engine.Url().empty()) << engine.Log();
  // The pass every start runs: the switch is off, so nothing goes to the room.
  ASSERT_TRUE(WaitUntil([&] { return room.ReceivedAt(kManifestPath).size() == 1; }, 10000)) << engine.Log();
  EXPECT_TRUE(room.ReceivedAt(push_path).empty());

  // The code is saved in lower case on purpose: the push below must carry it as SHOP1, while the
  // passkey must arrive unchanged.
  ASSERT_EQ(HttpPost(engine.Url() + "/api/zarvik/integrations",
                     R"({"syncRoomCode":"shop1","syncPasskey":"pass-1","cloudSyncEnabled":true})")
                .status,
            200);
  ASSERT_EQ(HttpPost(engine.Url() + "/api/zarvik/check-update", "").status, 200);
  // Two pushes are expected because one action gets merged: the first fetches the queue, the
  // second reports the result. The request above does not wait for them, hence the polling.
  ASSERT_TRUE(WaitUntil([&] { return room.ReceivedAt(push_path).size() == 2; }, 15000)) << engine.Log();
  const Json first = Parsed(room.ReceivedAt(push_path)[0].body);
  EXPECT_EQ(first["room_code"], "SHOP1");
  EXPECT_EQ(first["passkey"], "pass-1");
  // The test process works out the id from the same home folder, so both processes must arrive at
  // the same value for one folder.
  EXPECT_EQ(first["machine_id"], suite::MachineId(home.Path()));
  EXPECT_EQ(first["consume_queue"], true);
  EXPECT_TRUE(first["state"].contains("products"));
  EXPECT_EQ(Parsed(room.ReceivedAt(push_path)[1].body)["consume_queue"], false);

  const Json customers = Parsed(HttpGet(engine.Url() + "/api/zarvik/customers").body)["customers"];
  ASSERT_EQ(customers.size(), 1u);
  EXPECT_EQ(customers[0]["name"], "Mobile Mary");
  // The second push reaches the room before the engine has handled its answer and noted the time,
  // so the time is polled. The field must be a string even while it is still empty, since
  // get<std::string>() throws on any other type.
  ASSERT_TRUE(WaitUntil(
      [&] {
        return !Parsed(HttpGet(engine.Url() + "/api/zarvik/info").body)["integrations"]["lastCloudSyncAt"]
                    .get<std::string>()
                    .empty();
      },
      5000));
  EXPECT_EQ(engine.Stop(), 0);
}

TEST(SyncEngine, with_staff_access_on_the_room_merges_sales_and_customers_as_team_sync_and_nothing_else) {
  TTempFolder home, logs;
  TFakeServer room;
  const std::string push_path = suite::sync::PushPath(suite::kAppSlug);
  room.ScriptFor(kManifestPath, {.body = R"({"latest_version":"1.2.0"})"});
  TEngineProcess engine(
      APOTRAX_EXECUTABLE,
      EnvironmentWith({"APOTRAX_HOME=" + home.Path(), "APOTRAX_PORT=0", "ZARVIK_API_BASE=" + room.Url("/")}),
      logs.File("engine.log"));
  ASSERT_FALSE(engine.Url().empty()) << engine.Log();
  // Leaves the token header out when no token is given, which suits the setup calls made before
  // staff access is switched on.
  const auto call = [&](const std::string& method, const std::string& path, const std::string& body,
                        const std::string& token = "") {
    std::vector<std::string> headers = {"Content-Type: application/json"};
    if (!token.empty()) headers.push_back("X-Zvk-Token: " + token);
    return HttpRequest(method, engine.Url() + path, body, headers);
  };
  // Puts 50 units in stock so that the queued sale of 2 can go through.
  const THttpAnswer product =
      call("POST", "/api/product",
           R"({"skuCode":"PCM-500","productName":"Paracetamol 500mg","sellPriceKES":10,"initQty":50,)"
           R"("initBatchNo":"B1","initExpiryDate":"2030-01-31"})");
  ASSERT_EQ(product.status, 200) << product.body;
  const int product_id = Parsed(product.body).value("productId", 0);
  // This customer exists so that the queued DELETE has something to remove. It is added before
  // staff access is on, while a call without a token is still accepted.
  ASSERT_EQ(call("POST", "/api/zarvik/customers", R"({"id":"CUST-OLD","name":"Old Customer"})").status, 200);
  const Json users =
      Json::array({{{"id", "usr-admin"}, {"name", "Owner"}, {"roleId", "admin"}, {"active", true}, {"pin", "1234"}}});
  ASSERT_EQ(call("POST", "/api/zarvik/rbac/save", Json{{"enabled", true}, {"users", users}}.dump()).status, 200);
  const std::string owner =
      Parsed(call("POST", "/api/zarvik/rbac/login", R"({"userId":"usr-admin","pin":"1234"})").body).value("token", "");
  ASSERT_FALSE(owner.empty());

  // The first three actions are the ones to merge: a sale, a new customer and a delete. The last
  // three, settings, a charge and a notification, must be skipped, which gives the counts of 3 and
  // 3 below.
  const Json queued = Json::array({
      {{"path", "/api/sale"},
       {"body", {{"paymentMode", "Cash"}, {"items", {{{"productId", product_id}, {"qty", 2}}}}}}},
      {{"path", "/api/zarvik/customers"}, {"body", {{"name", "Mobile Mary"}, {"phone", "0799"}}}},
      {{"method", "DELETE"}, {"path", "/api/zarvik/customers?id=CUST-OLD"}},
      {{"path", "/api/settings"}, {"body", {{"outletName", "Taken Over"}}}},
      {{"path", "/api/zarvik/customer-paystack/charge"}, {"body", {{"amount", 9999}, {"phone", "0700000000"}}}},
      {{"path", "/api/zarvik/notify"}, {"body", {{"title", "Pay now"}}}},
  });
  room.ScriptFor(push_path, {.body = Json{{"ok", true}, {"queued_actions", queued}}.dump()});
  room.ScriptFor(push_path, {.body = R"({"ok":true})"});
  // The caller is signed in as the admin user, yet the settings action is still skipped: what may
  // be replayed does not widen with the role of whoever starts the sync.
  const THttpAnswer synced =
      call("POST", "/api/zarvik/sync/cloud-now", R"({"syncRoomCode":"SHOP1","syncPasskey":"pass-1"})", owner);
  ASSERT_EQ(synced.status, 200) << synced.body;
  const Json answer = Parsed(synced.body);
  EXPECT_EQ(answer["appliedMobileActions"], 3) << answer;
  EXPECT_EQ(answer["skippedMobileActions"], 3) << answer;
  EXPECT_EQ(answer["skippedNote"], suite::sync::kSkippedNote);

  const Json state = Parsed(call("GET", "/api/state", "", owner).body);
  EXPECT_EQ(state["recentSales"].size(), 1u);
  EXPECT_NE(state["settings"]["outletName"], "Taken Over");
  const Json customers = Parsed(call("GET", "/api/zarvik/customers", "", owner).body)["customers"];
  // One old customer, plus Mobile Mary, minus CUST-OLD leaves one.
  ASSERT_EQ(customers.size(), 1u);
  EXPECT_EQ(customers[0]["name"], "Mobile Mary");
  // An empty list shows that the queued "Pay now" notice left no trace.
  const Json info = Parsed(call("GET", "/api/zarvik/info", "", owner).body);
  EXPECT_EQ(info["notifications"], Json::array());

  // The audit log names team sync for each merged action.
  const Json log = Parsed(call("GET", "/api/zarvik/rbac/config?token=" + owner, "", owner).body)["auditLog"];
  std::vector<std::string> by_team_sync;
  for (const Json& entry : log)
    if (entry.value("actor", "") == "Team sync") by_team_sync.push_back(entry.value("event", ""));
  // The log lists the newest entry first, so the DELETE, third in the queue, comes out on top. The
  // three skipped actions add nothing under this actor.
  EXPECT_EQ(by_team_sync, (std::vector<std::string>{"Synced action applied: DELETE /api/zarvik/customers?id=CUST-OLD",
                                                    "Synced action applied: POST /api/zarvik/customers",
                                                    "Synced action applied: POST /api/sale"}))
      << log;
  EXPECT_EQ(engine.Stop(), 0);
}

}  // namespace
}  // namespace apotrax::testing
