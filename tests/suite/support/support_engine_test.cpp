// Support tickets through the real executable: the maker's service is a
// scripted fake named by ZARVIK_API_BASE, and background passes are asked
// for with check-update instead of waiting a minute for the periodic one.
#include <gtest/gtest.h>

#include <string>

#include "suite/core/identity.h"
#include "suite/support/support.h"
#include "tests/suite/suite_fixture.h"
#include "tests/support/engine_process.h"
#include "tests/support/http_fake_server.h"

namespace apotrax::testing {
namespace {

constexpr const char* kManifestPath = "/api/suite/apotrax-pos/update-manifest";

// Text that is not JSON gives a discarded value instead of an exception, so the comparison that
// follows fails rather than the parse.
Json Parsed(const std::string& text) {
  return Json::parse(text, nullptr, /*allow_exceptions=*/false);
}

TEST(SupportEngine, an_undelivered_ticket_is_delivered_once_by_the_next_background_pass) {
  TTempFolder home, logs;
  TFakeServer service;
  service.ScriptFor(kManifestPath, {.body = R"({"latest_version":"1.2.0"})"});
  service.ScriptFor(suite::support::kTicketPath, {.status = 500, .body = R"({"ok":false,"error":"maintenance"})"});
  // Answers for one path are used in the order scripted: the 500 meets the submission and this one
  // meets the resend. Its reference differs from the local one, which lets the test show further
  // down that a resend does not adopt it.
  service.ScriptFor(suite::support::kTicketPath, {.body = R"({"ok":true,"ticket_ref":"SRV-9"})"});
  TEngineProcess engine(
      APOTRAX_EXECUTABLE,
      EnvironmentWith({"APOTRAX_HOME=" + home.Path(), "APOTRAX_PORT=0", "ZARVIK_API_BASE=" + service.Url("/")}),
      logs.File("engine.log"));
  ASSERT_FALSE(engine.Url().empty()) << engine.Log();
  // The pass every start runs: nothing to resend, one manifest request.
  ASSERT_TRUE(WaitUntil([&] { return service.ReceivedAt(kManifestPath).size() == 1; }, 10000)) << engine.Log();
  // The request count alone only proves that the service was asked; the info answer must also
  // report the result. The count is compared with ==, so an unexpected extra pass makes the wait
  // time out.
  const auto pass_done = [&](size_t passes) {
    return WaitUntil(
        [&] {
          return service.ReceivedAt(kManifestPath).size() == passes &&
                 Parsed(HttpGet(engine.Url() + "/api/zarvik/info").body)["update"]["status"] == "up_to_date";
        },
        10000);
  };
  // The first pass has to finish before a ticket exists, otherwise it could pick the ticket up and
  // use the answer meant for the second pass.
  ASSERT_TRUE(pass_done(1));

  const THttpAnswer submitted = HttpPost(engine.Url() + "/api/zarvik/support-ticket",
                                         R"({"name":"Wanjiru","phone":"0700 000 111","message":"Sync stopped."})");
  ASSERT_EQ(submitted.status, 200);
  const Json answer = Parsed(submitted.body);
  EXPECT_EQ(answer["ok"], true);
  EXPECT_EQ(answer["synced"], false);
  const std::string local_ref = answer["ticketRef"];
  // The clock is not pinned in this process, so only the shape is checked: a prefix of 10
  // characters plus 6 more makes 16.
  EXPECT_TRUE(local_ref.rfind("TCK-LOCAL-", 0) == 0 && local_ref.size() == 16) << local_ref;
  auto tickets = service.ReceivedAt(suite::support::kTicketPath);
  ASSERT_EQ(tickets.size(), 1u);
  const Json payload = Parsed(tickets[0].body);
  EXPECT_EQ(payload["os"], "linux64");
  EXPECT_EQ(payload["subject"], std::string(suite::kAppName) + " In-App Support Request");
  // The id is computed here from the same home folder, so the engine process and the test process
  // must derive the same value.
  EXPECT_EQ(payload["machine_id"], suite::MachineId(home.Path()));

  const THttpAnswer check = HttpPost(engine.Url() + "/api/zarvik/check-update", "");
  EXPECT_EQ(check.status, 200);
  EXPECT_EQ(Parsed(check.body),
            (Json{{"ok", true}, {"message", "Checking zarvik.example for latest updates in background..."}}));
  ASSERT_TRUE(pass_done(2)) << engine.Log();
  Json stored = Parsed(HttpGet(engine.Url() + "/api/zarvik/info").body)["tickets"];
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0]["synced"], true);
  EXPECT_EQ(stored[0]["ticketRef"], local_ref) << "a resend keeps the local reference";
  tickets = service.ReceivedAt(suite::support::kTicketPath);
  // Two in total: the submission that got the 500 and the one resend.
  ASSERT_EQ(tickets.size(), 2u);
  EXPECT_EQ(Parsed(tickets[1].body)["message"], "Sync stopped.");

  // With the only ticket already marked, a third pass has nothing to resend, so the ticket count
  // must stay at 2 while the manifest count rises to 3.
  HttpPost(engine.Url() + "/api/zarvik/check-update", "");
  ASSERT_TRUE(pass_done(3)) << engine.Log();
  EXPECT_EQ(service.ReceivedAt(suite::support::kTicketPath).size(), 2u) << "a delivered ticket is not sent again";
  EXPECT_EQ(engine.Stop(), 0);
}

}  // namespace
}  // namespace apotrax::testing
