#pragma once
// The suite manager: the installation's identity, the suite's JSON data files
// under the manager lock, notifications, the background pass and the periodic
// suite work on the engine's scheduler. Routes are registered separately
// (suite/core/routes.h); other suite modules plug their steps into the hooks
// below.
//
// Locks: the manager lock guards the data files and the shared fields below,
// for short read-modify-write steps only. It is never held across an outside
// call or a child process, and never taken while the pharmacy lock is held.
// It is recursive, so an owner that holds it may call LoadJsonFile,
// SaveJsonFile or AddNotification, which take it themselves.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "jobs/scheduler.h"
#include "jobs/worker_pool.h"
#include "suite/core/data_files.h"

namespace apotrax::suite {

// The data files, in data/ under the base folder.
inline constexpr const char* kIntegrationsFile = "zarvik_integrations.json";
inline constexpr const char* kBackupConfigFile = "zarvik_backup_config.json";
inline constexpr const char* kNotificationsFile = "zarvik_notifications.json";
inline constexpr const char* kSmsLogFile = "zarvik_sms_log.json";
inline constexpr const char* kTicketsFile = "zarvik_tickets.json";
inline constexpr const char* kBusinessFile = "zarvik_business.json";
inline constexpr const char* kCustomersFile = "zarvik_customers.json";
inline constexpr const char* kRbacFile = "zarvik_rbac.json";

// The update fields of the info answer; read and written under the manager lock.
struct TUpdateFields {
  // up_to_date, checking, downloading, ready_to_restart, offline, cannot_apply
  std::string status = "up_to_date";
  std::string latest_version = "1.2.0";
  std::string release_notes;
  std::string pending_script;  // an apply script prepared by the update step; consumed by Shutdown
  std::string reason;          // why a newer version cannot be applied here (status cannot_apply)
};

// One step of the background pass or the backup tick. Long steps poll the
// token so the orderly stop is prompt.
using TSuiteTask = std::function<void(jobs::TCancelToken)>;
enum class TBackgroundStep { kResyncTickets, kTeamSync, kRefillReminders, kUpdateStep };

// Shows a desktop notification; true when it was delivered.
using TDesktopNotifier = std::function<bool(const std::string& title, const std::string& body)>;
// Starts a pending update script at the orderly stop.
using TApplyUpdate = std::function<void(const std::string& script_path)>;

class TZarvikManager {
 public:
  static constexpr std::size_t kNotificationCap = 25;
  static constexpr std::chrono::milliseconds kOneShotDelay{1200};
  static constexpr std::chrono::seconds kBackupTickInterval{20};
  static constexpr std::chrono::seconds kBackgroundPassInterval{60};

  // Stores the identity (slug trimmed and lower-cased, name trimmed, base
  // folder with a trailing "/"), computes the machine id and the LAN address,
  // creates data/, updates/ and backups/ (0700) and clears temporary files a
  // killed writer left in data/. Starts nothing: call Start() once the hooks
  // are set. `pool` and `scheduler` must outlive the manager.
  TZarvikManager(const std::string& app_slug, const std::string& app_name, std::string base_folder, std::uint16_t port,
                 jobs::TWorkerPool& pool, jobs::TScheduler& scheduler);
  // Cancels the one-shot passes and waits until no pass or tick of this
  // manager runs any more; periodic tasks still on the scheduler then find
  // the manager gone and return at once.
  virtual ~TZarvikManager();
  TZarvikManager(const TZarvikManager&) = delete;
  TZarvikManager& operator=(const TZarvikManager&) = delete;

  const std::string& AppSlug() const { return app_slug_; }
  const std::string& AppName() const { return app_name_; }
  const std::string& BaseFolder() const { return base_folder_; }
  std::string DataFolder() const { return base_folder_ + "data/"; }
  const std::string& MachineId() const { return machine_id_; }
  const std::string& LanAddress() const { return lan_address_; }
  // The engine port; kept equal to the port the server really bound.
  std::uint16_t Port() const { return port_.load(); }
  void SetPort(std::uint16_t port) { port_ = port; }

  // The manager lock (see above).
  std::unique_lock<std::recursive_mutex> Lock() const { return std::unique_lock<std::recursive_mutex>(lock_); }

  // Reads data/<name>. An absent file gives the fallback (not written back).
  // A file that cannot be read, does not parse or holds the wrong kind is not
  // silently replaced at the next save: it is renamed to
  // "<name>.broken-<time>", the problem is logged on stderr and raised as a
  // notification, and the fallback is answered. Throws base::TFailure only
  // when the broken file cannot be moved aside.
  Json LoadJsonFile(const std::string& name, TJsonKind kind, Json fallback);
  // Writes data/<name> atomically (0600) under the manager lock; throws
  // base::TFailure when it cannot (the router answers 500).
  void SaveJsonFile(const std::string& name, const Json& value);

  // Notifications list, newest first, at most kNotificationCap entries.
  void AddNotification(const std::string& title, const std::string& body, const std::string& kind);
  // Adds the entry and, when notifications are on or `force` is set, shows a
  // desktop notification through the notifier. An empty trimmed body does
  // nothing and gives false. True only when the desktop notification was delivered.
  bool Notify(std::string title, std::string body, bool force, const std::string& kind);
  // Without a notifier nothing is delivered.
  void SetDesktopNotifier(TDesktopNotifier notifier);

  // Hooks of the background pass and the backup tick; may be set at any time.
  void SetBackgroundStep(TBackgroundStep step, TSuiteTask task);
  void SetBackupTick(TSuiteTask task);
  // Registers the backup tick (every 20 s) and the background pass (every
  // 60 s) on the scheduler and starts the first one-shot pass. Call once.
  // Throws std::logic_error when the scheduler already has those tasks.
  void Start();
  // Runs the background pass on the pool after kOneShotDelay. The handle is
  // refused when the pool is shutting down.
  jobs::TJob<void> StartBackgroundPass();
  // Runs one pass on the calling thread: ticket resync, team sync, refill
  // reminders, update step, each caught and logged. Ends at once (false) when a pass is already
  // running; the busy flag is cleared whatever happens.
  bool RunBackgroundPass(const jobs::TCancelToken& stop);
  bool BackgroundBusy() const;

  // Shared fields; the caller holds Lock().
  TUpdateFields& UpdateFields() { return update_; }
  std::string& HardwareJson() { return hardware_json_; }

  // At the orderly stop: takes the pending update script and, when it is set
  // and the file exists, hands it to the apply hook.
  void SetApplyUpdate(TApplyUpdate apply);
  void Shutdown();

  // The whole answer of GET /api/zarvik/info, built under the manager lock.
  Json BuildInfo();

  // Team sync replays a room's actions over loopback under an identity of
  // its own: requests carrying this token (random, made at start-up, never
  // shown or stored) in the session header are let through by the staff gate
  // only for the routes of TeamSyncMayCall, whether staff access is on or off.
  const std::string& TeamSyncToken() const { return team_sync_token_; }
  static bool TeamSyncMayCall(const std::string& method, const std::string& path);

  // Whether `pin` is the PIN of an active owner account. Staff access plugs
  // the check in; without it no PIN matches.
  using TOwnerPinCheck = std::function<bool(const std::string& pin)>;
  void SetOwnerPinCheck(TOwnerPinCheck check);
  bool OwnerPinMatches(const std::string& pin);

 private:
  struct TLifeline;
  void RunPeriodic(const char* what, const TSuiteTask& task, const jobs::TCancelToken& stop);
  void ReportBrokenFile(const std::string& name, const std::string& kept, const std::string& problem);

  const std::string app_slug_;
  const std::string app_name_;
  const std::string base_folder_;
  std::atomic<std::uint16_t> port_;
  mutable std::recursive_mutex lock_;
  const std::string machine_id_;
  const std::string lan_address_;
  TUpdateFields update_;
  std::string hardware_json_ = "{\"printers\":[],\"modems\":[]}";
  bool background_busy_ = false;

  jobs::TWorkerPool& pool_;
  jobs::TScheduler& scheduler_;
  std::shared_ptr<TLifeline> life_;

  std::mutex hooks_mutex_;  // guards the hooks and the one-shot handles
  TSuiteTask resync_tickets_;
  TSuiteTask team_sync_;
  TSuiteTask refill_reminders_;
  TSuiteTask update_step_;
  TSuiteTask backup_tick_;
  TDesktopNotifier desktop_notifier_;
  TApplyUpdate apply_update_;
  TOwnerPinCheck owner_pin_check_;
  std::vector<jobs::TJob<void>> one_shots_;
  const std::string team_sync_token_;
};

}  // namespace apotrax::suite
