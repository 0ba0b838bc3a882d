// The automatic team sync through the real executable: the room is a
// scripted fake named by ZARVIK_API_BASE, and a background pass is asked for
// with check-update instead of waiting a minute for the periodic one.
#include <gtest/gtest.h>

#include <string>

#include "suite/core/identity.h"
#include "suite/sync/sync.h"
#include "tests/suite/suite_fixture.h"
#include "tests/support/engine_process.h"
#include "tests/support/http_fake_server.h"

namespace apotrax::testing {
namespace {

constexpr const char* kManifestPath = "/api/suite/apotrax-pos/update-manifest";

Json Parsed(const std::string& text) {
  return Json::parse(text, nullptr, /*allow_exceptions=*/false);
}

TEST(SyncEngine, the_background_pass_syncs_once_switched_on_and_merges_what_the_room_queued) {
  TTempFolder home, logs;
  TFakeServer room;
  const std::string push_path = suite::sync::PushPath(suite::kAppSlug);
  room.ScriptFor(kManifestPath, {.body = R"({"latest_version":"1.2.0"})"});
  room.ScriptFor(push_path, {.body = R"({"ok":true,"queued_actions":[{"path":"/api/zarvik/customers",)"
                                     R"("body":{"name":"Mobile Mary","phone":"0799"}}]})"});
  room.ScriptFor(push_path, {.body = R"({"ok":true})"});
  TEngineProcess engine(
      APOTRAX_EXECUTABLE,
      EnvironmentWith({"APOTRAX_HOME=" + home.Path(), "APOTRAX_PORT=0", "ZARVIK_API_BASE=" + room.Url("/")}),
      logs.File("engine.log"));
  ASSERT_FALSE(engine.Url().empty()) << engine.Log();
  // The pass every start runs: the switch is off, so nothing goes to the room.
  ASSERT_TRUE(WaitUntil([&] { return room.ReceivedAt(kManifestPath).size() == 1; }, 10000)) << engine.Log();
  EXPECT_TRUE(room.ReceivedAt(push_path).empty());

  ASSERT_EQ(HttpPost(engine.Url() + "/api/zarvik/integrations",
                     R"({"syncRoomCode":"shop1","syncPasskey":"pass-1","cloudSyncEnabled":true})")
                .status,
            200);
  ASSERT_EQ(HttpPost(engine.Url() + "/api/zarvik/check-update", "").status, 200);
  ASSERT_TRUE(WaitUntil([&] { return room.ReceivedAt(push_path).size() == 2; }, 15000)) << engine.Log();
  const Json first = Parsed(room.ReceivedAt(push_path)[0].body);
  EXPECT_EQ(first["room_code"], "SHOP1");
  EXPECT_EQ(first["passkey"], "pass-1");
  EXPECT_EQ(first["machine_id"], suite::MachineId(home.Path()));
  EXPECT_EQ(first["consume_queue"], true);
  EXPECT_TRUE(first["state"].contains("products"));
  EXPECT_EQ(Parsed(room.ReceivedAt(push_path)[1].body)["consume_queue"], false);

  const Json customers = Parsed(HttpGet(engine.Url() + "/api/zarvik/customers").body)["customers"];
  ASSERT_EQ(customers.size(), 1u);
  EXPECT_EQ(customers[0]["name"], "Mobile Mary");
  ASSERT_TRUE(WaitUntil(
      [&] {
        return !Parsed(HttpGet(engine.Url() + "/api/zarvik/info").body)["integrations"]["lastCloudSyncAt"]
                    .get<std::string>()
                    .empty();
      },
      5000));
  EXPECT_EQ(engine.Stop(), 0);
}

}  // namespace
}  // namespace apotrax::testing
