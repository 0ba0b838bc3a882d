// The whole update road with the real engine: a copy of the executable runs
// from a folder of its own, the maker's service (a scripted fake) offers a
// new program, the update is staged against the running engine, the apply
// script is started, and the engine gets its orderly stop as the restart
// route would give it. Afterwards the port must be answered by the new
// program, or, when the new program is broken, by the old one again.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "suite/outbound/digest.h"
#include "suite/outbound/http_client.h"
#include "suite/outbound/process.h"
#include "suite/outbound/update.h"
#include "tests/support/http_fake_server.h"
#include "tests/support/process_probe.h"
#include "tests/support/temp_folder.h"

extern char** environ;

namespace apotrax::suite {
namespace {

namespace fs = std::filesystem;
using apotrax::testing::ListenerPid;
using apotrax::testing::ProcessRuns;
using apotrax::testing::ReadFile;
using apotrax::testing::TFakeServer;
using apotrax::testing::TTempFolder;
using apotrax::testing::WriteFile;
using namespace std::chrono_literals;

// An argument and an environment value that only survive the restart when
// the script quotes them correctly.
constexpr const char* kOddArgument = "it's a \"quoted\" $HOME `arg`";
constexpr const char* kMarkEntry = "APOTRAX_UPDATE_TEST_MARK=x y'z $PATH";

int FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

bool SameFile(const std::string& a, const std::string& b) {
  struct stat left {};
  struct stat right {};
  return stat(a.c_str(), &left) == 0 && stat(b.c_str(), &right) == 0 && left.st_dev == right.st_dev &&
         left.st_ino == right.st_ino;
}

template <typename Condition>
bool WaitUntil(Condition condition, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

std::string VersionOf(const std::string& program) {
  return RunCaptured(program, {"--version"}, 10s).output;
}

class UpdateApplyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(app_folder);
    fs::create_directories(home);
    fs::copy_file(OUTBOUND_ENGINE, exe);
    old_version = VersionOf(exe);
    ASSERT_NE(old_version, "");
    ASSERT_NE(old_version, VersionOf(OUTBOUND_NEXT_ENGINE));
    port = FreePort();
    StartEngine();
    ASSERT_TRUE(WaitUntil([this] { return Answers(); }, 15s)) << ReadLog("engine.log");
  }

  void TearDown() override {
    if (engine_pid > 0) {
      kill(engine_pid, SIGKILL);
      waitpid(engine_pid, nullptr, 0);
    }
    // Whatever the apply script started is not our child: stop it and wait
    // until it has gone.
    if (const int listener = ListenerPid(port); listener > 0) {
      kill(listener, SIGTERM);
      if (!WaitUntil([listener] { return !ProcessRuns(listener); }, 10s)) kill(listener, SIGKILL);
    }
  }

  void StartEngine() {
    std::vector<std::string> environment;
    for (char** entry = environ; *entry; ++entry) environment.emplace_back(*entry);
    environment.push_back("APOTRAX_HOME=" + home);
    environment.push_back("APOTRAX_PORT=" + std::to_string(port));
    environment.push_back(kMarkEntry);
    std::vector<char*> envp;
    for (std::string& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string program = exe;
    std::string headless = "--headless";
    std::string odd = kOddArgument;
    char* argv[] = {program.data(), headless.data(), odd.data(), nullptr};

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string log = root.File("engine.log");
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
    ASSERT_EQ(posix_spawn(&engine_pid, exe.c_str(), &actions, &attr, argv, envp.data()), 0);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
  }

  bool Answers() const {
    return HttpRequest({.method = "GET", .url = "http://127.0.0.1:" + std::to_string(port) + "/"}).ok;
  }

  std::string ReadLog(const std::string& name) const {
    return fs::exists(root.File(name)) ? ReadFile(root.File(name)) : "";
  }

  // Offers `program` as version 1.3.0, stages it against the running engine,
  // starts the apply script, stops the engine as the restart route does, and
  // waits until the script has finished (it removes itself last).
  void ApplyUpdate(const std::string& program, std::chrono::seconds answer_wait) {
    WriteFile(root.File("offered.bin"), program);
    TFakeServer service;
    service.Script({.body = R"({"latest_version":"1.3.0","release_notes":"Next","binary_update_url":")" +
                            service.Url("/files/next.bin") + R"(","binary_sha256":")" +
                            Sha256File(root.File("offered.bin")) + R"("})"});
    service.Script({.content_type = "application/octet-stream", .body = program});

    TStagingRequest request;
    request.api_base = service.Url("");
    request.app_slug = "apotrax-pos";
    request.base_folder = home;
    request.running = DescribeProcess(engine_pid);
    request.port = port;
    request.answer_wait = answer_wait;
    EXPECT_EQ(request.running.executable, exe);
    const TStagingOutcome staged = StageUpdate(request);
    ASSERT_EQ(staged.status, TUpdateStatus::kReadyToRestart) << staged.reason;
    ASSERT_TRUE(StartApplyScript(staged.apply_script, request.running.environment));

    ASSERT_EQ(kill(engine_pid, SIGTERM), 0);
    int status = 0;
    ASSERT_EQ(waitpid(engine_pid, &status, 0), engine_pid);
    engine_pid = 0;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_TRUE(WaitUntil([&] { return !fs::exists(staged.apply_script); }, 90s)) << UpdateLog();
  }

  std::string UpdateLog() const {
    const std::string log = home + "updates/apply_update.log";
    return fs::exists(log) ? ReadFile(log) : "";
  }

  // The process serving the port runs the file now at exe, started again with
  // the engine's arguments and environment.
  void ExpectRestartedFromExe() {
    int listener = 0;
    ASSERT_TRUE(WaitUntil([&] { return (listener = ListenerPid(port)) > 0; }, 15s)) << UpdateLog();
    EXPECT_TRUE(Answers());
    EXPECT_TRUE(SameFile("/proc/" + std::to_string(listener) + "/exe", exe));
    const TProcessImage restarted = DescribeProcess(listener);
    EXPECT_EQ(restarted.arguments, (std::vector<std::string>{"--headless", kOddArgument}));
    const auto& env = restarted.environment;
    for (const std::string& entry :
         {std::string(kMarkEntry), "APOTRAX_HOME=" + home, "APOTRAX_PORT=" + std::to_string(port)})
      EXPECT_NE(std::find(env.begin(), env.end(), entry), env.end()) << entry;
  }

  TTempFolder root;
  // Blanks, quotes and a "$" in the program's folder: the script must quote.
  const std::string app_folder = root.File("app it's \"here\" $x/");
  const std::string home = root.File("home/");
  const std::string exe = app_folder + "apotrax-pos";
  std::string old_version;
  int port = 0;
  pid_t engine_pid = 0;
};

TEST_F(UpdateApplyTest, a_good_update_replaces_the_program_and_answers_on_the_same_port) {
  ApplyUpdate(ReadFile(OUTBOUND_NEXT_ENGINE), 20s);
  EXPECT_NE(UpdateLog().find("the new program answers"), std::string::npos) << UpdateLog();
  EXPECT_EQ(VersionOf(exe), VersionOf(OUTBOUND_NEXT_ENGINE));
  EXPECT_EQ(VersionOf(exe + ".bak"), old_version);
  ExpectRestartedFromExe();
  EXPECT_FALSE(fs::exists(home + "updates/apotrax-pos_1.3.0_linux64.bin"));
}

TEST_F(UpdateApplyTest, a_program_that_does_not_start_is_rolled_back_to_the_previous_one) {
  ApplyUpdate(
      "\x7F"
      "ELF\x02\x01\x01 this is not a program\n",
      4s);
  EXPECT_NE(UpdateLog().find("the previous one is restored"), std::string::npos) << UpdateLog();
  EXPECT_EQ(VersionOf(exe), old_version);
  EXPECT_FALSE(fs::exists(exe + ".bak"));
  ExpectRestartedFromExe();
}

TEST_F(UpdateApplyTest, a_program_that_never_answers_is_stopped_and_rolled_back) {
  const std::string pid_file = root.File("hung.pid");
  ApplyUpdate("#!/bin/sh\necho $$ > '" + pid_file + "'\nexec sleep 600\n", 4s);
  EXPECT_NE(UpdateLog().find("the previous one is restored"), std::string::npos) << UpdateLog();
  ASSERT_TRUE(fs::exists(pid_file));
  EXPECT_FALSE(ProcessRuns(std::stoi(ReadFile(pid_file))));
  EXPECT_EQ(VersionOf(exe), old_version);
  ExpectRestartedFromExe();
}

}  // namespace
}  // namespace apotrax::suite
