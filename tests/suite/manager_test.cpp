// The suite manager through the real server: the information answer of a
// fresh installation, the shell assets, the not-found answer, lenient
// bodies, notifications, broken data files, the error net, and the
// background pass with its hooks.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <regex>
#include <thread>

#include "suite/core/endpoints.h"
#include "suite/core/identity.h"
#include "suite/core/integrations.h"
#include "tests/suite/suite_fixture.h"
#include "tests/support/engine_process.h"
#include "tests/support/raw_socket.h"

namespace apotrax::testing {
namespace {

using suite::TZarvikManager;

// The result follows the order in which Json iterates. The lists compared with it are not
// alphabetical, so those checks pass only while Json keeps members in the order they were added.
std::vector<std::string> Keys(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& item : object.items()) keys.push_back(item.key());
  return keys;
}

// rfind with position 0 can match only at the very start, so a name that merely contains the
// prefix is left out. The directory iterator promises no order and throws if the folder is absent,
// so callers use only the count, or the one name when the count is 1.
std::vector<std::string> FilesStartingWith(const std::string& folder, const std::string& prefix) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    const std::string name = entry.path().filename();
    if (name.rfind(prefix, 0) == 0) names.push_back(name);
  }
  return names;
}

// Starts a new server on an empty folder for each test. The engine is created in SetUp, after the
// environment, folder and pinned clock are in place, and is released in TearDown while those
// members still exist.
class SuiteManager : public ::testing::Test {
 protected:
  // The pinned time makes stamps predictable: it appears as "2026-06-15 10:30:00" in a
  // notification and as "20260615-103000" in the name of a file kept aside.
  SuiteManager() : clock_({2026, 6, 15, 10, 30, 0}) {}
  void SetUp() override { engine = std::make_unique<TSuiteEngine>(base.Path()); }
  void TearDown() override { engine.reset(); }

  // Every call is a new request to the server, so a test that needs the state after a change must
  // call this again and not reuse an earlier answer.
  Json Info() { return engine->CallJson("GET", "/api/zarvik/info"); }
  Json Notifications() { return Info()["notifications"]; }

  // No value is given for either variable, so a setting in the developer's own shell cannot alter
  // the defaults expected below.
  TScopedEnv endpoints_{"ZARVIK_ENDPOINTS", std::nullopt};
  TScopedEnv api_base_{"ZARVIK_API_BASE", std::nullopt};
  TTempFolder base;
  platform::TClockPin clock_;
  // Held by pointer so that a test can put a server on another folder in its place.
  std::unique_ptr<TSuiteEngine> engine;
};

TEST_F(SuiteManager, a_fresh_base_folder_answers_info_with_every_member_in_order_and_the_designed_defaults) {
  const Json info = Info();
  // Comparing the whole key list catches a member that is missing, added or moved, which the
  // separate value checks below would not.
  EXPECT_EQ(Keys(info),
            (std::vector<std::string>{"ok", "appSlug", "appName", "version", "platform", "machineId", "lanPhoneURL",
                                      "productPageURL", "about", "update", "integrations", "businessProfile",
                                      "notifications", "hardware", "smsLogs", "tickets"}));
  EXPECT_EQ(info["ok"], true);
  EXPECT_EQ(info["appSlug"], "apotrax-pos");
  // The three escaped bytes are the UTF-8 form of the long dash, spelled out so the expectation
  // does not depend on the encoding of the source file.
  EXPECT_EQ(info["appName"], "ApotraxPOS \xE2\x80\x94 Pharmacy & Agro-Vet FEFO Guard");
  EXPECT_EQ(info["version"], "1.2.0");
  EXPECT_EQ(info["platform"], "linux64");
  const std::string id = info["machineId"];
  // regex_match must cover the whole string, so the id is exactly the prefix and 12 upper-case hex
  // digits; a lower-case digit or a longer id fails.
  EXPECT_TRUE(std::regex_match(id, std::regex("ZVM-[0-9A-F]{12}"))) << id;
  // Computing the id again from the same folder must give the same value, so it cannot be random
  // for each call.
  EXPECT_EQ(id, suite::MachineId(base.Path()));
  // The phone address must carry the port the server really listens on. Port 0 only asks the
  // system to choose one and would make a link that cannot be opened.
  const std::string port = std::to_string(engine->Manager().Port());
  EXPECT_NE(port, "0");
  EXPECT_EQ(info["lanPhoneURL"], "http://" + suite::LanAddress() + ":" + port + "/");
  EXPECT_EQ(info["productPageURL"], suite::ApiBase() + "/apps/apotrax-pos");
  EXPECT_EQ(Keys(info["about"]),
            (std::vector<std::string>{"company", "headquarters", "website", "aboutUrl", "email", "supportEmail",
                                      "enterpriseEmail", "phone", "whatsapp", "whatsappUrl"}));
  // Only the type is checked here, so the contact texts may change without touching this test.
  for (const auto& item : info["about"].items()) EXPECT_TRUE(item.value().is_string()) << item.key();
  EXPECT_EQ(info["update"], Json::parse(R"({"status":"up_to_date","currentVersion":"1.2.0","latestVersion":"1.2.0",)"
                                        R"("releaseNotes":"","readyToRestart":false})"));
  EXPECT_EQ(info["businessProfile"], Json::object());
  EXPECT_EQ(info["notifications"], Json::array());
  EXPECT_EQ(info["hardware"], Json::parse(R"({"printers":[],"modems":[]})"));
  EXPECT_EQ(info["smsLogs"], Json::array());
  EXPECT_EQ(info["tickets"], Json::array());

  // Secrets may show only as a Configured flag and, for most, a Mask. Because the list is exact, a
  // member that exposed a raw secret would fail here as an extra key.
  const Json& in = info["integrations"];
  EXPECT_EQ(Keys(in), (std::vector<std::string>{"paystackPublicKey",
                                                "paystackSecretConfigured",
                                                "paystackSecretMask",
                                                "paystackCurrency",
                                                "paypalClientId",
                                                "paypalSecretConfigured",
                                                "paypalSecretMask",
                                                "paypalMode",
                                                "mspaceEndpoint",
                                                "mspaceApiKeyConfigured",
                                                "mspaceApiKeyMask",
                                                "mspaceUsername",
                                                "mspaceSenderId",
                                                "mspaceMethod",
                                                "smsProvider",
                                                "smsProviderConfig",
                                                "emailProvider",
                                                "emailProviderConfig",
                                                "waProvider",
                                                "waProviderConfig",
                                                "defaultSmsChannel",
                                                "defaultPrinter",
                                                "printerConnection",
                                                "printerDevice",
                                                "printerLanguage",
                                                "paperWidth",
                                                "drawerAfterReceipt",
                                                "modemPort",
                                                "modemImei",
                                                "modemModel",
                                                "simNetwork",
                                                "syncRoomCode",
                                                "syncPasskeyConfigured",
                                                "cloudSyncEnabled",
                                                "lastCloudSyncAt",
                                                "notificationsEnabled",
                                                "refillRemindersEnabled",
                                                "refillReminderChannel",
                                                "refillReminderDaysBefore",
                                                "refillReminderWindowStart",
                                                "refillReminderWindowEnd",
                                                "refillReminderTemplate",
                                                "etimsEnabled",
                                                "etimsEnvironment",
                                                "etimsPin",
                                                "etimsBranchId",
                                                "etimsDeviceSerial",
                                                "etimsConsumerKey",
                                                "etimsConsumerSecretConfigured",
                                                "etimsConsumerSecretMask",
                                                "etimsDeviceStored"}));
  // Reminders start switched off although their channel, lead days and window already have values,
  // so turning the switch on needs no further settings to be filled in.
  EXPECT_EQ(in["refillRemindersEnabled"], false);
  EXPECT_EQ(in["refillReminderChannel"], "sms");
  EXPECT_EQ(in["refillReminderDaysBefore"], 2);
  EXPECT_EQ(in["refillReminderWindowStart"], 8);
  EXPECT_EQ(in["refillReminderWindowEnd"], 18);
  EXPECT_EQ(in["paystackCurrency"], "KES");
  EXPECT_EQ(in["paypalMode"], "live");
  EXPECT_EQ(in["mspaceMethod"], "POST_JSON");
  EXPECT_EQ(in["mspaceEndpoint"], "https://api.mspace.co.ke/smsapi/v2/sendtext");
  EXPECT_EQ(in["smsProvider"], "mspace");
  EXPECT_EQ(in["emailProvider"], "resend");
  EXPECT_EQ(in["waProvider"], "direct_wa");
  EXPECT_EQ(in["defaultSmsChannel"], "mspace");
  EXPECT_EQ(in["cloudSyncEnabled"], false);
  EXPECT_EQ(in["notificationsEnabled"], true);
  // With nothing stored, the flags must be false and the masks below empty; a mask with text in it
  // would suggest a secret that does not exist.
  for (const char* flag :
       {"paystackSecretConfigured", "paypalSecretConfigured", "mspaceApiKeyConfigured", "syncPasskeyConfigured"})
    EXPECT_EQ(in[flag], false) << flag;
  for (const char* mask : {"paystackSecretMask", "paypalSecretMask", "mspaceApiKeyMask"}) EXPECT_EQ(in[mask], "");

  // The folders exist, private to this user; nothing was written by reading.
  for (const char* folder : {"data", "updates", "backups"}) {
    // The keyword struct is needed because the function stat has the same name as the type.
    struct stat info_stat {};
    ASSERT_EQ(::stat(base.File(folder).c_str(), &info_stat), 0) << folder;
    // st_mode also holds the file type, so the mask keeps only the permission bits: a directory's
    // 040700 becomes 0700, full access for the owner and none for others.
    EXPECT_EQ(info_stat.st_mode & 0777, 0700u) << folder;
  }
  // The defaults above must come from memory: a read that saved them would leave a zarvik_ file
  // here.
  EXPECT_TRUE(FilesStartingWith(base.File("data"), "zarvik_").empty());
}

TEST_F(SuiteManager, shell_assets_come_from_ui_then_the_common_folder_then_the_designed_fallbacks) {
  // The installation in a folder of its own, so the "common" folder beside it is private to the test.
  TTempFolder outer;
  // The trailing slash matters, because paths below are built as app + "ui/...". The sibling
  // folder is then "common" under the same outer folder.
  const std::string app = outer.File("app/");
  std::filesystem::create_directories(app);
  // Replaces the server from SetUp. The new one is constructed before the old one is released, so
  // both exist for a moment, each on its own folder.
  engine = std::make_unique<TSuiteEngine>(app);
  struct Case {
    const char* path;
    long status;
    const char* content_type;
    // A null body means the text is not compared; an empty string means the answer must really be
    // empty.
    const char* body;
  };
  // Nothing on disk yet.
  const Case missing[] = {
      {"/favicon.ico", 200, "image/svg+xml", nullptr},
      {"/app-icon.png", 404, "text/plain", ""},
      {"/zarvik-mobile-first.css", 200, "text/css; charset=utf-8", "/* zarvik-mobile-first.css not found */"},
      {"/zarvik-shell.js", 200, "application/javascript; charset=utf-8", "/* zarvik-shell not found */"},
  };
  for (const Case& c : missing) {
    SCOPED_TRACE(c.path);
    const THttpAnswer answer = engine->Call("GET", c.path);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.Header("content-type"), c.content_type);
    // Only the favicon row has no body here; its drawing is checked piece by piece after the loop,
    // so details such as spacing may change.
    if (c.body) {
      EXPECT_EQ(answer.body, c.body);
    }
  }
  const std::string svg = engine->Call("GET", "/favicon.ico").body;
  EXPECT_NE(svg.find("xmlns=\"http://www.w3.org/2000/svg\""), std::string::npos);
  EXPECT_NE(svg.find("viewBox=\"0 0 64 64\""), std::string::npos);
  EXPECT_NE(svg.find("fill=\"#047857\""), std::string::npos);
  EXPECT_NE(svg.find(">Z</text>"), std::string::npos);

  // The shell script only in the sibling common folder; the style sheet in both.
  const std::string common = outer.File("common");
  // One bare line feed and no line end at the close: the answer must have CRLF after both lines,
  // including the last.
  WriteFile(common + "/zarvik-shell.js", "// shared\nwindow.x = 1;");
  WriteFile(common + "/zarvik-mobile-first.css", "/* common copy */\n");
  // Mixes CRLF and LF on purpose. The existing CRLF must stay as it is and not gain a second
  // carriage return, while the bare line feed becomes CRLF.
  WriteFile(app + "ui/zarvik-mobile-first.css", "body{margin:0}\r\n.a{}\n");
  // The length 11 is given because the bytes include a zero, at which a plain C string would end.
  // They also hold a bare line feed, so the line-end conversion used for text would visibly damage
  // the icon.
  const std::string icon_bytes("\x89PNG\r\n\x1a\n\0\x01\x02", 11);
  WriteFile(app + "ui/app-icon.png", icon_bytes);
  // The same server answered with the fallbacks a moment ago, so files must be looked up on each
  // request and not remembered from the first one.
  const THttpAnswer js = engine->Call("GET", "/zarvik-shell.js");
  const THttpAnswer css = engine->Call("GET", "/zarvik-mobile-first.css");
  const THttpAnswer favicon = engine->Call("GET", "/favicon.ico");
  const THttpAnswer icon = engine->Call("GET", "/app-icon.png");
  EXPECT_EQ(js.body, "// shared\r\nwindow.x = 1;\r\n");
  // Both folders hold a style sheet, and the text from ui must win over the common copy.
  EXPECT_EQ(css.body, "body{margin:0}\r\n.a{}\r\n");
  // The favicon has no file of its own here: once ui/app-icon.png exists, its bytes and type
  // replace the built-in drawing.
  EXPECT_EQ(favicon.Header("content-type"), "image/png");
  EXPECT_EQ(favicon.body, icon_bytes);
  EXPECT_EQ(icon.status, 200);
  EXPECT_EQ(icon.body, icon_bytes);
}

TEST_F(SuiteManager, other_suite_paths_and_methods_answer_the_designed_not_found) {
  // The pairs cover an unknown path, known paths with the wrong method, and a known path with a
  // slash added, which must not be treated as the path without it.
  for (const auto& [method, path] :
       std::vector<std::pair<const char*, const char*>>{{"GET", "/api/zarvik/nothing-here"},
                                                        {"PUT", "/api/zarvik/info"},
                                                        {"GET", "/api/zarvik/notify"},
                                                        {"DELETE", "/api/zarvik/integrations"},
                                                        {"POST", "/favicon.ico"},
                                                        {"GET", "/api/zarvik/info/"}}) {
    SCOPED_TRACE(std::string(method) + " " + path);
    const THttpAnswer answer = engine->Call(method, path, "{}");
    EXPECT_EQ(answer.status, 404);
    EXPECT_EQ(answer.body, R"({"ok":false,"error":"Requested action is not available."})");
  }
}

TEST_F(SuiteManager, notify_logs_entries_newest_first_capped_at_25_and_reads_bodies_leniently) {
  // No members, a malformed body and a body that is not an object all count as an empty object.
  for (const char* body : {"", "{oops", "[1,2]"}) {
    SCOPED_TRACE(body);
    const Json answer = engine->CallJson("POST", "/api/zarvik/notify", body);
    EXPECT_EQ(answer,
              Json::parse(R"({"ok":true,"osDelivered":false,"message":"Notification logged in app alert center."})"));
  }
  // Each of the three unusable bodies still logged one entry, so none was refused.
  Json list = Notifications();
  ASSERT_EQ(list.size(), 3u);
  // Shows what an empty object turns into: the application name as title, a standard body text,
  // the kind "info" and the pinned time.
  EXPECT_EQ(
      list[0],
      Json::parse(R"({"createdAt":"2026-06-15 10:30:00","title":"ApotraxPOS \u2014 Pharmacy & Agro-Vet FEFO Guard",)"
                  R"("body":"Desktop & mobile notification channel active.","kind":"info"})"));

  // A blank body logs nothing.
  EXPECT_EQ(engine->CallJson("POST", "/api/zarvik/notify", R"({"body":"   "})")["osDelivered"], false);
  EXPECT_EQ(Notifications().size(), 3u);

  // With the 3 entries already there this makes 29, so the cap of 25 must drop the 4 oldest: the
  // three standard ones and T1. Index 0 is then T26 and index 24 is T2. The spaces around each
  // title must be trimmed, and the apostrophe in the body must come back unchanged.
  for (int i = 1; i <= 26; ++i)
    engine->CallJson(
        "POST", "/api/zarvik/notify",
        Json{{"title", "  T" + std::to_string(i) + " "}, {"body", "B'" + std::to_string(i)}, {"kind", "backup"}}
            .dump());
  list = Notifications();
  ASSERT_EQ(list.size(), 25u);
  EXPECT_EQ(list[0]["title"], "T26");
  EXPECT_EQ(list[0]["body"], "B'26");
  EXPECT_EQ(list[0]["kind"], "backup");
  EXPECT_EQ(list[24]["title"], "T2");
  // The saved file must match the answer exactly, so the cap and the order apply on disk too and
  // not just to what is shown.
  EXPECT_EQ(Json::parse(ReadFile(base.File("data/zarvik_notifications.json"))), list);
  struct stat file {};
  ASSERT_EQ(::stat(base.File("data/zarvik_notifications.json").c_str(), &file), 0);
  // 0600 lets only the owner read and write the list.
  EXPECT_EQ(file.st_mode & 0777, 0600u);
}

TEST_F(SuiteManager, desktop_notifications_follow_the_switch_unless_forced) {
  // The notifier is called while the server handles a request, which need not be on the test's
  // thread, so the shared list is guarded.
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> shown;
  engine->Manager().SetDesktopNotifier([&](const std::string& title, const std::string& body) {
    std::lock_guard<std::mutex> guard(mutex);
    shown.emplace_back(title, body);
    // This result is what the answer reports as osDelivered; true also selects the "dispatched"
    // message.
    return true;
  });
  EXPECT_EQ(engine->CallJson("POST", "/api/zarvik/notify", R"({"title":"Backup saved","body":"All good"})"),
            Json::parse(R"({"ok":true,"osDelivered":true,)"
                        R"("message":"Notification logged and dispatched to OS notification center."})"));
  // Only the one member is sent; the next three requests all run with the switch off.
  engine->CallJson("POST", "/api/zarvik/integrations", R"({"notificationsEnabled":false})");
  EXPECT_EQ(engine->CallJson("POST", "/api/zarvik/notify", R"({"body":"quiet"})")["osDelivered"], false);
  EXPECT_EQ(engine->CallJson("POST", "/api/zarvik/notify", R"({"body":"forced","force":true})")["osDelivered"], true);
  // "force" counts only as a boolean.
  EXPECT_EQ(engine->CallJson("POST", "/api/zarvik/notify", R"({"body":"text force","force":"true"})")["osDelivered"],
            false);
  // The lock is held until the end of the test, including the last information request, so this
  // relies on reading the information not calling the notifier, which takes the same mutex.
  std::lock_guard<std::mutex> guard(mutex);
  // Of four requests, only the first, sent while the switch was on, and the one with a boolean
  // force reach the desktop.
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0], std::make_pair(std::string("Backup saved"), std::string("All good")));
  EXPECT_EQ(shown[1].second, "forced");
  EXPECT_EQ(Notifications().size(), 4u);  // the list is written whatever the switch says
}

TEST_F(SuiteManager, a_broken_data_file_is_kept_aside_logged_and_raised_not_overwritten) {
  // Cut off inside a string, as an interrupted write might leave it, so the parser fails. The
  // server is already running when the file appears, so the next request has to read it from disk.
  const std::string garbage = "[{\"title\": \"half a notif";
  WriteFile(base.File("data/zarvik_notifications.json"), garbage);
  // This is valid JSON of the wrong shape, the second way a file can be unusable: parsing succeeds
  // and the check for an object fails.
  WriteFile(base.File("data/zarvik_business.json"), "[\"not an object\"]");
  ::testing::internal::CaptureStderr();
  const Json info = Info();
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(info["businessProfile"], Json::object());
  EXPECT_NE(log.find("data/zarvik_notifications.json malformed JSON at byte"), std::string::npos) << log;
  EXPECT_NE(log.find("data/zarvik_business.json does not hold a JSON object"), std::string::npos) << log;
  // The log may name the file and the position of the error but must not repeat the contents,
  // which can hold customers' details.
  EXPECT_EQ(log.find("half a notif"), std::string::npos) << "the log quotes the file";

  // The stamp comes from the pinned clock. Matching by prefix allows for anything that follows it
  // in the name.
  const auto kept = FilesStartingWith(base.File("data"), "zarvik_notifications.json.broken-20260615-103000");
  // Must stop the test on failure, because kept[0] is used from here on.
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(ReadFile(base.File("data/" + kept[0])), garbage);
  EXPECT_EQ(FilesStartingWith(base.File("data"), "zarvik_business.json.broken-").size(), 1u);

  // Both problems are raised as notifications, in the list that replaced the broken one.
  ASSERT_TRUE(WaitUntil([&] { return Notifications().size() == 2; })) << Notifications().dump();
  // The two entries may come in either order, so their bodies are joined and searched as one text.
  const Json list = Notifications();
  std::string titles, bodies;
  for (const Json& entry : list) {
    EXPECT_EQ(entry["kind"], "error");
    EXPECT_EQ(entry["title"], "A data file could not be read");
    bodies += entry["body"].get<std::string>();
  }
  EXPECT_NE(bodies.find("zarvik_notifications.json could not be read"), std::string::npos) << bodies;
  // The notification has to give the name of the kept copy, so the user can find the old data.
  EXPECT_NE(bodies.find("kept as " + kept[0]), std::string::npos) << bodies;
  EXPECT_NE(bodies.find("zarvik_business.json could not be read"), std::string::npos) << bodies;
  // The kept copy is still there after the next saves.
  engine->CallJson("POST", "/api/zarvik/notify", R"({"body":"later"})");
  EXPECT_EQ(ReadFile(base.File("data/" + kept[0])), garbage);
}

TEST_F(SuiteManager, a_file_that_cannot_be_written_answers_500_with_the_envelope_and_keeps_the_old_list) {
  engine->CallJson("POST", "/api/zarvik/notify", R"({"body":"first"})");
  // The exact bytes are remembered, so that even a partly written file would be noticed
  // afterwards.
  const std::string before = ReadFile(base.File("data/zarvik_notifications.json"));
  // The disk fills up: writes beyond a few bytes fail.
  std::signal(SIGXFSZ, SIG_IGN);
  // A file size limit plays the full disk. With SIGXFSZ ignored, a write past the limit fails with
  // an error; the signal's default action would end the whole test program.
  rlimit old_limit{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  rlimit tiny = old_limit;
  // 32 bytes are too few for even one entry. Only the soft limit is lowered, since an ordinary
  // process can raise that again but not a lowered hard limit.
  tiny.rlim_cur = 32;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &tiny), 0);
  const THttpAnswer answer = engine->Call("POST", "/api/zarvik/notify", R"({"body":"second"})");
  // The limit covers the whole process, so it is lifted before any check: a failure message
  // written to a file could otherwise hit it as well.
  setrlimit(RLIMIT_FSIZE, &old_limit);
  EXPECT_EQ(answer.status, 500);
  EXPECT_EQ(answer.Header("content-type"), "application/json; charset=utf-8");
  EXPECT_EQ(
      answer.body,
      R"({"ok":false,"error":"A suite data file could not be saved. Nothing was changed; check the disk and try again."})");
  EXPECT_EQ(ReadFile(base.File("data/zarvik_notifications.json")), before);
  // The answer must also still show one entry; a list changed in memory before the failed save
  // would show 2.
  EXPECT_EQ(Notifications().size(), 1u);
}

// The background pass and the periodic suite work, on a manager of their own.
class SuiteBackground : public ::testing::Test {
 protected:
  TTempFolder base;
  // Must be declared before the scheduler, which is built on it and is destroyed first. More than
  // one worker is needed because one test blocks a pass on a worker while a second pass must still
  // run.
  jobs::TWorkerPool pool{4};
  jobs::TScheduler scheduler{pool};
};

TEST_F(SuiteBackground, the_pass_runs_its_steps_in_order_once_at_a_time_and_clears_busy_after_errors) {
  TZarvikManager manager(suite::kAppSlug, suite::kAppName, base.Path(), 0, pool, scheduler);
  std::mutex mutex;
  std::vector<std::string> steps;
  // Keeps the first step waiting until the test lets go, so the overlap of two passes does not
  // depend on timing.
  std::atomic<bool> release{false};
  // Steps run on pool threads, so the list is written under the mutex.
  const auto record = [&](const char* name) {
    std::lock_guard<std::mutex> guard(mutex);
    steps.emplace_back(name);
  };
  // The hooks are set in the reverse of the order expected below, which shows that the order
  // belongs to the manager and not to the calls that set them.
  manager.SetBackgroundStep(suite::TBackgroundStep::kUpdateStep, [&](jobs::TCancelToken) { record("update"); });
  manager.SetBackgroundStep(suite::TBackgroundStep::kTeamSync, [&](jobs::TCancelToken) { record("sync"); });
  manager.SetBackgroundStep(suite::TBackgroundStep::kResyncTickets, [&](jobs::TCancelToken) {
    record("tickets");
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The first step fails on purpose: the two later steps must still run, and the job must still
    // end as Done.
    throw std::runtime_error("service unreachable");
  });

  // Two check-update requests in quick succession: the second pass ends at
  // once while the first still runs.
  auto first = manager.StartBackgroundPass();
  // Without this wait the second pass could start first and become the one that blocks.
  ASSERT_TRUE(WaitUntil([&] { return manager.BackgroundBusy(); }));
  auto second = manager.StartBackgroundPass();
  // The first pass is still held, so the second can end within the limit only by giving up without
  // running its steps.
  EXPECT_EQ(second.WaitFor(std::chrono::seconds(5)), jobs::TJobState::Done);
  EXPECT_TRUE(manager.BackgroundBusy());
  // Stays true from here on, so the direct pass at the end of the test does not block in the
  // ticket step.
  release = true;
  EXPECT_EQ(first.WaitFor(std::chrono::seconds(5)), jobs::TJobState::Done);
  EXPECT_FALSE(manager.BackgroundBusy());
  {
    std::lock_guard<std::mutex> guard(mutex);
    // Each name appears once, so the second pass ran nothing.
    EXPECT_EQ(steps, (std::vector<std::string>{"tickets", "sync", "update"}));
  }
  // The error did not leave the pass marked busy: the next one runs.
  EXPECT_TRUE(manager.RunBackgroundPass({}));
}

TEST_F(SuiteBackground, periodic_ticks_run_the_hooks_and_never_reach_a_released_manager) {
  // Declared outside the inner block because the hooks write to them, and they are read after the
  // manager is gone.
  std::atomic<int> ticks{0}, passes{0};
  std::atomic<bool> in_pass{false}, pass_done{false};
  {
    TZarvikManager manager(suite::kAppSlug, suite::kAppName, base.Path(), 0, pool, scheduler);
    manager.SetBackupTick([&](jobs::TCancelToken) { ++ticks; });
    manager.SetBackgroundStep(suite::TBackgroundStep::kUpdateStep, [&](jobs::TCancelToken) {
      ++passes;
      in_pass = true;
      // The pause gives the release time to overtake the step. pass_done is set only after it, so
      // a release that did not wait would leave it false at the check below.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      pass_done = true;
    });
    manager.Start();
    // A second start must be refused, as it would register the periodic tasks again.
    EXPECT_THROW(manager.Start(), std::logic_error);
    // RunNow runs the named task at once instead of waiting for its interval, and a count of
    // exactly 1 shows that the tick hook ran just this once.
    EXPECT_EQ(scheduler.RunNow("suite backup tick").run.Wait(), jobs::TJobState::Done);
    EXPECT_EQ(ticks, 1);
    // Released while a pass runs: the release waits for it.
    scheduler.RunNow("suite background pass");
    // The step must have begun before the block ends; otherwise the release would have no running
    // pass to wait for.
    ASSERT_TRUE(WaitUntil([&] { return in_pass.load(); }));
  }
  EXPECT_TRUE(pass_done);
  // Taken after the release, since the test fixes no number of passes before it; only a later
  // increase would be wrong.
  const int passes_before = passes;
  // The scheduler still holds the tasks; they find the manager gone.
  EXPECT_EQ(scheduler.RunNow("suite backup tick").run.Wait(), jobs::TJobState::Done);
  EXPECT_EQ(scheduler.RunNow("suite background pass").run.Wait(), jobs::TJobState::Done);
  // Both jobs ended as Done without calling a hook, so a task without its manager counts as
  // finished and not as failed.
  EXPECT_EQ(ticks, 1);
  EXPECT_EQ(passes, passes_before);
}

TEST_F(SuiteBackground, shutdown_hands_over_a_pending_update_script_only_when_it_exists) {
  TZarvikManager manager(suite::kAppSlug, suite::kAppName, base.Path(), 0, pool, scheduler);
  std::vector<std::string> applied;
  // The hook only records the path, so the script is never run by this test.
  manager.SetApplyUpdate([&](const std::string& script) { applied.push_back(script); });
  const std::string script = base.File("updates/apply_update.sh");
  {
    // The field is shared state and is changed under the manager's lock. The block ends the guard
    // before Shutdown is called.
    auto guard = manager.Lock();
    manager.UpdateFields().pending_script = script;
  }
  manager.Shutdown();  // no file: nothing started, and the field is consumed
  WriteFile(script, "#!/bin/sh\n");
  // The script exists now, but the first call already used up the path, so nothing may be handed
  // over; a path left in place would show up in the check below.
  manager.Shutdown();
  EXPECT_TRUE(applied.empty());
  {
    auto guard = manager.Lock();
    manager.UpdateFields().pending_script = script;
  }
  // The field and the file are both there for the first time, so the script is handed over,
  // exactly once.
  manager.Shutdown();
  EXPECT_EQ(applied, std::vector<std::string>{script});
}

}  // namespace
}  // namespace apotrax::testing

namespace apotrax::testing {
namespace {

// The information answer through the real executable, as a phone on the
// shop's network sees it (another address of this machine stands in).
TEST(SuiteInfoEngine, another_device_without_a_session_gets_only_what_the_sign_in_screen_needs) {
  const std::string other = NonLoopbackIPv4();
  // Without a second address every request would come from loopback, and the rule for other
  // devices could not be tested.
  if (other.empty()) GTEST_SKIP() << "this machine has no IPv4 address besides loopback";
  TTempFolder home, logs;
  // The engine gets its own home folder and a free port, and its service address points back to
  // this machine, so the test depends on no outside service.
  TEngineProcess engine(
      APOTRAX_EXECUTABLE,
      EnvironmentWith({"APOTRAX_HOME=" + home.Path(), "APOTRAX_PORT=0", "ZARVIK_API_BASE=http://127.0.0.1:9"}),
      logs.File("engine.log"));
  ASSERT_FALSE(engine.Url().empty()) << engine.Log();
  const std::string port = std::to_string(engine.Port());
  // The host decides how the caller is seen: a connection to this machine's network address also
  // comes from that address and not from loopback, so it counts as another device.
  const auto info = [&](const std::string& host, const std::string& token = "") {
    std::vector<std::string> headers;
    if (!token.empty()) headers.push_back("X-Zvk-Token: " + token);
    const THttpAnswer answer = HttpRequest("GET", "http://" + host + ":" + port + "/api/zarvik/info", "", headers);
    // EXPECT is used because ASSERT returns without a value, which a lambda that returns Json
    // cannot do.
    EXPECT_EQ(answer.status, 200) << answer.body;
    // The false turns parse exceptions off, so a bad body gives a discarded value instead of an
    // exception.
    return Json::parse(answer.body, nullptr, false);
  };
  const auto post = [&](const std::string& path, const Json& body) {
    return HttpPost(engine.Url() + path, body.dump());
  };
  // Records a device must not read: a ticket with contact details, a profile.
  ASSERT_EQ(post("/api/zarvik/support-ticket",
                 {{"name", "Achieng Otieno"}, {"email", "achieng@example.com"}, {"message", "Printer jams"}})
                .status,
            200);
  ASSERT_EQ(post("/api/zarvik/business-profile", {{"kraPin", "P051234567X"}}).status, 200);
  const Json users =
      Json::array({{{"id", "usr-admin"}, {"name", "Owner"}, {"roleId", "admin"}, {"active", true}, {"pin", "1234"}}});
  // Turns on sign-in with a single active user, whose id and PIN the login below uses.
  ASSERT_EQ(post("/api/zarvik/rbac/save", {{"enabled", true}, {"users", users}}).status, 200);

  const Json limited = info(other);
  // The exact list also proves that integrations, hardware, message logs and notifications are
  // left out, and that signInRequired is added to tell the device why.
  EXPECT_EQ(Keys(limited), (std::vector<std::string>{"ok", "appSlug", "appName", "version", "platform", "lanPhoneURL",
                                                     "productPageURL", "about", "signInRequired"}));
  // Searching the whole text finds the name at any depth, even inside a member that is allowed.
  EXPECT_EQ(limited.dump().find("Achieng"), std::string::npos);
  // An unknown token must not raise the caller's rights, yet the answer is still 200 with the
  // short form.
  EXPECT_EQ(info(other, "ZVKSESS-000000000000000000000000").contains("tickets"), false) << "a made-up session";

  // Signed in from the device, or at the till itself, the whole answer.
  const THttpAnswer login = HttpRequest("POST", "http://" + other + ":" + port + "/api/zarvik/rbac/login",
                                        R"({"userId":"usr-admin","pin":"1234"})", {"Content-Type: application/json"});
  // A refused login has no token member and gives the empty default, which the next line reports
  // together with the answer.
  const std::string token = Json::parse(login.body, nullptr, false).value("token", "");
  ASSERT_FALSE(token.empty()) << login.body;
  // Two ways to the same full answer: a session token from the network address, and no token at
  // all over loopback.
  for (const Json& whole : {info(other, token), info("127.0.0.1")}) {
    ASSERT_EQ(whole["tickets"].size(), 1u);
    EXPECT_EQ(whole["tickets"][0]["name"], "Achieng Otieno");
    EXPECT_EQ(whole["businessProfile"]["kraPin"], "P051234567X");
  }
  // Stop must report exit code 0, so a crash while closing down fails the test too.
  EXPECT_EQ(engine.Stop(), 0);
}

}  // namespace
}  // namespace apotrax::testing
