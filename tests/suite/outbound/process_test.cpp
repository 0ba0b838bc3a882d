// Child processes: captured runs with their time limit, and the desktop tools
// (browser opener, notifications) through recording stand-ins on PATH.
#include "suite/outbound/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include "suite/outbound/desktop.h"
#include "suite/outbound/http_client.h"
#include "tests/suite/outbound/fixtures.h"

namespace apotrax::suite {
namespace {

using std::chrono::milliseconds;
using testing::TEnvironmentValue;
using testing::TRouteServer;
using testing::TStandIns;

// True while the process exists and has not ended (a zombie has ended).
bool Runs(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The state letter stands after the program name, which sits in parentheses and may itself hold
  // spaces or parentheses, so the last closing one is sought: in "42 (sh) S 1" it is at 6 and the
  // state at 8. With no such process the file cannot be opened, the text stays empty and the
  // answer is false.
  const size_t close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z' && text[close + 2] != 'X';
}

// Output loses white space at both ends, and the two streams keep the order in which they were
// written. An exit status of 3 makes ok false, yet the run still returns what it printed. A
// program that cannot be found gives ok false and no text.
TEST(RunCaptured, joins_standard_output_and_error_and_reports_the_exit_status) {
  const TCapturedRun good = RunCaptured("/bin/sh", {"-c", "echo out; echo err >&2; echo more"}, milliseconds(10000));
  EXPECT_TRUE(good.ok);
  EXPECT_EQ(good.output, "out\nerr\nmore");

  const TCapturedRun failing = RunCaptured("sh", {"-c", "echo '  said this  '; exit 3"}, milliseconds(10000));
  EXPECT_FALSE(failing.ok);
  EXPECT_EQ(failing.output, "said this");

  const TCapturedRun missing = RunCaptured("no-such-program-here", {}, milliseconds(10000));
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.output, "");
}

// printf repeats its format for each further argument, so every one comes back followed by a bar.
// A shell on the way would have expanded $HOME, run id and split at the semicolon.
TEST(RunCaptured, passes_each_argument_unchanged_without_a_shell) {
  const TCapturedRun run =
      RunCaptured("printf", {"%s|", "a b", "$HOME", "'q'", "; rm -rf /", "`id`", "\xC3\xBC"}, milliseconds(10000));
  EXPECT_TRUE(run.ok);
  EXPECT_EQ(run.output, "a b|$HOME|'q'|; rm -rf /|`id`|\xC3\xBC|");
}

// A Linux pipe holds 64 KiB by default and a writer blocks when it is full, so the output must be
// read while the child runs; waiting for its end first would hang until the limit.
TEST(RunCaptured, reads_output_larger_than_a_pipe_holds) {
  const TCapturedRun run = RunCaptured("sh", {"-c", "head -c 300000 /dev/zero | tr '\\0' a"}, milliseconds(20000));
  EXPECT_TRUE(run.ok);
  EXPECT_EQ(run.output, std::string(300000, 'a'));
}

TEST(RunCaptured, at_the_limit_kills_the_child_and_what_it_started_and_reaps_it) {
  // The shell prints its own id and that of a child it waits for, then hangs.
  const TCapturedRun run =
      RunCaptured("sh", {"-c", "echo $$; sleep 30 & echo $!; echo started; wait"}, milliseconds(400));
  EXPECT_FALSE(run.ok);
  std::istringstream lines(run.output);
  int shell = 0;
  int sleeper = 0;
  std::string said;
  lines >> shell >> sleeper >> said;
  EXPECT_EQ(said, "started");
  // A fatal check, because kill with id 0 addresses the caller's own process group rather than one
  // child.
  ASSERT_GT(shell, 0);
  ASSERT_GT(sleeper, 0);
  // Reaped: the id no longer names any process, not even a zombie.
  EXPECT_EQ(kill(shell, 0), -1);
  EXPECT_EQ(errno, ESRCH);
  // The grandchild is not ours to reap, but it no longer runs.
  for (int i = 0; i < 100 && Runs(sleeper); ++i) std::this_thread::sleep_for(milliseconds(20));
  EXPECT_FALSE(Runs(sleeper));
}

// The shell ends at once, but its sleep inherits the write end of the output for 30 s. Reading to
// the end of the stream would therefore outlast the 20 s limit; the child's own end has to finish
// the run.
TEST(RunCaptured, returns_when_the_child_ends_even_if_something_it_left_holds_the_output) {
  const TCapturedRun run = RunCaptured("sh", {"-c", "sleep 30 & echo $!"}, milliseconds(20000));
  EXPECT_TRUE(run.ok);
  const int sleeper = std::stoi(run.output);
  EXPECT_TRUE(Runs(sleeper));
  kill(sleeper, SIGKILL);
}

TEST(RunCaptured, a_child_gets_default_signals_and_no_descriptor_of_ours) {
  // This test program blocks SIGTERM and ignores SIGPIPE; descriptor 57 is
  // left open across exec on purpose.
  const int stray = dup2(open("/dev/null", O_RDONLY), 57);
  ASSERT_EQ(stray, 57);
  // Blocked and ignored signals survive exec, so the child has to be given the defaults back
  // explicitly. Here /proc/self is grep's own entry, so the masks are those the child started
  // with.
  const TCapturedRun status = RunCaptured("grep", {"-E", "^(SigBlk|SigIgn)", "/proc/self/status"}, milliseconds(10000));
  const TCapturedRun fds = RunCaptured("ls", {"/proc/self/fd"}, milliseconds(10000));
  close(stray);
  std::istringstream masks(status.output);
  std::string name;
  std::string hex;
  int seen = 0;
  while (masks >> name >> hex) {
    SCOPED_TRACE(name);
    const unsigned long long bits = std::stoull(hex, nullptr, 16);
    // The masks hold signal n at bit n - 1: SIGPIPE is 13 on Linux, so left ignored it would show
    // as 0x1000.
    for (const int sig : {SIGINT, SIGTERM, SIGPIPE, SIGHUP, SIGCHLD}) EXPECT_EQ(bits & (1ull << (sig - 1)), 0u) << sig;
    ++seen;
  }
  EXPECT_EQ(seen, 2);
  std::istringstream listed(fds.output);
  std::string fd;
  while (listed >> fd) EXPECT_LE(std::stoi(fd), 3) << fds.output;  // 3: the listing's own
}

TEST(OpenInBrowser, refuses_unsafe_or_non_web_addresses_and_opens_the_rest_as_one_argument) {
  TStandIns tools;
  tools.Add("xdg-open");
  const char* refused[] = {"ftp://x",
                           "javascript:alert(1)",
                           "https://example.org/$HOME",
                           "https://example.org/\"x",
                           "https://example.org/'x",
                           "https://example.org/`id`",
                           "https://example.org/a\x01"
                           "b",
                           "https://example.org/a\nb",
                           "example.org",
                           ""};
  for (const char* url : refused) {
    EXPECT_FALSE(OpenInBrowser(url)) << url;
    EXPECT_EQ(BrowserUrl(url), "") << url;
  }
  EXPECT_TRUE(OpenInBrowser("  HTTPS://example/?a=1&b=2|x^y<z>%20  "));
  EXPECT_EQ(tools.WaitForRecord("xdg-open"), "1\nHTTPS://example/?a=1&b=2|x^y<z>%20\n");
}

TEST(OpenInBrowser, fails_when_no_opener_can_be_started) {
  TEnvironmentValue path("PATH", "/nonexistent");
  EXPECT_FALSE(OpenInBrowser("https://example.org/"));
}

TEST(OpenUrlRoute, opens_a_good_address_and_answers_422_for_anything_else) {
  TStandIns tools;
  tools.Add("xdg-open");
  TRouteServer server;
  RegisterOpenUrlRoute(server.router);
  server.Start();
  struct TCase {
    const char* body;
    int status;
    const char* answer;
  };
  const char* kRefused = R"({"ok":false,"opened":false,"error":"Invalid or unsupported browser URL."})";
  // A body that is no JSON, is no object or holds a url that is no text gets the same answer as a
  // bad address.
  const TCase cases[] = {
      {R"({"url":"ftp://files.example/x"})", 422, kRefused},
      {R"({"url":5})", 422, kRefused},
      {"{oops", 422, kRefused},
      {R"(["https://example.org/"])", 422, kRefused},
      {"", 422, kRefused},
      {R"({"url":" https://pay.example/approve?token=A1&x=$y "})", 422, kRefused},
      {R"({"url":" https://pay.example/approve?token=A1&x=2 "})", 200, R"({"ok":true,"opened":true})"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.body);
    const TOutboundResult answer = HttpRequest({.method = "POST",
                                                .url = server.Url("/api/zarvik/open-url"),
                                                .body = c.body,
                                                .content_type = "application/json"});
    EXPECT_EQ(answer.http_status, c.status);
    EXPECT_EQ(answer.response_body, c.answer);
  }
  EXPECT_EQ(tools.WaitForRecord("xdg-open"), "1\nhttps://pay.example/approve?token=A1&x=2\n");
}

TEST(DesktopNotify, runs_notify_send_with_the_texts_as_arguments_and_reports_delivery) {
  TStandIns tools;
  tools.Add("notify-send", "exit ${NOTIFY_EXIT:-0}");
  TEnvironmentValue display("DISPLAY", ":99");
  EXPECT_TRUE(DesktopNotify("ApotraxPOS", "-u critical 'Backups' $HOME", "Saved to D:\\Backups\n(2 files)"));
  // Four arguments are recorded on five lines, because the body text holds a line break. The bare
  // -- ends the options, so a title starting with -u is taken as text.
  EXPECT_EQ(tools.WaitForRecord("notify-send"),
            "4\n--app-name=ApotraxPOS\n--\n-u critical 'Backups' $HOME\nSaved to D:\\Backups\n(2 files)\n");

  TEnvironmentValue failing("NOTIFY_EXIT", "1");
  EXPECT_FALSE(DesktopNotify("ApotraxPOS", "title", "body"));
}

TEST(DesktopNotify, is_not_delivered_without_a_display_or_past_its_time_limit) {
  TStandIns tools;
  tools.Add("notify-send", "sleep 5");
  {
    TEnvironmentValue x11("DISPLAY", std::nullopt);
    TEnvironmentValue wayland("WAYLAND_DISPLAY", std::nullopt);
    EXPECT_FALSE(DesktopNotify("ApotraxPOS", "title", "body"));
    EXPECT_FALSE(tools.Called("notify-send"));
  }
  TEnvironmentValue wayland("WAYLAND_DISPLAY", "wayland-0");
  EXPECT_FALSE(DesktopNotify("ApotraxPOS", "title", "body", milliseconds(300)));
  EXPECT_TRUE(tools.Called("notify-send"));
}

}  // namespace
}  // namespace apotrax::suite
