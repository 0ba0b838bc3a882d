#pragma once
// An engine with the suite core and one more suite module in the test
// process, every outside service (ZARVIK_ENDPOINTS, the maker's service, the
// MSpace override cleared) played by one scripted fake on loopback, and the
// clock pinned. The manager is not started, so the fake sees only what the
// test caused.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "jobs/scheduler.h"
#include "jobs/worker_pool.h"
#include "platform/clock.h"
#include "suite/core/endpoints.h"
#include "suite/core/identity.h"
#include "suite/core/routes.h"
#include "suite/core/uzarvik.h"
#include "tests/suite/suite_fixture.h"
#include "tests/support/engine_inprocess.h"
#include "tests/support/http_client.h"
#include "tests/support/http_fake_server.h"
#include "tests/support/temp_folder.h"

namespace apotrax::testing {

inline Json Parsed(const std::string& text) {
  return Json::parse(text, nullptr, /*allow_exceptions=*/false);
}

// Writes the endpoints file that sends every service to `fake`, except the
// sandbox services, which go to `sandbox`.
inline std::string WriteEndpoints(const TTempFolder& base, const TFakeServer& fake, const TFakeServer& sandbox) {
  Json map = Json::object();
  for (const std::string& name : suite::ServiceNames())
    map[name] = name.find("sandbox") == std::string::npos ? fake.Url("") : sandbox.Url("");
  const std::string path = base.File("endpoints.json");
  WriteFile(path, map.dump());
  return path;
}

class ProviderTest : public ::testing::Test {
 protected:
  static constexpr platform::TLocalTime kPinnedNow{2026, 6, 15, 10, 30, 5};
  using TAddModule = std::function<void(net::TRouter&, suite::TZarvikManager&)>;

  ProviderTest()
      : clock_(kPinnedNow),
        endpoints_("ZARVIK_ENDPOINTS", WriteEndpoints(base, fake, sandbox)),
        api_base_("ZARVIK_API_BASE", fake.Url("")),
        mspace_url_("ZARVIK_MSPACE_URL", std::nullopt) {}

  void Start(const TAddModule& add_module) {
    manager =
        std::make_unique<suite::TZarvikManager>(suite::kAppSlug, suite::kAppName, base.Path(), 0, pool, scheduler);
    engine = std::make_unique<TInProcessEngine>(base.Path(), api::TServerOptions::Defaults(),
                                                [this, add_module](net::TRouter& router) {
                                                  suite::RegisterSuiteCore(router, *manager);
                                                  add_module(router, *manager);
                                                });
  }
  void TearDown() override {
    engine.reset();
    manager.reset();
  }

  // Saves integration settings through the engine's own route.
  void SaveSettings(const Json& settings) {
    const THttpAnswer answer = HttpPost(engine->Url("/api/zarvik/integrations"), settings.dump());
    ASSERT_EQ(answer.status, 200) << answer.body;
  }
  // Calls a route; the status and the parsed body.
  std::pair<long, Json> Call(const std::string& method, const std::string& path, const Json& body = nullptr) {
    const THttpAnswer answer =
        method == "GET" ? HttpGet(engine->Url(path)) : HttpPost(engine->Url(path), body.is_null() ? "" : body.dump());
    EXPECT_EQ(answer.Header("content-type").rfind("application/json", 0), 0u) << path;
    return {answer.status, Parsed(answer.body)};
  }
  std::string RawAnswer(const std::string& path, const Json& body) {
    return HttpPost(engine->Url(path), body.dump()).body;
  }

  TTempFolder base;
  TFakeServer fake;
  TFakeServer sandbox;
  platform::TClockPin clock_;
  TScopedEnv endpoints_;
  TScopedEnv api_base_;
  TScopedEnv mspace_url_;
  jobs::TWorkerPool pool;
  jobs::TScheduler scheduler{pool};
  std::unique_ptr<suite::TZarvikManager> manager;
  std::unique_ptr<TInProcessEngine> engine;
};

}  // namespace apotrax::testing
