// Team sync through the engine's server: the room of the maker's service is a
// scripted fake, and queued actions are replayed into the same engine over
// loopback, so what a sync changes is read back from the engine itself.
// Background passes are run by the test, so every push the room sees is one
// the test caused.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "jobs/scheduler.h"
#include "jobs/worker_pool.h"
#include "suite/business/business.h"
#include "suite/core/identity.h"
#include "suite/core/routes.h"
#include "suite/core/uzarvik.h"
#include "suite/sync/sync.h"
#include "tests/suite/suite_fixture.h"
#include "tests/support/engine_inprocess.h"
#include "tests/support/http_fake_server.h"

namespace apotrax::testing {
namespace {

// Runs the manager and the engine inside the test process, on one shared data folder, with the
// suite, business and sync routes on one router. A test posts to cloud-now or import, or runs a
// background pass; queued actions that pass the replay check come back in through the same router,
// where the fixture's gate, rights check and audit sink see them. Results are read from the
// engine's routes, the stored settings file, the pushes the room received and the audit list.
// Server threads share staff_on and the audit list with the test, so the first is atomic and the
// second is locked.
const std::string kPushPath = suite::sync::PushPath(suite::kAppSlug);

// Text that is not JSON gives a discarded value and no exception at this point.
Json Parsed(const std::string& text) {
  return Json::parse(text, nullptr, /*allow_exceptions=*/false);
}

// Returns the keys in the order the object holds them. The expected lists in the tests are not
// alphabetical, so comparing against them checks the order of the fields as well as their names.
std::vector<std::string> KeysOf(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

class SyncTest : public ::testing::Test {
 protected:
  // Every time the tests expect comes from this moment: "10:30:00" in a sync answer and
  // "2026-06-15 10:30:00" in the stored settings and the export.
  static constexpr platform::TLocalTime kPinnedNow{2026, 6, 15, 10, 30, 0};

  // Members are initialised in the order they are declared, so the room is already up when its
  // address goes into the environment, and both are in place before SetUp builds the manager.
  SyncTest() : clock_(kPinnedNow), api_base_("ZARVIK_API_BASE", room.Url("")) {}

  void SetUp() override {
    // The port is given as 0 because the engine, which picks it, does not exist yet. SetPort fills
    // it in at the end of SetUp.
    manager =
        std::make_unique<suite::TZarvikManager>(suite::kAppSlug, suite::kAppName, base.Path(), 0, pool, scheduler);
    // The routes and hooks hold references to the manager and to this fixture, so the manager has
    // to be built first and both must outlive the engine.
    engine =
        std::make_unique<TInProcessEngine>(base.Path(), api::TServerOptions::Defaults(), [this](net::TRouter& router) {
          suite::RegisterSuiteCore(router, *manager);
          suite::business::RegisterBusiness(router, *manager);
          suite::sync::RegisterSync(router, *manager);
          // Stands in for staff access switched on: the replayable routes
          // take a request only with the team-sync token, as the real gate
          // does for a request without a session.
          router.SetGate([this](const net::THttpRequest& request, net::TPermission, net::THttpResponse& response) {
            // Returning false lets the request go on, and returning true means the answer has been
            // written here. With staff access on, a replayable route without the team-sync token
            // therefore gets the 401, while routes that team sync may not call pass through
            // untouched.
            if (!staff_on || !suite::TZarvikManager::TeamSyncMayCall(request.method, request.path)) return false;
            if (request.Header("X-Zvk-Token") == manager->TeamSyncToken()) return false;
            net::SendJSON(R"({"ok":false,"error":"Please sign in."})", 401, response);
            return true;
          });
          // A caller whose role may not delete says so in a header.
          router.SetRightsCheck([](const net::THttpRequest& request, net::TPermission permission) {
            // Refuses one combination: a route or action that needs the delete permission, asked
            // for with this header. Every other request keeps its rights.
            return !(permission == net::TPermission::kDelete && request.HasHeader("X-Test-Cannot-Delete"));
          });
          router.SetAuditSink([this](const net::THttpRequest& request, const std::string& event) {
            std::lock_guard<std::mutex> guard(audit_mutex);
            // The identity is read from the token on the request itself, so an entry marked "?: "
            // means that an action was replayed without the team-sync token.
            const bool as_team_sync = request.Header("X-Zvk-Token") == manager->TeamSyncToken();
            audit.push_back((as_team_sync ? "Team sync: " : "?: ") + event);
          });
        });
    // Replays go to this engine over loopback, so the manager must know the real port before a
    // test starts a sync.
    manager->SetPort(static_cast<std::uint16_t>(engine->Port()));
  }
  // The engine goes first because its handlers use the manager. The other way round, a late
  // request could reach a manager that is already destroyed.
  void TearDown() override {
    engine.reset();
    manager.reset();
  }

  THttpAnswer Post(const std::string& path, const Json& body) { return HttpPost(engine->Url(path), body.dump()); }
  // Uses EXPECT because the ASSERT macros return without a value and cannot be used in a function
  // that returns one. After a wrong status the test therefore carries on with whatever the body
  // held.
  Json PostOk(const std::string& path, const Json& body) {
    const THttpAnswer answer = Post(path, body);
    EXPECT_EQ(answer.status, 200) << path << " answered " << answer.body;
    return Parsed(answer.body);
  }
  // Reads the settings from disk, not through a route, so the checks see what was really saved,
  // passkey included.
  Json Integrations() { return Parsed(ReadFile(base.File("data/zarvik_integrations.json"))); }
  // The bodies come in the order the room received them, so index 0 is the first push of the test.
  std::vector<Json> Pushes() const {
    std::vector<Json> bodies;
    for (const net::THttpRequest& request : room.ReceivedAt(kPushPath)) bodies.push_back(Parsed(request.body));
    return bodies;
  }
  // Stocks 100 units, enough for a sale of 3 and too few for one of 1000. An answer without an id
  // gives 0, which the caller has to check for.
  int AddStockedProduct() {
    const Json answer = PostOk("/api/product", {{"skuCode", "PARA500"},
                                                {"productName", "Paracetamol 500mg"},
                                                {"sellPriceKES", 10},
                                                {"initQty", 100},
                                                {"initBatchNo", "A1"},
                                                {"initExpiryDate", "2027-01-31"}});
    return answer.value("productId", 0);
  }

  // The order of these members matters: api_base_ needs the room's address and the scheduler needs
  // the pool, so each comes after what it uses. Destruction runs the other way, after TearDown has
  // already dropped the engine and the manager.
  TTempFolder base;
  TFakeServer room;
  platform::TClockPin clock_;
  TScopedEnv api_base_;
  jobs::TWorkerPool pool;
  jobs::TScheduler scheduler{pool};
  std::unique_ptr<suite::TZarvikManager> manager;
  std::unique_ptr<TInProcessEngine> engine;
  // Written by the test while server threads may read it in the gate, hence atomic.
  std::atomic<bool> staff_on{false};
  // Guards audit, which the sink fills while a request is being served and the test reads
  // afterwards.
  std::mutex audit_mutex;
  std::vector<std::string> audit;
};

TEST_F(SyncTest, a_cloud_sync_merges_what_a_phone_may_send_skips_the_rest_and_pushes_the_result) {
  const int product_id = AddStockedProduct();
  ASSERT_GT(product_id, 0);
  staff_on = true;  // replays carry no session; the team-sync identity lets them in
  const Json sale = {{"paymentMode", "Cash"}, {"items", {{{"productId", product_id}, {"qty", 3}}}}};
  // Asks for 1000 of the 100 units in stock, so the action passes the replay check and is then
  // turned down by the sale route itself.
  const Json too_much = {{"paymentMode", "Cash"}, {"items", {{{"productId", product_id}, {"qty", 1000}}}}};
  // Eighteen entries, numbered from 0. Entries 0 to 3 are merged: a lower-case method and blanks
  // around the path are tolerated, and a body may be a string or an object. Entry 4 reaches the
  // sale route and is refused there. Entries 5 to 17 are skipped without being replayed, down to
  // the bare number 42, which is not even an object.
  const Json queued = Json::array({
      {{"method", "post"}, {"path", " /api/sale "}, {"body", sale}},
      {{"path", "/api/zarvik/customers"}, {"body", R"({"name":"Wanjiku","phone":"0711 222 333"})"}},
      {{"path", "/api/zarvik/customers"}, {"body", {{"id", "CUST-9"}, {"name", "Gone Soon"}}}},
      {{"method", "DELETE"}, {"path", "/api/zarvik/customers?id=CUST-9"}},
      // Refused by the route: skipped with its reason, not merged.
      {{"path", "/api/sale"}, {"body", too_much}},
      // Nothing a phone in the shop needs.
      {{"path", "/api/zarvik/integrations"}, {"body", {{"cloudSyncEnabled", true}, {"syncRoomCode", "EVIL"}}}},
      {{"path", "/api/settings"}, {"body", {{"outletName", "Taken"}}}},
      {{"path", "/api/zarvik/customer-paystack/charge"}, {"body", {{"amount", 9999}, {"phone", "0700000000"}}}},
      {{"path", "/api/zarvik/notify"}, {"body", {{"title", "Pay now"}}}},
      {{"path", "/api/zarvik/rbac/save"}, {"body", Json::object()}},
      {{"path", "/api/zarvik/sync/import"}, {"body", {{"actions", Json::array()}}}},
      // Malformed, or a query on anything but the customer delete.
      {{"path", "/api/%2e%2e/zarvik/open-url"}},
      {{"path", "/api/../api/zarvik/integrations"}},
      {{"path", "/api/zarvik/customers?action=delete&id=x"}},
      {{"method", "DELETE"}, {"path", "/api/zarvik/customers?id=x&id=y"}},
      {{"path", "http://127.0.0.1/api/sale"}},
      {{"method", "GET\r\nX-Injected: 1"}, {"path", "/api/state"}},
      42,
  });
  room.ScriptFor(kPushPath, {.body = Json{{"ok", true}, {"queued_actions", queued}}.dump()});
  // Answers the second push, whose queued action must be ignored because that push does not
  // consume the queue: were it replayed, the counts below would be off by one. The fake gives its
  // last answer again when the script runs out, so the later sync in this test receives this sale
  // as its queue.
  room.ScriptFor(kPushPath, {.body = R"({"ok":true,"queued_actions":[{"path":"/api/sale"}]})"});

  // The blanks are trimmed and the letters raised, so " shop1 " is used, reported and stored as
  // SHOP1.
  const THttpAnswer synced =
      Post("/api/zarvik/sync/cloud-now", {{"syncRoomCode", " shop1 "}, {"syncPasskey", "pass-1"}});
  ASSERT_EQ(synced.status, 200) << synced.body;
  const Json answer = Parsed(synced.body);
  EXPECT_EQ(KeysOf(answer), (std::vector<std::string>{"ok", "roomCode", "appliedMobileActions", "syncedAt", "message",
                                                      "skippedMobileActions", "skippedActions", "skippedNote"}));
  EXPECT_EQ(answer["roomCode"], "SHOP1");
  EXPECT_EQ(answer["appliedMobileActions"], 4);
  EXPECT_EQ(answer["syncedAt"], "10:30:00");
  EXPECT_EQ(answer["message"], "Cloud Sync completed (4 mobile action(s) merged).");
  // Together with the 4 merged actions this accounts for all 18 entries; nothing may vanish
  // without being counted.
  EXPECT_EQ(answer["skippedMobileActions"], 14);
  EXPECT_EQ(answer["skippedNote"], suite::sync::kSkippedNote);
  std::vector<std::size_t> skipped_indices;
  for (const Json& skipped : answer["skippedActions"]) {
    // The index is the position in the room's queue, not in the list of skipped actions, so it
    // starts at 4, after the four merged entries.
    skipped_indices.push_back(skipped["index"]);
    EXPECT_FALSE(skipped["reason"].get<std::string>().empty());
  }
  EXPECT_EQ(skipped_indices, (std::vector<std::size_t>{4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17}));
  const std::string refused_sale = answer["skippedActions"][0]["reason"];
  // A match at position 0 means the reason starts with this text. What follows is the sale route's
  // own message, which is left open here.
  EXPECT_EQ(refused_sale.rfind("This till refused it (HTTP 400): ", 0), 0u) << refused_sale;
  // The second skipped action is queue entry 5, the attempt to change the sync settings.
  EXPECT_EQ(answer["skippedActions"][1]["path"], "/api/zarvik/integrations");
  EXPECT_EQ(answer["skippedActions"][1]["reason"], suite::sync::kNotForPhonesReason);

  // The sale and the customer are in this till's records; the deleted one is gone.
  const Json state = Parsed(HttpGet(engine->Url("/api/state")).body);
  ASSERT_EQ(state["recentSales"].size(), 1u);
  EXPECT_EQ(state["settings"]["outletName"] == "Taken", false);
  const Json customers = Parsed(HttpGet(engine->Url("/api/zarvik/customers")).body)["customers"];
  ASSERT_EQ(customers.size(), 1u);
  EXPECT_EQ(customers[0]["name"], "Wanjiku");
  // Each replayed action is in the audit log in the team-sync identity.
  {
    std::lock_guard<std::mutex> guard(audit_mutex);
    // Five entries, for the five actions that reached a route: four applied and one refused. The
    // other thirteen skipped actions leave no entry, which shows that they were not replayed at
    // all.
    EXPECT_EQ(audit, (std::vector<std::string>{
                         "Team sync: Synced action applied: POST /api/sale",
                         "Team sync: Synced action applied: POST /api/zarvik/customers",
                         "Team sync: Synced action applied: POST /api/zarvik/customers",
                         "Team sync: Synced action applied: DELETE /api/zarvik/customers?id=CUST-9",
                         "Team sync: Synced action refused (HTTP 400): POST /api/sale",
                     }));
  }

  // First push consumes the queue with the state before; the second carries the result.
  const std::vector<Json> pushes = Pushes();
  ASSERT_EQ(pushes.size(), 2u);
  EXPECT_EQ(KeysOf(pushes[0]),
            (std::vector<std::string>{"room_code", "passkey", "machine_id", "consume_queue", "state"}));
  EXPECT_EQ(pushes[0]["room_code"], "SHOP1");
  EXPECT_EQ(pushes[0]["passkey"], "pass-1");
  EXPECT_EQ(pushes[0]["machine_id"], manager->MachineId());
  EXPECT_EQ(pushes[0]["consume_queue"], true);
  // No sale but one product: this state was taken before the queue was replayed.
  EXPECT_EQ(pushes[0]["state"]["recentSales"].size(), 0u);
  EXPECT_EQ(pushes[0]["state"]["products"].size(), 1u);
  EXPECT_EQ(KeysOf(pushes[1]), KeysOf(pushes[0]));
  EXPECT_EQ(pushes[1]["consume_queue"], false);
  // Nothing changes the records between the second push and the read of /api/state above, so the
  // two must be equal in full.
  EXPECT_EQ(pushes[1]["state"], state);
  EXPECT_EQ(room.ReceivedAt(kPushPath)[0].Header("Content-Type"), "application/json");

  // The code and passkey that worked are stored; the forbidden action changed nothing.
  const Json settings = Integrations();
  EXPECT_EQ(settings["syncRoomCode"], "SHOP1");
  EXPECT_EQ(settings["syncPasskey"], "pass-1");
  EXPECT_EQ(settings["lastCloudSyncAt"], "2026-06-15 10:30:00");
  // Still false for two reasons: queue entry 5 tried to switch it on and was skipped, and a sync
  // asked for by hand does not switch on the automatic one.
  EXPECT_EQ(settings["cloudSyncEnabled"], false);

  // A later sync without a passkey in the request keeps the stored one; an
  // empty sale the route refuses is not merged, so no second push follows.
  const Json again = PostOk("/api/zarvik/sync/cloud-now", Json::object());
  // The fake repeats its last answer, so the queue now holds one sale without a body. The route
  // refuses it, giving 0 merged and 1 skipped.
  EXPECT_EQ(again["appliedMobileActions"], 0) << again.dump();
  EXPECT_EQ(again["skippedMobileActions"], 1) << again.dump();
  // Two pushes from the first sync and one from this one: a second push follows only when
  // something was merged.
  EXPECT_EQ(Pushes().size(), 3u);
  EXPECT_EQ(Pushes().at(2)["passkey"], "pass-1");
  EXPECT_EQ(Integrations()["syncPasskey"], "pass-1");
}

TEST_F(SyncTest, a_refused_or_failed_sync_answers_as_designed_and_changes_no_setting) {
  // Builds the exact text of an error answer, because the bodies below are compared as text, field
  // order included.
  const auto error = [](const char* message) { return Json{{"ok", false}, {"error", message}}.dump(); };
  const Json usable = {{"syncRoomCode", "SHOP1"}, {"syncPasskey", "pass-1"}};
  // Without a room_answer the request must be turned down before any push. When the room answers
  // with a JSON object whose ok is not true, its body is passed on unchanged, extra fields such as
  // hint included; a 200 then becomes 422 while a 403 stays 403. An answer that is not a JSON
  // object, or no answer at all, gives 502 with a message of the till's own.
  struct TCase {
    const char* what;
    Json request;
    std::optional<TScriptedAnswer> room_answer;  // the room's answer to this case's push, if it gets one
    long status;
    std::string body;
  } cases[] = {
      {"room code of three characters",
       {{"syncRoomCode", "ab1"}, {"syncPasskey", "pass-1"}},
       std::nullopt,
       422,
       error(suite::sync::kMissingRoomMessage)},
      {"blank passkey",
       {{"syncRoomCode", "SHOP1"}, {"syncPasskey", "    "}},
       std::nullopt,
       422,
       error(suite::sync::kMissingRoomMessage)},
      {"neither sent and none stored", Json::object(), std::nullopt, 422, error(suite::sync::kMissingRoomMessage)},
      {"refused with status 200", usable, TScriptedAnswer{.body = R"({"ok":false,"error":"Wrong passkey","hint":1})"},
       422, R"({"ok":false,"error":"Wrong passkey","hint":1})"},
      {"refused with status 403", usable,
       TScriptedAnswer{.status = 403, .body = R"({"ok":false,"error":"Room locked"})"}, 403,
       R"({"ok":false,"error":"Room locked"})"},
      {"ok that is not true", usable, TScriptedAnswer{.body = R"({"ok":"yes"})"}, 422, R"({"ok":"yes"})"},
      {"not JSON", usable, TScriptedAnswer{.content_type = "text/html", .body = "<html>gateway</html>"}, 502,
       error(suite::sync::kIncompleteMessage)},
      {"a JSON array", usable, TScriptedAnswer{.body = "[]"}, 502, error(suite::sync::kIncompleteMessage)},
      {"no answer", usable, TScriptedAnswer{.close_without_answer = true}, 502,
       error(suite::sync::kUnreachableMessage)},
  };
  // The room answers the pushes in order.
  for (const TCase& c : cases) {
    // All answers are queued up front and handed out in order. A case that should not push but did
    // would use up the answer meant for the next one, and the push count below would show it.
    if (c.room_answer) room.ScriptFor(kPushPath, *c.room_answer);
  }
  std::size_t pushes = 0;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    const THttpAnswer answer = Post("/api/zarvik/sync/cloud-now", c.request);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body, c.body);
    if (c.room_answer) ++pushes;
    EXPECT_EQ(room.ReceivedAt(kPushPath).size(), pushes);
    // The file must not exist after any of the cases, so a failed sync stores neither the code and
    // passkey it was given nor a sync time.
    EXPECT_FALSE(std::filesystem::exists(base.File("data/zarvik_integrations.json")));
  }

  // Blanks sent as the code are not swapped for a stored code that would work.
  PostOk("/api/zarvik/integrations", {{"syncRoomCode", "SHOP1"}, {"syncPasskey", "pass-1"}});
  // The code is sent as blanks and the passkey is not sent at all. A field left out falls back to
  // the stored value, but one that was sent is judged as it stands, so this ends in 422 without a
  // push.
  const THttpAnswer blanks = Post("/api/zarvik/sync/cloud-now", {{"syncRoomCode", "   "}});
  EXPECT_EQ(blanks.status, 422);
  EXPECT_EQ(blanks.body, error(suite::sync::kMissingRoomMessage));
  EXPECT_EQ(room.ReceivedAt(kPushPath).size(), pushes);
}

TEST_F(SyncTest, import_replays_bodies_as_sent_within_the_callers_own_rights) {
  // Eight actions in three groups: two adds that succeed, two deletes that depend on the caller's
  // rights, and four that fail for any caller. A string body is passed on as it is, odd spacing
  // included, while an object is written out as JSON.
  const Json actions = Json::array({
      {{"path", "/api/zarvik/customers"}, {"body", "{ \"id\" : \"C1\", \"name\" :  \"As Typed\" }"}},
      {{"path", "/api/zarvik/customers"}, {"body", {{"id", "C2"}, {"name", "Second"}}}},
      {{"method", " delete "}, {"path", "/api/zarvik/customers?id=C2"}},
      {{"path", "/api/zarvik/customers"}, {"body", {{"action", "delete"}, {"id", "C1"}}}},
      {{"path", "/api/zarvik/customers"}, {"body", 17}},  // sent as "{}": no name, refused
      {{"path", "/api/zarvik/sync/cloud-now"}},
      {{"path", "/elsewhere"}},
      {{"path", ""}},
  });
  // The caller may add customers but not delete them: both deletes are skipped.
  const THttpAnswer imported =
      HttpRequest("POST", engine->Url("/api/zarvik/sync/import"), Json{{"actions", actions}}.dump(),
                  {"Content-Type: application/json", "X-Test-Cannot-Delete: 1"});
  ASSERT_EQ(imported.status, 200) << imported.body;
  const Json answer = Parsed(imported.body);
  EXPECT_EQ(KeysOf(answer), (std::vector<std::string>{"ok", "appliedCount", "skippedCount", "skipped", "state"}));
  EXPECT_EQ(answer["appliedCount"], 2);
  // Two deletes, the body of 17, the cloud-now path, the unknown path and the empty path make six;
  // with the two adds that covers all eight.
  EXPECT_EQ(answer["skippedCount"], 6);
  EXPECT_EQ(answer["skipped"][0]["reason"], "Your staff account may not do this.");
  // This is the POST with "action":"delete" in its body. It needs the same right as a real DELETE,
  // so the delete cannot be slipped through as an add.
  EXPECT_EQ(answer["skipped"][1]["reason"], "Your staff account may not do this.");
  EXPECT_EQ(answer["skipped"][2]["reason"], "This till refused it (HTTP 422): Enter customer name.");
  EXPECT_TRUE(answer["state"].contains("products"));
  const Json customers = Parsed(HttpGet(engine->Url("/api/zarvik/customers")).body)["customers"];
  ASSERT_EQ(customers.size(), 2u);
  // The newest customer comes first, so C2, added second, is at index 0. Both are still there
  // because neither delete went through.
  EXPECT_EQ(customers[0]["name"], "Second");
  EXPECT_EQ(customers[1]["name"], "As Typed");

  // With the right to delete, the DELETE with its id is sent as DELETE.
  const Json deleting = PostOk("/api/zarvik/sync/import", {{"actions", Json::array({actions[2]})}});
  // Sends action 2 alone, now without the header that takes the right away. Its method " delete "
  // is trimmed and raised to DELETE, C2 goes, and one of the two customers is left.
  EXPECT_EQ(deleting["appliedCount"], 1) << deleting.dump();
  EXPECT_EQ(Parsed(HttpGet(engine->Url("/api/zarvik/customers")).body)["customers"].size(), 1u);

  // Without an actions array nothing is replayed.
  EXPECT_EQ(PostOk("/api/zarvik/sync/import", {{"actions", "all"}})["appliedCount"], 0);
}

TEST_F(SyncTest, only_what_a_phone_in_the_shop_needs_may_be_replayed) {
  // The method may be in any case, but the path must match to the letter. A query is accepted on
  // the customer DELETE alone, as a single plain id: an empty id, an escaped one or a second
  // parameter is refused. The trailing blank in "/api/sale " is refused here although a queued "
  // /api/sale " is merged in the sync test above, so trimming has to happen before this check.
  struct TCase {
    const char* method;
    const char* path;
    bool replayed;
  } cases[] = {
      {"POST", "/api/sale", true},
      {"post", "/api/refill", true},
      {"POST", "/api/zarvik/customers", true},
      {"delete", "/api/zarvik/customers", true},
      {"DELETE", "/api/zarvik/customers?id=CUST-20260615103000123", true},
      {"DELETE", "/api/zarvik/customers?id=", false},
      {"DELETE", "/api/zarvik/customers?id=a%20b", false},
      {"DELETE", "/api/zarvik/customers?id=a&x=1", false},
      {"DELETE", "/api/zarvik/customers?name=a", false},
      {"POST", "/api/zarvik/customers?id=a", false},
      {"DELETE", "/api/sale", false},
      {"PUT", "/api/zarvik/customers", false},
      {"GET", "/api/zarvik/customers", false},
      {"POST", "/api/settings", false},
      {"POST", "/api/product", false},
      {"POST", "/api/zarvik/business-profile", false},
      {"POST", "/api/zarvik/notify", false},
      {"POST", "/api/zarvik/sms/send", false},
      {"POST", "/api/zarvik/customer-paystack/charge", false},
      {"POST", "/api/zarvik/integrations", false},
      {"POST", "/api/zarvik/sync/import", false},
      {"POST", "/api//sale", false},
      {"POST", "/api/./sale", false},
      {"POST", "/api/zarvik/../sale", false},
      {"POST", "/api/sale#x", false},
      {"POST", "/api/sale ", false},
      {"POST", "/api/sa\x01le", false},
      {"POST", "/API/sale", false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    // ReplayRefusal returns the reason for refusing, so an empty result means that the action may
    // be replayed.
    EXPECT_EQ(suite::sync::ReplayRefusal(c.method, c.path).empty(), c.replayed);
  }
}

TEST_F(SyncTest, the_server_keeps_answering_while_a_sync_waits_on_the_room) {
  // The delay is the time the requests below have to finish in. They must all be answered within
  // these 2.5 seconds, so a much shorter delay would make the test fail on a slow machine.
  room.ScriptFor(kPushPath, {.body = R"({"ok":true})", .delay = std::chrono::milliseconds(2500)});
  // Needs a thread of its own, since Post blocks until the sync is over. The future of std::async
  // waits for its task when destroyed, so even an early return from a failed ASSERT does not leave
  // the thread using a fixture that is being torn down.
  auto sync = std::async(std::launch::async, [this] {
    return Post("/api/zarvik/sync/cloud-now", {{"syncRoomCode", "SHOP1"}, {"syncPasskey", "pass-1"}});
  });
  ASSERT_TRUE(WaitUntil([&] { return room.ReceivedAt(kPushPath).size() == 1; }));
  // The sync request is in its handler, waiting for the room.
  EXPECT_EQ(HttpGet(engine->Url("/api/state")).status, 200);
  EXPECT_EQ(HttpGet(engine->Url("/api/zarvik/sync/ping")).status, 200);
  // A write has to get through as well, so the waiting sync may not hold up changes to the
  // customer records.
  EXPECT_EQ(PostOk("/api/zarvik/customers", {{"name", "Walk-in"}})["ok"], true);
  // A wait of zero seconds only asks for the state: timeout means the sync is still running, which
  // proves that the three answers above came during it and not after.
  EXPECT_EQ(sync.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
      << "the sync ended before the other requests were answered";
  // Waits for the room's late answer, which the sync must still accept.
  EXPECT_EQ(sync.get().status, 200);
}

TEST_F(SyncTest, the_background_pass_syncs_only_when_switched_on_with_a_usable_code_and_passkey) {
  room.ScriptFor(kPushPath, {.body = R"({"ok":true})"});
  // The count runs on over the cases, so 0, 0, 1 means that the first two passes sent nothing and
  // the third sent one push. It is one and not two because the room queued nothing to merge.
  struct TCase {
    const char* what;
    Json settings;
    std::size_t pushes_after;  // in total so far
  } cases[] = {
      {"switched off", {{"syncRoomCode", "SHOP1"}, {"syncPasskey", "pass-1"}, {"cloudSyncEnabled", false}}, 0},
      {"code too short", {{"syncRoomCode", "AB"}, {"syncPasskey", "pass-1"}, {"cloudSyncEnabled", true}}, 0},
      {"switched on", {{"syncRoomCode", "SHOP1"}, {"syncPasskey", "pass-1"}, {"cloudSyncEnabled", true}}, 1},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    PostOk("/api/zarvik/integrations", c.settings);
    std::stop_source source;
    // The pass runs on the test's own thread and has finished its push by the time it returns, so
    // the count can be checked without waiting. It returns true even when it had no sync to do;
    // the stop token is not triggered in this test.
    ASSERT_TRUE(manager->RunBackgroundPass(source.get_token()));
    EXPECT_EQ(Pushes().size(), c.pushes_after);
  }
  EXPECT_EQ(Pushes().back()["room_code"], "SHOP1");
  EXPECT_EQ(Integrations()["lastCloudSyncAt"], "2026-06-15 10:30:00");
}

TEST_F(SyncTest, ping_and_export_tell_who_this_till_is) {
  const Json ping = Parsed(HttpGet(engine->Url("/api/zarvik/sync/ping")).body);
  const std::string port = std::to_string(engine->Port());
  // Compared as text below, so the order of the fields and their types count too: port has to be a
  // number here, while the phone link carries it as text.
  const Json expected = {{"ok", true},
                         {"appSlug", "apotrax-pos"},
                         {"appName", suite::kAppName},
                         {"version", "1.2.0"},
                         {"machineId", manager->MachineId()},
                         {"port", engine->Port()},
                         {"lanPhoneURL", "http://" + manager->LanAddress() + ":" + port + "/"}};
  EXPECT_EQ(ping.dump(), expected.dump());

  const Json exported = Parsed(HttpGet(engine->Url("/api/zarvik/sync/export")).body);
  EXPECT_EQ(KeysOf(exported),
            (std::vector<std::string>{"ok", "appSlug", "appName", "version", "machineId", "exportedAt", "state"}));
  EXPECT_EQ(exported["exportedAt"], "2026-06-15 10:30:00");
  // The export wraps the same state that /api/state gives, and nothing changes between the two
  // reads, so they must be equal.
  EXPECT_EQ(exported["state"], Parsed(HttpGet(engine->Url("/api/state")).body));
}

}  // namespace
}  // namespace apotrax::testing
