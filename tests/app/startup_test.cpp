// Start-up rules and the real executable from start to orderly stop.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "app/startup.h"
#include "tests/support/engine_inprocess.h"

extern char** environ;

namespace apotrax::app {
namespace {

using apotrax::testing::TTempFolder;

TEST(Startup, headless_is_chosen_by_trimmed_argument_or_exact_variable) {
  struct Case {
    std::vector<std::string> args;
    const char* env;
    bool headless;
  } cases[] = {
      {{" --Headless "}, nullptr, true},
      {{"--headless-server"}, nullptr, true},
      {{"x", "--SERVER-ONLY"}, nullptr, true},
      {{"--headless=1"}, nullptr, false},
      {{}, nullptr, false},
      {{}, "1", true},
      {{}, "true", false},
      {{}, "yes", false},
      {{}, " 1", false},
      {{}, "1 ", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.env ? c.env : (c.args.empty() ? "" : c.args.back()));
    EXPECT_EQ(IsHeadless(c.args, c.env), c.headless);
  }
}

TEST(Startup, url_port_is_read_from_the_authority_or_defaults_to_19000) {
  struct Case {
    const char* url;
    int port;
  } cases[] = {
      {"http://127.0.0.1:18985/", 18985},   {"http://127.0.0.1/", 19000},
      {"http://127.0.0.1:0/", 19000},       {"http://127.0.0.1:70000/", 19000},
      {"http://127.0.0.1:abc/", 19000},     {"127.0.0.1:18990", 18990},
      {"http://127.0.0.1: 18986 /", 18986}, {"", 19000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(UrlPort(c.url), c.port);
  }
}

TEST(Startup, wait_for_engine_url_finds_the_port_that_listens) {
  TTempFolder base;
  apotrax::testing::TInProcessEngine engine(base.Path());
  const int port = engine.Port();
  // Probing starts at the URL's port and covers the 15 ports above it.
  EXPECT_EQ(WaitForEngineURL(EngineUrl(port - 3), 2000), EngineUrl(port));
  EXPECT_EQ(WaitForEngineURL(EngineUrl(port), 2000), EngineUrl(port));
}

// Starts the real executable headless in a private base folder on a free port.
class ExecutableTest : public ::testing::Test {
 protected:
  void Start(std::vector<std::string> args = {"--headless"}) {
    std::filesystem::create_directories(base.File("ui"));
    for (const char* name : {"index.html", "fontawesome.ttf"})
      std::filesystem::copy_file(std::string(APOTRAX_APP_DIR) + "/ui/" + name, base.File("ui/") + name);
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addopen(&actions, 2, stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<std::string> env_strings = {"APOTRAX_HOME=" + base.Path(), "APOTRAX_PORT=0", "PATH=/usr/bin:/bin"};
    std::vector<char*> env;
    for (auto& e : env_strings) env.push_back(e.data());
    env.push_back(nullptr);
    std::string exe = APOTRAX_EXECUTABLE;
    std::vector<char*> argv = {exe.data()};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The child inherits the umask in force when it is spawned.
    const mode_t previous_umask = ::umask(child_umask);
    const int spawned = posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), env.data());
    ::umask(previous_umask);
    ASSERT_EQ(spawned, 0);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    stdout_ = fdopen(out[0], "r");
    char line[512] = {0};
    ASSERT_NE(fgets(line, sizeof line, stdout_), nullptr);
    first_line = line;
  }
  int StopWithSignal(int sig) {
    kill(pid, sig);
    int status = 0;
    waitpid(pid, &status, 0);
    pid = -1;
    return status;
  }
  void TearDown() override {
    if (pid > 0) StopWithSignal(SIGKILL);
    if (stdout_) fclose(stdout_);
  }

  // The engine's own URL, from its first line.
  std::string Url() const {
    const std::string prefix = "[ZarvikCode] Local engine listening at ";
    return first_line.rfind(prefix, 0) == 0 ? first_line.substr(prefix.size(), first_line.find('\n') - prefix.size())
                                            : "";
  }

  TTempFolder base;
  TTempFolder logs;  // outside the base folder, so the base holds only what the engine made
  std::string stderr_path = logs.File("stderr.log");
  mode_t child_umask = 022;
  pid_t pid = -1;
  FILE* stdout_ = nullptr;
  std::string first_line;
};

std::filesystem::perms Mode(const std::string& path) {
  return std::filesystem::status(path).permissions();
}

TEST_F(ExecutableTest, everything_it_creates_is_private_to_its_user_even_under_an_open_umask) {
  child_umask = 0;
  Start();
  const std::string url = Url();
  ASSERT_FALSE(url.empty()) << first_line;
  ASSERT_EQ(apotrax::testing::HttpPost(url + "api/settings", R"({"tagline":"Open late"})").status, 200);
  ASSERT_EQ(
      apotrax::testing::HttpPost(url + "api/import-stock", R"({"csvContent":"ORS,ORS Sachet,,,35,VAT16,no,,"})").status,
      200);
  ASSERT_EQ(apotrax::testing::HttpPost(url + "api/export-reports", "{}").status, 200);
  ASSERT_EQ(apotrax::testing::HttpPost(url + "api/template", "{}").status, 200);

  using std::filesystem::perms;
  const perms folder = perms::owner_all;
  const perms file = perms::owner_read | perms::owner_write;
  // While the engine runs the WAL and shared-memory files exist too.
  for (const char* name : {"data/apotrax_pos.sqlite3", "data/apotrax_pos.sqlite3-wal", "data/apotrax_pos.sqlite3-shm",
                           "imports/stock_upload.csv", "exports/dispensing_sales_audit.csv",
                           "exports/1_closing_sales_vat_signoff.html", "exports/apotrax_stock_template.csv"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(Mode(base.File(name)), file);
  }
  for (const char* name : {"data", "imports", "exports"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(Mode(base.File(name)), folder);
  }
  const int status = StopWithSignal(SIGTERM);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(apotrax::testing::ReadFile(stderr_path), "") << "nothing to warn about in a store it made itself";
}

TEST_F(ExecutableTest, warns_about_a_store_other_users_can_open_and_leaves_its_mode_alone) {
  const std::string store = base.File("data/apotrax_pos.sqlite3");
  std::filesystem::create_directories(base.File("data"));
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(store.c_str(), &raw), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(raw, "CREATE TABLE kept (x INTEGER);", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close_v2(raw);
  std::filesystem::permissions(store, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                                          std::filesystem::perms::group_read | std::filesystem::perms::others_read);

  Start();
  ASSERT_FALSE(Url().empty()) << first_line;
  StopWithSignal(SIGTERM);
  EXPECT_EQ(apotrax::testing::ReadFile(stderr_path),
            "apotrax-pos: warning: " + store +
                " holds patient data but other users of this computer can open it (mode 0644).\n"
                "apotrax-pos: restrict it to your own user with: chmod 600 '" +
                store + "'\n");
  EXPECT_EQ(Mode(store), std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                             std::filesystem::perms::group_read | std::filesystem::perms::others_read);
}

TEST_F(ExecutableTest, serves_headless_and_stops_in_order_on_sigterm_leaving_no_wal) {
  Start();
  const std::string prefix = "[ZarvikCode] Local engine listening at ";
  ASSERT_EQ(first_line.rfind(prefix, 0), 0u) << first_line;
  const std::string url = first_line.substr(prefix.size(), first_line.find('\n') - prefix.size());
  ASSERT_EQ(url.rfind("http://127.0.0.1:", 0), 0u);

  auto index = apotrax::testing::HttpGet(url);
  EXPECT_EQ(index.status, 200);
  auto saved = apotrax::testing::HttpPost(url + "api/settings", R"({"tagline":"Open late"})");
  EXPECT_EQ(saved.body, R"({"ok":true})");
  auto missing = apotrax::testing::HttpGet(url + "api/anything");
  EXPECT_EQ(missing.status, 404);

  const int status = StopWithSignal(SIGTERM);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The orderly stop checkpointed the log into the database file.
  const std::string wal = base.File("data/apotrax_pos.sqlite3-wal");
  EXPECT_TRUE(!std::filesystem::exists(wal) || std::filesystem::file_size(wal) == 0);
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(base.File("data/apotrax_pos.sqlite3").c_str(), &db, SQLITE_OPEN_READONLY, nullptr),
            SQLITE_OK);
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db, "SELECT tagline FROM pharmacy_settings", -1, &stmt, nullptr);
  ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)), "Open late");
  sqlite3_finalize(stmt);
  sqlite3_close_v2(db);
}

TEST(ExecutableFlags, version_and_help_answer_without_starting) {
  struct Case {
    const char* flag;
    const char* expected;
  } cases[] = {{"--version", "apotrax-pos "}, {"--help", "Usage: apotrax-pos"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flag);
    std::string command = std::string(APOTRAX_EXECUTABLE) + " " + c.flag;
    FILE* p = popen(command.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char line[256] = {0};
    ASSERT_NE(fgets(line, sizeof line, p), nullptr);
    EXPECT_EQ(std::string(line).rfind(c.expected, 0), 0u) << line;
    EXPECT_EQ(pclose(p), 0);
  }
}

TEST(ExecutableFlags, a_store_that_cannot_open_fails_the_start_with_one_line) {
  TTempFolder base;
  // A file where the data folder should be makes the store impossible to create.
  apotrax::testing::WriteFile(base.File("data"), "not a folder");
  std::string command =
      "APOTRAX_HOME=" + base.Path() + " APOTRAX_PORT=0 " + APOTRAX_EXECUTABLE + " --headless 2>&1 >/dev/null";
  FILE* p = popen(command.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char line[512] = {0};
  ASSERT_NE(fgets(line, sizeof line, p), nullptr);
  EXPECT_EQ(std::string(line).rfind("apotrax-pos: cannot open the store", 0), 0u) << line;
  const int status = pclose(p);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0);
}

}  // namespace
}  // namespace apotrax::app

namespace apotrax::app {
namespace {

TEST(Startup, base_folder_from_a_relative_home_is_absolute_and_ends_in_a_slash) {
  TTempFolder base;
  const auto previous = std::filesystem::current_path();
  std::filesystem::current_path(base.Path());
  std::filesystem::create_directories("outlet");
  setenv("APOTRAX_HOME", "outlet", 1);
  const std::string folder = BaseFolder();
  unsetenv("APOTRAX_HOME");
  std::filesystem::current_path(previous);
  EXPECT_EQ(folder, std::filesystem::path(base.Path()).lexically_normal().string() + "outlet/");
}

}  // namespace
}  // namespace apotrax::app
