// Staff access in the test process: the document and its defaults, PIN
// hashes, sign-in with its lock, the five endpoints with their answers, and
// the gate, all through the engine's real server on loopback. The clock of
// the PIN lock is the test's own.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "jobs/scheduler.h"
#include "jobs/worker_pool.h"
#include "suite/core/identity.h"
#include "suite/core/routes.h"
#include "suite/core/uzarvik.h"
#include "suite/staff/staff.h"
#include "tests/support/engine_inprocess.h"
#include "tests/support/http_client.h"
#include "tests/support/raw_socket.h"
#include "tests/support/temp_folder.h"
#include "zarvik_settings.h"

namespace apotrax::testing {
namespace {

using Json = nlohmann::ordered_json;
namespace staff = suite::staff;

// Text that isn't JSON gives a discarded value here instead of an exception. A later value() on it
// throws, so a broken answer still fails the test that looks into it.
Json Parsed(const std::string& text) {
  return Json::parse(text, nullptr, /*allow_exceptions=*/false);
}

// A user of the staff list as the owner's screen sends it.
Json User(const std::string& id, const std::string& role, const std::string& pin, bool active = true) {
  // The display name is the id plus " name", so the expected audit actors and refusal texts can be
  // written out, as in "usr-cash name".
  Json user = {{"id", id}, {"name", id + " name"}, {"username", id}, {"roleId", role}, {"active", active}};
  // An empty PIN leaves the key out altogether, which is how a save says that it sets no PIN for
  // this user.
  if (!pin.empty()) user["pin"] = pin;
  return user;
}

// Each test gets its own data folder, manager, staff access and running engine, so staff access
// starts off and no document is on disk. Requests go over HTTP, while the stored document is read
// and edited straight from the folder.
class StaffTest : public ::testing::Test {
 protected:
  // The members are built in the order of their declaration, so pool_ exists before scheduler_
  // takes it. The three owned objects follow in the body because each needs the one before it.
  StaffTest() : scheduler_(pool_), now_(std::chrono::steady_clock::now()) {
    manager_ =
        std::make_unique<suite::TZarvikManager>(suite::kAppSlug, suite::kAppName, base.Path(), 0, pool_, scheduler_);
    // Staff access asks this function for the time. now_ moves only through Advance, so a test can
    // stand exactly on either side of a time limit without waiting.
    staff_ = std::make_unique<staff::TStaffAccess>(*manager_, [this] {
      std::lock_guard<std::mutex> lock(now_mutex_);  // read on the server's threads
      return now_;
    });
    // The routes are registered from *manager_ and *staff_, so both must exist before the engine
    // is made.
    engine_ =
        std::make_unique<TInProcessEngine>(base.Path(), api::TServerOptions::Defaults(), [this](net::TRouter& router) {
          suite::RegisterSuiteCore(router, *manager_);
          staff::RegisterStaff(router, *staff_);
        });
  }
  // Torn down in the reverse order of construction: the server stops before the objects its routes
  // were registered with go away, and staff access goes before the manager it was built on.
  ~StaffTest() override {
    engine_.reset();
    staff_.reset();
    manager_.reset();
  }

  // `host` "127.0.0.1" is the till itself; another address is another device.
  THttpAnswer Call(const std::string& method, const std::string& path, const Json& body = Json(),
                   const std::string& token = "", const std::string& host = "127.0.0.1") {
    std::vector<std::string> headers = {"Content-Type: application/json"};
    // A token given here travels in the header. Tests that want it in the body or the query put it
    // there themselves and leave this argument empty.
    if (!token.empty()) headers.push_back(std::string(staff::kTokenHeader) + ": " + token);
    // A null body is sent as no body at all; dumping it would send the text "null".
    return HttpRequest(method, "http://" + host + ":" + std::to_string(engine_->Port()) + path,
                       body.is_null() ? "" : body.dump(), headers);
  }
  // Calls from the till and checks the status without stopping the test, so the parsed answer
  // comes back even after a mismatch. Requests from another device have to use Call.
  Json CallJson(const std::string& method, const std::string& path, const Json& body, long status,
                const std::string& token = "") {
    const THttpAnswer answer = Call(method, path, body, token);
    EXPECT_EQ(answer.status, status) << method << " " << path << ": " << answer.body;
    return Parsed(answer.body);
  }
  // Sends the token in the query rather than the header. The 200 is expected for a dead token too,
  // so callers must look at currentUser to learn whether a session lives.
  Json Config(const std::string& token = "") {
    return CallJson("GET", std::string(staff::kConfigPath) + (token.empty() ? "" : "?token=" + token), Json(), 200);
  }
  // Reads the file itself, which shows what the served config leaves out, such as the PIN hashes,
  // and the audit log without needing a session.
  Json StoredDocument() { return Parsed(ReadFile(base.File("data/zarvik_rbac.json"))); }

  // Saves the staff list with staff access on: an owner with PIN 1234 and
  // one user of each other role with PIN 1111 (the viewer 3333).
  void TurnOn() {
    // The order matters, as tests address users by position: 0 is the owner, 1 the cashier, 2 the
    // viewer, 3 the accountant and 4 the manager.
    Json users = Json::array({User("usr-admin", "admin", "1234"), User("usr-cash", "cashier", "1111"),
                              User("usr-view", "viewer", "3333"), User("usr-acct", "accountant", "1111"),
                              User("usr-mgr", "manager", "1111")});
    // No token or owner PIN is sent, which is accepted because staff access is still off. A second
    // call in the same test would be refused.
    CallJson("POST", staff::kSavePath, {{"enabled", true}, {"users", users}}, 200);
  }
  // For sign-ins that should succeed, as it expects 200. Tests of a refusal use Call and compare
  // the body.
  std::string SignIn(const std::string& user, const std::string& pin) {
    const Json answer = CallJson("POST", staff::kLoginPath, {{"userId", user}, {"pin", pin}}, 200);
    return answer.value("token", "");
  }

  // Declared first and so destroyed last: the folder outlives everything that may still write into
  // it.
  TTempFolder base;
  jobs::TWorkerPool pool_;
  jobs::TScheduler scheduler_;
  // Moves the staff clock on; the server's threads read it.
  void Advance(std::chrono::steady_clock::duration by) {
    // The same lock as in the clock function given to staff access, since a server thread may be
    // reading the time at this moment.
    std::lock_guard<std::mutex> lock(now_mutex_);
    now_ += by;
  }
  std::mutex now_mutex_;
  std::chrono::steady_clock::time_point now_;
  // Declared after the clock and its mutex, so both are ready before staff access can ask for the
  // time.
  std::unique_ptr<suite::TZarvikManager> manager_;
  std::unique_ptr<staff::TStaffAccess> staff_;
  std::unique_ptr<TInProcessEngine> engine_;
};

TEST(StaffPins, designed_form_and_salted_form_match_only_their_user_and_pin) {
  // The spaces around the id and the PIN are trimmed before hashing, so this must equal the hash
  // of "usr-1" and "1234".
  const std::string designed = staff::HashStaffPin(" usr-1 ", " 1234 ");
  // Spells out the hashed text: the label, then the slug, the user id and the PIN joined by bars.
  // Hashes already stored in this form stop matching if any part of it changes.
  EXPECT_EQ(designed, suite::Sha256HexLower(std::string(suite::settings::kStaffPinLabel) + "apotrax-pos|usr-1|1234"));
  // A PIN that is blank after trimming gives an empty hash, which stands for "no PIN" rather than
  // for the hash of an empty text.
  EXPECT_EQ(staff::HashStaffPin("usr-1", "   "), "");
  EXPECT_EQ(staff::HashStaffPinSalted("usr-1", ""), "");

  const std::string salted = staff::HashStaffPinSalted("usr-1", "1234");
  const std::string again = staff::HashStaffPinSalted("usr-1", "1234");
  // Four fields split by dollar signs: the scheme, a decimal number, 32 hex digits and 64 hex
  // digits. The last is 32 bytes, the length of a SHA-256 result.
  EXPECT_TRUE(std::regex_match(salted, std::regex(R"(pbkdf2-sha256\$[0-9]+\$[0-9a-f]{32}\$[0-9a-f]{64})"))) << salted;
  EXPECT_NE(salted, again) << "each hash has its own salt";

  // The same hash in capitals must not match, as the stored hex is compared case by case.
  std::string upper = designed;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string bad_key = salted;
  // Changes exactly one digit whatever it was: a '0' becomes '1' and anything else becomes '0'.
  bad_key.back() = bad_key.back() == '0' ? '1' : '0';
  // The rows cover both hash forms. " 1234" matches because the PIN is trimmed, but "USR-1 " does
  // not because the case of the id counts. An empty stored hash matches nothing, not even an empty
  // PIN, and a salted form with a bad number or an empty field is a plain mismatch, not an error.
  struct Case {
    std::string stored, user, pin;
    bool matches;
  } cases[] = {
      {designed, "usr-1", "1234", true},
      {designed, "USR-1 ", "1234", false},
      {designed, "usr-1", "1235", false},
      {salted, "usr-1", " 1234", true},
      {again, "usr-1", "1234", true},
      {salted, "usr-2", "1234", false},
      {salted, "usr-1", "4321", false},
      {bad_key, "usr-1", "1234", false},
      {upper, "usr-1", "1234", false},
      {"", "usr-1", "", false},
      {designed, "usr-1", "", false},
      {"pbkdf2-sha256$x$00$00", "usr-1", "1", false},
      {"pbkdf2-sha256$1$$" + designed, "usr-1", "1234", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored + " / " + c.user + " / " + c.pin);
    EXPECT_EQ(staff::StaffPinMatches(c.stored, c.user, c.pin), c.matches);
  }
}

TEST(StaffPermissions, role_flags_full_access_and_custom_permissions_decide) {
  Json document = staff::DefaultRbacConfig();
  document["roles"].erase(0);  // the admin role object is gone; role id admin still counts
  // Written in capitals and without an "active" key: the role id is compared without regard to
  // case, and a user counts as active unless the document says otherwise.
  const Json owner = {{"id", "o"}, {"roleId", "ADMIN"}};
  const Json cashier = {{"id", "c"}, {"roleId", "cashier"}};
  // Custom permissions replace those of the role instead of adding to them. The viewer role may
  // print, yet this user may export and not print, since the own list names canExport alone.
  const Json custom = {
      {"id", "x"}, {"roleId", "viewer"}, {"useCustomPermissions", true}, {"actions", {{"canExport", true}}}};
  const Json inactive = {{"id", "i"}, {"roleId", "ADMIN"}, {"active", false}};
  // A role that the document does not hold grants nothing, not even printing, which all five
  // default roles have.
  const Json orphan = {{"id", "z"}, {"roleId", "gone"}};
  // A null user stands for a caller nobody is signed in as, who must be refused like any other
  // without the flag.
  struct Case {
    const Json* user;
    const char* action;
    bool allowed;
  } cases[] = {
      {&owner, "canManageUsers", true}, {&cashier, "canCreate", true}, {&cashier, "canEdit", false},
      {&cashier, "canPrint", true},     {&custom, "canExport", true},  {&custom, "canPrint", false},
      {&inactive, "canCreate", false},  {&orphan, "canPrint", false},  {nullptr, "canPrint", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.user ? c.user->dump() : "none") + " " + c.action);
    EXPECT_EQ(staff::HasStaffPermission(document, c.user, c.action), c.allowed);
  }
}

TEST(StaffPermissions, stock_rights_follow_the_document_and_default_to_owner_and_managers) {
  using net::TPermission;
  const Json fresh = staff::DefaultRbacConfig();
  // A document saved before the stock flags existed.
  Json older = fresh;
  // With the flags missing, the answer has to come from the role: the owner and the manager keep
  // the stock rights and the cashier gets none.
  for (Json& role : older["roles"])
    for (const char* flag : {"canAdjustStock", "canApproveCount", "canRefund"}) role["actions"].erase(flag);
  // One that names them against the defaults.
  Json named = fresh;
  // Just two flags are turned against the defaults. The manager's canRefund is left alone, so the
  // table can show that losing one right does not take the others along.
  for (Json& role : named["roles"]) {
    if (role["id"] == "cashier") role["actions"]["canRefund"] = true;
    if (role["id"] == "manager") role["actions"]["canAdjustStock"] = false;
  }
  const Json owner = {{"id", "o"}, {"roleId", "admin"}};
  const Json manager = {{"id", "m"}, {"roleId", "manager"}};
  const Json cashier = {{"id", "c"}, {"roleId", "cashier"}};
  // Here the user's own list grants a stock right that the cashier role lacks.
  const Json custom_cashier = {
      {"id", "k"}, {"roleId", "cashier"}, {"useCustomPermissions", true}, {"actions", {{"canAdjustStock", true}}}};
  struct Case {
    const Json* document;
    const Json* user;
    TPermission permission;
    bool allowed;
  } cases[] = {
      {&fresh, &owner, TPermission::kRefund, true},
      {&fresh, &manager, TPermission::kApproveCount, true},
      {&fresh, &cashier, TPermission::kRefund, false},
      {&fresh, &cashier, TPermission::kAdjustStock, false},
      {&older, &manager, TPermission::kAdjustStock, true},
      {&older, &cashier, TPermission::kRefund, false},
      {&older, &owner, TPermission::kApproveCount, true},
      {&named, &cashier, TPermission::kRefund, true},
      {&named, &manager, TPermission::kAdjustStock, false},
      {&named, &manager, TPermission::kRefund, true},
      {&fresh, &custom_cashier, TPermission::kAdjustStock, true},
      {&fresh, nullptr, TPermission::kRefund, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE((c.user ? c.user->dump() : "none") + " " + std::to_string(static_cast<int>(c.permission)));
    // Asks the static check directly with each document, so no server answer or stored file takes
    // part in the result.
    EXPECT_EQ(staff::TStaffAccess::HasRight(*c.document, c.user, c.permission), c.allowed);
  }
}

TEST_F(StaffTest, default_document_is_served_without_being_written_and_everything_passes) {
  const Json config = Config();
  EXPECT_EQ(config["ok"], true);
  EXPECT_EQ(config["enabled"], false);
  EXPECT_EQ(config["autoLockMinutes"], 0);
  // The JSON type keeps the order of the keys as sent, so this comparison fixes their order as
  // well as their names.
  std::vector<std::string> keys;
  for (const auto& [key, value] : config.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"ok", "enabled", "requireLoginOnStart", "autoLockMinutes", "roles", "users",
                                            "currentUser", "auditLog"}));
  // The five roles with their action rows: create, edit, delete, export,
  // print, view financials, manage settings, manage users.
  const std::vector<std::pair<std::string, std::string>> rows = {{"admin", "YYYYYYYY"},
                                                                 {"manager", "YY-YYY--"},
                                                                 {"cashier", "Y---Y---"},
                                                                 {"accountant", "---YYY--"},
                                                                 {"viewer", "----Y---"}};
  // Stops the test on a wrong count, because the loop below indexes the served roles by the rows
  // of the table.
  ASSERT_EQ(config["roles"].size(), rows.size());
  const char* actions[] = {"canCreate", "canEdit",           "canDelete",         "canExport",
                           "canPrint",  "canViewFinancials", "canManageSettings", "canManageUsers"};
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Json& role = config["roles"][i];
    EXPECT_EQ(role["id"], rows[i].first);
    EXPECT_EQ(role["isSystem"], true);
    std::string got;
    // Builds a row in the order of the action list. The manager gives "YY-YYY--": create and edit,
    // no delete, then export, print and financials, and neither settings nor users.
    for (const char* action : actions) got += role["actions"][action].get<bool>() ? 'Y' : '-';
    EXPECT_EQ(got, rows[i].second) << rows[i].first;
  }
  EXPECT_EQ(config["roles"][2]["allowedViews"], Json::array({"__preset_frontdesk__"}));
  EXPECT_EQ(config["roles"][4]["allowedSuiteTabs"], Json::array());
  ASSERT_EQ(config["users"].size(), 1u);
  EXPECT_EQ(config["users"][0]["id"], "usr-admin");
  EXPECT_EQ(config["users"][0]["hasPin"], false);
  // The served list says whether a PIN is set through hasPin and leaves the hash itself out.
  EXPECT_FALSE(config["users"][0].contains("pinHash"));
  // While staff access is off, a caller without a session counts as the owner.
  EXPECT_EQ(config["currentUser"]["id"], "usr-admin");
  // Reading the config must not create the file; the defaults live in memory until the first save.
  EXPECT_FALSE(std::filesystem::exists(base.File("data/zarvik_rbac.json")));

  // Off: no session is needed for anything, DELETE included.
  EXPECT_NE(Call("DELETE", "/api/product?id=1").status, 401);
  // Just the gate's 401 is ruled out; whatever else the route answers does not matter here.
  EXPECT_NE(Call("POST", "/api/settings", {{"outletName", "Open Shop"}}).status, 401);
}

TEST_F(StaffTest, sign_in_answers_and_audits_each_outcome) {
  TurnOn();
  // A missing PIN is treated as a wrong one. An empty userId falls back to the username, which is
  // found regardless of case, and the PIN is trimmed, so "USR-CASH" with " 1111 " signs the
  // cashier in.
  struct Case {
    Json request;
    long status;
    std::string body;  // exact, or "" for a successful sign-in
  } cases[] = {
      {{{"userId", "nobody"}, {"pin", "1"}}, 404, staff::kUserNotFound},
      {{{"userId", "usr-cash"}, {"pin", "2222"}}, 401, staff::kIncorrectPin},
      {{{"userId", "usr-cash"}}, 401, staff::kIncorrectPin},
      {{{"userId", ""}, {"username", "USR-CASH"}, {"pin", " 1111 "}}, 200, ""},
      {{{"userId", "usr-view"}, {"pin", "3333"}}, 200, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request.dump());
    const THttpAnswer answer = Call("POST", staff::kLoginPath, c.request);
    EXPECT_EQ(answer.status, c.status) << answer.body;
    if (!c.body.empty()) {
      EXPECT_EQ(answer.body, c.body);
      continue;
    }
    const Json signed_in = Parsed(answer.body);
    // The token is a fixed prefix and 24 capital hex digits, which is 12 bytes.
    EXPECT_TRUE(std::regex_match(signed_in.value("token", ""), std::regex("ZVKSESS-[0-9A-F]{24}")));
    EXPECT_FALSE(signed_in["user"].contains("pinHash"));
    // The config inside the answer is already that of the new session, so the page needs no second
    // request to show the signed-in user.
    EXPECT_EQ(signed_in["config"]["token"], signed_in["token"]);
    EXPECT_EQ(signed_in["config"]["currentUser"]["id"], signed_in["user"]["id"]);
  }
  // The newest entry comes first. Entry 0 is the viewer, 1 the cashier, 2 the request without a
  // PIN and 3 the wrong PIN before it.
  const Json log = StoredDocument()["auditLog"];
  ASSERT_GE(log.size(), 4u);
  EXPECT_EQ(log[0]["event"], "Signed in (viewer)");
  EXPECT_EQ(log[1]["event"], "Signed in (cashier)");
  EXPECT_EQ(log[2]["event"], "Failed PIN sign-in attempt blocked");
  EXPECT_EQ(log[2]["actor"], "usr-cash name");

  // A suspended account is refused before its PIN is looked at; while staff
  // access is on, an account without a PIN (a document edited by hand) does
  // not sign in at all.
  Json document = StoredDocument();
  document["users"][1]["active"] = false;
  document["users"][2]["pinHash"] = "";
  // The file is changed underneath the running engine, and the next sign-in must go by its new
  // content.
  WriteFile(base.File("data/zarvik_rbac.json"), document.dump());
  // The PIN is the right one, so the answer shows that the suspension is checked first.
  EXPECT_EQ(Call("POST", staff::kLoginPath, {{"userId", "usr-cash"}, {"pin", "1111"}}).body, staff::kUserSuspended);
  EXPECT_EQ(Call("POST", staff::kLoginPath, {{"userId", "usr-view"}}).body, staff::kPinNotSet);
}

TEST_F(StaffTest, ten_wrong_pins_lock_the_user_for_five_minutes_and_are_logged_once) {
  TurnOn();
  // Signed in before the lock, because the audit log is shown to a session and is read further
  // down.
  const std::string owner = SignIn("usr-admin", "1234");
  for (int i = 0; i < 10; ++i)
    EXPECT_EQ(Call("POST", staff::kLoginPath, {{"userId", "usr-cash"}, {"pin", "9999"}}).body, staff::kIncorrectPin);
  // Locked: the right PIN gets the same answer; other users are not affected.
  EXPECT_EQ(Call("POST", staff::kLoginPath, {{"userId", "usr-cash"}, {"pin", "1111"}}).body, staff::kIncorrectPin);
  // The wrong PINs came from the till as well, so this shows that the lock is on the user and not
  // on the till.
  EXPECT_FALSE(SignIn("usr-acct", "1111").empty());

  const Json log = Config(owner)["auditLog"];
  int failed = 0, locked = 0;
  for (const Json& entry : log) {
    // Each comparison adds 0 or 1. The failures must come to kWrongPinsBeforeLock rather than to
    // the number of tries sent, since a try made while the lock holds gets no entry of its own.
    failed += entry["event"] == "Failed PIN sign-in attempt blocked";
    // Compares the beginning of the event alone, so the rest of its text may vary.
    locked += entry["event"].get<std::string>().rfind("Sign-in locked for 5 minutes", 0) == 0;
  }
  EXPECT_EQ(failed, staff::kWrongPinsBeforeLock);
  EXPECT_EQ(locked, 1);
  // The last entry is the oldest one, written by the save in TurnOn.
  EXPECT_EQ(log.back()["event"], "Updated staff users, roles & screen permissions") << "the real entries stay";

  // The clock stood still during the tries, so the lock began at the test's starting time. At 4:59
  // the right PIN is still refused, and that refused try must not prolong the lock, which ends at
  // 5:00 sharp.
  Advance(std::chrono::minutes(4) + std::chrono::seconds(59));
  EXPECT_EQ(Call("POST", staff::kLoginPath, {{"userId", "usr-cash"}, {"pin", "1111"}}).status, 401);
  Advance(std::chrono::seconds(1));
  EXPECT_FALSE(SignIn("usr-cash", "1111").empty());
}

TEST_F(StaffTest, the_owner_pin_of_a_save_is_locked_after_five_wrong_tries_as_well) {
  TurnOn();
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(Call("POST", staff::kSavePath, {{"adminPin", "0000"}, {"enabled", false}}).body, staff::kSaveDenied);
  // Locked: the right owner PIN is refused too, at the save and at the sign-in.
  EXPECT_EQ(Call("POST", staff::kSavePath, {{"adminPin", "1234"}, {"enabled", false}}).body, staff::kSaveDenied);
  // The owner PIN of a save and the sign-in share one count, so guesses cannot be spread over the
  // two routes.
  EXPECT_EQ(Call("POST", staff::kLoginPath, {{"userId", "usr-admin"}, {"pin", "1234"}}).body, staff::kIncorrectPin);
  Advance(staff::kPinLockTime);
  EXPECT_EQ(CallJson("POST", staff::kSavePath, {{"adminPin", "1234"}, {"enabled", false}}, 200)["enabled"], false);
}

TEST_F(StaffTest, a_pin_hash_of_the_older_form_signs_in_and_is_upgraded) {
  TurnOn();
  Json document = StoredDocument();
  // The hash is for a new PIN, 4455, so that a sign-in with it can only come from this edited
  // hash.
  document["users"][1]["pinHash"] = staff::HashStaffPin("usr-cash", "4455");
  WriteFile(base.File("data/zarvik_rbac.json"), document.dump());

  // The PIN set by TurnOn no longer works, which shows that the edited file is the one in force.
  EXPECT_EQ(Call("POST", staff::kLoginPath, {{"userId", "usr-cash"}, {"pin", "1111"}}).status, 401);
  EXPECT_FALSE(SignIn("usr-cash", "4455").empty());
  const std::string stored = StoredDocument()["users"][1]["pinHash"];
  // The sign-in is the moment of the upgrade, as it is when the plain PIN is at hand to be hashed
  // again with a salt.
  EXPECT_TRUE(staff::IsSaltedPinHash(stored)) << stored;
  EXPECT_TRUE(staff::StaffPinMatches(stored, "usr-cash", "4455"));
  // This second sign-in is checked against the salted form.
  EXPECT_FALSE(SignIn("usr-cash", "4455").empty());
}

TEST_F(StaffTest, save_refusals_and_the_owner_pin_rule) {
  const Json owner_without_pin = User("usr-admin", "admin", "");
  // An owner who is inactive does not count as an owner. The last row shows that the refusal names
  // the accounts without a PIN by their display name, here "c name".
  struct Case {
    const char* what;
    Json body;
    long status;
    const char* answer;
  } refusals[] = {
      {"no active owner",
       {{"users", Json::array({User("a", "admin", "1", false), User("b", "cashier", "")})}},
       422,
       staff::kOwnerRequired},
      {"on without an owner PIN",
       {{"enabled", true}, {"users", Json::array({owner_without_pin})}},
       422,
       staff::kOwnerPinRequired},
      {"on while a cashier has no PIN",
       {{"enabled", true}, {"users", Json::array({User("o", "admin", "1234"), User("c", "cashier", "")})}},
       422,
       R"({"ok":false,"error":"Every active staff account needs a 4-8 digit PIN while Staff Access is on. Set a PIN for: c name."})"},
  };
  for (const Case& c : refusals) {
    SCOPED_TRACE(c.what);
    const THttpAnswer answer = Call("POST", staff::kSavePath, c.body);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body, c.answer);
    // No save has succeeded yet, so the file must not exist at all. That also keeps the rows
    // independent of each other.
    EXPECT_FALSE(std::filesystem::exists(base.File("data/zarvik_rbac.json"))) << "nothing is written";
  }

  TurnOn();
  const Json document = StoredDocument();
  // The plain PIN arrives with a save and hasPin is made for the answer; neither belongs in the
  // stored document.
  for (const Json& user : document["users"]) {
    EXPECT_FALSE(user.contains("pin"));
    EXPECT_FALSE(user.contains("hasPin"));
  }
  EXPECT_TRUE(staff::IsSaltedPinHash(document["users"][0]["pinHash"]));

  // On: no session and no (or a wrong) owner PIN may not change the list; a
  // cashier's session may not either.
  const std::string cashier = SignIn("usr-cash", "1111");
  // One of the three bodies carries a wrong PIN, which stays below the lock, so the right owner
  // PIN still works further down.
  for (const Json& body : {Json{{"enabled", false}}, Json{{"enabled", false}, {"adminPin", "9999"}},
                           Json{{"enabled", false}, {"token", cashier}}}) {
    SCOPED_TRACE(body.dump());
    EXPECT_EQ(Call("POST", staff::kSavePath, body).body, staff::kSaveDenied);
  }
  EXPECT_EQ(StoredDocument()["enabled"], true);

  // The owner PIN without a session: allowed, saved in the owner's name, and
  // a session is opened for the owner.
  Json users = document["users"];
  // Sent without an id, which the save has to make up. It is the sixth user, at position 5, and
  // the id ends in that position.
  users.push_back({{"name", "New Cashier"}, {"roleId", "cashier"}, {"pin", "5555"}});
  // The list is the stored one, with hashes and no PINs, so the five older users must come out
  // with their hashes unchanged.
  const Json saved = CallJson("POST", staff::kSavePath,
                              {{"adminPin", "1234"}, {"users", users}, {"auditNote", " Added a cashier "}}, 200);
  EXPECT_EQ(saved["currentUser"]["id"], "usr-admin");
  EXPECT_TRUE(std::regex_match(saved.value("token", ""), std::regex("ZVKSESS-[0-9A-F]{24}")));
  const Json after = StoredDocument();
  EXPECT_TRUE(std::regex_match(after["users"][5]["id"].get<std::string>(), std::regex("usr-[0-9]+-5")));
  for (std::size_t i = 0; i < 5; ++i)
    EXPECT_EQ(after["users"][i].value("pinHash", ""), document["users"][i].value("pinHash", ""))
        << "PIN hashes kept without a pin";
  // The note is trimmed and takes the place of the standard text for a save.
  EXPECT_EQ(after["auditLog"][0]["event"], "Added a cashier");
  EXPECT_EQ(after["auditLog"][0]["actor"], "usr-admin name");
  // The cashier's session outlived the save.
  EXPECT_EQ(Config(cashier)["currentUser"]["id"], "usr-cash");
}

TEST_F(StaffTest, sessions_end_at_sign_out_and_at_once_when_the_user_is_suspended) {
  TurnOn();
  const std::string owner = SignIn("usr-admin", "1234");
  const std::string cashier = SignIn("usr-cash", "1111");
  // An empty sale is enough, since the test asks whether the gate lets the request through and not
  // whether a sale is made.
  const Json sale_ish = {{"items", Json::array()}};
  EXPECT_NE(Call("POST", "/api/sale", sale_ish, cashier).status, 401);

  Json users = StoredDocument()["users"];
  users[1]["active"] = false;
  // The body holds users but no "enabled", and staff access stays on, as the next refusal shows.
  CallJson("POST", staff::kSavePath, {{"token", owner}, {"users", users}}, 200);
  EXPECT_EQ(Call("POST", "/api/sale", sale_ish, cashier).body, staff::kSignInRequired);
  // A dead token is no error for the config route: it answers 200 and names nobody.
  EXPECT_TRUE(Config(cashier)["currentUser"].is_null());

  EXPECT_EQ(CallJson("POST", staff::kLogoutPath, {{"token", owner}}, 200), Json({{"ok", true}}));
  EXPECT_EQ(Config()["auditLog"], Json::array()) << "the log is not shown without a session";
  EXPECT_EQ(StoredDocument()["auditLog"][0]["event"], "Signed out / locked workstation");
  EXPECT_EQ(Call("POST", "/api/settings", {{"outletName", "x"}}, owner).body, staff::kSignInRequired);
  // Signing out with an unknown token is answered like any other, so signing out twice does no
  // harm.
  EXPECT_EQ(Call("POST", staff::kLogoutPath, {{"token", "ZVKSESS-000000000000000000000000"}}).body, staff::kOk);
}

TEST_F(StaffTest, audit_notes_are_marked_signed_by_the_session_rate_limited_and_never_push_out_pin_failures) {
  // Off: the till is the owner; a name in the body counts for nothing.
  EXPECT_EQ(Call("POST", staff::kAuditPath, {{"event", "Drawer opened"}, {"actor", " Jane "}}).body, staff::kOk);
  // A blank note is answered with ok but not recorded, which is why the log holds a single entry
  // below.
  EXPECT_EQ(Call("POST", staff::kAuditPath, {{"event", "  "}}).body, staff::kOk);
  Json log = StoredDocument()["auditLog"];
  ASSERT_EQ(log.size(), 1u);
  // The actor comes from the engine; the "Jane" in the body is ignored.
  EXPECT_EQ(log[0]["actor"], "Admin");
  EXPECT_EQ(log[0]["event"], "Staff note: Drawer opened");

  TurnOn();
  EXPECT_EQ(Call("POST", staff::kAuditPath, {{"event", "Forged"}, {"actor", "Owner"}}).body, staff::kSignInRequired);
  // This failure of the owner PIN is the entry that must still be in the log at the end.
  EXPECT_EQ(Call("POST", staff::kLoginPath, {{"userId", "usr-admin"}, {"pin", "0000"}}).status, 401);
  const std::string cashier = SignIn("usr-cash", "1111");
  // A note cannot pass for an entry of the engine's own.
  EXPECT_EQ(
      Call("POST", staff::kAuditPath, {{"event", "Signed in (admin)"}, {"actor", "Owner"}, {"token", cashier}}).body,
      staff::kOk);
  log = StoredDocument()["auditLog"];
  // The prefix is what tells a note from the engine's own "Signed in" entries.
  EXPECT_EQ(log[0]["event"], "Staff note: Signed in (admin)");
  EXPECT_EQ(log[0]["actor"], "usr-cash name");
  // Long notes are cut, never mid-character.
  const std::string long_note = std::string(199, 'a') + "\xC3\xA9" + "tail";
  EXPECT_EQ(Call("POST", staff::kAuditPath, {{"event", long_note}}, cashier).body, staff::kOk);
  EXPECT_EQ(StoredDocument()["auditLog"][0]["event"], "Staff note: " + std::string(199, 'a'));

  // Ten notes a minute; the eleventh waits for the minute to pass.
  for (int i = 2; i < staff::kAuditNotesPerMinute; ++i)
    EXPECT_EQ(Call("POST", staff::kAuditPath, {{"event", "note"}}, cashier).body, staff::kOk);
  // This session had already sent two notes, so the loop starts at 2 to fill up the allowance. The
  // clock has not moved, so this note falls into the same minute.
  const THttpAnswer refused = Call("POST", staff::kAuditPath, {{"event", "one too many"}}, cashier);
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.body, staff::kTooManyNotes);

  // Hours of notes fill the log, yet the failed owner PIN stays in it.
  for (int minute = 0; minute < 12; ++minute) {
    // A new minute gives a new allowance, so all the notes of this round are accepted.
    Advance(std::chrono::minutes(1));
    for (int i = 0; i < staff::kAuditNotesPerMinute; ++i)
      Call("POST", staff::kAuditPath, {{"event", "entry " + std::to_string(minute * 100 + i)}}, cashier);
  }
  log = StoredDocument()["auditLog"];
  // The log is full at its cap. The last note is 11 * 100 + 9 = 1109, and the oldest one kept is
  // 201: nine notes of minute 2 and ninety of minutes 3 to 11 make 99, and the failed PIN is the
  // hundredth entry.
  ASSERT_EQ(log.size(), static_cast<std::size_t>(staff::kAuditCap));
  EXPECT_EQ(log[0]["event"], "Staff note: entry 1109");
  // Entries are not dropped by age alone: the save in TurnOn is older than this failure and has
  // made way, while the failure stays.
  EXPECT_EQ(log.back()["event"], "Failed PIN sign-in attempt blocked");
  EXPECT_EQ(log[log.size() - 2]["event"], "Staff note: entry 201") << "the oldest note went first";
}

TEST_F(StaffTest, sessions_end_on_every_change_that_should_end_them) {
  // Opened while off (a token-less save, a sign-in with no PIN yet).
  const std::string from_save =
      CallJson("POST", staff::kSavePath, {{"users", Json::array({User("usr-admin", "admin", "")})}}, 200)
          .value("token", "");
  // While staff access is off, an owner without a PIN signs in with an empty one.
  const std::string from_sign_in = SignIn("usr-admin", "");
  // An empty token would make the refusals below pass without proving that a session was ended.
  ASSERT_FALSE(from_save.empty());
  // Turning on ends both; the save that turns it on opens a session only for
  // the owner who gives the PIN just set.
  Json users = Json::array(
      {User("usr-admin", "admin", "1234"), User("usr-cash", "cashier", "1111"), User("usr-mgr", "manager", "1111")});
  // Sent with the session opened while off and without an owner PIN. The save is accepted, yet the
  // answer carries no session, so the owner has to sign in with the new PIN.
  Json on = CallJson("POST", staff::kSavePath, {{"enabled", true}, {"users", users}}, 200, from_save);
  EXPECT_FALSE(on.contains("token"));
  EXPECT_TRUE(on["currentUser"].is_null());
  for (const std::string& token : {from_save, from_sign_in}) {
    EXPECT_EQ(Call("POST", "/api/settings", {{"outletName", "x"}}, token).body, staff::kSignInRequired);
  }
  // The old session cannot switch staff access off again either.
  EXPECT_EQ(Call("POST", staff::kSavePath, {{"enabled", false}}, from_save).body, staff::kSaveDenied);

  const std::string owner = SignIn("usr-admin", "1234");
  const auto stored_users = [&] { return StoredDocument()["users"]; };
  const auto save_users = [&](const Json& list) { return Call("POST", staff::kSavePath, {{"users", list}}, owner); };
  // Asking is itself a request of that session, so each call restarts its idle time; the idle
  // checks at the end depend on this.
  const auto alive = [&](const std::string& token) { return !Config(token)["currentUser"].is_null(); };

  // Kept outside the table because the first case changes the PIN and the later ones must sign in
  // with the new one, 2222.
  std::string cashier_pin = "1111";
  // The cases build on each other, as each starts from the stored list left by the one before: the
  // cashier gets a new PIN, becomes a viewer and then gets own permissions.
  struct Case {
    const char* what;
    std::function<void(Json&)> change;
  } cases[] = {
      {"a new PIN",
       [&](Json& list) {
         list[1]["pin"] = "2222";
         cashier_pin = "2222";
       }},
      {"another role", [](Json& list) { list[1]["roleId"] = "viewer"; }},
      {"own permissions",
       [](Json& list) {
         list[1]["useCustomPermissions"] = true;
         list[1]["actions"] = {{"canCreate", true}, {"canDelete", true}};
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string before = SignIn("usr-cash", cashier_pin);
    // Without this check, a session that never worked would look like one ended by the save.
    ASSERT_TRUE(alive(before));
    Json list = stored_users();
    c.change(list);
    ASSERT_EQ(save_users(list).status, 200);
    EXPECT_FALSE(alive(before));
    EXPECT_TRUE(alive(owner)) << "an unchanged user keeps the session";
  }

  // Suspended, then active again: the old session stays ended.
  const std::string manager = SignIn("usr-mgr", "1111");
  Json list = stored_users();
  // Position 2 is the manager here, because this test saved its own list of three and did not use
  // TurnOn.
  list[2]["active"] = false;
  ASSERT_EQ(save_users(list).status, 200);
  // The same list is sent again with one flag turned back, so nothing but the suspension in
  // between can have ended the session.
  list[2]["active"] = true;
  ASSERT_EQ(save_users(list).status, 200);
  EXPECT_FALSE(alive(manager));

  // Removed: the session ends, and the id is never given to another account.
  const std::string again = SignIn("usr-mgr", "1111");
  list = stored_users();
  list.erase(2);
  ASSERT_EQ(save_users(list).status, 200);
  EXPECT_FALSE(alive(again));
  // The removed manager's id comes back as an owner with another PIN, and the whole save must be
  // refused.
  list.push_back(User("usr-mgr", "admin", "9999"));
  const THttpAnswer reused = save_users(list);
  EXPECT_EQ(reused.status, 422);
  EXPECT_NE(reused.body.find("belonged to a removed account"), std::string::npos) << reused.body;
  // Still the owner and the cashier: the refused save changed nothing.
  EXPECT_EQ(stored_users().size(), 2u);

  // Idle: 12 hours without a request end a session; each request restarts the count.
  const std::string idle = SignIn("usr-admin", "1234");
  Advance(std::chrono::hours(11));
  EXPECT_TRUE(alive(idle));
  // 22 hours after the sign-in but 11 after the last request, so the session lives only because
  // the check before restarted the count.
  Advance(std::chrono::hours(11));
  EXPECT_TRUE(alive(idle));
  // One second over the full idle time since the last request.
  Advance(staff::kDefaultSessionIdle + std::chrono::seconds(1));
  EXPECT_FALSE(alive(idle));
}

TEST_F(StaffTest, another_device_cannot_lock_the_till_out_and_sees_names_only) {
  const std::string other = NonLoopbackIPv4();
  if (other.empty()) GTEST_SKIP() << "this machine has no IPv4 address besides loopback";
  TurnOn();
  // Unlike SignIn, this takes the address to call from and returns the raw answer, as most tries
  // here are meant to fail.
  const auto sign_in = [&](const std::string& user, const std::string& pin, const std::string& host) {
    return Call("POST", staff::kLoginPath, {{"userId", user}, {"pin", pin}}, "", host);
  };

  // The sign-in screen of another device: active names and whether a PIN is asked.
  const Json shown = Parsed(Call("GET", staff::kConfigPath, Json(), "", other).body);
  EXPECT_EQ(shown["roles"], Json::array());
  EXPECT_EQ(shown["auditLog"], Json::array());
  ASSERT_EQ(shown["users"].size(), 5u);
  // Compares the whole entry, so any further field shown to the device, such as the role, would
  // fail the test.
  EXPECT_EQ(shown["users"][1],
            Json({{"id", "usr-cash"}, {"name", "usr-cash name"}, {"username", "usr-cash"}, {"hasPin", true}}));

  // Five wrong owner PINs from the device lock the owner there, not at the till.
  for (int i = 0; i < staff::kWrongPinsBeforeLock; ++i)
    EXPECT_EQ(sign_in("usr-admin", "0000", other).body, staff::kIncorrectPin);
  // The PIN is right this time, which shows that the owner is locked on the device.
  EXPECT_EQ(sign_in("usr-admin", "1234", other).body, staff::kIncorrectPin);
  EXPECT_EQ(sign_in("usr-admin", "1234", "127.0.0.1").status, 200);
  // Sends "enabled" as it already is, so the owner PIN is tried without switching staff access
  // off.
  EXPECT_EQ(Call("POST", staff::kSavePath, {{"adminPin", "1234"}, {"enabled", true}}).status, 200)
      << "the owner PIN still works at the till";
  // The device, whatever account it tries, is locked after ten.
  for (int i = 0; i < staff::kWrongPinsPerDevice - staff::kWrongPinsBeforeLock; ++i)
    EXPECT_EQ(sign_in("usr-cash", "0000", other).body, staff::kIncorrectPin);
  // The accountant had no wrong try and the PIN is right, so this refusal comes from the lock on
  // the device.
  EXPECT_EQ(sign_in("usr-acct", "1111", other).body, staff::kIncorrectPin);
  EXPECT_EQ(sign_in("usr-acct", "1111", "127.0.0.1").status, 200);

  const Json log = StoredDocument()["auditLog"];
  int locks = 0;
  // Uses a shorter beginning than the lock test above, to count the locks of users and of the
  // device alike.
  for (const Json& entry : log) locks += entry["event"].get<std::string>().rfind("Sign-in locked", 0) == 0;
  EXPECT_EQ(locks, 3) << log.dump();  // the owner and the cashier on other devices, and the device

  // The device's own lock ends after the same time as the lock of a user.
  Advance(staff::kPinLockTime);
  EXPECT_EQ(sign_in("usr-admin", "1234", other).status, 200);
}

}  // namespace
}  // namespace apotrax::testing
