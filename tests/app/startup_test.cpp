// Start-up rules and the real executable from start to orderly stop.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <thread>

#include "app/startup.h"
#include "tests/support/engine_inprocess.h"

extern char** environ;

namespace apotrax::app {
namespace {

using apotrax::testing::TTempFolder;

// Arguments are matched whole, after trimming and without regard to case, so " --Headless " counts
// and "--headless=1" does not. The variable gets no such leniency: "1" turns headless on, while "
// 1", "1 " and "true" do not.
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
    // The trace label is the variable if set, otherwise the last argument. The empty check must
    // come before back(), which is undefined on an empty vector.
    SCOPED_TRACE(c.env ? c.env : (c.args.empty() ? "" : c.args.back()));
    EXPECT_EQ(IsHeadless(c.args, c.env), c.headless);
  }
}

// The scheme is optional and blanks around the port are tolerated. A port that is absent, not a
// number, zero or above 65535 (70000 here) gives 19000 instead of an error.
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
  // Here the first port probed already answers; the call above had to pass three ports on which
  // this engine does not listen.
  EXPECT_EQ(WaitForEngineURL(EngineUrl(port), 2000), EngineUrl(port));
}

// Starts the real executable headless in a private base folder on a free port.
class ExecutableTest : public ::testing::Test {
 protected:
  // Spawns the engine and returns once its first output line has arrived, which is the sign that
  // requests can be sent. A failed ASSERT leaves only this function, not the calling test, so the
  // tests check the first line or Url() again before going on.
  void Start(std::vector<std::string> args = {"--headless"}) {
    std::filesystem::create_directories(base.File("ui"));
    for (const char* name : {"index.html", "fontawesome.ttf"})
      std::filesystem::copy_file(std::string(APOTRAX_APP_DIR) + "/ui/" + name, base.File("ui/") + name);
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // File actions run in the child in the order they were added: standard output becomes the
    // write end of the pipe, then the child's copy of the read end is closed.
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    // Standard error goes to a file of its own, so the pipe carries standard output alone and a
    // test can compare the complete error text after the engine has stopped.
    posix_spawn_file_actions_addopen(&actions, 2, stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // This is the child's whole environment; nothing set in the test process, such as
    // NOTIFY_SOCKET, reaches it. With port 0 the real port is not known beforehand and is learned
    // from the first line.
    std::vector<std::string> env_strings = {"APOTRAX_HOME=" + base.Path(), "APOTRAX_PORT=0", "PATH=/usr/bin:/bin"};
    std::vector<char*> env;
    // The pointers refer to the strings' own buffers, so env_strings must stay unchanged until the
    // spawn. The same holds for exe and args below. Both pointer arrays must end in a null
    // pointer.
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
    // The parent has to drop its copy of the write end. Otherwise a child that died before
    // printing would leave fgets waiting for ever instead of reaching end of file.
    close(out[1]);
    stdout_ = fdopen(out[0], "r");
    char line[512] = {0};
    // Blocks until the engine prints its line; a null result means it closed its output without
    // printing one.
    ASSERT_NE(fgets(line, sizeof line, stdout_), nullptr);
    first_line = line;
  }
  // Returns the raw wait status, to be read with WIFEXITED and WEXITSTATUS. It waits without a
  // time limit, so a child that ignored the signal would hang the test. Resetting pid keeps
  // TearDown from signalling a process number that has been reaped and may belong to another
  // process.
  int StopWithSignal(int sig) {
    kill(pid, sig);
    int status = 0;
    waitpid(pid, &status, 0);
    pid = -1;
    return status;
  }
  void TearDown() override {
    // A child is still running here if the test ended early at a failed assertion. SIGKILL cannot
    // be caught, so the wait is sure to end.
    if (pid > 0) StopWithSignal(SIGKILL);
    // The read end stays open until now, because an engine that wrote to a pipe without a reader
    // would get SIGPIPE.
    if (stdout_) fclose(stdout_);
  }

  // The engine's own URL, from its first line.
  std::string Url() const {
    const std::string prefix = "[ZarvikCode] Local engine listening at ";
    // rfind with position 0 is a starts-with test. The prefix is 39 characters, so a newline at
    // index 62 gives a URL of 23 characters. The URL keeps its final slash, which is why the tests
    // append "api/..." directly. Any other first line gives an empty string.
    return first_line.rfind(prefix, 0) == 0 ? first_line.substr(prefix.size(), first_line.find('\n') - prefix.size())
                                            : "";
  }

  TTempFolder base;
  TTempFolder logs;  // outside the base folder, so the base holds only what the engine made
  // Members are initialised in the order they are declared, so this must stay below logs.
  std::string stderr_path = logs.File("stderr.log");
  // A test that wants another mask sets this before Start(), which applies it just around the
  // spawn.
  mode_t child_umask = 022;
  // -1 means there is no child to stop.
  pid_t pid = -1;
  FILE* stdout_ = nullptr;
  std::string first_line;
};

// A missing path does not throw: its permissions come back as perms::unknown, which equals no real
// mode, so the comparison fails under the name being traced.
std::filesystem::perms Mode(const std::string& path) {
  return std::filesystem::status(path).permissions();
}

TEST_F(ExecutableTest, everything_it_creates_is_private_to_its_user_even_under_an_open_umask) {
  // A zero mask takes no bits away. A file requested with 0666 would become 0644 under 022 but
  // stays 0666 here, so a private mode can come only from what the engine asks for itself.
  child_umask = 0;
  Start();
  const std::string url = Url();
  ASSERT_FALSE(url.empty()) << first_line;
  // These four requests make the engine write the files whose modes are checked below, so they
  // have to succeed first.
  ASSERT_EQ(apotrax::testing::HttpPost(url + "api/settings", R"({"tagline":"Open late"})").status, 200);
  ASSERT_EQ(
      apotrax::testing::HttpPost(url + "api/import-stock", R"({"csvContent":"ORS,ORS Sachet,,,35,VAT16,no,,"})").status,
      200);
  ASSERT_EQ(apotrax::testing::HttpPost(url + "api/export-reports", "{}").status, 200);
  ASSERT_EQ(apotrax::testing::HttpPost(url + "api/template", "{}").status, 200);

  using std::filesystem::perms;
  // As octal modes these are 0700 for folders, which need the execute bit to be entered, and 0600
  // for files.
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
  // The modes had to be read before this stop, since an orderly close may remove the WAL and
  // shared-memory files. The error text is read after it, when the child can write no more.
  const int status = StopWithSignal(SIGTERM);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(apotrax::testing::ReadFile(stderr_path), "") << "nothing to warn about in a store it made itself";
}

TEST_F(ExecutableTest, warns_about_a_store_other_users_can_open_and_leaves_its_mode_alone) {
  const std::string store = base.File("data/apotrax_pos.sqlite3");
  std::filesystem::create_directories(base.File("data"));
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(store.c_str(), &raw), SQLITE_OK);
  // SQLite creates the file on disk when something is first written, so the table is what gives
  // permissions() a file to change.
  ASSERT_EQ(sqlite3_exec(raw, "CREATE TABLE kept (x INTEGER);", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close_v2(raw);
  // The bits are 0400 + 0200 + 0040 + 0004 = 0644, the mode quoted in the expected warning.
  std::filesystem::permissions(store, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                                          std::filesystem::perms::group_read | std::filesystem::perms::others_read);

  Start();
  ASSERT_FALSE(Url().empty()) << first_line;
  StopWithSignal(SIGTERM);
  // The complete text is compared, so one more line on standard error would fail the test as well.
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
  // A process killed by the signal's default action would not count as exited, so this shows that
  // the engine handled SIGTERM and ended by itself.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The orderly stop checkpointed the log into the database file.
  const std::string wal = base.File("data/apotrax_pos.sqlite3-wal");
  EXPECT_TRUE(!std::filesystem::exists(wal) || std::filesystem::file_size(wal) == 0);
  sqlite3* db = nullptr;
  // Opened read-only, so the check cannot create or change the store. Finding the tagline shows
  // that the value posted over HTTP outlived the process.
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
    // Only the start of the line is compared, so the version number may change freely.
    EXPECT_EQ(std::string(line).rfind(c.expected, 0), 0u) << line;
    // pclose returns the wait status, which is 0 only for a normal exit with code 0.
    EXPECT_EQ(pclose(p), 0);
  }
}

TEST(ExecutableFlags, a_store_that_cannot_open_fails_the_start_with_one_line) {
  TTempFolder base;
  // A file where the data folder should be makes the store impossible to create.
  apotrax::testing::WriteFile(base.File("data"), "not a folder");
  // The order of the redirections matters: standard error is first pointed at the pipe, then
  // standard output alone is sent to /dev/null. The other way round, both would be discarded and
  // fgets would find nothing.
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
  // The working directory and the environment belong to the whole process, so both are put back
  // before the check, and a failed expectation cannot disturb later tests.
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

namespace apotrax::app {
namespace {

namespace fs = std::filesystem;

// A store file as the engine would find it: only its presence matters here.
void PlaceStore(const std::string& base_folder, const std::string& content) {
  // base_folder must end in a slash, because the name is simply appended: "/tmp/a/" gives
  // "/tmp/a/data", but "/tmp/a" would give "/tmp/adata".
  fs::create_directories(base_folder + "data");
  apotrax::testing::WriteFile(StorePath(base_folder), content);
}

// The values stand in order of precedence, and later rows blank or spoil the earlier ones so the
// next can win. APOTRAX_HOME, the state folder and the program's folder are used as they are, with
// a final slash; the XDG and home folders get an apotrax-pos folder of their own inside them.
TEST(DataFolder, is_chosen_from_the_environment_in_order) {
  struct Case {
    const char* name;
    TDataEnvironment env;
    const char* folder;
  } cases[] = {
      {"APOTRAX_HOME first", {"/srv/till", "/var/lib/apotrax-pos", "/x", "/home/a", "/opt/p/"}, "/srv/till/"},
      {"then the service's state folder (the first of several)",
       {"", "/var/lib/apotrax-pos:/var/lib/other", "/x", "/home/a", "/opt/p/"},
       "/var/lib/apotrax-pos/"},
      {"then XDG_DATA_HOME", {"", "", "/home/a/data", "/home/a", "/opt/p/"}, "/home/a/data/apotrax-pos/"},
      {"a relative XDG_DATA_HOME or state folder is ignored",
       {"", "state", "rel/data", "/home/a", "/opt/p/"},
       "/home/a/.local/share/apotrax-pos/"},
      {"without any home, the program's folder", {"", "", "", "", "/opt/p/"}, "/opt/p/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DataFolder(c.env), c.folder);
  }
}

class BaseChoiceTest : public ::testing::Test {
 protected:
  // The members not named stay empty, so the user's home decides and the program's folder serves
  // as the place of an older store.
  TDataEnvironment Env() const { return {.home = home.Path(), .program_folder = program.Path()}; }
  std::string UserData() const { return home.File(".local/share/apotrax-pos/"); }
  TTempFolder home;
  TTempFolder program;
};

// The stages build on each other and must keep their order: no store at all, then one beside the
// program, then one in both places.
TEST_F(BaseChoiceTest, an_older_store_beside_the_program_is_used_in_place_and_the_note_says_how_to_move_it) {
  EXPECT_EQ(ChooseBaseFolder(Env()).folder, UserData()) << "no store anywhere: the user's data folder";
  EXPECT_EQ(ChooseBaseFolder(Env()).note, "");

  PlaceStore(program.Path(), "older");
  const TBaseChoice older = ChooseBaseFolder(Env());
  EXPECT_EQ(older.folder, program.Path());
  EXPECT_NE(older.note.find("apotrax-pos --move-data-from '" + program.Path() + "'"), std::string::npos) << older.note;

  // Once the data folder holds a store, it wins and the older one is named, not used.
  PlaceStore(UserData(), "current");
  const TBaseChoice both = ChooseBaseFolder(Env());
  EXPECT_EQ(both.folder, UserData());
  EXPECT_NE(both.note.find("is not used"), std::string::npos) << both.note;

  // APOTRAX_HOME names the folder outright, without a note.
  TDataEnvironment named = Env();
  named.apotrax_home = home.File("elsewhere");
  EXPECT_EQ(ChooseBaseFolder(named).folder, home.File("elsewhere/"));
  EXPECT_EQ(ChooseBaseFolder(named).note, "");
}

class MoveDataTest : public ::testing::Test {
 protected:
  // The exports folder is left empty on purpose: the move has to carry over folders without files
  // too.
  void SetUp() override {
    // An older self-contained folder: the program, its front end and the data.
    apotrax::testing::WriteFile(from.File("apotrax-pos"), "program");
    fs::create_directories(from.File("ui"));
    apotrax::testing::WriteFile(from.File("ui/index.html"), "page");
    PlaceStore(from.Path(), "the shop's store");
    apotrax::testing::WriteFile(from.File("data/zarvik_customers.json"), "[]");
    fs::create_directories(from.File("backups"));
    apotrax::testing::WriteFile(from.File("backups/monday.apxbak"), "sealed");
    fs::create_directories(from.File("exports"));
  }
  TTempFolder from;
  TTempFolder parent;
  // The "share" folder does not exist yet, so a successful move has to create the parents of its
  // target too.
  const std::string to = parent.File("share/apotrax-pos/");
};

TEST_F(MoveDataTest, moves_every_data_folder_and_leaves_the_program) {
  // MoveDataFolder answers with an empty string on success and otherwise with the reason for
  // refusing.
  ASSERT_EQ(MoveDataFolder(from.Path(), to), "");
  EXPECT_EQ(apotrax::testing::ReadFile(StorePath(to)), "the shop's store");
  EXPECT_EQ(apotrax::testing::ReadFile(to + "data/zarvik_customers.json"), "[]");
  EXPECT_EQ(apotrax::testing::ReadFile(to + "backups/monday.apxbak"), "sealed");
  EXPECT_TRUE(fs::is_directory(to + "exports"));
  for (const char* gone : {"data", "backups", "exports"}) EXPECT_FALSE(fs::exists(from.File(gone))) << gone;
  for (const char* kept : {"apotrax-pos", "ui/index.html"}) EXPECT_TRUE(fs::exists(from.File(kept))) << kept;
  EXPECT_FALSE(fs::exists(to + "ui"));
  // Nothing of the gathering folder is left beside the target.
  EXPECT_EQ(std::distance(fs::directory_iterator(parent.File("share")), fs::directory_iterator()), 1);
}

TEST_F(MoveDataTest, refuses_and_changes_nothing_when_the_target_is_taken_or_there_is_nothing_to_move) {
  TTempFolder empty;
  struct Case {
    const char* name;
    std::function<void()> prepare;
    std::string from;
    const char* reason_part;
  } cases[] = {
      {"target holds a store", [&] { PlaceStore(to, "another store"); }, from.Path(), "already holds a store"},
      {"target is a folder with other files", [&] { apotrax::testing::WriteFile(to + "notes.txt", "x"); }, from.Path(),
       "not an empty folder"},
      {"no store in the source", [] {}, empty.Path(), "there is no store"},
      {"same folder", [] {}, from.Path() + "./", "already in"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous row prepared, so that a refusal comes from this row's own cause.
    // Removing a folder that does not exist is no error.
    fs::remove_all(parent.File("share"));
    c.prepare();
    const std::string target = std::string(c.name) == "same folder" ? from.Path() : to;
    const std::string error = MoveDataFolder(c.from, target);
    EXPECT_NE(error.find(c.reason_part), std::string::npos) << error;
    // The source is checked after each row, since a refusal must not have moved part of the data
    // already.
    EXPECT_EQ(apotrax::testing::ReadFile(StorePath(from.Path())), "the shop's store");
    EXPECT_EQ(apotrax::testing::ReadFile(from.File("backups/monday.apxbak")), "sealed");
  }
}

TEST_F(MoveDataTest, moves_to_another_file_system_by_copying_then_removing_the_originals) {
  // /dev/shm is a separate file system on Linux machines that have it.
  std::error_code ec;
  const fs::path shm = "/dev/shm";
  if (!fs::is_directory(shm, ec)) GTEST_SKIP() << "no /dev/shm";
  struct stat a {
  }, b{};
  // Equal device numbers mean one file system, where a plain rename would do and the copying would
  // not be exercised.
  if (::stat(shm.c_str(), &a) != 0 || ::stat(from.Path().c_str(), &b) != 0 || a.st_dev == b.st_dev)
    GTEST_SKIP() << "/dev/shm is on the same file system as the temporary folder";
  // The process number keeps test runs at the same time apart. This folder lies outside the
  // temporary folders, so the test removes it itself at the end.
  const std::string target = (shm / ("apotrax-move-test-" + std::to_string(getpid()))).string() + "/";
  ASSERT_EQ(MoveDataFolder(from.Path(), target), "");
  EXPECT_EQ(apotrax::testing::ReadFile(StorePath(target)), "the shop's store");
  EXPECT_EQ(apotrax::testing::ReadFile(target + "backups/monday.apxbak"), "sealed");
  EXPECT_FALSE(fs::exists(from.File("data")));
  EXPECT_EQ(fs::status(target).permissions(), fs::perms::owner_all) << "the gathered folder is private";
  fs::remove_all(target);
}

TEST(ServiceManager, is_told_through_the_socket_it_named_and_the_name_is_kept_from_children) {
  const std::string name = "apotrax-notify-test-" + std::to_string(getpid());
  const int listener = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The first byte of sun_path stays zero from the initialisation above, which is what marks the
  // name as abstract: no file appears for it.
  std::memcpy(address.sun_path + 1, name.data(), name.size());  // an abstract name
  // The length covers exactly the leading zero byte and the name. Abstract names have no
  // terminator, so passing the full structure size would make the trailing zeros part of the name,
  // and the sender's address would not match.
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address),
                   static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size())),
            0);
  // The "@" is how the variable spells the leading zero byte of an abstract name.
  setenv("NOTIFY_SOCKET", ("@" + name).c_str(), 1);
  // This has to come before the notification: it keeps the socket's name for later use and removes
  // the variable, so child processes do not inherit it.
  TakeNotifySocket();
  EXPECT_EQ(std::getenv("NOTIFY_SOCKET"), nullptr);
  EXPECT_TRUE(NotifyServiceManager("READY=1\nSTATUS=Serving"));
  char buffer[64] = {0};
  // 7 characters for "READY=1", 1 for the newline and 14 for "STATUS=Serving" make 22.
  // MSG_DONTWAIT turns a message that never came into a failure instead of a hang.
  EXPECT_EQ(::recv(listener, buffer, sizeof buffer - 1, MSG_DONTWAIT), 22);
  EXPECT_STREQ(buffer, "READY=1\nSTATUS=Serving");
  ::close(listener);
  TakeNotifySocket();  // no socket named any more: nothing to tell
  EXPECT_FALSE(NotifyServiceManager("STOPPING=1"));
}

TEST(ExecutableFlags, lines_on_standard_error_carry_journal_priorities_when_it_is_the_journal) {
  TTempFolder base;
  TTempFolder logs;
  // A store other users can read (a warning) that is no store at all (an error).
  PlaceStore(base.Path(), "not a database, just text long enough to be read as a header ............");
  // This is mode 0604: reading by others is enough for the warning, without any group access.
  fs::permissions(StorePath(base.Path()), fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
  const std::string log = logs.File("stderr.log");
  // The log must exist before the run, because its device and inode numbers go into the command's
  // environment.
  apotrax::testing::WriteFile(log, "");
  struct stat info {};
  ASSERT_EQ(::stat(log.c_str(), &info), 0);
  // JOURNAL_STREAM holds "device:inode" of the journal's stream. Naming the log file here makes
  // the program take its standard error for the journal.
  const std::string stream = std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino);
  const std::string command = "JOURNAL_STREAM=" + stream + " APOTRAX_HOME=" + base.Path() + " APOTRAX_PORT=0 " +
                              APOTRAX_EXECUTABLE + " --headless >/dev/null 2>>" + log;
  const int status = std::system(command.c_str());
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);
  const std::string text = apotrax::testing::ReadFile(log);
  // The priorities are the syslog levels, 4 for a warning and 3 for an error. The warning must
  // open the log; the other two lines are looked for after a newline, so their prefix has to begin
  // a line.
  EXPECT_EQ(text.rfind("<4>apotrax-pos: warning: ", 0), 0u) << text;
  EXPECT_NE(text.find("\n<4>apotrax-pos: restrict it"), std::string::npos) << text;
  EXPECT_NE(text.find("\n<3>apotrax-pos: cannot open the store"), std::string::npos) << text;
}

TEST(ExecutableFlags, move_data_from_moves_an_older_store_once_and_then_refuses) {
  TTempFolder older;
  TTempFolder home;
  PlaceStore(older.Path(), "older store");
  // The target is named without a final slash and does not exist yet; the first run has to create
  // it.
  const std::string command = "APOTRAX_HOME=" + home.File("till") + " " + APOTRAX_EXECUTABLE + " --move-data-from " +
                              older.Path() + " >/dev/null 2>&1";
  int status = std::system(command.c_str());
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(apotrax::testing::ReadFile(StorePath(home.File("till/"))), "older store");
  // The first run took the store away, so a new one is needed here. Without it the second run
  // would be refused for an empty source, not for a target that already holds a store.
  PlaceStore(older.Path(), "a second store");
  status = std::system(command.c_str());
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);
  EXPECT_EQ(apotrax::testing::ReadFile(StorePath(home.File("till/"))), "older store");
  // With the check above, this shows that the refusal left both stores as they were.
  EXPECT_EQ(apotrax::testing::ReadFile(StorePath(older.Path())), "a second store");
}

}  // namespace
}  // namespace apotrax::app
