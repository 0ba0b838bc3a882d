#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>
#include <csignal>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "api/state.h"
#include "api/uapi.h"
#include "app/desktop_host.h"
#include "app/outlet_link.h"
#include "app/run.h"
#include "app/startup.h"
#include "base/text.h"
#include "jobs/scheduler.h"
#include "jobs/worker_pool.h"
#include "store/checkout.h"
#include "store/database.h"
#include "suite/backup/backup.h"
#include "suite/business/business.h"
#include "suite/core/identity.h"
#include "suite/core/routes.h"
#include "suite/core/uzarvik.h"
#include "suite/devices/devices.h"
#include "suite/etims/etims.h"
#include "suite/etims/etims_products.h"
#include "suite/messaging/messaging.h"
#include "suite/outbound/desktop.h"
#include "suite/payments/payments.h"
#include "suite/reminders/reminders.h"
#include "suite/staff/staff.h"
#include "suite/support/support.h"
#include "suite/sync/sync.h"
#include "suite/updates/updates.h"

namespace apotrax::app {
namespace {

// How often the store's planner statistics are checked while running.
constexpr std::chrono::hours kStatisticsInterval{3};

sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

std::uint16_t StartPort() {
  const char* text = std::getenv("APOTRAX_PORT");
  if (!text || !*text) return kStartPort;
  char* end = nullptr;
  long value = std::strtol(text, &end, 10);
  if (*end != '\0' || value < 0 || value > 65535) return kStartPort;
  return static_cast<std::uint16_t>(value);
}

// The engine's orderly stop, set by RunApplication for the time the user
// interface runs.
std::function<void()>& EngineStop() {
  static std::function<void()> stop;
  return stop;
}

// While the webview host library holds the main thread nothing there takes
// SIGINT/SIGTERM, and the library cannot be asked to close its window. This
// watcher takes the stop signals on a thread of its own; on one it stops the
// engine in order and ends the process with status 0 without returning into
// the library. Destroying the watcher (the window was closed) ends the thread;
// a signal then left pending is taken by whatever runs next.
class TStopSignalWatcher {
 public:
  explicit TStopSignalWatcher(std::function<void()> stop_engine) : stop_engine_(std::move(stop_engine)) {
    const sigset_t set = StopSignals();
    signal_fd_ = signalfd(-1, &set, SFD_CLOEXEC);
    wake_fd_ = eventfd(0, EFD_CLOEXEC);
    if (signal_fd_ >= 0 && wake_fd_ >= 0) thread_ = std::thread([this] { Watch(); });
  }
  ~TStopSignalWatcher() {
    if (thread_.joinable()) {
      const std::uint64_t one = 1;
      while (write(wake_fd_, &one, sizeof one) < 0 && errno == EINTR) {
      }
      thread_.join();
    }
    if (signal_fd_ >= 0) close(signal_fd_);
    if (wake_fd_ >= 0) close(wake_fd_);
  }
  TStopSignalWatcher(const TStopSignalWatcher&) = delete;
  TStopSignalWatcher& operator=(const TStopSignalWatcher&) = delete;

 private:
  void Watch() {
    pollfd fds[2] = {{signal_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    for (;;) {
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      signalfd_siginfo info;
      if ((fds[0].revents & POLLIN) && read(signal_fd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        if (stop_engine_) stop_engine_();
        std::fflush(stdout);
        _exit(0);
      }
    }
  }

  std::function<void()> stop_engine_;
  int signal_fd_ = -1;
  int wake_fd_ = -1;
  std::thread thread_;
};

}  // namespace

void RunHeadless(const std::string& url) {
  std::printf("[ZarvikCode] Local engine listening at %s\n", url.c_str());
  std::fflush(stdout);
  const sigset_t set = StopSignals();
  for (;;) {
    timespec second{1, 0};
    const int sig = sigtimedwait(&set, nullptr, &second);
    if (sig == SIGINT || sig == SIGTERM) return;
  }
}

void RunDesktopUI(const std::string& title, const std::string& url, int width, int height, bool headless) {
  const std::string engine_url = WaitForEngineURL(url, 6500);
  if (headless) {
    RunHeadless(engine_url);
    return;
  }
  {
    TStopSignalWatcher watcher(EngineStop());
    if (TryRunWebView(title, engine_url, width, height)) return;
  }
  if (RunControllerWindow(title, engine_url)) return;
  std::printf("No desktop display is available; serving without a window.\n");
  RunHeadless(engine_url);
}

int RunApplication(int argc, char** argv) {
  // Stop signals are taken by the main thread alone; every thread started
  // from here on inherits the blocked mask. Writes to closed sockets must
  // not end the process.
  const sigset_t stop = StopSignals();
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  const std::string base = BaseFolder();
  std::error_code ec;
  // A first run makes its data folder (private to this user, see main).
  std::filesystem::create_directories(base, ec);
  if (std::filesystem::is_directory(base, ec)) std::filesystem::current_path(base, ec);

  std::unique_ptr<store::TApotraxDB> db;
  try {
    db = std::make_unique<store::TApotraxDB>(StorePath(base));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%sapotrax-pos: cannot open the store %s: %s\n", ErrorPriority(), StorePath(base).c_str(),
                 e.what());
    return 1;
  }

  // Slow work runs here, never under the pharmacy lock. Modules submit jobs
  // and register periodic tasks before the server starts.
  auto pool = std::make_unique<jobs::TWorkerPool>();
  auto scheduler = std::make_unique<jobs::TScheduler>(*pool);

  const std::uint16_t start_port = StartPort();
  auto api = std::make_unique<api::TApotraxApiThread>(*db, base, start_port);
  // The suite shell answers before the pharmacy routes; its routes hold it by
  // reference, so it is released only after the server has stopped.
  auto suite =
      std::make_unique<suite::TZarvikManager>(suite::kAppSlug, suite::kAppName, base, start_port, *pool, *scheduler);
  suite::RegisterSuiteCore(api->Router(), *suite);
  // Staff access: the gate in front of every route and the check of other
  // devices; released with the manager, after the server has stopped.
  auto staff = std::make_unique<suite::staff::TStaffAccess>(*suite);
  suite::staff::RegisterStaff(api->Router(), *staff);
  suite::support::RegisterSupport(api->Router(), *suite);
  suite::updates::RegisterUpdates(api->Router(), *suite);
  suite::business::RegisterBusiness(api->Router(), *suite, MakeOutletLink(*db, api->Router().PharmacyLock()));
  suite::sync::RegisterSync(api->Router(), *suite);
  suite::RegisterOpenUrlRoute(api->Router());
  suite::messaging::RegisterMessaging(api->Router(), *suite, suite::devices::MakeModemSender(*suite));
  suite::devices::RegisterDevices(api->Router(), *suite);
  // Payments keep which PayPal orders this process captured; released after the server stops.
  auto payments = std::make_unique<suite::payments::TPayments>(*suite);
  suite::payments::RegisterPayments(api->Router(), *payments);
  suite->SetDesktopNotifier([app_name = suite->AppName()](const std::string& title, const std::string& body) {
    return suite::DesktopNotify(app_name, title, body);
  });
  // Backups read the store through their own connection and restore into it
  // under the pharmacy lock; the service outlives the manager's ticks.
  auto backups = std::make_unique<suite::backup::TBackupService>(*suite, *db, api->Router().PharmacyLock());
  suite::backup::RegisterBackup(api->Router(), *suite, *backups);
  // Refill reminders use the store under the pharmacy lock and send through
  // messaging (the modem through the same sender as the SMS route); their
  // step runs in the manager's passes, so they are released after the manager.
  auto reminders = std::make_unique<suite::reminders::TRefillReminders>(*suite, *db, api->Router().PharmacyLock(),
                                                                        suite::devices::MakeModemSender(*suite));
  suite::reminders::RegisterReminders(api->Router(), *suite, *reminders);
  // Tax invoices: sent from the outbox by a short tick off the pharmacy lock;
  // released after the scheduler and the server have stopped.
  auto etims = std::make_unique<suite::etims::TEtimsService>(*suite, *db, api->Router().PharmacyLock());
  suite::etims::RegisterEtims(api->Router(), *etims);
  suite::etims::RegisterEtimsProductRoutes(api->Router(), *db);
  scheduler->Every(
      "etims sender", std::chrono::seconds(1), [&service = *etims](jobs::TCancelToken stop) { service.RunPass(stop); },
      std::chrono::seconds(2));
  // The planner's statistics follow the store while the program runs for
  // days (a store that started empty grows thousands of times over).
  scheduler->Every(
      "store statistics", kStatisticsInterval,
      [&store = *db, &lock = api->Router().PharmacyLock()](jobs::TCancelToken) {
        std::lock_guard<std::mutex> held(lock);
        store.RefreshPlannerStatistics();
      },
      kStatisticsInterval);
  // Expired Idempotency-Keys leave in small batches, each its own short hold
  // of the pharmacy lock, so a backlog never keeps a till waiting and no
  // sale deletes anything on its own path.
  scheduler->Every(
      "idempotency key expiry", std::chrono::minutes(1),
      [&store = *db, &lock = api->Router().PharmacyLock()](jobs::TCancelToken stop) {
        constexpr std::int64_t kBatch = 200;
        for (int round = 0; round < 500 && !stop.stop_requested(); ++round) {
          std::lock_guard<std::mutex> held(lock);
          if (store::PruneExpiredKeys(store, kBatch) < kBatch) break;
        }
      },
      std::chrono::seconds(30));
  // Orderly stop: first the jobs (no new ticks, running work asked to stop
  // and waited for, queued work dropped), then no new requests and requests
  // in flight finish, then the suite hands over a pending update and is
  // released, then the store is checkpointed and closed.
  auto stop_in_order = [&] {
    NotifyServiceManager("STOPPING=1");
    scheduler->Shutdown();
    pool->Shutdown();
    suite::devices::StopPrintWaits();  // a print request waiting for its printer ends now, its job cancelled
    api->StopServer();
    api->WaitFor();
    if (suite) suite->Shutdown();
    payments.reset();
    staff.reset();
    suite.reset();
    reminders.reset();
    etims.reset();
    backups.reset();
    api.reset();
    db.reset();
  };
  int status = 0;
  try {
    api->Start();
    std::this_thread::sleep_for(std::chrono::milliseconds(80));
    if (api->WaitUntilListening(std::chrono::milliseconds(6500))) {
      suite->SetPort(api->Port());
      suite->Start();
      // The kept state figures and lists are read now, so the first state a
      // till asks for on a large store answers like a warm one.
      pool->Submit("state warm-up", [&store = *db, &lock = api->Router().PharmacyLock()](jobs::TCancelToken) {
        api::WarmState(store, lock);
      });
      EngineStop() = stop_in_order;
      // A service manager waiting for the start is told only now that requests are answered.
      NotifyServiceManager("READY=1\nSTATUS=Serving " + EngineUrl(api->Port()) +
                           "\nMAINPID=" + std::to_string(getpid()));
      RunDesktopUI(kWindowTitle, EngineUrl(api->Port()), kWindowWidth, kWindowHeight, IsHeadless(argc, argv));
    } else {
      std::fprintf(stderr, "%sapotrax-pos: cannot listen on any port from %u to %u\n", ErrorPriority(), start_port,
                   static_cast<unsigned>(static_cast<std::uint16_t>(start_port + 15)));
      status = 1;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%sapotrax-pos: %s\n", ErrorPriority(), e.what());
    status = 1;
  }
  EngineStop() = nullptr;
  stop_in_order();
  return status;
}

}  // namespace apotrax::app
