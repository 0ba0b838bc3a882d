// Self-update through the real executable. A copy of the engine runs from a
// folder of its own (the update replaces that copy, never the build's), the
// maker's service is a scripted fake named by ZARVIK_API_BASE, and passes are
// asked for with check-update. A staged update is applied by the restart
// route: the engine answers, stops in order, and the apply script swaps the
// program and starts it again on the same port.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "suite/core/identity.h"
#include "suite/outbound/digest.h"
#include "suite/outbound/process.h"
#include "suite/outbound/update.h"
#include "tests/suite/suite_fixture.h"
#include "tests/support/engine_process.h"
#include "tests/support/http_fake_server.h"
#include "tests/support/process_probe.h"

namespace apotrax::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kManifestPath = "/api/suite/apotrax-pos/update-manifest";
constexpr const char* kFilePath = "/files/apotrax-pos-1.3.0.bin";

Json Parsed(const std::string& text) {
  return Json::parse(text, nullptr, /*allow_exceptions=*/false);
}

std::string VersionOf(const std::string& program) {
  return suite::RunCaptured(program, {"--version"}, 10s).output;
}

class UpdatesEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(app_folder);
    fs::copy_file(APOTRAX_EXECUTABLE, exe);
    old_version = VersionOf(exe);
    ASSERT_NE(old_version, "");
    ASSERT_NE(old_version, VersionOf(NEXT_ENGINE));
  }

  void TearDown() override {
    // A program the apply script started is not our child: stop it and wait.
    engine.reset();
    if (port == 0) return;
    if (const int listener = ListenerPid(port); listener > 0) {
      kill(listener, SIGTERM);
      if (!WaitUntil([listener] { return !ProcessRuns(listener); }, 10000)) kill(listener, SIGKILL);
    }
  }

  void StartEngine(std::vector<std::string> environment = {}) {
    environment.insert(environment.end(), {"APOTRAX_HOME=" + home.Path(), std::string("APOTRAX_PORT=0"),
                                           "ZARVIK_API_BASE=" + service.Url("")});
    engine = std::make_unique<TEngineProcess>(exe, EnvironmentWith(environment), logs.File("engine.log"));
    ASSERT_FALSE(engine->Url().empty()) << engine->Log();
    port = engine->Port();
  }

  // The manifest offers version 1.3.0 of `program`, announced with `digest`.
  void Offer(const std::string& program, const std::string& digest) {
    service.ScriptFor(kManifestPath, {.body = Json{{"latest_version", "1.3.0"},
                                                   {"release_notes", "Faster reports."},
                                                   {"binary_update_url", service.Url(kFilePath)},
                                                   {"binary_sha256", digest}}
                                                  .dump()});
    service.ScriptFor(kFilePath, {.content_type = "application/octet-stream", .body = program});
  }

  Json Info() const { return Parsed(HttpGet("http://127.0.0.1:" + std::to_string(port) + "/api/zarvik/info").body); }
  Json Update() const { return Info()["update"]; }
  bool StatusIs(const std::string& status) const { return Update()["status"] == status; }

  // Asks for the restart; the engine answers, then ends with 0.
  void Restart() {
    const THttpAnswer answer = HttpPost(engine->Url() + "/api/zarvik/restart-update", "");
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, R"({"ok":true,"restarting":true})");
    EXPECT_EQ(engine->WaitForExit(30s), 0) << engine->Log();
  }

  std::string UpdateLog() const {
    const std::string log = home.File("updates/apply_update.log");
    return fs::exists(log) ? ReadFile(log) : "";
  }

  // The apply script ran to its end (it removes itself last) and a program
  // listens on the port again; its pid.
  int WaitForSwap() {
    EXPECT_TRUE(WaitUntil([&] { return !fs::exists(home.File("updates/apply_update.sh")); }, 90000)) << UpdateLog();
    int listener = 0;
    EXPECT_TRUE(WaitUntil([&] { return (listener = ListenerPid(port)) > 0; }, 15000)) << UpdateLog();
    return listener;
  }

  TTempFolder root, home, logs, tools;
  TFakeServer service;
  const std::string app_folder = root.File("program/");
  const std::string exe = app_folder + "apotrax-pos";
  std::string old_version;
  std::unique_ptr<TEngineProcess> engine;
  int port = 0;
};

TEST_F(UpdatesEngineTest, two_quick_update_checks_run_one_pass) {
  service.ScriptFor(kManifestPath, {.body = R"({"latest_version":"1.2.0"})"});
  StartEngine();
  ASSERT_TRUE(WaitUntil([&] { return service.ReceivedAt(kManifestPath).size() == 1 && StatusIs("up_to_date"); }))
      << engine->Log();
  // Answered late, so the first pass still runs when the second one starts.
  service.ScriptFor(kManifestPath, {.body = R"({"latest_version":"1.2.0"})", .delay = 2500ms});
  for (int i = 0; i < 2; ++i) {
    const THttpAnswer answer = HttpPost(engine->Url() + "/api/zarvik/check-update", "");
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(Parsed(answer.body)["message"], "Checking zarvik.example for latest updates in background...");
  }
  ASSERT_TRUE(WaitUntil([&] { return service.ReceivedAt(kManifestPath).size() == 2; }, 10000));
  EXPECT_TRUE(StatusIs("checking")) << "shown while the manifest is awaited";
  ASSERT_TRUE(WaitUntil([&] { return StatusIs("up_to_date"); }, 10000));
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(service.ReceivedAt(kManifestPath).size(), 2u);
  EXPECT_EQ(engine->Stop(), 0);
}

// A service answering 404 is a failed check, never "up to date": the info
// answer says so and why, and no latest version is claimed.
TEST_F(UpdatesEngineTest, a_manifest_answered_404_is_a_failed_check_with_its_reason) {
  service.ScriptFor(kManifestPath, {.status = 404, .body = R"({"ok":false})"});
  StartEngine();
  ASSERT_TRUE(WaitUntil([&] { return !service.ReceivedAt(kManifestPath).empty() && StatusIs("offline"); }, 10000))
      << engine->Log();
  const Json update = Update();
  EXPECT_EQ(update["latestVersion"], "");
  EXPECT_EQ(update["readyToRestart"], false);
  EXPECT_NE(update.value("reason", "").find("(404, not found)"), std::string::npos) << update.dump();
  EXPECT_EQ(engine->Stop(), 0);
}

TEST_F(UpdatesEngineTest, a_manifest_with_a_wrong_digest_never_replaces_the_program) {
  Offer(ReadFile(NEXT_ENGINE), suite::Sha256HexLower("another file"));
  StartEngine();
  ASSERT_TRUE(WaitUntil([&] { return !service.ReceivedAt(kFilePath).empty() && StatusIs("offline"); }, 60000))
      << engine->Log();
  const Json update = Update();
  EXPECT_EQ(update["latestVersion"], "1.3.0");
  EXPECT_EQ(update["readyToRestart"], false);
  EXPECT_NE(update.value("reason", "").find("did not match the fingerprint"), std::string::npos) << update.dump();
  for (const auto& entry : fs::directory_iterator(home.File("updates")))
    ADD_FAILURE() << "left in updates/: " << entry.path().filename();

  // Nothing is pending, so the restart is refused and the program keeps serving.
  const THttpAnswer refused = HttpPost(engine->Url() + "/api/zarvik/restart-update", "");
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(Parsed(refused.body)["error"], suite::kNothingToRestartFor);
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(Info()["ok"], true) << "still running";
  EXPECT_EQ(engine->Stop(), 0);
  EXPECT_EQ(VersionOf(exe), old_version);
  EXPECT_FALSE(fs::exists(exe + ".bak"));
}

TEST_F(UpdatesEngineTest, a_verified_update_is_applied_by_restart_and_the_new_program_answers_on_the_same_port) {
  Offer(ReadFile(NEXT_ENGINE), suite::Sha256File(NEXT_ENGINE));
  // A stand-in for the desktop's notify-send records what the engine shows.
  const std::string record = tools.File("notify-send.record");
  WriteFile(tools.File("notify-send"), "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + record + "'\n");
  chmod(tools.File("notify-send").c_str(), 0755);
  const char* path = std::getenv("PATH");
  StartEngine({"PATH=" + tools.Path() + ":" + (path ? path : "/usr/bin:/bin"), "DISPLAY=:0"});
  // The notification follows the status.
  ASSERT_TRUE(WaitUntil([&] { return StatusIs("ready_to_restart") && !Info()["notifications"].empty(); }, 60000))
      << engine->Log();
  const Json info = Info();
  EXPECT_EQ(info["update"], (Json{{"status", "ready_to_restart"},
                                  {"currentVersion", "1.2.0"},
                                  {"latestVersion", "1.3.0"},
                                  {"releaseNotes", "Faster reports."},
                                  {"readyToRestart", true}}));
  ASSERT_FALSE(info["notifications"].empty());
  EXPECT_EQ(info["notifications"][0]["title"], std::string(suite::kAppName) + " Update Ready (v1.3.0)");
  EXPECT_EQ(info["notifications"][0]["body"], suite::kUpdateReadyText);
  EXPECT_EQ(info["notifications"][0]["kind"], "update");
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(record); }));
  EXPECT_EQ(ReadFile(record), "--app-name=" + std::string(suite::kAppName) + "\n--\n" + std::string(suite::kAppName) +
                                  " Update Ready (v1.3.0)\n" + suite::kUpdateReadyText + "\n");

  // Once ready, a pass asks the service nothing more.
  const size_t asked = service.Received().size();
  HttpPost(engine->Url() + "/api/zarvik/check-update", "");
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(service.Received().size(), asked);

  Restart();
  const int listener = WaitForSwap();
  EXPECT_NE(UpdateLog().find("the new program answers"), std::string::npos) << UpdateLog();
  EXPECT_EQ(VersionOf("/proc/" + std::to_string(listener) + "/exe"), VersionOf(NEXT_ENGINE));
  EXPECT_EQ(VersionOf(exe), VersionOf(NEXT_ENGINE));
  EXPECT_EQ(VersionOf(exe + ".bak"), old_version);
  EXPECT_EQ(Info()["ok"], true) << "the new program serves the same installation on the same port";
}

TEST_F(UpdatesEngineTest, a_new_program_that_does_not_start_is_rolled_back_and_the_old_one_answers) {
  const std::string broken =
      "\x7F"
      "ELF\x02\x01\x01 not a program\n";
  Offer(broken, suite::Sha256HexLower(broken));
  StartEngine();
  ASSERT_TRUE(WaitUntil([&] { return StatusIs("ready_to_restart"); }, 60000)) << engine->Log();
  Restart();
  const int listener = WaitForSwap();
  EXPECT_NE(UpdateLog().find("the previous one is restored"), std::string::npos) << UpdateLog();
  EXPECT_EQ(VersionOf("/proc/" + std::to_string(listener) + "/exe"), old_version);
  EXPECT_EQ(VersionOf(exe), old_version);
  EXPECT_FALSE(fs::exists(exe + ".bak"));
  EXPECT_EQ(Info()["ok"], true);
}

TEST_F(UpdatesEngineTest, a_stop_that_was_not_asked_for_by_restart_leaves_a_ready_update_unapplied) {
  const std::string next = ReadFile(NEXT_ENGINE);
  Offer(next, suite::Sha256HexLower(next));
  StartEngine();
  ASSERT_TRUE(WaitUntil([&] { return StatusIs("ready_to_restart"); }, 60000)) << engine->Log();
  EXPECT_EQ(engine->Stop(), 0);
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(ListenerPid(port), 0) << UpdateLog();
  EXPECT_EQ(VersionOf(exe), old_version);
  EXPECT_TRUE(fs::exists(home.File("updates/apply_update.sh"))) << "prepared, never started";
}

TEST_F(UpdatesEngineTest, a_program_file_removed_while_running_cannot_be_updated_and_says_why) {
  Offer(ReadFile(NEXT_ENGINE), suite::Sha256File(NEXT_ENGINE));
  StartEngine();
  // As a package manager would leave it: the running file is gone.
  fs::remove(exe);
  HttpPost(engine->Url() + "/api/zarvik/check-update", "");
  // The start-up pass may begin another check right after this one, so the
  // answer is judged on the one snapshot that showed the status.
  Json update;
  ASSERT_TRUE(WaitUntil(
      [&] {
        update = Update();
        return update["status"] == "cannot_apply";
      },
      20000))
      << engine->Log();
  EXPECT_EQ(update["latestVersion"], "1.3.0");
  EXPECT_EQ(update["readyToRestart"], false);
  EXPECT_NE(update.value("reason", std::string()).find("replaced or removed while running"), std::string::npos)
      << update;
  EXPECT_TRUE(service.ReceivedAt(kFilePath).empty()) << "nothing is downloaded that cannot be applied";
  EXPECT_EQ(engine->Stop(), 0);
}

}  // namespace
}  // namespace apotrax::testing
