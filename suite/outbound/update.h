#pragma once
// Self-update: read the maker's update manifest, download and verify a newer
// program file, prepare the script that swaps it in once this process has
// ended, and start that script at the orderly stop.
//
// The suite manager owns the update status and calls these pieces from its
// background pass (StageUpdate), its restart route and its Shutdown
// (StartApplyScript). Nothing here takes the manager's lock; the hooks of
// StageUpdate are where the manager records progress under it.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "suite/outbound/http_client.h"

namespace apotrax::net {
class TRouter;
}

namespace apotrax::suite {

// 1, 0 or -1. Each side is trimmed and loses one leading "v"/"V"; the first
// three dot-separated components are compared as integers (missing or not a
// number: 0); later components are ignored.
int CompareVersions(std::string_view a, std::string_view b);

// A version label that may become part of a file name and the apply script:
// 1 to 32 characters, each one of 0-9, A-Z, a-z, ".", "+", "-".
bool IsSafeVersionLabel(std::string_view version);

struct TUpdateManifest {
  std::string latest_version = kSuiteVersion;  // trimmed
  std::string release_notes;
  std::string binary_update_url;  // trimmed
  std::string binary_sha256;      // trimmed
};

// base + "/api/suite/" + slug + "/update-manifest?os=linux64&current=1.2.0"
std::string UpdateManifestUrl(std::string_view api_base, std::string_view app_slug);
// The manifest's members, each with its default when missing or not text;
// nullopt when the text is not a JSON object.
std::optional<TUpdateManifest> ReadUpdateManifest(std::string_view json_text);
// GET of the manifest (JSON); nullopt when the request failed, the service
// answered an error status (400 and above) or the answer is not a JSON
// object. Then `why`, when given, receives the cause in plain words for the
// update panel.
std::optional<TUpdateManifest> FetchUpdateManifest(std::string_view api_base, std::string_view app_slug,
                                                   const TTransferLimits& limits = {}, std::string* why = nullptr);

// slug + "_" + version + "_linux64.bin"; the version must be a safe label.
std::string UpdateFileName(std::string_view app_slug, std::string_view version);

// What a running process is, as its update needs it: read from /proc.
struct TProcessImage {
  int pid = 0;
  // The process's start time in clock ticks after boot: tells it apart from a
  // later process that is given the same id.
  unsigned long long start_ticks = 0;
  std::string executable;                // absolute; " (deleted)" when replaced
  std::vector<std::string> arguments;    // after the program name
  std::vector<std::string> environment;  // "NAME=value", as the process started
  std::string working_folder;
};
// Throws std::runtime_error when /proc does not describe the process.
TProcessImage DescribeProcess(int pid);
TProcessImage DescribeThisProcess();

// A program installed by the system's package manager has this file beside
// its executable. It never replaces itself: newer versions come as packages.
inline constexpr const char* kPackageMarkerName = "package-managed";
bool InstalledByPackage(const std::string& executable);
inline constexpr const char* kUpdatesThroughPackageManager =
    "This program was installed from its package, so updates come through the package manager: install the newer "
    "apotrax-pos package (sudo apt install ./apotrax-pos_VERSION_amd64.deb, or sudo apt upgrade).";

// Empty text when an update of this executable can be applied; otherwise the
// reason, for the update status (e.g. the program folder cannot be written,
// so the executable cannot be moved aside and replaced).
std::string UpdateBlockedReason(const std::string& executable);

inline constexpr std::chrono::seconds kAnswerWait{20};

struct TApplyPlan {
  TProcessImage running;  // ended before the swap, then started again
  std::string new_file;   // the verified program file
  int port = 0;           // the port the running process serves
  // How long the new program has to answer on the port before it is stopped
  // and the previous one restored.
  std::chrono::seconds answer_wait = kAnswerWait;
};

// Writes updates_folder + "apply_update.sh" (mode 0700), a POSIX shell script
// that: waits until the running process has ended; moves the executable to
// executable + ".bak" and the new file into its place and makes it
// executable; starts it in the process's working folder with its arguments
// and with APOTRAX_PORT set to the port; and when the new program does not
// answer there within the wait, stops it, moves the ".bak" back and starts
// that. It logs to updates_folder + "apply_update.log" and deletes itself.
// Every path and argument is quoted for the shell. Returns the script's path;
// throws base::TFailure when it cannot be written.
std::string WriteApplyScript(const std::string& updates_folder, const TApplyPlan& plan);

// Starts the script with /bin/sh in a session of its own, not waited for, with
// the given environment (this process's when absent); it starts the next
// program with that environment. False when the script is missing or the
// shell cannot be started.
bool StartApplyScript(const std::string& script_path,
                      std::optional<std::vector<std::string>> environment = std::nullopt);

enum class TUpdateStatus { kUpToDate, kChecking, kDownloading, kReadyToRestart, kOffline, kCannotApply };
// "up_to_date", "checking", "downloading", "ready_to_restart", "offline",
// "cannot_apply".
const char* UpdateStatusName(TUpdateStatus status);

struct TStagingRequest {
  std::string api_base;
  std::string app_slug;
  std::string base_folder;  // ends in "/"; files go to base_folder + "updates/"
  TProcessImage running;    // the process the update replaces and restarts
  int port = 0;             // the port it serves
  std::chrono::seconds answer_wait = kAnswerWait;
  std::string current_version = kSuiteVersion;
  TTransferLimits manifest_limits = {};
  TTransferLimits download_limits = DownloadLimits();
};

struct TStagingHooks {
  // A usable manifest arrived: record its latest version and release notes.
  std::function<void(const TUpdateManifest&)> manifest_read;
  // A newer file is offered and the download starts.
  std::function<void()> download_starting;
};

struct TStagingOutcome {
  // kOffline: the check failed, and reason says why: no usable manifest
  // (request failed, an error status, not an object, or a version that is
  // not a safe label), or the newer file could not be downloaded or its
  // digest was rejected. kUpToDate: nothing newer. kChecking: a newer
  // version without a file address. kCannotApply: see reason.
  // kReadyToRestart: the verified file and the apply script are in place.
  TUpdateStatus status = TUpdateStatus::kUpToDate;
  std::optional<TUpdateManifest> manifest;
  std::string apply_script;  // kReadyToRestart only
  std::string reason;        // kCannotApply and kOffline only
};

// One update check: manifest, version comparison, download to a temporary
// name, SHA-256 check (lower case, an empty digest never matches), then the
// file is moved to updates/ + UpdateFileName and the apply script written. A
// file under the final name exists only when its digest matched. Blocks for
// up to the two time limits; throws base::TFailure when the apply script
// cannot be written.
TStagingOutcome StageUpdate(const TStagingRequest& request, const TStagingHooks& hooks = {});

// Title and text of the desktop notification for a staged update.
std::string UpdateReadyTitle(std::string_view app_name, std::string_view version);
inline constexpr const char* kUpdateReadyText = "Verified update downloaded in background. Restart anytime to apply.";

// Asks this process for its orderly stop (SIGTERM to itself). The stop lets
// requests in flight finish, so a route may call it before returning.
void RequestOrderlyStop();

inline constexpr const char* kNothingToRestartFor =
    "No update is ready to install, so the program keeps running. Check for updates first.";

// POST /api/zarvik/restart-update (suite stage, no lock, settings right).
// When ready() says a verified update waits: calls arm (the manager hands
// its pending apply script to Shutdown), answers 200
// {"ok":true,"restarting":true} and asks for the orderly stop. Otherwise it
// answers 409 kNothingToRestartFor and the program keeps running. A program
// installed by the package manager answers 409 kUpdatesThroughPackageManager. stop
// defaults to RequestOrderlyStop.
void RegisterRestartUpdateRoute(net::TRouter& router, std::function<bool()> ready, std::function<void()> arm,
                                std::function<void()> stop = RequestOrderlyStop);

}  // namespace apotrax::suite
