// Support tickets and error reports through the engine's server, with the
// maker's service played by a scripted fake. Background passes are run by
// the test itself, so every request the fake sees is one the test caused.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "jobs/scheduler.h"
#include "jobs/worker_pool.h"
#include "suite/core/identity.h"
#include "suite/core/routes.h"
#include "suite/core/uzarvik.h"
#include "suite/support/support.h"
#include "tests/suite/suite_fixture.h"
#include "tests/support/engine_inprocess.h"
#include "tests/support/http_fake_server.h"

namespace apotrax::testing {
namespace {

using suite::support::kTicketPath;

// Made from the hour, minute and second of kPinnedNow: 10, 30 and 0 give 103000. Tickets that fall
// back to a local reference within one test therefore share this value.
const std::string kLocalRef = "TCK-LOCAL-103000";  // the pinned clock's time
const std::string kDefaultSubject = std::string(suite::kAppName) + " In-App Support Request";

// Json is the ordered variant, so keys come out in insertion order and comparing two results
// checks the order of the fields as well as their names.
std::vector<std::string> KeysOf(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

Json Parsed(const std::string& text) {
  return Json::parse(text, nullptr, /*allow_exceptions=*/false);
}

// A request that passes validation as it stands: the e-mail address alone satisfies the contact
// rule, since the phone is empty. Tests change a single field to reach the case they want.
Json TicketRequest(const std::string& name = "Amina Otieno") {
  return {{"name", name},
          {"email", "amina@example.com"},
          {"phone", ""},
          {"subject", "Receipt printer"},
          {"message", "The receipt printer prints blank pages."}};
}

class SupportTest : public ::testing::Test {
 protected:
  static constexpr platform::TLocalTime kPinnedNow{2026, 6, 15, 10, 30, 0};

  // Members are initialised in declaration order, so service must stay declared above api_base_:
  // its URL is read here. The variable is set before SetUp() creates the manager.
  SupportTest() : clock_(kPinnedNow), api_base_("ZARVIK_API_BASE", service.Url("")) {}

  void SetUp() override {
    // The manager is not started: no pass runs unless the test runs it.
    manager =
        std::make_unique<suite::TZarvikManager>(suite::kAppSlug, suite::kAppName, base.Path(), 0, pool, scheduler);
    // The routes are registered against *manager, so the manager has to exist before the server is
    // built and must outlive it; TearDown() releases the two in the opposite order.
    engine =
        std::make_unique<TInProcessEngine>(base.Path(), api::TServerOptions::Defaults(), [this](net::TRouter& router) {
          suite::RegisterSuiteCore(router, *manager);
          suite::support::RegisterSupport(router, *manager);
        });
  }
  void TearDown() override {
    engine.reset();
    manager.reset();
  }

  // Refusals are also expected to arrive with status 200; callers tell them apart by "ok" in the
  // body.
  Json Post(const std::string& path, const Json& body) {
    const THttpAnswer answer = HttpPost(engine->Url(path), body.dump());
    EXPECT_EQ(answer.status, 200) << path << " answered " << answer.body;
    return Parsed(answer.body);
  }
  // Reads the file itself rather than the info route, so tests check what was really stored. The
  // newest ticket comes first.
  Json Tickets() { return Parsed(ReadFile(base.File("data/zarvik_tickets.json"))); }
  // Runs the pass on the calling thread, so its effects can be checked as soon as this returns. A
  // failed ASSERT_TRUE leaves only this helper; the test body carries on.
  void RunPass() {
    std::stop_source source;
    ASSERT_TRUE(manager->RunBackgroundPass(source.get_token()));
  }
  // Covers submissions and resends alike, in order of arrival since the test began. Counts and
  // indexes taken from it are therefore cumulative, not per pass.
  std::vector<Json> TicketBodiesSent() const {
    std::vector<Json> bodies;
    for (const net::THttpRequest& request : service.ReceivedAt(kTicketPath)) bodies.push_back(Parsed(request.body));
    return bodies;
  }

  TTempFolder base;
  TFakeServer service;
  platform::TClockPin clock_;
  TScopedEnv api_base_;
  jobs::TWorkerPool pool;
  // Built on pool, so it must stay declared after it.
  jobs::TScheduler scheduler{pool};
  std::unique_ptr<suite::TZarvikManager> manager;
  std::unique_ptr<TInProcessEngine> engine;
};

TEST_F(SupportTest, a_ticket_reaches_the_service_with_the_designed_payload_and_is_stored_delivered) {
  service.ScriptFor(kTicketPath, {.body = R"({"ok":true,"ticket_ref":"T-1"})"});
  Json request = TicketRequest();
  request.erase("subject");
  // The outer blanks must be trimmed while the inner spaces stay, as the expected payload below
  // shows. The erased subject brings in the default one.
  request["phone"] = "  +254 700 111 222 ";
  const Json answer = Post("/api/zarvik/support-ticket", request);
  // Comparing the dumped text fixes the key order and rules out extra fields. The reference is the
  // service's T-1, not the local one.
  EXPECT_EQ(answer.dump(), R"({"ok":true,"synced":true,"ticketRef":"T-1"})");

  const std::vector<net::THttpRequest> sent = service.ReceivedAt(kTicketPath);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].Header("Content-Type"), "application/json");
  const Json payload = Parsed(sent[0].body);
  const Json expected = {{"app_slug", "apotrax-pos"},
                         {"app_name", suite::kAppName},
                         {"app_version", "1.2.0"},
                         {"os", "linux64"},
                         {"machine_id", manager->MachineId()},
                         {"name", "Amina Otieno"},
                         {"email", "amina@example.com"},
                         {"phone", "+254 700 111 222"},
                         {"subject", kDefaultSubject},
                         {"message", "The receipt printer prints blank pages."}};
  // Checked apart from the values so that a missing, extra or misplaced field shows up as a short
  // list of names.
  EXPECT_EQ(KeysOf(payload), KeysOf(expected));
  EXPECT_EQ(payload, expected);

  const Json tickets = Tickets();
  ASSERT_EQ(tickets.size(), 1u);
  // A stored ticket is the payload that was sent, followed by these four bookkeeping fields in
  // this order.
  std::vector<std::string> stored_keys = KeysOf(expected);
  for (const char* key : {"ticketRef", "synced", "createdAt", "localId"}) stored_keys.push_back(key);
  EXPECT_EQ(KeysOf(tickets[0]), stored_keys);
  EXPECT_EQ(tickets[0]["ticketRef"], "T-1");
  EXPECT_EQ(tickets[0]["synced"], true);
  EXPECT_EQ(tickets[0]["createdAt"], "2026-06-15 10:30");
  // The value is not predictable here, so only its presence is checked.
  EXPECT_FALSE(tickets[0]["localId"].get<std::string>().empty());
  // The info answer shows the stored list.
  EXPECT_EQ(Parsed(HttpGet(engine->Url("/api/zarvik/info")).body)["tickets"], tickets);
}

// Delivery needs both a success status and a JSON object whose "ok" is the boolean true; the text
// "true" does not count. The service's reference is adopted only on delivery, so T-500 and T-2 are
// ignored, and a delivered answer without a reference keeps the local one.
TEST_F(SupportTest, only_an_accepted_status_with_ok_true_counts_as_delivered) {
  struct TCase {
    const char* what;
    TScriptedAnswer answer;
    bool synced;
    std::string ref;
  };
  const std::vector<TCase> cases = {
      {"ok true and a reference", {.status = 201, .body = R"({"ok":true,"ticket_ref":"T-7"})"}, true, "T-7"},
      {"ok true without a reference", {.body = R"({"ok":true})"}, true, kLocalRef},
      {"ok true with an error status",
       {.status = 500, .body = R"({"ok":true,"ticket_ref":"T-500"})"},
       false,
       kLocalRef},
      {"ok true with not found", {.status = 404, .body = R"({"ok":true})"}, false, kLocalRef},
      {"ok false", {.body = R"({"ok":false,"ticket_ref":"T-2"})"}, false, kLocalRef},
      {"ok as text", {.body = R"({"ok":"true"})"}, false, kLocalRef},
      {"JSON that is not an object", {.body = R"([{"ok":true}])"}, false, kLocalRef},
      {"not JSON", {.content_type = "text/html", .body = "<h1>Welcome</h1>"}, false, kLocalRef},
      {"no body", {.status = 204, .content_type = ""}, false, kLocalRef},
      {"the connection closed", {.close_without_answer = true}, false, kLocalRef},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    service.ScriptFor(kTicketPath, c.answer);
    const Json answer = Post("/api/zarvik/support-ticket", TicketRequest());
    // "ok" tells the user that the ticket was taken in, and stays true when the service fails;
    // "synced" alone tells whether it was delivered.
    EXPECT_EQ(answer["ok"], true);
    EXPECT_EQ(answer["synced"], c.synced);
    EXPECT_EQ(answer["ticketRef"], c.ref);
    // Newest first, so index 0 is the ticket this case has just submitted.
    const Json newest = Tickets()[0];
    EXPECT_EQ(newest["synced"], c.synced);
    EXPECT_EQ(newest["ticketRef"], c.ref);
  }
  // Nine of the ten cases end with the same local reference, yet each ticket is kept: storing must
  // not treat the reference as a unique key.
  EXPECT_EQ(Tickets().size(), cases.size());
}

TEST_F(SupportTest, a_ticket_without_name_message_or_contact_is_refused_and_neither_sent_nor_stored) {
  struct TCase {
    const char* what;
    Json request;
    const char* error;
  };
  Json no_contact = TicketRequest();
  // Blanks count as no e-mail address, and the phone in the base request is already empty, so no
  // contact is left.
  no_contact["email"] = "  ";
  // A value of the wrong type, such as the number 7 for a name, is treated as missing and not
  // converted to text. The two oversized values exceed their limits by exactly one byte, and the
  // message has a limit of its own, apart from the one for the other fields.
  const std::vector<TCase> cases = {
      {"no name", {{"message", "Help"}, {"email", "a@b.c"}}, suite::support::kNameAndMessageRequired},
      {"blank message",
       {{"name", "A"}, {"message", " \t"}, {"phone", "0700"}},
       suite::support::kNameAndMessageRequired},
      {"name as a number",
       {{"name", 7}, {"message", "Help"}, {"phone", "0700"}},
       suite::support::kNameAndMessageRequired},
      {"neither e-mail nor phone", no_contact, suite::support::kContactRequired},
      {"message over 64 KiB",
       {{"name", "A"}, {"message", std::string(suite::support::kMaxTicketMessageBytes + 1, 'm')}, {"phone", "0700"}},
       suite::support::kTicketTooLong},
      {"name over 4 KiB",
       {{"name", std::string(suite::support::kMaxTicketFieldBytes + 1, 'n')}, {"message", "Help"}, {"phone", "0700"}},
       suite::support::kTicketTooLong},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    const Json answer = Post("/api/zarvik/support-ticket", c.request);
    EXPECT_EQ(answer, (Json{{"ok", false}, {"error", c.error}}));
  }
  // A body that is not JSON reads as an empty object: refused the same way.
  EXPECT_EQ(Parsed(HttpPost(engine->Url("/api/zarvik/support-ticket"), "{oops").body)["error"],
            suite::support::kNameAndMessageRequired);
  // Checked once after all the cases: no request reached the fake on any path, and no refusal
  // created the tickets file.
  EXPECT_TRUE(service.Received().empty());
  EXPECT_FALSE(std::filesystem::exists(base.File("data/zarvik_tickets.json")));
}

TEST_F(SupportTest, a_full_tickets_file_drops_the_oldest_delivered_and_never_an_undelivered_one) {
  // Builds a list in file order, newest first, with the waiting tickets ahead of the delivered
  // ones. The last entry is thus the oldest, and the delivered ticket with the highest number is
  // the oldest delivered one.
  const auto tickets = [](std::size_t delivered, std::size_t waiting) {
    Json list = Json::array();
    for (std::size_t i = 0; i < waiting; ++i) list.push_back({{"name", "W" + std::to_string(i)}, {"synced", false}});
    for (std::size_t i = 0; i < delivered; ++i) list.push_back({{"name", "D" + std::to_string(i)}, {"synced", true}});
    return list;
  };
  // Nothing has been stored yet in this test, so the folder has to be made before the file is
  // written by hand.
  std::filesystem::create_directories(base.File("data"));
  // All waiting: a new ticket is refused before anything is sent.
  WriteFile(base.File("data/zarvik_tickets.json"), tickets(0, suite::support::kMaxStoredTickets).dump());
  EXPECT_EQ(Post("/api/zarvik/support-ticket", TicketRequest()),
            (Json{{"ok", false}, {"error", suite::support::kTooManyWaiting}}));
  EXPECT_TRUE(service.Received().empty());

  // Room made by the oldest delivered ticket; every waiting one stays.
  WriteFile(base.File("data/zarvik_tickets.json"), tickets(2, suite::support::kMaxStoredTickets - 2).dump());
  // No answer is scripted, as delivery does not matter here: "ok" only shows that the ticket was
  // accepted for storing.
  EXPECT_EQ(Post("/api/zarvik/support-ticket", TicketRequest())["ok"], true);
  const Json stored = Parsed(ReadFile(base.File("data/zarvik_tickets.json")));
  ASSERT_EQ(stored.size(), suite::support::kMaxStoredTickets);
  // The file held the waiting tickets, then D0 and D1. The new ticket goes in front, which makes
  // one too many, so D1 is dropped from the end and D0 becomes the last.
  EXPECT_EQ(stored.back()["name"], "D0");
}

// Both tickets carry the same reference because the clock is pinned, so a resync that marked
// tickets by reference would mark "First" along with "Second".
TEST_F(SupportTest, the_resync_marks_only_the_tickets_the_service_took_even_when_local_references_repeat) {
  service.ScriptFor(kTicketPath, {.status = 503, .body = "down"});
  Post("/api/zarvik/support-ticket", TicketRequest("First"));
  Post("/api/zarvik/support-ticket", TicketRequest("Second"));
  Json tickets = Tickets();
  ASSERT_EQ(tickets.size(), 2u);
  EXPECT_EQ(tickets[0]["ticketRef"], kLocalRef);
  EXPECT_EQ(tickets[1]["ticketRef"], kLocalRef);

  // Newest first: "Second" is resent first and taken; "First" is not.
  service.ScriptFor(kTicketPath, {.body = R"({"received":true})"});
  service.ScriptFor(kTicketPath, {.status = 500, .body = R"({"ok":false})"});
  RunPass();
  tickets = Tickets();
  EXPECT_EQ(tickets[0]["name"], "Second");
  EXPECT_EQ(tickets[0]["synced"], true);
  EXPECT_EQ(tickets[1]["synced"], false);
  // The stored ticket went out as stored, its local id left out; the
  // reference is not changed by a resend.
  std::vector<Json> bodies = TicketBodiesSent();
  // Two submissions plus two resends; index 2 is the resend of "Second".
  ASSERT_EQ(bodies.size(), 4u);
  // The expected body is rebuilt from the ticket as it stands after the pass, so the mark the pass
  // made has to be undone: it went out with "synced" still false.
  Json expected = tickets[0];
  expected.erase("localId");
  expected["synced"] = false;
  EXPECT_EQ(bodies[2], expected);
  EXPECT_EQ(tickets[0]["ticketRef"], kLocalRef);

  // One answer serves two passes, since only "First" is still waiting. The first pass delivers it
  // and the second must send nothing, which gives 4 + 1 = 5 bodies.
  service.ScriptFor(kTicketPath, {.body = "ok"});
  RunPass();
  RunPass();
  tickets = Tickets();
  EXPECT_EQ(tickets[1]["synced"], true);
  bodies = TicketBodiesSent();
  ASSERT_EQ(bodies.size(), 5u) << "a delivered ticket is never sent again";
  EXPECT_EQ(bodies[4]["name"], "First");
}

TEST_F(SupportTest, a_ticket_stored_while_the_resync_waits_for_the_service_is_kept) {
  service.ScriptFor(kTicketPath, {.status = 502, .body = "down"});
  Post("/api/zarvik/support-ticket", TicketRequest("Waiting"));
  // The resend is answered late; the ticket submitted meanwhile is refused.
  service.ScriptFor(kTicketPath, {.body = R"({"ok":true})", .delay = std::chrono::milliseconds(800)});
  service.ScriptFor(kTicketPath, {.status = 500, .body = "down"});
  std::thread pass([this] { RunPass(); });
  // The second request is the resend, so the pass has already picked its ticket when the new one
  // is submitted. Without this wait the submission could take the delayed answer.
  ASSERT_TRUE(WaitUntil([this] { return service.ReceivedAt(kTicketPath).size() == 2; }));
  const Json answer = Post("/api/zarvik/support-ticket", TicketRequest("Meanwhile"));
  EXPECT_EQ(answer["synced"], false);
  pass.join();

  // A pass that wrote back the list it had read before calling the service would lose "Meanwhile".
  // It has to apply its mark to the list as it is stored by then.
  const Json tickets = Tickets();
  ASSERT_EQ(tickets.size(), 2u);
  EXPECT_EQ(tickets[0]["name"], "Meanwhile");
  EXPECT_EQ(tickets[0]["synced"], false);
  EXPECT_EQ(tickets[1]["name"], "Waiting");
  EXPECT_EQ(tickets[1]["synced"], true);
}

TEST_F(SupportTest, a_service_that_does_not_answer_ends_the_resync_until_the_next_pass) {
  service.ScriptFor(kTicketPath, {.status = 503, .body = "down"});
  for (const char* name : {"One", "Two", "Three"}) Post("/api/zarvik/support-ticket", TicketRequest(name));
  // Closing the connection stands for a service that is not there, unlike an error status, which
  // is still an answer.
  service.ScriptFor(kTicketPath, {.close_without_answer = true});
  RunPass();
  // Three submissions and one resend; the other two waiting tickets are not tried in this pass.
  EXPECT_EQ(TicketBodiesSent().size(), 4u) << "the first silent call ends the pass's resync";
  service.ScriptFor(kTicketPath, {.body = "ok"});
  RunPass();
  // The next pass starts over with all three still waiting, so 4 + 3 = 7.
  EXPECT_EQ(TicketBodiesSent().size(), 7u);
  for (const Json& ticket : Tickets()) EXPECT_EQ(ticket["synced"], true);
}

TEST_F(SupportTest, a_stored_ticket_without_synced_or_local_id_is_resent_and_marked) {
  std::filesystem::create_directories(base.File("data"));
  // Three kinds of entry: one with neither "synced" nor "localId", which counts as undelivered;
  // one already delivered, which must be skipped; and one that is not an object, which must be
  // passed over without stopping the resync.
  WriteFile(base.File("data/zarvik_tickets.json"),
            R"([{"name":"Old","message":"From an older file","ticketRef":"TCK-LOCAL-090000"},
                {"name":"Done","synced":true,"localId":"x"}, "not a ticket"])");
  service.ScriptFor(kTicketPath, {.body = "thanks"});
  RunPass();
  const std::vector<Json> bodies = TicketBodiesSent();
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(bodies[0]["name"], "Old");
  // The ticket is given a local id for marking, but that id must not appear in what is sent.
  EXPECT_FALSE(bodies[0].contains("localId"));
  const Json tickets = Tickets();
  ASSERT_EQ(tickets.size(), 3u);
  EXPECT_EQ(tickets[0]["synced"], true);
  EXPECT_EQ(tickets[0]["ticketRef"], "TCK-LOCAL-090000");
  // The id filled in must not clash with one already in the file, or a mark could land on the
  // wrong ticket.
  EXPECT_NE(tickets[0]["localId"], tickets[1]["localId"]);
  // An entry that cannot be read as a ticket keeps its place and value when the file is written
  // back.
  EXPECT_EQ(tickets[2], "not a ticket");
}

// Unlike a ticket, a report that fails is neither stored nor sent again; "sent" and the wording of
// the message tell the user how it went.
TEST_F(SupportTest, an_error_report_is_sent_once_with_its_defaults_and_says_whether_it_went_out) {
  struct TCase {
    const char* what;
    TScriptedAnswer answer;
    bool sent;
    const char* words;
  };
  const std::vector<TCase> cases = {
      {"accepted", {.body = R"({"ok":true})"}, true, "has been notified at support@zarvik.example."},
      {"error status", {.status = 500, .body = R"({"error":"boom"})"}, false, "once this computer is back online"},
      {"unreachable", {.close_without_answer = true}, false, "once this computer is back online"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    service.ScriptFor(suite::support::kErrorReportPath, c.answer);
    // Only the stack and the URL are given, so the section and the error message take their
    // defaults and the user agent is sent as an empty string. The blanks around the stack are
    // trimmed.
    const Json answer =
        Post("/api/zarvik/error-report", {{"error_stack", " at draw (main.js:1) "}, {"url", "#/counter"}});
    EXPECT_EQ(KeysOf(answer), (std::vector<std::string>{"ok", "sent", "message"}));
    // Stays true even when the report did not go out, as with tickets; "sent" carries the outcome.
    EXPECT_EQ(answer["ok"], true);
    EXPECT_EQ(answer["sent"], c.sent);
    EXPECT_NE(answer["message"].get<std::string>().find(c.words), std::string::npos) << answer["message"];
  }
  const std::vector<net::THttpRequest> sent = service.ReceivedAt(suite::support::kErrorReportPath);
  // The call that was closed without an answer is counted too, because the fake had received its
  // request: three cases, three requests.
  ASSERT_EQ(sent.size(), cases.size()) << "each report is sent once, never retried";
  const Json expected = {{"app_slug", "apotrax-pos"},
                         {"app_name", suite::kAppName},
                         {"app_version", "1.2.0"},
                         {"os", "linux64"},
                         {"machine_id", manager->MachineId()},
                         {"section", "workspace"},
                         {"error_message", "Unexpected display issue"},
                         {"error_stack", "at draw (main.js:1)"},
                         {"url", "#/counter"},
                         {"user_agent", ""}};
  EXPECT_EQ(KeysOf(Parsed(sent[0].body)), KeysOf(expected));
  EXPECT_EQ(Parsed(sent[0].body), expected);
  // Failed reports must not end up among the tickets, where a later pass would send them to the
  // ticket path.
  EXPECT_FALSE(std::filesystem::exists(base.File("data/zarvik_tickets.json")));
}

}  // namespace
}  // namespace apotrax::testing
