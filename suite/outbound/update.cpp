/*
 * Finds, fetches, checks and prepares a newer version of the program, and offers the route that
 * restarts into it. StageUpdate drives the work: it reads the manifest, compares versions, tests
 * whether the program's folder can take an update, downloads the file, compares its digest and
 * writes a shell script. Nothing is replaced while the program runs: the script, started
 * separately through StartApplyScript, waits for the old process to end, swaps the files, and puts
 * the old one back when the new one does not answer. The script gets what it needs about the old
 * process from a TProcessImage, which DescribeProcess reads from /proc. These functions keep no
 * state between calls; what links the steps is the files in the updates folder and the outcome
 * handed back to the caller.
 */
#include "suite/outbound/update.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/failure.h"
#include "base/json_depth.h"
#include "base/text.h"
#include "net/router.h"
#include "suite/outbound/digest.h"
#include "suite/outbound/process.h"

namespace apotrax::suite {
namespace {

namespace fs = std::filesystem;

// Used in two cases: a body that is no JSON object, and a manifest whose version label
// IsSafeVersionLabel refuses.
constexpr const char* kUnreadableManifest =
    "The update service sent an answer this program cannot read, so it is not known whether a newer version "
    "exists. Try again later; if it persists, contact support.";

// "404, not found": the status with the words a person can act on.
std::string HttpStatusInWords(int status) {
  // The first match wins, so 503 gives "the service has a fault" and 418 falls through to "request
  // refused". The wording only fits error statuses; FetchUpdateManifest calls this from 400
  // upwards.
  const char* words = status == 401 || status == 403 ? "access refused"
                      : status == 404                ? "not found"
                      : status == 429                ? "too many requests"
                      : status >= 500                ? "the service has a fault"
                                                     : "request refused";
  return std::to_string(status) + ", " + words;
}

// How long the apply script waits for the running program to end before it
// gives up without touching anything.
constexpr int kStopWaitSeconds = 120;

// The system's words for an errno value (thread-safe, unlike strerror).
std::string ErrorText(int error) {
  return std::error_code(error, std::generic_category()).message();
}

// The whole text must be a number: "12" gives 12, while "12b", an empty text and a number too
// large for long long all give 0 instead of an error.
long long VersionComponent(std::string_view text) {
  long long value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size() && !text.empty() ? value : 0;
}

std::vector<long long> VersionParts(std::string_view version) {
  std::string text = base::Trim(version);
  if (!text.empty() && (text[0] == 'v' || text[0] == 'V')) text.erase(0, 1);
  std::vector<long long> parts(3, 0);
  std::string_view rest(text);
  for (size_t i = 0; i < 3 && !rest.empty(); ++i) {
    const size_t dot = rest.find('.');
    parts[i] = VersionComponent(rest.substr(0, dot));
    // Without a further dot the rest becomes empty, which ends the loop; substr(dot + 1) would
    // wrap npos round to 0 and read the same part again.
    rest = dot == std::string_view::npos ? std::string_view() : rest.substr(dot + 1);
  }
  return parts;
}

// A member of the wrong type is treated like a missing one, so a number or null where text is
// expected yields the fallback instead of an exception from get.
std::string MemberText(const nlohmann::json& object, const char* key, const std::string& fallback) {
  const auto found = object.find(key);
  return found != object.end() && found->is_string() ? found->get<std::string>() : fallback;
}

// Reads to the end of the stream instead of asking for the size first, because files under /proc
// report a size of 0. An empty file gives an empty string; only a file that cannot be opened
// throws.
std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Splits the format of /proc cmdline and environ, where a NUL ends each entry. The last NUL adds
// no empty entry, but an empty one in the middle is kept: "a", NUL, NUL, "b", NUL gives "a", ""
// and "b", so an empty program argument survives the restart.
std::vector<std::string> SplitAtNul(const std::string& text) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find('\0', start);
    parts.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return parts;
}

// The text as one word for a POSIX shell, whatever it holds.
std::string ShellQuote(const std::string& text) {
  // Inside single quotes the shell treats every character literally except the quote itself, so
  // each one closes the quoting, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
  // An empty text becomes '', which still counts as one argument.
  std::string quoted = "'";
  for (const char c : text) {
    if (c == '\'')
      quoted += "'\\''";
    else
      quoted += c;
  }
  return quoted + "'";
}

// Builds the script in three pieces: assignments with the values of this update, fixed shell text,
// and the program's arguments set into the middle of that text. Text values pass through
// ShellQuote and the rest are numbers, so no path or argument can end its assignment early.
// updates_folder must end with "/", since file names are appended directly.
std::string ApplyScriptText(const std::string& updates_folder, const TApplyPlan& plan) {
  const TProcessImage& run = plan.running;
  std::string arguments;
  // Each argument brings its own leading blank, because the list is appended directly behind
  // "$exe" in start_program.
  for (const std::string& argument : run.arguments) arguments += " " + ShellQuote(argument);
  const std::string work = run.working_folder.empty() ? "/" : run.working_folder;
  std::string s;
  s += "#!/bin/sh\n";
  s += "# Applies a verified update once the running copy of the program has ended.\n";
  s += "# Written by the program itself; runs once and removes itself.\n";
  // Switches off file name expansion; running() leaves a variable unquoted so that it splits into
  // words, and a "*" in it would otherwise turn into file names.
  s += "set -f\n";
  // The environment handed to StartApplyScript may hold no PATH, and the script needs one to find
  // mv, date, sleep and curl.
  s += "PATH=\"${PATH:-/usr/local/bin:/usr/bin:/bin}\"\n";
  s += "old_pid=" + std::to_string(run.pid) + "\n";
  s += "old_start=" + std::to_string(run.start_ticks) + "\n";
  s += "exe=" + ShellQuote(run.executable) + "\n";
  s += "new=" + ShellQuote(plan.new_file) + "\n";
  s += "work=" + ShellQuote(work) + "\n";
  s += "port=" + std::to_string(plan.port) + "\n";
  // The script adds this count to date +%s, so it has to be in whole seconds.
  s += "answer_wait=" + std::to_string(plan.answer_wait.count()) + "\n";
  s += "stop_wait=" + std::to_string(kStopWaitSeconds) + "\n";
  s += "script=" + ShellQuote(updates_folder + "apply_update.sh") + "\n";
  s += "log=" + ShellQuote(updates_folder + "apply_update.log") + "\n";
  // From here the shell text is literal, up to the command in start_program. In running(),
  // everything through the last ") " of the stat line is cut off, so $1 is field 3, the state, and
  // the start time, field 22, is ${20}. That has to stay the same field DescribeProcess reads into
  // start_ticks, or the script would take the old process for ended and move the files while it
  // still runs.
  s += R"SH(trap 'rm -f "$script"' EXIT
exec </dev/null >>"$log" 2>&1

say() {
  echo "$(date '+%Y-%m-%d %H:%M:%S') $*"
}

# True while the process runs: it exists, is no zombie, and when a start time
# is given it is that process, not a later one that was given the same id.
running() {
  r_pid=$1
  r_start=$2
  r_stat=$(cat "/proc/$r_pid/stat" 2>/dev/null) || return 1
  # The fields after the command name, split on purpose (globbing is off).
  # shellcheck disable=SC2086
  set -- ${r_stat##*") "}
  [ "$1" != Z ] && [ "$1" != X ] || return 1
  [ -z "$r_start" ] || [ "${20}" = "$r_start" ]
}

start_program() {
  cd "$work" 2>/dev/null || cd /
  APOTRAX_PORT=$port "$exe")SH";
  // Completes the command begun by "$exe" at the end of the piece above; the next piece adds the
  // redirections and the "&". A line break at either join would split the command.
  s += arguments;
  // curl runs without --fail, so any HTTP answer, even an error status, counts as a started
  // program. If none comes, stop_child allows 20 waits of 0.25 s, about 5 seconds, before kill -9,
  // and only then does the backup go back over the new file. Every path that gives up after the
  // old process has ended calls start_program, so the till is not left without an attempt to start
  // it.
  s += R"SH( </dev/null >/dev/null 2>&1 &
  child=$!
  say "started $exe as process $child"
}

# True once the program answers HTTP on its port; false when it ends or the
# wait runs out (w_failure says which).
wait_for_answer() {
  w_failure="did not answer on port $port within $answer_wait s"
  w_deadline=$(($(date +%s) + answer_wait))
  while [ "$(date +%s)" -lt "$w_deadline" ]; do
    if ! running "$child" ""; then
      w_failure="ended without answering on port $port"
      return 1
    fi
    if command -v curl >/dev/null 2>&1; then
      curl -s -o /dev/null --max-time 2 "http://127.0.0.1:$port/" && return 0
    fi
    sleep 0.25
  done
  # Without curl a program still running after the wait counts as started.
  ! command -v curl >/dev/null 2>&1 && running "$child" ""
}

stop_child() {
  kill "$child" 2>/dev/null
  s_tries=20
  while [ "$s_tries" -gt 0 ] && running "$child" ""; do
    sleep 0.25
    s_tries=$((s_tries - 1))
  done
  kill -9 "$child" 2>/dev/null
  wait "$child" 2>/dev/null
}

say "waiting for process $old_pid to end"
w_deadline=$(($(date +%s) + stop_wait))
while running "$old_pid" "$old_start"; do
  if [ "$(date +%s)" -ge "$w_deadline" ]; then
    say "process $old_pid is still running; the update was not applied"
    exit 1
  fi
  sleep 0.2
done
if [ ! -f "$new" ]; then
  say "the new program file $new is missing; the update was not applied"
  start_program
  exit 1
fi
if ! mv -f "$exe" "$exe.bak"; then
  say "$exe cannot be moved aside; the update was not applied"
  start_program
  exit 1
fi
if ! mv -f "$new" "$exe"; then
  say "the new program cannot be moved into place; the previous one is restored"
  mv -f "$exe.bak" "$exe"
  start_program
  exit 1
fi
chmod +x "$exe"
start_program
if wait_for_answer; then
  say "the new program answers on port $port"
  exit 0
fi
say "the new program $w_failure; the previous one is restored"
stop_child
mv -f "$exe.bak" "$exe"
start_program
if wait_for_answer; then
  say "the previous program answers on port $port"
fi
exit 1
)SH";
  return s;
}

// Writes to a temporary name, flushes it to disk and renames it, so the final path holds either
// the older script or the complete new one, never half a script that a shell could start to run.
void WriteExecutableFile(const std::string& path, const std::string& text) {
  const std::string temporary = path + ".tmp";
  const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0700);
  // Always throws, so the calls below need no return after them. The first text of TFailure is
  // worded for staff, the second carries the path and the system's reason.
  auto fail = [&](const char* what) {
    const std::string detail = std::string(what) + " " + temporary + ": " + ErrorText(errno);
    throw base::TFailure("The update could not be prepared: its folder cannot be written.", detail);
  };
  if (fd < 0) fail("cannot create");
  size_t written = 0;
  // write may take fewer bytes than asked, so the loop goes on from the count already written; an
  // interrupted call is simply repeated.
  while (written < text.size()) {
    const ssize_t n = write(fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      close(fd);
      fail("cannot write");
    }
    written += static_cast<size_t>(n);
  }
  // An older file may have had a wider mode; the script is run as a program
  // and names the program's paths and arguments, so it stays the owner's alone.
  if (fchmod(fd, 0700) != 0 || fsync(fd) != 0) {
    close(fd);
    fail("cannot finish");
  }
  close(fd);
  if (rename(temporary.c_str(), path.c_str()) != 0) fail("cannot rename");
}

}  // namespace

// Compares as numbers, part by part, and the first difference decides: "1.10.0" against "1.9.3"
// gives 1 because 10 is greater than 9, where a text comparison would say the opposite. "1.2" and
// "1.2.0" give 0.
int CompareVersions(std::string_view a, std::string_view b) {
  const std::vector<long long> left = VersionParts(a);
  const std::vector<long long> right = VersionParts(b);
  for (size_t i = 0; i < 3; ++i) {
    if (left[i] != right[i]) return left[i] > right[i] ? 1 : -1;
  }
  return 0;
}

// Allows 1 to 32 ASCII letters, digits, dots, plus and minus signs. With no slash, blank or quote
// possible, the label stays part of a single file name in UpdateFileName. "1.4.0+b2" passes,
// "1.4/0" and "1.4 0" do not.
bool IsSafeVersionLabel(std::string_view version) {
  if (version.empty() || version.size() > 32) return false;
  for (const char c : version) {
    const bool allowed =
        (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '.' || c == '+' || c == '-';
    if (!allowed) return false;
  }
  return true;
}

// Both parts are inserted as they are: api_base must come without a trailing slash, and app_slug
// must already be fit for a URL path.
std::string UpdateManifestUrl(std::string_view api_base, std::string_view app_slug) {
  return std::string(api_base) + "/api/suite/" + std::string(app_slug) + "/update-manifest?os=" + kPlatformTag +
         "&current=" + kSuiteVersion;
}

std::optional<TUpdateManifest> ReadUpdateManifest(std::string_view json_text) {
  // Text that fails the nesting test is never parsed. It becomes a discarded value, the same
  // result parse gives for a syntax error with exceptions off, so the is_object test below handles
  // both, along with arrays and bare values.
  const nlohmann::json parsed = base::JsonNestingWithin(json_text)
                                    ? nlohmann::json::parse(json_text, nullptr, /*allow_exceptions=*/false)
                                    : nlohmann::json(nlohmann::json::value_t::discarded);
  if (!parsed.is_object()) return std::nullopt;
  TUpdateManifest manifest;
  // Without a usable latest_version the manifest counts as describing this very version, so a copy
  // of that version finds nothing newer. The fields StageUpdate acts on are trimmed, because a
  // stray line break would spoil the label check, the address or the digest comparison.
  manifest.latest_version = base::Trim(MemberText(parsed, "latest_version", kSuiteVersion));
  manifest.release_notes = MemberText(parsed, "release_notes", "");
  manifest.binary_update_url = base::Trim(MemberText(parsed, "binary_update_url", ""));
  manifest.binary_sha256 = base::Trim(MemberText(parsed, "binary_sha256", ""));
  return manifest;
}

// Every failure returns nullopt and puts a sentence for staff into why, which may be null; on
// success why is left untouched. The tests run from the outside in: no exchange, an error status,
// then an empty or unreadable body.
std::optional<TUpdateManifest> FetchUpdateManifest(std::string_view api_base, std::string_view app_slug,
                                                   const TTransferLimits& limits, std::string* why) {
  TOutboundRequest request;
  request.method = "GET";
  request.url = UpdateManifestUrl(api_base, app_slug);
  request.accept = "application/json";
  const TOutboundResult answer = HttpRequest(request, limits);
  const auto failed = [why](std::string text) -> std::optional<TUpdateManifest> {
    if (why) *why = std::move(text);
    return std::nullopt;
  };
  if (!answer.ok)
    return failed(
        "The update service could not be reached. Check that this computer is connected to the internet; the "
        "check is tried again about once a minute.");
  // An error page is no manifest: read as one it would look like "nothing
  // newer" and the panel would say the program is up to date.
  if (answer.http_status >= 400)
    return failed("The update service answered with an error (" + HttpStatusInWords(answer.http_status) +
                  ") instead of the update information. Try again later; if it persists, contact support.");
  std::optional<TUpdateManifest> manifest =
      answer.response_body.empty() ? std::nullopt : ReadUpdateManifest(answer.response_body);
  if (!manifest) return failed(kUnreadableManifest);
  return manifest;
}

// For "till" and "1.3.0" this gives "till_1.3.0_", the platform tag and ".bin". The version must
// have passed IsSafeVersionLabel first, as nothing is checked here.
std::string UpdateFileName(std::string_view app_slug, std::string_view version) {
  return std::string(app_slug) + "_" + std::string(version) + "_" + kPlatformTag + ".bin";
}

// Collects what the apply script needs to recognise a process and start the program again the same
// way. An unreadable exe link, cmdline, environ or stat throws; only the working folder may be
// missing.
TProcessImage DescribeProcess(int pid) {
  const std::string folder = "/proc/" + std::to_string(pid) + "/";
  TProcessImage image;
  image.pid = pid;
  std::error_code ec;
  image.executable = fs::read_symlink(folder + "exe", ec).string();
  if (ec || image.executable.empty()) throw std::runtime_error("cannot read " + folder + "exe: " + ec.message());
  std::vector<std::string> argv = SplitAtNul(ReadWhole(folder + "cmdline"));
  // The first entry is the name the program was called by; the script starts it through the
  // executable's path instead, so only the real arguments are kept.
  if (!argv.empty()) argv.erase(argv.begin());
  image.arguments = std::move(argv);
  image.environment = SplitAtNul(ReadWhole(folder + "environ"));
  image.working_folder = fs::read_symlink(folder + "cwd", ec).string();
  // An empty folder is allowed here: ApplyScriptText then uses "/".
  if (ec) image.working_folder.clear();
  // Field 22 of stat; the fields are counted after the command name, which
  // ends at the last ")" and may itself hold blanks and parentheses.
  const std::string stat = ReadWhole(folder + "stat");
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) throw std::runtime_error("cannot read " + folder + "stat");
  std::istringstream fields(stat.substr(close + 1));
  std::string field;
  // The first word after the ")" is field 3, so counting starts there: in "41 (my app) S 1 ..."
  // the S is number 3 and the 1 is number 4. If the line ends before field 22, start_ticks keeps
  // its initial value.
  for (int number = 3; number <= 22 && fields >> field; ++number) {
    if (number == 22) image.start_ticks = std::stoull(field);
  }
  return image;
}

TProcessImage DescribeThisProcess() {
  return DescribeProcess(static_cast<int>(getpid()));
}

// A marker file in the executable's own folder decides. An empty path or a failed lookup counts as
// not installed by a package.
bool InstalledByPackage(const std::string& executable) {
  std::error_code ec;
  return !executable.empty() && fs::is_regular_file(fs::path(executable).parent_path() / kPackageMarkerName, ec);
}

// An empty result means that nothing blocks the update; otherwise it is the sentence shown to
// staff. The cheap tests on the path come first, the one that touches the disk last.
std::string UpdateBlockedReason(const std::string& executable) {
  if (executable.empty()) return "The program's own file is unknown, so updates cannot be applied.";
  if (InstalledByPackage(executable)) return kUpdatesThroughPackageManager;
  // Linux appends this to the target of /proc/<pid>/exe once the file is gone, so such a path no
  // longer names the running program. The size test keeps the subtraction below from wrapping
  // round on a shorter path.
  constexpr std::string_view kDeleted = " (deleted)";
  if (executable.size() > kDeleted.size() &&
      executable.compare(executable.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0)
    return "The program file was replaced or removed while running; restart the program before updating.";
  std::error_code ec;
  // The reasons are shown to staff on any device: folder paths of this
  // computer go to the log only.
  if (!fs::is_regular_file(executable, ec)) {
    std::fprintf(stderr, "[ZarvikCode] update: the program file %s cannot be found\n", executable.c_str());
    return "The program file cannot be found where it was started from, so updates cannot be applied. Restart "
           "the program, then check again.";
  }
  // Moving the executable aside and the new one in needs a folder this
  // process can create files in; trying it is the only reliable test (it
  // also covers read-only file systems and access-control rules).
  const fs::path folder = fs::path(executable).parent_path();
  // The process id keeps two running copies from using the same probe name, and O_EXCL makes open
  // fail rather than touch a file that already exists.
  const std::string probe = (folder / (".update-probe-" + std::to_string(getpid()))).string();
  const int fd = open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    // errno is turned into text before fprintf, which may change it.
    const std::string cause = ErrorText(errno);
    std::fprintf(stderr, "[ZarvikCode] update: the program folder %s cannot be written: %s\n", folder.c_str(),
                 cause.c_str());
    return "The program's folder on the till computer cannot be written (" + cause +
           "), so updates cannot be applied here. Ask whoever installed the program to let it write to its folder.";
  }
  close(fd);
  unlink(probe.c_str());
  return {};
}

std::string WriteApplyScript(const std::string& updates_folder, const TApplyPlan& plan) {
  std::string path = updates_folder + "apply_update.sh";
  WriteExecutableFile(path, ApplyScriptText(updates_folder, plan));
  return path;
}

// The script runs in a session of its own because it must outlive this process, whose end it waits
// for. It removes itself when it exits, so a later call with the same path returns false until an
// update is staged again. Without an environment it inherits this process's own.
bool StartApplyScript(const std::string& script_path, std::optional<std::vector<std::string>> environment) {
  std::error_code ec;
  if (script_path.empty() || !fs::is_regular_file(script_path, ec)) return false;
  return StartDetached({.program = "/bin/sh",
                        .arguments = {script_path},
                        .session = TSession::kNew,
                        .environment = std::move(environment)});
}

const char* UpdateStatusName(TUpdateStatus status) {
  switch (status) {
    case TUpdateStatus::kUpToDate:
      return "up_to_date";
    case TUpdateStatus::kChecking:
      return "checking";
    case TUpdateStatus::kDownloading:
      return "downloading";
    case TUpdateStatus::kReadyToRestart:
      return "ready_to_restart";
    case TUpdateStatus::kOffline:
      return "offline";
    case TUpdateStatus::kCannotApply:
      return "cannot_apply";
  }
  // Reached only by a value outside the enumeration, such as one cast from a number; a new status
  // needs its own case above or it would be reported as up to date.
  return "up_to_date";
}

// Each early return sets the status that tells how far the check came; from the moment the
// manifest is accepted the outcome carries it too, so the caller can name the version even when a
// later step fails. Trouble writing to the updates folder after the download is thrown as TFailure
// instead of returned.
TStagingOutcome StageUpdate(const TStagingRequest& request, const TStagingHooks& hooks) {
  TStagingOutcome outcome;
  std::optional<TUpdateManifest> manifest =
      FetchUpdateManifest(request.api_base, request.app_slug, request.manifest_limits, &outcome.reason);
  // A version that is not a plain label never reaches a file name, the
  // script or the status: the manifest counts as unusable.
  if (!manifest || !IsSafeVersionLabel(manifest->latest_version)) {
    outcome.status = TUpdateStatus::kOffline;
    // When the fetch itself failed, reason already holds its explanation; only a refused version
    // label still needs one.
    if (manifest) outcome.reason = kUnreadableManifest;
    return outcome;
  }
  outcome.manifest = manifest;
  if (hooks.manifest_read) hooks.manifest_read(*manifest);
  // Below 1 covers equal and older, so a service that offers an older version never causes a
  // downgrade.
  if (CompareVersions(manifest->latest_version, request.current_version) < 1) {
    outcome.status = TUpdateStatus::kUpToDate;
    return outcome;
  }
  // A newer version without a download address is reported as still checking, not as up to date.
  if (manifest->binary_update_url.empty()) {
    outcome.status = TUpdateStatus::kChecking;
    return outcome;
  }
  // Tested before the download, so a folder that cannot take the update does not cost a transfer
  // that may run for minutes.
  outcome.reason = UpdateBlockedReason(request.running.executable);
  if (!outcome.reason.empty()) {
    outcome.status = TUpdateStatus::kCannotApply;
    return outcome;
  }

  if (hooks.download_starting) hooks.download_starting();
  const std::string updates = request.base_folder + "updates/";
  std::error_code ec;
  // The error is not looked at here: if the folder cannot be created, the download into it fails
  // and is reported below.
  fs::create_directories(updates, ec);
  const std::string final_path = updates + UpdateFileName(request.app_slug, manifest->latest_version);
  const std::string unverified = final_path + ".unverified";
  // Only a file whose digest matched ever carries the final name: an older
  // one goes first, and the download lands under another name.
  fs::remove(final_path, ec);
  // A failed download is a failed check: the program is not up to date.
  outcome.status = TUpdateStatus::kOffline;
  if (!DownloadFile(manifest->binary_update_url, unverified, request.download_limits)) {
    outcome.reason = "Version " + manifest->latest_version +
                     " is available but could not be downloaded. Check that this computer is connected to the "
                     "internet; the check is tried again about once a minute.";
    return outcome;
  }
  // The comparison is exact, so the manifest's digest is first brought to lower case. A manifest
  // without a digest is refused just like a wrong one, without hashing the file.
  const std::string expected = base::LowerAscii(manifest->binary_sha256);
  if (expected.empty() || expected != Sha256File(unverified)) {
    fs::remove(unverified, ec);
    outcome.reason = "The downloaded version " + manifest->latest_version +
                     " did not match the fingerprint the update service gave for it, so it was deleted and not "
                     "installed. The check is tried again about once a minute.";
    return outcome;
  }
  // Both names lie in the same folder, so this is a plain rename and not a copy that could stop
  // halfway.
  fs::rename(unverified, final_path, ec);
  if (ec) {
    fs::remove(unverified, ec);
    throw base::TFailure("The update could not be prepared: its folder cannot be written.",
                         "cannot rename " + unverified + ": " + ec.message());
  }
  // Comes after the rename, since the script names the final file, and before the ready status, so
  // kReadyToRestart is never returned without a script to run.
  outcome.apply_script = WriteApplyScript(
      updates,
      {.running = request.running, .new_file = final_path, .port = request.port, .answer_wait = request.answer_wait});
  outcome.status = TUpdateStatus::kReadyToRestart;
  return outcome;
}

std::string UpdateReadyTitle(std::string_view app_name, std::string_view version) {
  return std::string(app_name) + " Update Ready (v" + std::string(version) + ")";
}

// Only sends the signal; the stop itself happens elsewhere. The default action of SIGTERM ends a
// process at once, so an orderly stop depends on the program receiving the signal itself.
void RequestOrderlyStop() {
  kill(getpid(), SIGTERM);
}

// The three functions are moved into the handler and live as long as the route, so whatever they
// capture must live that long too. A missing ready counts as not ready, while arm and stop may be
// left empty.
void RegisterRestartUpdateRoute(net::TRouter& router, std::function<bool()> ready, std::function<void()> arm,
                                std::function<void()> stop) {
  router.Add({"POST", "/api/zarvik/restart-update", net::TStage::kSuite, net::TLockPolicy::kNone,
              [ready = std::move(ready), arm = std::move(arm), stop = std::move(stop)](const net::THttpRequest&,
                                                                                       net::THttpResponse& response) {
                std::error_code ec;
                if (InstalledByPackage(fs::read_symlink("/proc/self/exe", ec).string())) {
                  // The message goes into the JSON text unescaped, here and in the refusal below,
                  // so these constants must hold no double quote, backslash or line break.
                  net::SendJSON(std::string(R"({"ok":false,"error":")") + kUpdatesThroughPackageManager + "\"}", 409,
                                response);
                  return;
                }
                // A headless till has nothing that starts it again: it stops
                // only to put a verified update in place.
                if (!ready || !ready()) {
                  net::SendJSON(std::string(R"({"ok":false,"error":")") + kNothingToRestartFor + "\"}", 409, response);
                  return;
                }
                // Runs before the answer and the stop, so whatever it prepares is in place when
                // the process begins to end; if it throws, neither the answer nor the stop
                // follows.
                if (arm) arm();
                net::SendJSON(R"({"ok":true,"restarting":true})", 200, response);
                // The orderly stop waits for requests in flight, so this answer
                // is written before the process ends.
                if (stop) stop();
              },
              /*max_body_bytes=*/0, net::TPermission::kSettings});
}

}  // namespace apotrax::suite
