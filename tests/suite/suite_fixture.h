#pragma once
// The engine with the suite core registered, in the test process: a private
// base folder, the store in a folder of its own (so a test may break the base
// folder's data/ without touching the store), the worker pool and scheduler,
// the suite manager and the API thread on a free loopback port.
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "api/uapi.h"
#include "jobs/scheduler.h"
#include "jobs/worker_pool.h"
#include "suite/core/uzarvik.h"
#include "tests/support/http_client.h"
#include "tests/support/temp_folder.h"

namespace apotrax::testing {

using Json = nlohmann::ordered_json;

class TSuiteEngine {
 public:
  // `base_folder` ends in "/". The manager is started (periodic tasks and the
  // first one-shot pass) as the engine does.
  explicit TSuiteEngine(const std::string& base_folder);
  ~TSuiteEngine();
  TSuiteEngine(const TSuiteEngine&) = delete;
  TSuiteEngine& operator=(const TSuiteEngine&) = delete;

  std::string Url(const std::string& path) const;  // path starts with "/"
  suite::TZarvikManager& Manager() { return *manager_; }
  jobs::TScheduler& Scheduler() { return scheduler_; }
  // Stops the server, then releases the manager (as the orderly stop does).
  void Stop();

  THttpAnswer Call(const std::string& method, const std::string& path, const std::string& body = "");
  // Calls, expects `status` and a JSON body, and returns it parsed.
  Json CallJson(const std::string& method, const std::string& path, const std::string& body = "", long status = 200);

 private:
  TTempFolder store_folder_;
  std::unique_ptr<store::TApotraxDB> db_;
  jobs::TWorkerPool pool_;
  jobs::TScheduler scheduler_;
  std::unique_ptr<suite::TZarvikManager> manager_;
  std::unique_ptr<api::TApotraxApiThread> api_;
};

// Sets (or, with nullopt, unsets) an environment variable for the life of the
// object and restores the earlier value afterwards.
class TScopedEnv {
 public:
  TScopedEnv(const char* name, const std::optional<std::string>& value);
  ~TScopedEnv();
  TScopedEnv(const TScopedEnv&) = delete;
  TScopedEnv& operator=(const TScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

// True when `predicate` holds within `timeout_ms`, polling every 20 ms.
template <class TPredicate>
bool WaitUntil(TPredicate predicate, int timeout_ms = 5000);

}  // namespace apotrax::testing

#include <chrono>
#include <thread>

template <class TPredicate>
bool apotrax::testing::WaitUntil(TPredicate predicate, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < deadline) {
    if (predicate()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return predicate();
}
