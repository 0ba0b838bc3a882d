#pragma once
// An engine in the test process: a store in a private base folder and the API
// thread listening on a free loopback port, with the real ui/ files copied in.
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "api/uapi.h"
#include "tests/support/http_client.h"
#include "tests/support/temp_folder.h"

namespace apotrax::testing {

class TInProcessEngine {
 public:
  // `add_modules`, when given, registers further routes (or a gate) into the
  // router before the server starts, as a suite module would.
  explicit TInProcessEngine(const std::string& base_folder,
                            api::TServerOptions options = api::TServerOptions::Defaults(),
                            const std::function<void(net::TRouter&)>& add_modules = {});
  // As above, for a module that also works on the engine's store.
  TInProcessEngine(const std::string& base_folder, api::TServerOptions options,
                   const std::function<void(net::TRouter&, store::TApotraxDB&)>& add_modules);
  ~TInProcessEngine();
  TInProcessEngine(const TInProcessEngine&) = delete;
  TInProcessEngine& operator=(const TInProcessEngine&) = delete;

  std::string Url(const std::string& path) const;  // path starts with "/"
  int Port() const;
  store::TApotraxDB& Store() { return *store_; }
  api::TApotraxApiThread& Api() { return *api_; }
  void Stop();

 private:
  std::unique_ptr<store::TApotraxDB> store_;
  std::unique_ptr<api::TApotraxApiThread> api_;
};

// Each test gets its own base folder, a running engine and the pinned clock.
class EngineTest : public ::testing::Test {
 protected:
  static constexpr platform::TLocalTime kPinnedNow{2026, 6, 15, 10, 30, 0};
  EngineTest() : clock_(kPinnedNow) {}
  void SetUp() override { engine = std::make_unique<TInProcessEngine>(base.Path()); }
  void TearDown() override { engine.reset(); }

  THttpAnswer Get(const std::string& path) { return HttpGet(engine->Url(path)); }
  THttpAnswer Post(const std::string& path, const std::string& body) { return HttpPost(engine->Url(path), body); }
  nlohmann::ordered_json PostJson(const std::string& path, const nlohmann::ordered_json& body, long expect = 200);
  nlohmann::ordered_json GetJson(const std::string& path, long expect = 200);

  TTempFolder base;
  platform::TClockPin clock_;
  std::unique_ptr<TInProcessEngine> engine;
};

}  // namespace apotrax::testing
