// The business profile and the customer list through the engine's server:
// the designed answers and save rules, lost-update safety under concurrent
// saves, and the files they leave behind.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "jobs/scheduler.h"
#include "jobs/worker_pool.h"
#include "suite/business/business.h"
#include "suite/core/identity.h"
#include "suite/core/routes.h"
#include "suite/core/uzarvik.h"
#include "tests/suite/suite_fixture.h"
#include "tests/support/engine_inprocess.h"

namespace apotrax::testing {
namespace {

// Text that is not JSON gives a discarded value instead of an exception, and the expectations that
// use it then fail.
Json Parsed(const std::string& text) {
  return Json::parse(text, nullptr, /*allow_exceptions=*/false);
}

// Gives the member names in the order the object holds them. The tests compare whole lists, so a
// member that moved fails just like one that is missing.
std::vector<std::string> KeysOf(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

// A customer without a name is shown as "?", so it turns up as a difference in the compared list
// instead of throwing.
std::vector<std::string> NamesOf(const Json& customers) {
  std::vector<std::string> names;
  for (const Json& customer : customers) names.push_back(customer.value("name", "?"));
  return names;
}

// Runs the suite's routes on a server inside the test process, with a temporary data folder and a
// pinned clock. Call checks the answer and StoredCustomers reads the file behind it, so a test can
// compare what was said with what was written.
class BusinessTest : public ::testing::Test {
 protected:
  static constexpr platform::TLocalTime kPinnedNow{2026, 6, 15, 10, 30, 5};

  BusinessTest() : clock_(kPinnedNow) {}

  void SetUp() override {
    // The manager has to exist before the engine, because the setup function given to the engine
    // registers routes on it.
    manager =
        std::make_unique<suite::TZarvikManager>(suite::kAppSlug, suite::kAppName, base.Path(), 0, pool, scheduler);
    engine =
        std::make_unique<TInProcessEngine>(base.Path(), api::TServerOptions::Defaults(), [this](net::TRouter& router) {
          suite::RegisterSuiteCore(router, *manager);
          suite::business::RegisterBusiness(router, *manager);
          // Stands in for staff access: a caller whose role may not delete
          // says so in a header of its own.
          router.SetRightsCheck([](const net::THttpRequest& request, net::TPermission permission) {
            // The header takes away the right to delete and nothing else; a request without it
            // passes for each permission.
            return !(permission == net::TPermission::kDelete && request.HasHeader("X-Test-Cannot-Delete"));
          });
        });
  }
  // The engine goes first: its routes were registered with a reference to the manager and must not
  // outlive it.
  void TearDown() override {
    engine.reset();
    manager.reset();
  }

  // Checks status and content type without stopping the test and returns the parsed body in any
  // case. The default is 200, so a test that expects a refusal names its status or uses
  // HttpRequest directly, as it must for other headers.
  Json Call(const std::string& method, const std::string& path, const std::string& body, long status = 200) {
    const THttpAnswer answer = HttpRequest(method, engine->Url(path), body, {"Content-Type: application/json"});
    EXPECT_EQ(answer.status, status) << method << " " << path << " answered " << answer.body;
    EXPECT_EQ(answer.Header("content-type"), "application/json; charset=utf-8");
    return Parsed(answer.body);
  }
  Json SaveCustomer(const Json& customer) { return Call("POST", "/api/zarvik/customers", customer.dump()); }
  // Reads the file itself and not the engine's answer, so it shows what would still be there after
  // a restart.
  Json StoredCustomers() { return Parsed(ReadFile(base.File("data/zarvik_customers.json"))); }

  // Members are destroyed in reverse order, so the folder outlasts what works in it. The pool
  // stands before the scheduler, which is built on it.
  TTempFolder base;
  platform::TClockPin clock_;
  jobs::TWorkerPool pool;
  jobs::TScheduler scheduler{pool};
  std::unique_ptr<suite::TZarvikManager> manager;
  std::unique_ptr<TInProcessEngine> engine;
};

TEST_F(BusinessTest, a_saved_customer_has_the_designed_members_and_answer) {
  EXPECT_EQ(Call("GET", "/api/zarvik/customers", "").dump(), R"({"ok":true,"customers":[]})");

  // The fields come with blanks around them, two of them in lower case, one as a number and one
  // under an unknown name, so a single save shows how each of these is treated.
  const Json answer = SaveCustomer({{"name", " Jane Doe "},
                                    {"phone", " 0700 000 001 "},
                                    {"email", " jane@example.com"},
                                    {"kraPin", " a123x "},
                                    {"address", " Moi Avenue "},
                                    {"nfcTag", " 04a1b2 "},
                                    {"notes", 42},
                                    {"extra", "not stored"}});
  EXPECT_EQ(KeysOf(answer), (std::vector<std::string>{"ok", "customer", "customers", "message"}));
  EXPECT_EQ(answer["message"], "Customer saved for instant recall!");
  const Json& customer = answer["customer"];
  EXPECT_EQ(KeysOf(customer), (std::vector<std::string>{"id", "name", "phone", "email", "kraPin", "address", "nfcTag",
                                                        "notes", "updatedAt"}));
  // The length is 5 for "CUST-", 14 for the date and time and 3 for the milliseconds. The last
  // three digits are not compared, since the pinned time is given to the second.
  const std::string id = customer["id"];
  // "CUST-" and the save time to the millisecond, on the pinned clock.
  EXPECT_EQ(id.size(), 22u) << id;
  EXPECT_EQ(id.substr(0, 19), "CUST-20260615103005") << id;
  EXPECT_EQ(customer["name"], "Jane Doe");
  EXPECT_EQ(customer["phone"], "0700 000 001");
  EXPECT_EQ(customer["email"], "jane@example.com");
  EXPECT_EQ(customer["kraPin"], "A123X");
  EXPECT_EQ(customer["address"], "Moi Avenue");
  EXPECT_EQ(customer["nfcTag"], "04A1B2");
  EXPECT_EQ(customer["notes"], "") << "a member that is not text counts as empty";
  EXPECT_EQ(customer["updatedAt"], "2026-06-15 10:30:05");
  // The list in the answer already holds the new customer, with the same members as the single
  // one. The next two lines check that the file and a later GET agree with it.
  EXPECT_EQ(answer["customers"], Json::array({customer}));
  EXPECT_EQ(StoredCustomers(), answer["customers"]);
  EXPECT_EQ(Call("GET", "/api/zarvik/customers", "")["customers"], answer["customers"]);
}

TEST_F(BusinessTest, saves_replace_by_id_or_by_name_and_phone_and_deletes_remove_by_id) {
  // The steps share one list and run in order, so each expected list builds on the step before it,
  // and a step put in between changes those that follow. The name is matched without regard to
  // case, the phone exactly: "0700000001" does not match "0700 000 001". Ids and the action are
  // sent with blanks or capitals in places to show that these make no difference.
  struct TStep {
    const char* what;
    const char* method;
    std::string path;
    Json body;
    std::vector<std::string> names_after;  // the stored list, newest first
  } steps[] = {
      {"first save",
       "POST",
       "/api/zarvik/customers",
       {{"name", " Jane Doe "}, {"phone", "0700 000 001"}},
       {"Jane Doe"}},
      {"same name and phone, no id: replaced",
       "POST",
       "/api/zarvik/customers",
       {{"name", "Jane Doe"}, {"phone", "0700 000 001"}},
       {"Jane Doe"}},
      {"name in other case, same phone: replaced",
       "POST",
       "/api/zarvik/customers",
       {{"name", "jane doe"}, {"phone", "0700 000 001"}},
       {"jane doe"}},
      {"same name, other phone: both stay",
       "POST",
       "/api/zarvik/customers",
       {{"name", "Jane Doe"}, {"phone", "0711 111 111"}},
       {"Jane Doe", "jane doe"}},
      {"phone compared exactly",
       "POST",
       "/api/zarvik/customers",
       {{"name", "JANE DOE"}, {"phone", "0700000001"}},
       {"JANE DOE", "Jane Doe", "jane doe"}},
      {"id CUST-1",
       "POST",
       "/api/zarvik/customers",
       {{"id", "CUST-1"}, {"name", "A"}},
       {"A", "JANE DOE", "Jane Doe", "jane doe"}},
      {"same id, new name: replaced and moved to the front",
       "POST",
       "/api/zarvik/customers",
       {{"id", " CUST-1 "}, {"name", "B"}},
       {"B", "JANE DOE", "Jane Doe", "jane doe"}},
      {"an unknown id removes nothing",
       "DELETE",
       "/api/zarvik/customers?id=CUST-404",
       Json::object(),
       {"B", "JANE DOE", "Jane Doe", "jane doe"}},
      {"DELETE by query",
       "DELETE",
       "/api/zarvik/customers?id=CUST-1",
       Json::object(),
       {"JANE DOE", "Jane Doe", "jane doe"}},
      {"id CUST-2",
       "POST",
       "/api/zarvik/customers",
       {{"id", "CUST-2"}, {"name", "C"}},
       {"C", "JANE DOE", "Jane Doe", "jane doe"}},
      {"POST with action Delete",
       "POST",
       "/api/zarvik/customers",
       {{"action", "Delete"}, {"id", " CUST-2 "}},
       {"JANE DOE", "Jane Doe", "jane doe"}},
  };
  std::string first_id;
  for (const TStep& step : steps) {
    SCOPED_TRACE(step.what);
    const Json answer = Call(step.method, step.path, step.body.dump());
    EXPECT_EQ(answer["ok"], true);
    EXPECT_EQ(NamesOf(answer["customers"]), step.names_after);
    EXPECT_EQ(StoredCustomers(), answer["customers"]);
    // True for the first three saves, which leave one customer and send a name. The first sets
    // first_id, and the two after it must differ from that id even though the clock is pinned. The
    // deletes send no name and later saves leave more than one customer, so they skip this.
    if (step.names_after.size() == 1 && step.body.contains("name")) {
      // The second save without an id got an id of its own.
      const std::string id = answer["customer"]["id"];
      EXPECT_NE(id, first_id);
      if (first_id.empty()) first_id = id;
    }
  }
}

TEST_F(BusinessTest, deleting_by_post_needs_the_right_to_delete) {
  SaveCustomer({{"id", "CUST-1"}, {"name", "Achieng"}});
  // Call sends a fixed set of headers, so the caller without the right to delete has to go through
  // HttpRequest.
  const std::vector<std::string> cannot_delete = {"Content-Type: application/json", "X-Test-Cannot-Delete: 1"};
  // The method is POST, but the action in the body makes it a delete, and so the right to delete
  // is what counts.
  const THttpAnswer refused =
      HttpRequest("POST", engine->Url("/api/zarvik/customers"), R"({"action":"delete","id":"CUST-1"})", cannot_delete);
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body,
            R"({"ok":false,"rbacDenied":true,"error":"This action is restricted by your administrator."})");
  // Read from the file, to show that the refusal came before anything was removed.
  EXPECT_EQ(NamesOf(StoredCustomers()), std::vector<std::string>{"Achieng"});
  // Saving is still open to that caller; with the right the delete goes through.
  EXPECT_EQ(HttpRequest("POST", engine->Url("/api/zarvik/customers"), R"({"name":"Baraka"})", cannot_delete).status,
            200);
  // Sent through Call and so without the header. Baraka alone is left, which also shows that the
  // save made by the restricted caller was kept.
  EXPECT_EQ(NamesOf(Call("POST", "/api/zarvik/customers", R"({"action":"DELETE","id":"CUST-1"})")["customers"]),
            std::vector<std::string>{"Baraka"});
}

TEST_F(BusinessTest, oversized_customers_and_profiles_are_refused_and_nothing_is_written) {
  const std::string too_long(suite::business::kMaxFieldBytes + 1, 'x');
  // The last case puts a blank on either side of this, which makes two bytes more than the limit.
  // It is taken, so the length that counts is the one after trimming.
  const std::string longest(suite::business::kMaxFieldBytes, 'x');
  Json many = Json::object();
  // The loop runs up to and including the limit, so the object has one member too many.
  for (std::size_t i = 0; i <= suite::business::kMaxProfileMembers; ++i) many["f" + std::to_string(i)] = "v";
  // Builds the whole expected body, so the comparison covers the order of the members and shows
  // that the refusal holds nothing else.
  const auto refusal = [](const char* message) { return Json{{"ok", false}, {"error", message}}.dump(); };
  struct TCase {
    const char* what;
    const char* path;
    Json body;
    std::string answer;  // "" when the save is taken
  } cases[] = {
      {"customer notes over the limit",
       "/api/zarvik/customers",
       {{"name", "A"}, {"notes", too_long}},
       refusal(suite::business::kCustomerTooLong)},
      {"customer name over the limit",
       "/api/zarvik/customers",
       {{"name", too_long}},
       refusal(suite::business::kCustomerTooLong)},
      {"customer id over the limit",
       "/api/zarvik/customers",
       {{"id", too_long}, {"name", "A"}},
       refusal(suite::business::kCustomerTooLong)},
      {"profile value over the limit",
       "/api/zarvik/business-profile",
       {{"businessName", too_long}},
       refusal(suite::business::kProfileTooLarge)},
      {"profile member name over the limit",
       "/api/zarvik/business-profile",
       {{std::string(suite::business::kMaxProfileNameBytes + 1, 'n'), "x"}},
       refusal(suite::business::kProfileTooLarge)},
      {"too many profile members", "/api/zarvik/business-profile", many, refusal(suite::business::kProfileTooLarge)},
      {"customer notes at the limit", "/api/zarvik/customers", {{"name", "A"}, {"notes", " " + longest + " "}}, ""},
  };
  // The accepted case has to stay last. Each refused case checks that neither file exists, and a
  // save that went through earlier would have created the customer file.
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    const THttpAnswer answer = HttpRequest("POST", engine->Url(c.path), c.body.dump(), {});
    if (c.answer.empty()) {
      EXPECT_EQ(answer.status, 200);
      continue;
    }
    // The size limits answer 422 for customers and profiles alike, and the message tells which of
    // the two was refused.
    EXPECT_EQ(answer.status, 422);
    EXPECT_EQ(answer.body, c.answer);
    EXPECT_FALSE(std::filesystem::exists(base.File("data/zarvik_customers.json")));
    EXPECT_FALSE(std::filesystem::exists(base.File("data/zarvik_business.json")));
  }
}

TEST_F(BusinessTest, a_full_customer_list_takes_changes_but_no_new_customer) {
  // The list is written straight to the file with exactly the highest number of customers, C0
  // upwards. This takes one write, where filling it by requests would take a save for each
  // customer.
  Json full = Json::array();
  for (std::size_t i = 0; i < suite::business::kMaxCustomers; ++i)
    full.push_back({{"id", "C" + std::to_string(i)}, {"name", "N" + std::to_string(i)}, {"phone", ""}});
  std::filesystem::create_directories(base.File("data"));
  WriteFile(base.File("data/zarvik_customers.json"), full.dump());

  // This customer has no id, and its name matches none of the stored ones, so it could only be
  // added and not replace another.
  const THttpAnswer refused = HttpRequest("POST", engine->Url("/api/zarvik/customers"), R"({"name":"One more"})", {});
  EXPECT_EQ(refused.status, 422);
  EXPECT_EQ(refused.body, Json({{"ok", false}, {"error", suite::business::kCustomersFull}}).dump());
  // The refused customer was not written, and none of the stored ones was pushed out to make room
  // for it.
  EXPECT_EQ(StoredCustomers().size(), suite::business::kMaxCustomers);
  // An existing customer may still be changed, and one removed makes room.
  EXPECT_EQ(SaveCustomer({{"id", "C7"}, {"name", "Renamed"}})["customer"]["name"], "Renamed");
  // With C8 gone the list is one below the limit, and the save that was refused before now brings
  // it back to exactly the limit.
  Call("DELETE", "/api/zarvik/customers?id=C8", "");
  EXPECT_EQ(SaveCustomer({{"name", "One more"}})["customers"].size(), suite::business::kMaxCustomers);
}

TEST_F(BusinessTest, a_customer_without_a_name_is_refused_and_nothing_is_written) {
  // A blank name, a name that is a number, broken JSON and an empty body all count as a customer
  // without a name. Malformed JSON gets the same 422 and message and no error of its own.
  for (const std::string& body : {std::string(R"({"name":"   ","phone":"0700"})"), std::string(R"({"name":7})"),
                                  std::string("{oops"), std::string("")}) {
    SCOPED_TRACE(body);
    const THttpAnswer answer = HttpRequest("POST", engine->Url("/api/zarvik/customers"), body, {});
    EXPECT_EQ(answer.status, 422);
    EXPECT_EQ(answer.body, R"({"ok":false,"error":"Enter customer name."})");
  }
  // Checked after all four refusals: none of them created the file, not even with an empty list.
  EXPECT_FALSE(std::filesystem::exists(base.File("data/zarvik_customers.json")));
}

TEST_F(BusinessTest, the_profile_stores_any_member_as_text_in_the_order_first_added) {
  EXPECT_EQ(Call("GET", "/api/zarvik/business-profile", "").dump(), R"({"ok":true,"profile":{}})");

  // The body is given as raw text, so the order of the members is the one written here. The
  // boolean is stored as an empty string and not left out, and the blanks around X are cut off.
  Json answer =
      Call("POST", "/api/zarvik/business-profile", R"({"businessName":" X ","vatRegistered":true,"kraPin":"P051"})");
  EXPECT_EQ(answer.dump(), R"({"ok":true,"profile":{"businessName":"X","vatRegistered":"","kraPin":"P051"},)"
                           R"("message":"Business details & Tax PIN saved."})");
  // An existing member keeps its place, a new one is appended, the rest stay.
  answer = Call("POST", "/api/zarvik/business-profile", R"({"phone":"0700","businessName":"Y Pharmacy"})");
  // Two members are sent, phone first, yet businessName stays in front with its new value and
  // phone goes to the end. This shows that a save merges into the stored profile and does not
  // replace it.
  const Json expected = Parsed(R"({"businessName":"Y Pharmacy","vatRegistered":"","kraPin":"P051","phone":"0700"})");
  // Comparing the dumped text checks the order of the members along with their values.
  EXPECT_EQ(answer["profile"].dump(), expected.dump());
  EXPECT_EQ(Call("GET", "/api/zarvik/business-profile", "")["profile"].dump(), expected.dump());
  // The same text is expected from the file and from the info route, so both must show the merged
  // profile and not just the members of the last save.
  EXPECT_EQ(Parsed(ReadFile(base.File("data/zarvik_business.json"))).dump(), expected.dump());
  EXPECT_EQ(Call("GET", "/api/zarvik/info", "")["businessProfile"].dump(), expected.dump());
}

// A save that read the list, changed it and wrote it back while another did the same would drop
// one of the two changes. Each save here uses an id or member name of its own, so a loss shows as
// a count below 6 * 8 = 48.
TEST_F(BusinessTest, concurrent_saves_lose_none_of_each_other) {
  constexpr int kThreads = 6;
  constexpr int kEach = 8;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value, since the loop variable moves on while the threads
    // run.
    threads.emplace_back([this, t] {
      for (int i = 0; i < kEach; ++i) {
        const std::string n = std::to_string(t) + "-" + std::to_string(i);
        // The status is not looked at here; a save that was refused or failed would be missing
        // from the final count just like a lost one.
        HttpRequest("POST", engine->Url("/api/zarvik/customers"),
                    Json{{"id", "C" + n}, {"name", "Customer " + n}}.dump(), {});
        HttpRequest("POST", engine->Url("/api/zarvik/business-profile"), Json{{"field" + n, n}}.dump(), {});
      }
    });
  }
  // The counts below mean something only when all threads have finished their saves.
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(StoredCustomers().size(), static_cast<std::size_t>(kThreads * kEach));
  EXPECT_EQ(Call("GET", "/api/zarvik/business-profile", "")["profile"].size(),
            static_cast<std::size_t>(kThreads * kEach));
}

TEST_F(BusinessTest, a_save_puts_back_a_removed_data_folder_and_a_broken_file_is_kept_aside) {
  // The folder is removed while the engine is running, so the save itself has to create it again;
  // no restart does it.
  std::filesystem::remove_all(base.File("data"));
  EXPECT_EQ(SaveCustomer({{"name", "Ann"}})["ok"], true);
  EXPECT_EQ(NamesOf(StoredCustomers()), std::vector<std::string>{"Ann"});

  // This is valid JSON but an object where a list belongs, so being able to parse the file is not
  // enough for it to be used.
  WriteFile(base.File("data/zarvik_customers.json"), R"({"not":"a list"})");
  EXPECT_EQ(Call("GET", "/api/zarvik/customers", "")["customers"], Json::array());
  // Ben is alone in the new list: Ann was in the file overwritten by the test, and nothing is
  // taken over from the unusable one.
  EXPECT_EQ(NamesOf(SaveCustomer({{"name", "Ben"}})["customers"]), std::vector<std::string>{"Ben"});
  int kept = 0;
  for (const auto& entry : std::filesystem::directory_iterator(base.File("data"))) {
    // Searching backwards from position 0 can match just at the start of the name, so this is a
    // test for the prefix. The ending after it is left open.
    if (entry.path().filename().string().rfind("zarvik_customers.json.broken-", 0) == 0) ++kept;
  }
  // Both the GET and the save came after the file was broken, and together they must leave one
  // copy aside, not one each.
  EXPECT_EQ(kept, 1) << "the unusable file is kept aside, not overwritten";
}

}  // namespace
}  // namespace apotrax::testing
