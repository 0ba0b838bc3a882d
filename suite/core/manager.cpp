/*
 * Holds the state behind the suite's background work and information answer: JSON files under
 * data/, hooks that other code registers, and the periodic work that calls those hooks. Start
 * schedules a backup tick and a background pass and queues one early pass; each enters through the
 * lifeline, copies its tasks and runs them. Lock() covers the data files, the update state and the
 * busy flag, while hooks_mutex_ covers the hooks and the one-shot jobs. Hooks are copied under
 * their mutex and called after its release. Lock() must allow re-entry by the same thread, because
 * BuildInfo holds it while LoadJsonFile may take it again.
 */
#include <openssl/rand.h>
#include <sys/stat.h>

#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <stdexcept>

#include "base/text.h"
#include "suite/core/endpoints.h"
#include "suite/core/identity.h"
#include "suite/core/integrations.h"
#include "suite/core/uzarvik.h"
#include "zarvik_settings.h"

namespace apotrax::suite {

// Keeps work that the pool or the scheduler runs from touching a released
// manager: every pass and tick enters through the lifeline, and the
// destructor closes it and waits until nothing is inside. The periodic tasks
// hold the lifeline, not the manager, so a tick after the release finds it
// closed and returns.
struct TZarvikManager::TLifeline {
  explicit TLifeline(TZarvikManager* owner) : manager(owner) {}

  // A null answer means closed and leaves the count alone, so Leave belongs only to an Enter that
  // returned the manager.
  TZarvikManager* Enter() {
    std::lock_guard<std::mutex> guard(mutex);
    if (closed) return nullptr;
    ++inside;
    return manager;
  }
  void Leave() {
    std::lock_guard<std::mutex> guard(mutex);
    if (--inside == 0) idle.notify_all();
  }
  // closed is set before the wait, so from here the count can only fall and the last visitor to
  // leave ends the wait. Called from inside a visit, this would wait for itself forever.
  void CloseAndWait() {
    std::unique_lock<std::mutex> guard(mutex);
    closed = true;
    idle.wait(guard, [this] { return inside == 0; });
  }

  // Stays set after closing: the closed flag, not this pointer, is what turns visitors back.
  TZarvikManager* const manager;
  std::mutex mutex;
  std::condition_variable idle;
  int inside = 0;
  bool closed = false;
};

namespace {

// Entry into the manager for work that runs on the pool; empty when the
// manager is being released.
class TVisit {
 public:
  // leave_ is declared before manager_ and so initialised first: if building the function throws,
  // Enter has not counted anyone yet.
  template <class TLife>
  explicit TVisit(const std::shared_ptr<TLife>& life) : leave_([life] { life->Leave(); }), manager_(life->Enter()) {}
  // Leaves only when Enter let this visit in; an unmatched Leave would push the count below zero.
  ~TVisit() {
    if (manager_) leave_();
  }
  TVisit(const TVisit&) = delete;
  TVisit& operator=(const TVisit&) = delete;
  TZarvikManager* operator->() const { return manager_; }
  explicit operator bool() const { return manager_ != nullptr; }

 private:
  std::function<void()> leave_;
  TZarvikManager* manager_;
};

// Lets later code join paths by plain addition: "/srv/app" becomes "/srv/app/", a path already
// ending in a slash is unchanged, and an empty one becomes "/".
std::string WithTrailingSlash(std::string folder) {
  if (folder.empty() || folder.back() != '/') folder += '/';
  return folder;
}

// data/, updates/ and backups/ hold the records, their keys and their copies:
// readable by this user only, also when an earlier version made them wider.
void MakePrivateFolder(const std::string& path) {
  // Failures are printed, not thrown, so the constructor carries on with the next folder.
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) {
    std::fprintf(stderr, "[ZarvikCode] cannot create the folder %s: %s\n", path.c_str(), ec.message().c_str());
    return;
  }
  // Needed even when the folder already existed, because create_directories leaves the mode of an
  // existing folder as it was.
  if (::chmod(path.c_str(), 0700) != 0)
    std::fprintf(stderr, "[ZarvikCode] cannot restrict the folder %s to its owner\n", path.c_str());
}

Json AboutObject() {
  Json about = Json::object();
  about["company"] = settings::kVendorCompany;
  about["headquarters"] = settings::kVendorHeadquarters;
  about["website"] = settings::kVendorWebsite;
  about["aboutUrl"] = settings::kVendorAboutUrl;
  about["email"] = settings::kVendorEmail;
  about["supportEmail"] = settings::kVendorSupportEmail;
  about["enterpriseEmail"] = settings::kVendorEnterpriseEmail;
  about["phone"] = settings::kVendorPhone;
  about["whatsapp"] = settings::kVendorWhatsapp;
  about["whatsappUrl"] = settings::kVendorWhatsappUrl;
  return about;
}

}  // namespace

namespace {

// Builds the 8-character prefix plus 24 random bytes as 48 hex digits, 56 characters in all. Each
// manager makes its own in its constructor, so the token does not outlive the manager.
std::string NewTeamSyncToken() {
  unsigned char bytes[24];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("No random source is available.");
  static const char* const kDigits = "0123456789ABCDEF";
  std::string token = "ZVKSYNC-";
  for (unsigned char b : bytes) {
    // High half first, then low half: 0xAF gives "A" and then "F".
    token += kDigits[b >> 4];
    token += kDigits[b & 15];
  }
  return token;
}

}  // namespace

// Both method and path must match exactly, with case: "/api/sale/" or "post" is refused.
bool TZarvikManager::TeamSyncMayCall(const std::string& method, const std::string& path) {
  // What a phone in the shop sends through the room: sales, refills and
  // customers (the customer delete included). Nothing else is ever replayed.
  static const struct {
    const char* method;
    const char* path;
  } kAllowed[] = {{"POST", "/api/sale"},
                  {"POST", "/api/refill"},
                  {"POST", "/api/zarvik/customers"},
                  {"DELETE", "/api/zarvik/customers"}};
  for (const auto& allowed : kAllowed)
    if (method == allowed.method && path == allowed.path) return true;
  return false;
}

void TZarvikManager::SetOwnerPinCheck(TOwnerPinCheck check) {
  std::lock_guard<std::mutex> guard(hooks_mutex_);
  owner_pin_check_ = std::move(check);
}

// The check runs on a copy after the mutex is released, so a slow check does not hold up other
// users of the hooks. With no check set, no PIN matches.
bool TZarvikManager::OwnerPinMatches(const std::string& pin) {
  TOwnerPinCheck check;
  {
    std::lock_guard<std::mutex> guard(hooks_mutex_);
    check = owner_pin_check_;
  }
  return check && check(pin);
}

// Members are initialised in the order the class declares them, so base_folder_ has to stay
// declared before machine_id_, which is computed from it.
TZarvikManager::TZarvikManager(const std::string& app_slug, const std::string& app_name, std::string base_folder,
                               std::uint16_t port, jobs::TWorkerPool& pool, jobs::TScheduler& scheduler)
    : app_slug_(base::LowerAscii(base::Trim(app_slug))),
      app_name_(base::Trim(app_name)),
      base_folder_(WithTrailingSlash(std::move(base_folder))),
      port_(port),
      machine_id_(suite::MachineId(base_folder_)),
      lan_address_(suite::LanAddress()),
      pool_(pool),
      scheduler_(scheduler),
      life_(std::make_shared<TLifeline>(this)),
      team_sync_token_(NewTeamSyncToken()) {
  for (const char* folder : {"data", "updates", "backups"}) MakePrivateFolder(base_folder_ + folder);
  RemoveStaleTemporaryFiles(DataFolder());
}

// Cancelling first cuts short one-shot jobs still in their delay. The mutex must be released
// before the wait, since a running pass takes it to copy its tasks and could otherwise never
// finish and leave.
TZarvikManager::~TZarvikManager() {
  {
    std::lock_guard<std::mutex> guard(hooks_mutex_);
    for (const auto& job : one_shots_) job.Cancel();
  }
  life_->CloseAndWait();
}

// Reads first without the lock, so the usual good or absent file costs no waiting. Only a file
// seen as broken on the second read is moved aside; in the other failing cases it stays where it
// is and the caller gets the fallback.
Json TZarvikManager::LoadJsonFile(const std::string& name, TJsonKind kind, Json fallback) {
  const std::string path = DataFolder() + name;
  TJsonRead read = ReadJsonFile(path, kind);
  if (read.state == TJsonRead::TState::kGood) return std::move(read.value);
  if (read.state == TJsonRead::TState::kAbsent) return fallback;
  // Moved aside under the lock, after reading again: every save holds the
  // lock, so a file that a save has just replaced is never the one moved.
  std::string kept;
  {
    auto guard = Lock();
    read = ReadJsonFile(path, kind);
    if (read.state == TJsonRead::TState::kGood) return std::move(read.value);
    if (read.state == TJsonRead::TState::kBroken) kept = KeepBrokenFile(path);
  }
  // Only the caller that moved the file reports it. Another reader that was waiting for the lock
  // then finds the file absent and returns its fallback quietly.
  if (!kept.empty()) ReportBrokenFile(name, kept, read.problem);
  return fallback;
}

// The text is built before locking, so the lock is held just for the write. A caller that loads,
// changes and saves must hold Lock() across all three steps, as AddNotification does, or a save in
// between is lost.
void TZarvikManager::SaveJsonFile(const std::string& name, const Json& value) {
  const std::string text = DataFileText(value) + "\n";
  auto guard = Lock();
  WriteFileAtomically(DataFolder() + name, text);
}

void TZarvikManager::ReportBrokenFile(const std::string& name, const std::string& kept, const std::string& problem) {
  std::fprintf(stderr,
               "[ZarvikCode] data/%s %s; it was kept as data/%s and its defaults are used until it is repaired\n",
               name.c_str(), problem.c_str(), kept.c_str());
  std::fflush(stderr);
  // Raised from the pool rather than here: the caller may be in the middle of
  // a read-modify-write of the very list the notification goes into.
  const std::string title = "A data file could not be read";
  const std::string body = name + " could not be read (" + problem + "). It was kept as " + kept +
                           " and the defaults are in use until it is repaired or a backup is restored.";
  // The job captures the lifeline and copies of the texts, not the manager, so it does nothing if
  // the manager is released before it runs.
  pool_.Submit("suite data file alert", [life = life_, title, body](const jobs::TCancelToken&) {
    TVisit manager(life);
    if (manager) manager->Notify(title, body, /*force=*/false, "error");
  });
}

void TZarvikManager::SetDesktopNotifier(TDesktopNotifier notifier) {
  std::lock_guard<std::mutex> guard(hooks_mutex_);
  desktop_notifier_ = std::move(notifier);
}

// Replaces the task of one step; an empty task turns the step off, as RunPeriodic skips it. A pass
// already running keeps the copies it took at its start.
void TZarvikManager::SetBackgroundStep(TBackgroundStep step, TSuiteTask task) {
  std::lock_guard<std::mutex> guard(hooks_mutex_);
  switch (step) {
    case TBackgroundStep::kResyncTickets:
      resync_tickets_ = std::move(task);
      break;
    case TBackgroundStep::kTeamSync:
      team_sync_ = std::move(task);
      break;
    case TBackgroundStep::kRefillReminders:
      refill_reminders_ = std::move(task);
      break;
    case TBackgroundStep::kUpdateStep:
      update_step_ = std::move(task);
      break;
  }
}

void TZarvikManager::SetBackupTick(TSuiteTask task) {
  std::lock_guard<std::mutex> guard(hooks_mutex_);
  backup_tick_ = std::move(task);
}

void TZarvikManager::SetApplyUpdate(TApplyUpdate apply) {
  std::lock_guard<std::mutex> guard(hooks_mutex_);
  apply_update_ = std::move(apply);
}

// The hooks are looked up at each run, so they may be set or replaced after this call. Call it
// once per scheduler: a refused registration throws before the early pass is queued.
void TZarvikManager::Start() {
  const auto tick = [life = life_](const jobs::TCancelToken& stop) {
    TVisit manager(life);
    if (!manager) return;
    TSuiteTask task;
    {
      std::lock_guard<std::mutex> guard(manager->hooks_mutex_);
      task = manager->backup_tick_;
    }
    manager->RunPeriodic("backup tick", task, stop);
  };
  const auto pass = [life = life_](const jobs::TCancelToken& stop) {
    TVisit manager(life);
    if (manager) manager->RunBackgroundPass(stop);
  };
  if (!scheduler_.Every("suite backup tick", kBackupTickInterval, tick, kBackupTickInterval) ||
      !scheduler_.Every("suite background pass", kBackgroundPassInterval, pass, kBackgroundPassInterval))
    throw std::logic_error("the suite's periodic tasks are already registered on this scheduler");
  StartBackgroundPass();
}

// Queues a single pass after a short delay and returns its job. The lifeline is entered only after
// the delay, so a waiting job does not hold up the destructor.
jobs::TJob<void> TZarvikManager::StartBackgroundPass() {
  auto job = pool_.Submit("suite background pass (one-shot)", [life = life_](const jobs::TCancelToken& stop) {
    // The delay lets the request that asked for the pass be answered first.
    std::mutex mutex;
    std::condition_variable_any never;
    std::unique_lock<std::mutex> wait_lock(mutex);
    // The predicate is constantly false, so wait_for returns false both when the delay is over and
    // when a stop is requested; stop_requested() tells the two apart.
    if (never.wait_for(wait_lock, stop, kOneShotDelay, [] { return false; }) || stop.stop_requested()) return;
    wait_lock.unlock();
    TVisit manager(life);
    if (manager) manager->RunBackgroundPass(stop);
  });
  std::lock_guard<std::mutex> guard(hooks_mutex_);
  // Drops jobs that have ended, so the list does not grow with each request; those queued or
  // running stay for the destructor to cancel.
  std::erase_if(one_shots_, [](const jobs::TJob<void>& old) {
    const jobs::TJobState state = old.State();
    return state != jobs::TJobState::Queued && state != jobs::TJobState::Running;
  });
  one_shots_.push_back(job);
  return job;
}

// Swallows whatever the task throws after printing it. RunBackgroundPass relies on this: an
// escaping exception would skip the later steps and leave background_busy_ set, blocking further
// passes.
void TZarvikManager::RunPeriodic(const char* what, const TSuiteTask& task, const jobs::TCancelToken& stop) {
  if (!task) return;
  try {
    task(stop);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "[ZarvikCode] suite %s failed: %s\n", what, e.what());
  } catch (...) {
    std::fprintf(stderr, "[ZarvikCode] suite %s failed\n", what);
  }
}

// Runs the four steps in order, one pass at a time. A call during another pass returns false at
// once and is not queued. Neither lock is held while the steps run, so requests can be answered
// meanwhile.
bool TZarvikManager::RunBackgroundPass(const jobs::TCancelToken& stop) {
  {
    auto guard = Lock();
    if (background_busy_) return false;
    background_busy_ = true;
  }
  TSuiteTask resync, sync, reminders, update;
  {
    std::lock_guard<std::mutex> guard(hooks_mutex_);
    resync = resync_tickets_;
    sync = team_sync_;
    reminders = refill_reminders_;
    update = update_step_;
  }
  RunPeriodic("ticket resync", resync, stop);
  // A stop request is honoured between steps; a step already running has to watch the token
  // itself.
  if (!stop.stop_requested()) RunPeriodic("team sync", sync, stop);
  if (!stop.stop_requested()) RunPeriodic("refill reminders", reminders, stop);
  if (!stop.stop_requested()) RunPeriodic("update step", update, stop);
  auto guard = Lock();
  background_busy_ = false;
  return true;
}

bool TZarvikManager::BackgroundBusy() const {
  auto guard = Lock();
  return background_busy_;
}

// Hands a pending update script to the apply hook. The swap empties the stored path under the
// lock, so a second call finds nothing and the script is applied at most once.
void TZarvikManager::Shutdown() {
  std::string script;
  {
    auto guard = Lock();
    script.swap(update_.pending_script);
  }
  if (script.empty()) return;
  std::error_code ec;
  // With the error code a missing path gives false instead of throwing, and the shutdown goes on
  // without the update.
  if (!std::filesystem::is_regular_file(script, ec)) return;
  TApplyUpdate apply;
  {
    std::lock_guard<std::mutex> guard(hooks_mutex_);
    apply = apply_update_;
  }
  if (apply) apply(script);
}

// The lock is held throughout, so the update state and the files come from one moment, with no
// save in between.
Json TZarvikManager::BuildInfo() {
  auto guard = Lock();
  Json info = Json::object();
  info["ok"] = true;
  info["appSlug"] = app_slug_;
  info["appName"] = app_name_;
  info["version"] = kSuiteVersion;
  info["platform"] = PlatformTag();
  info["machineId"] = machine_id_;
  info["lanPhoneURL"] = base::Format("http://%s:%d/", lan_address_.c_str(), static_cast<int>(Port()));
  info["productPageURL"] = ApiBase() + "/apps/" + app_slug_;
  info["about"] = AboutObject();
  Json update = Json::object();
  update["status"] = update_.status;
  update["currentVersion"] = kSuiteVersion;
  update["latestVersion"] = update_.latest_version;
  update["releaseNotes"] = update_.release_notes;
  // Both conditions count: once Shutdown has taken the script, this turns false even though the
  // status text is unchanged.
  update["readyToRestart"] = update_.status == "ready_to_restart" && !update_.pending_script.empty();
  if (update_.status == "cannot_apply" || update_.status == "offline") update["reason"] = update_.reason;
  info["update"] = std::move(update);
  info["integrations"] = IntegrationSummary(LoadIntegrations(*this));
  // An absent file yields an empty object here and an empty array for the lists below, so the
  // reader finds the expected type.
  info["businessProfile"] = LoadJsonFile(kBusinessFile, TJsonKind::kObject, Json::object());
  info["notifications"] = LoadJsonFile(kNotificationsFile, TJsonKind::kArray, Json::array());
  // Left out of the answer unless the stored text parses to an object.
  const Json hardware = ParseJsonText(hardware_json_);
  if (hardware.is_object()) info["hardware"] = hardware;
  info["smsLogs"] = LoadJsonFile(kSmsLogFile, TJsonKind::kArray, Json::array());
  info["tickets"] = LoadJsonFile(kTicketsFile, TJsonKind::kArray, Json::array());
  return info;
}

}  // namespace apotrax::suite
