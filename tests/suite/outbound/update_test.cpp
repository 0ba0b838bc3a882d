// The update check against a scripted maker's service: manifest, versions,
// download, digest, the files left in updates/, and the restart route.
#include "suite/outbound/update.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>

#include "base/failure.h"
#include "base/text.h"
#include "suite/outbound/digest.h"
#include "tests/suite/outbound/fixtures.h"
#include "tests/support/http_fake_server.h"

namespace apotrax::suite {
namespace {

namespace fs = std::filesystem;
using apotrax::testing::ReadFile;
using apotrax::testing::TFakeServer;
using apotrax::testing::TScriptedAnswer;
using apotrax::testing::TTempFolder;
using apotrax::testing::WriteFile;
using testing::TRouteServer;

// Components compare as numbers, so 1.2.10 ranks above 1.2.9 although it sorts lower as text. A
// missing component counts as 0, a fourth is ignored, and a component without digits counts as 0,
// which makes "abc" equal to "0.0.0".
TEST(CompareVersions, compares_three_numeric_components) {
  struct TCase {
    const char* a;
    const char* b;
    int expected;
  };
  const TCase cases[] = {
      {"v1.2.10", "1.2.9", 1},    {"1.2", "1.2.0", 0},      {"1.2.0.9", "1.2.0", 0},
      {"abc", "0.0.0", 0},        {" V2.0.0 ", "1.9.9", 1}, {"1.2.0", "1.10.0", -1},
      {"1.3.0-beta", "1.2.0", 1}, {"1.2.x", "1.2.0", 0},    {"", "0", 0},
  };
  for (const TCase& c : cases) EXPECT_EQ(CompareVersions(c.a, c.b), c.expected) << c.a << " vs " << c.b;
}

// The label becomes part of a file name in updates/, such as apotrax-pos_1.3.0_linux64.bin, so
// separators, blanks, quotes and shell characters must be refused. The longest accepted label has
// 32 characters; 33 fail.
TEST(IsSafeVersionLabel, accepts_only_short_plain_labels) {
  const std::string good[] = {"1.3.0", "2.0.0-rc.1+build.7", "V1", std::string(32, '9')};
  for (const std::string& label : good) EXPECT_TRUE(IsSafeVersionLabel(label)) << label;
  // The underscore is refused although it is harmless in a path; it also separates the parts of
  // the staged file's name. The trailing line break checks that the whole label is examined.
  const std::string bad[] = {"",      "1.3.0/../../x", "1.3.0;rm -rf ~",    "1.3 0", "1.3.0'", "1.3.0\n",
                             "$(id)", "1_3",           std::string(33, '9')};
  for (const std::string& label : bad) EXPECT_FALSE(IsSafeVersionLabel(label)) << label;
}

// Version, address and digest lose their surrounding blanks, while the release notes keep theirs.
TEST(ReadUpdateManifest, takes_the_members_with_defaults_and_trims_them) {
  const auto full = ReadUpdateManifest(
      R"({"latest_version":" 1.4.0 ","release_notes":" Faster. ","binary_update_url":" http://x/y ","binary_sha256":" AB "})");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->latest_version, "1.4.0");
  EXPECT_EQ(full->release_notes, " Faster. ");
  EXPECT_EQ(full->binary_update_url, "http://x/y");
  EXPECT_EQ(full->binary_sha256, "AB");

  // A member of the wrong type is treated like a missing one: the number 7 gives way to the
  // default version, and the null address becomes empty text.
  const auto defaults = ReadUpdateManifest(R"({"latest_version":7,"binary_update_url":null})");
  ASSERT_TRUE(defaults);
  EXPECT_EQ(defaults->latest_version, "1.2.0");
  EXPECT_EQ(defaults->binary_update_url, "");

  // Without a JSON object there is no manifest at all, rather than one filled with defaults; the
  // offline answers of StageUpdate depend on that difference.
  for (const char* not_object : {"[]", "\"1.3.0\"", "{oops", ""}) EXPECT_FALSE(ReadUpdateManifest(not_object));
}

TEST(FetchUpdateManifest, asks_for_this_platform_and_version) {
  TFakeServer service;
  service.Script({.body = R"({"latest_version":"1.2.0"})"});
  const auto manifest = FetchUpdateManifest(service.Url(""), "apotrax-pos");
  ASSERT_TRUE(manifest);
  const auto received = service.Received();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].method, "GET");
  EXPECT_EQ(received[0].path, "/api/suite/apotrax-pos/update-manifest");
  // The running version appears in the query and again in the User-Agent, and it is also the
  // default expected of ReadUpdateManifest. Raising the program's version means changing these
  // expectations together.
  EXPECT_EQ(received[0].query, "os=linux64&current=1.2.0");
  EXPECT_EQ(received[0].Header("User-Agent"), "ZarvikSuite/1.2.0 (linux64)");
  EXPECT_EQ(received[0].Header("Accept"), "application/json");
}

// Runs StageUpdate against a fake service and a program file in a temporary folder. Tests script
// the service's answers, adjust the request where needed, call Stage(), and then look at the
// outcome, the hooks recorded in seen and the files left in updates/.
class StageUpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteFile(executable, "the running program");
    request.api_base = service.Url("");
    request.app_slug = "apotrax-pos";
    request.base_folder = base.Path();
    request.running = DescribeThisProcess();
    // The description is that of the test process, but its path is replaced, so the checks on the
    // program file and its folder apply to the temporary folder and not to the test binary.
    request.running.executable = executable;
    request.port = 18985;
    // Two seconds in total for each transfer keep a stalled request from holding up the suite.
    request.manifest_limits.total = std::chrono::milliseconds(2000);
    request.download_limits.total = std::chrono::milliseconds(2000);
  }
  // The names in updates/, sorted.
  std::vector<std::string> UpdateFiles() const {
    std::vector<std::string> names;
    std::error_code ec;
    // With the error code, a missing updates/ folder gives an empty list instead of an exception.
    // Several tests expect just that, since a check may end before the folder is made.
    for (const auto& entry : fs::directory_iterator(base.File("updates"), ec))
      names.push_back(entry.path().filename().string());
    // Directory order is unspecified, so the names are sorted before they are compared with a
    // fixed list.
    std::sort(names.begin(), names.end());
    return names;
  }
  TStagingOutcome Stage() {
    // Both hooks write to one list, so its content shows how far staging got and in which order:
    // the version once the manifest is accepted, then "download" when the transfer begins.
    return StageUpdate(request,
                       {.manifest_read = [this](const TUpdateManifest& m) { seen.push_back(m.latest_version); },
                        .download_starting = [this] { seen.push_back("download"); }});
  }

  // Members are initialised in the order of declaration, and executable is built from base, so
  // base must stay above it.
  TTempFolder base;
  const std::string executable = base.File("app/apotrax-pos");
  TFakeServer service;
  TStagingRequest request;
  std::vector<std::string> seen;  // what the hooks were told, in order
  // The explicit length keeps the bytes after the embedded zero, where a plain C string would end.
  // It counts 1 + 15 + 1 + 1 = 18 written bytes plus the literal's terminator, 19 in all. The
  // literal is split because "\x7FE" would read the E as another hex digit.
  const std::string payload = std::string(
      "\x7F"
      "ELF new program\0\x01",
      19);
};

TEST_F(StageUpdateTest, follows_the_manifest_to_the_designed_status_and_files) {
  WriteFile(base.File("payload"), payload);
  // The digest is taken from the same bytes the fake serves, so a row fails on the digest only
  // when it names a different one.
  const std::string sha = Sha256File(base.File("payload"));
  const std::string bin = "apotrax-pos_1.3.0_linux64.bin";
  const TScriptedAnswer good_file{.content_type = "application/octet-stream", .body = payload};
  struct TCase {
    const char* name;
    std::string version;
    bool with_url;
    std::string digest;
    TScriptedAnswer download;
    TUpdateStatus status;
    std::vector<std::string> hooks;
    std::vector<std::string> files_left;
  };
  // A newer version without an address ends as kChecking before any download, while one without a
  // digest is downloaded and then rejected. An unsafe version is refused before the first hook, so
  // its list of hooks is empty.
  const TCase cases[] = {
      {"same version", "1.2.0", true, sha, good_file, TUpdateStatus::kUpToDate, {"1.2.0"}, {}},
      {"older version", "v1.1.9", true, sha, good_file, TUpdateStatus::kUpToDate, {"v1.1.9"}, {}},
      {"newer without a file", "1.3.0", false, sha, good_file, TUpdateStatus::kChecking, {"1.3.0"}, {}},
      {"newer without a digest", "1.3.0", true, "", good_file, TUpdateStatus::kOffline, {"1.3.0", "download"}, {}},
      {"wrong digest",
       "1.3.0",
       true,
       std::string(64, 'a'),
       good_file,
       TUpdateStatus::kOffline,
       {"1.3.0", "download"},
       {}},
      {"download refused",
       "1.3.0",
       true,
       sha,
       {.status = 404, .body = "gone"},
       TUpdateStatus::kOffline,
       {"1.3.0", "download"},
       {}},
      {"upper-case digest",
       "1.3.0",
       true,
       base::UpperAscii(sha),
       good_file,
       TUpdateStatus::kReadyToRestart,
       {"1.3.0", "download"},
       {bin, "apply_update.sh"}},
      {"unsafe version", "1.3.0;reboot", true, sha, good_file, TUpdateStatus::kOffline, {}, {}},
      {"path in version", "../../1.3.0", true, sha, good_file, TUpdateStatus::kOffline, {}, {}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Files staged by an earlier row would otherwise be counted as left by this one.
    fs::remove_all(base.File("updates"));
    seen.clear();
    // A server for each row starts the request count at zero, and a download answer that a row
    // does not fetch disappears with its server instead of being served to the next row.
    TFakeServer fresh;
    request.api_base = fresh.Url("");
    const std::string url = c.with_url ? fresh.Url("/files/new.bin") : "";
    fresh.Script({.body = R"({"latest_version":")" + c.version + R"(","release_notes":"Notes","binary_update_url":")" +
                          url + R"(","binary_sha256":")" + c.digest + R"("})"});
    fresh.Script(c.download);

    const TStagingOutcome outcome = Stage();
    EXPECT_EQ(UpdateStatusName(outcome.status), std::string(UpdateStatusName(c.status)));
    EXPECT_EQ(seen, c.hooks);
    // Two hook entries mean the download was begun, so the service must have seen two requests;
    // otherwise it saw the manifest request alone.
    const bool downloads = c.hooks.size() == 2;
    EXPECT_EQ(fresh.Received().size(), downloads ? 2u : 1u);
    EXPECT_EQ(UpdateFiles(), c.files_left);
    if (c.status == TUpdateStatus::kReadyToRestart) {
      EXPECT_EQ(ReadFile(base.File("updates/" + bin)), payload);
      EXPECT_EQ(outcome.apply_script, base.File("updates/apply_update.sh"));
      struct stat info {};
      ASSERT_EQ(stat(outcome.apply_script.c_str(), &info), 0);
      // The mask drops the file type bits. What remains must let the owner read, write and run the
      // script and give nobody else access.
      EXPECT_EQ(info.st_mode & 0777, 0700u);
      ASSERT_TRUE(outcome.manifest);
      EXPECT_EQ(outcome.manifest->release_notes, "Notes");
    } else {
      EXPECT_EQ(outcome.apply_script, "");
    }
    // A check that failed says why; one that succeeded carries no reason.
    if (c.status == TUpdateStatus::kOffline) {
      EXPECT_NE(outcome.reason, "");
    } else if (c.status != TUpdateStatus::kCannotApply) {
      EXPECT_EQ(outcome.reason, "");
    }
    // The wording checks below choose their row by name, so a renamed row needs the same change
    // here or its wording goes unchecked.
    const std::string name = c.name;
    if (name == "download refused") {
      EXPECT_NE(outcome.reason.find("could not be downloaded"), std::string::npos) << outcome.reason;
    }
    if (name == "wrong digest") {
      EXPECT_NE(outcome.reason.find("did not match the fingerprint"), std::string::npos) << outcome.reason;
    }
  }
}

// The earlier file has the name the new download would get. If it survived the rejection, updates/
// would hold a file for 1.3.0 that does not match the digest now offered.
TEST_F(StageUpdateTest, a_rejected_download_also_removes_an_older_file_of_that_version) {
  const std::string older = base.File("updates/apotrax-pos_1.3.0_linux64.bin");
  WriteFile(older, "verified by an earlier check, against another digest");
  service.Script({.body = R"({"latest_version":"1.3.0","binary_update_url":")" + service.Url("/new.bin") +
                          R"(","binary_sha256":")" + std::string(64, 'b') + R"("})"});
  service.Script({.body = payload});
  EXPECT_EQ(Stage().status, TUpdateStatus::kOffline);
  EXPECT_EQ(UpdateFiles(), std::vector<std::string>{});
}

// An error page with a JSON body is no manifest: read as one, its missing
// version would default to this one and the check would pass as "up to date".
TEST_F(StageUpdateTest, a_failed_manifest_request_is_offline_and_says_why) {
  struct TCase {
    const char* name;
    TScriptedAnswer answer;
    const char* reason_part;
  };
  // An HTTP error is reported with its status number even when the body is valid JSON. An unsafe
  // version is treated like an unreadable manifest and gets the same words.
  const TCase cases[] = {
      {"no answer", {.close_without_answer = true}, "could not be reached"},
      {"not found", {.status = 404, .body = R"({"ok":false})"}, "(404, not found)"},
      {"service fault", {.status = 503, .body = R"({"error":"maintenance"})"}, "(503, the service has a fault)"},
      {"no body", {.status = 204, .content_type = ""}, "cannot read"},
      {"not an object", {.body = "[1,2]"}, "cannot read"},
      {"unsafe version", {.body = R"({"latest_version":"1.3.0;reboot"})"}, "cannot read"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    service.Script(c.answer);
    const TStagingOutcome outcome = Stage();
    EXPECT_EQ(outcome.status, TUpdateStatus::kOffline);
    EXPECT_NE(outcome.reason.find(c.reason_part), std::string::npos) << outcome.reason;
    EXPECT_FALSE(outcome.manifest);
  }
  // No row may reach a hook, since a refused manifest must not be announced as read.
  EXPECT_TRUE(seen.empty());
}

TEST_F(StageUpdateTest, an_update_that_cannot_replace_the_program_is_not_offered_and_says_why) {
  // Scripted once but asked for three times: the fake repeats its last answer, and the count of
  // requests below relies on it.
  service.Script(
      {.body = R"({"latest_version":"1.3.0","binary_update_url":"http://127.0.0.1:9/x","binary_sha256":"ab"})"});
  struct TCase {
    const char* name;
    std::string executable;
    const char* reason_part;
  };
  // Linux adds " (deleted)" to the target of /proc/PID/exe once the running file has been
  // unlinked. That is how a program replaced under a running process shows itself.
  const TCase cases[] = {
      {"program file gone", base.File("elsewhere/apotrax-pos"), "cannot be found"},
      {"program replaced while running", executable + " (deleted)", "replaced or removed"},
      // A folder in which no process can create files, whoever runs the test.
      {"folder cannot be written", "/proc/self/exe", "folder on the till computer cannot be written"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    request.running.executable = c.executable;
    const TStagingOutcome outcome = Stage();
    EXPECT_EQ(outcome.status, TUpdateStatus::kCannotApply);
    EXPECT_NE(outcome.reason.find(c.reason_part), std::string::npos) << outcome.reason;
    // Shown to staff on any device: no folder of this computer in it.
    EXPECT_EQ(outcome.reason.find('/'), std::string::npos) << outcome.reason;
  }
  EXPECT_EQ(service.Received().size(), 3u);  // the manifest each time, never a download
  // The fixture's own program is not blocked, so the reasons above come from the rows and not from
  // the temporary folder. Empty text means that nothing stands in the way.
  EXPECT_EQ(UpdateBlockedReason(executable), "");
}

TEST_F(StageUpdateTest, a_packaged_program_is_told_of_a_newer_version_but_never_replaces_itself) {
  // The marker lies beside the executable, and nothing else about the program differs from the
  // other tests of this fixture.
  WriteFile(base.File(std::string("app/") + kPackageMarkerName), "installed by the package manager\n");
  service.Script({.body = R"({"latest_version":"1.3.0","binary_update_url":")" + service.Url("/new.bin") +
                          R"(","binary_sha256":")" + std::string(64, 'b') + R"("})"});
  const TStagingOutcome outcome = Stage();
  EXPECT_EQ(outcome.status, TUpdateStatus::kCannotApply);
  EXPECT_EQ(outcome.reason, kUpdatesThroughPackageManager);
  EXPECT_EQ(seen, std::vector<std::string>{"1.3.0"});  // the owner sees the version, nothing is downloaded
  EXPECT_EQ(service.Received().size(), 1u);
  EXPECT_EQ(UpdateFiles(), std::vector<std::string>{});
}

TEST_F(StageUpdateTest, a_read_only_program_folder_blocks_the_update_for_an_ordinary_user) {
  if (geteuid() == 0) GTEST_SKIP() << "file modes do not bind the superuser";
  chmod(base.File("app").c_str(), 0555);
  // EXPECT rather than ASSERT, so that a failure still reaches the next line. That line restores
  // write access, without which an ordinary user could not remove the folder's content.
  EXPECT_NE(UpdateBlockedReason(executable).find("cannot be written"), std::string::npos);
  chmod(base.File("app").c_str(), 0755);
}

// A script that cannot be written is reported by an exception, not by an empty path.
TEST(ApplyScript, cannot_be_written_into_a_missing_folder) {
  TTempFolder base;
  EXPECT_THROW(WriteApplyScript(base.File("no/such/folder/"), {.running = DescribeThisProcess(), .new_file = "x"}),
               base::TFailure);
}

TEST(RestartUpdateRoute, with_an_update_ready_answers_first_and_then_asks_this_process_to_stop) {
  TRouteServer server;
  std::atomic<int> armed = 0;  // set on the server's thread
  // The last argument is left out here, so the route uses its default way of stopping, which this
  // test observes as a real SIGTERM to its own process.
  RegisterRestartUpdateRoute(
      server.router, [] { return true; }, [&armed] { ++armed; });
  server.Start();
  const TOutboundResult answer = HttpRequest({.method = "POST", .url = server.Url("/api/zarvik/restart-update")});
  EXPECT_EQ(answer.http_status, 200);
  EXPECT_EQ(answer.response_body, R"({"ok":true,"restarting":true})");
  EXPECT_EQ(armed.load(), 1);
  // The test program blocks SIGTERM in every thread, so the stop request
  // waits here as it waits for the engine's main thread.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  const timespec wait{5, 0};
  // Taking the signal also clears it, so it does not stay pending for later tests. If none comes
  // within five seconds the call returns -1 and the test fails.
  EXPECT_EQ(sigtimedwait(&stop, nullptr, &wait), SIGTERM);
}

TEST(RestartUpdateRoute, with_no_update_ready_refuses_and_keeps_running) {
  TRouteServer server;
  std::atomic<int> armed = 0, stopped = 0;
  // A counter replaces the stop request, so an unwanted stop shows up as a number instead of a
  // signal sent to the test program.
  RegisterRestartUpdateRoute(
      server.router, [] { return false; }, [&armed] { ++armed; }, [&stopped] { ++stopped; });
  server.Start();
  const TOutboundResult answer = HttpRequest({.method = "POST", .url = server.Url("/api/zarvik/restart-update")});
  EXPECT_EQ(answer.http_status, 409);
  // The constant is pasted between quotes as it is, so its text must need no JSON escaping.
  EXPECT_EQ(answer.response_body, std::string(R"({"ok":false,"error":")") + kNothingToRestartFor + "\"}");
  EXPECT_EQ(armed.load(), 0);
  EXPECT_EQ(stopped.load(), 0);
}

}  // namespace
}  // namespace apotrax::suite
