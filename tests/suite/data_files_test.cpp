// The data files on disk: atomic, private writes; reads that tell an absent
// file from a broken one; broken files kept aside; and a writer killed with
// SIGKILL in the middle of its saves never leaves a file that does not parse.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <random>
#include <thread>

#include "base/failure.h"
#include "suite/core/data_files.h"
#include "tests/suite/suite_fixture.h"

extern char** environ;

namespace apotrax::testing {
namespace {

using suite::TJsonKind;
using suite::TJsonRead;

unsigned FileMode(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 07777;
}

std::vector<std::string> Names(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(SuiteDataFiles, an_atomic_write_replaces_the_whole_file_privately_and_leaves_no_temporary_file) {
  TTempFolder folder;
  const std::string path = folder.File("zarvik_business.json");
  WriteFile(path, std::string(5000, 'x'));
  ::chmod(path.c_str(), 0644);
  suite::WriteFileAtomically(path, "{\"a\": 1}\n");
  EXPECT_EQ(ReadFile(path), "{\"a\": 1}\n");
  EXPECT_EQ(FileMode(path), 0600u);
  EXPECT_EQ(Names(folder.Path()), std::vector<std::string>{"zarvik_business.json"});
}

TEST(SuiteDataFiles, a_failed_write_keeps_the_old_file_and_throws_a_failure) {
  TTempFolder folder;
  const std::string path = folder.File("zarvik_tickets.json");
  WriteFile(path, "[1]");
  // A disk that fills up during the write: the file-size limit makes write() fail.
  std::signal(SIGXFSZ, SIG_IGN);
  rlimit old_limit{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  rlimit tiny = old_limit;
  tiny.rlim_cur = 16;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &tiny), 0);
  bool failed = false;
  try {
    suite::WriteFileAtomically(path, std::string(100, ' ') + "[2]");
  } catch (const base::TFailure& e) {
    failed = true;
    EXPECT_NE(std::string(e.what()).find("zarvik_tickets.json"), std::string::npos) << e.what();
  }
  setrlimit(RLIMIT_FSIZE, &old_limit);
  EXPECT_TRUE(failed);
  EXPECT_EQ(ReadFile(path), "[1]");
  EXPECT_EQ(Names(folder.Path()), std::vector<std::string>{"zarvik_tickets.json"});
  EXPECT_THROW(suite::WriteFileAtomically(folder.File("missing-folder/x.json"), "{}"), base::TFailure);
}

TEST(SuiteDataFiles, reads_tell_absent_good_and_broken_files_apart_without_quoting_them) {
  TTempFolder folder;
  struct Case {
    const char* name;
    const char* content;  // nullptr: no file; "DIR": a folder in its place
    TJsonKind kind;
    TJsonRead::TState state;
    const char* problem;
  };
  const Case cases[] = {
      {"absent", nullptr, TJsonKind::kArray, TJsonRead::TState::kAbsent, ""},
      {"array", "[{\"a\":1}]", TJsonKind::kArray, TJsonRead::TState::kGood, ""},
      {"object", "{\"a\":1}", TJsonKind::kObject, TJsonRead::TState::kGood, ""},
      {"wrong kind", "{\"a\":1}", TJsonKind::kArray, TJsonRead::TState::kBroken, "does not hold a JSON array"},
      {"truncated", "{\"paystackSecretKey\": \"sk_live_SECRET", TJsonKind::kObject, TJsonRead::TState::kBroken,
       "malformed JSON at byte"},
      {"empty", "", TJsonKind::kObject, TJsonRead::TState::kBroken, "malformed JSON at byte"},
      {"folder", "DIR", TJsonKind::kObject, TJsonRead::TState::kBroken, "cannot be read"},
      // Well-formed, but no double holds the number: broken, not a thrown error.
      {"huge number", "{\"SECRET\":[1,2.5e77777]}", TJsonKind::kObject, TJsonRead::TState::kBroken,
       "holds a number too large"},
      {"nested too deep",
       "{\"a\":[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[]]]]]]]]]]]]]]]]]]]]]]]]]]"
       "]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]}",
       TJsonKind::kObject, TJsonRead::TState::kBroken, "nested deeper than 64 levels"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = folder.File(std::string(c.name) + ".json");
    if (c.content && std::string(c.content) == "DIR") {
      std::filesystem::create_directory(path);
    } else if (c.content) {
      WriteFile(path, c.content);
    }
    const TJsonRead read = suite::ReadJsonFile(path, c.kind);
    EXPECT_EQ(read.state, c.state);
    EXPECT_EQ(read.problem.rfind(c.problem, 0), 0u) << read.problem;
    EXPECT_EQ(read.problem.find("SECRET"), std::string::npos);
    if (c.state == TJsonRead::TState::kGood) {
      EXPECT_EQ(read.value, Json::parse(c.content));
    }
  }
}

TEST(SuiteDataFiles, a_broken_file_is_kept_aside_under_a_dated_name_that_never_overwrites) {
  TTempFolder folder;
  platform::TClockPin clock({2026, 6, 15, 10, 30, 5});
  const std::string path = folder.File("zarvik_integrations.json");
  WriteFile(path, "{broken one");
  EXPECT_EQ(suite::KeepBrokenFile(path), "zarvik_integrations.json.broken-20260615-103005");
  WriteFile(path, "{broken two");
  EXPECT_EQ(suite::KeepBrokenFile(path), "zarvik_integrations.json.broken-20260615-103005-2");
  EXPECT_EQ(suite::KeepBrokenFile(path), "");  // already gone
  EXPECT_EQ(ReadFile(folder.File("zarvik_integrations.json.broken-20260615-103005")), "{broken one");
  EXPECT_EQ(ReadFile(folder.File("zarvik_integrations.json.broken-20260615-103005-2")), "{broken two");
}

// The save loop in a child process, killed with SIGKILL after a random moment.
class KilledWriter : public ::testing::Test {
 protected:
  // Starts the loop, waits until it is writing and then for a random
  // 0..25 ms, and kills it.
  void RunAndKill(const char* mode, std::mt19937& random) {
    std::string exe = SUITE_SAVE_LOOP;
    std::string folder_arg = folder.Path();
    std::string mode_arg = mode;
    char* argv[] = {exe.data(), folder_arg.data(), mode_arg.data(), nullptr};
    pid_t pid = -1;
    std::filesystem::remove(folder.File("loop.ready"));
    ASSERT_EQ(posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, environ), 0);
    // Generous: a sanitizer build of the loop on a busy machine starts slowly.
    const bool started = WaitUntil([&] { return std::filesystem::exists(folder.File("loop.ready")); }, 60000);
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 25000));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(started) << "the save loop did not start";
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the save loop ended by itself: " << status;
  }
  // The data files that do not parse as arrays, and the number of temporary
  // files the killed writers left (each one is a kill in the middle of a write).
  std::pair<std::vector<std::string>, int> Inspect() {
    std::vector<std::string> broken;
    int temporary = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder.Path())) {
      const std::string name = entry.path().filename();
      if (name.ends_with(".json")) {
        if (suite::ReadJsonFile(entry.path(), TJsonKind::kArray).state != TJsonRead::TState::kGood)
          broken.push_back(name);
      } else if (name.find(".tmp-") != std::string::npos) {
        ++temporary;
      }
    }
    return {broken, temporary};
  }

  TTempFolder folder;
};

TEST_F(KilledWriter, kills_during_atomic_saves_leave_every_file_parseable) {
  std::mt19937 random(20260615);
  int kills_mid_write = 0;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // A sanitizer cannot see into a killed child; each start of the loop costs
  // seconds there, so fewer rounds still show the property without the wait.
  constexpr int kRounds = 20;
#else
  constexpr int kRounds = 60;
#endif
  for (int round = 0; round < kRounds; ++round) {
    RunAndKill("atomic", random);
    if (HasFatalFailure()) return;
    const auto [broken, temporary] = Inspect();
    ASSERT_TRUE(broken.empty()) << "round " << round << ": " << broken.front() << " does not parse";
    kills_mid_write = temporary;
  }
  // The kills did land inside writes, so the check above meant something.
  EXPECT_GT(kills_mid_write, 0);
  suite::RemoveStaleTemporaryFiles(folder.Path());
  EXPECT_EQ(Names(folder.Path()), (std::vector<std::string>{"loop.ready", "zarvik_notifications.json",
                                                            "zarvik_sms_log.json", "zarvik_tickets.json"}));
}

TEST_F(KilledWriter, the_same_kills_during_in_place_saves_do_leave_truncated_files) {
  // The comparison that shows the check above can fail: a writer that
  // truncates and rewrites the file itself is caught within a few kills.
  std::mt19937 random(20260615);
  bool caught = false;
  for (int round = 0; round < 60 && !caught; ++round) {
    RunAndKill("in-place", random);
    if (HasFatalFailure()) return;
    caught = !Inspect().first.empty();
  }
  EXPECT_TRUE(caught);
}

}  // namespace
}  // namespace apotrax::testing
