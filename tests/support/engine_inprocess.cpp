/*
 * Runs an engine inside the test process and offers JSON requests that also check the answer's
 * status. Construction prepares the ui folder, opens the store, builds the API thread on it,
 * registers extra routes and only then starts listening. Stop() takes this down in the opposite
 * order, because the API thread works on the store.
 */
#include "tests/support/engine_inprocess.h"

#include <filesystem>

#include "app/startup.h"

namespace apotrax::testing {

// The wrapper lambda is never empty, so an empty add_modules has to be tested inside it. Capturing
// by reference is enough, since the other constructor calls it before returning.
TInProcessEngine::TInProcessEngine(const std::string& base_folder, api::TServerOptions options,
                                   const std::function<void(net::TRouter&)>& add_modules)
    : TInProcessEngine(base_folder, options, [&add_modules](net::TRouter& router, store::TApotraxDB&) {
        if (add_modules) add_modules(router);
      }) {}

TInProcessEngine::TInProcessEngine(const std::string& base_folder, api::TServerOptions options,
                                   const std::function<void(net::TRouter&, store::TApotraxDB&)>& add_modules) {
  const std::filesystem::path ui = std::filesystem::path(APOTRAX_APP_DIR) / "ui";
  std::filesystem::create_directories(base_folder + "ui");
  for (const char* name : {"index.html", "index.hashes.json", "fontawesome.ttf"}) {
    // Files absent from the source folder are skipped, and overwriting lets a second engine start
    // on the same base folder.
    if (std::filesystem::exists(ui / name))
      std::filesystem::copy_file(ui / name, base_folder + "ui/" + name,
                                 std::filesystem::copy_options::overwrite_existing);
  }
  store_ = std::make_unique<store::TApotraxDB>(app::StorePath(base_folder));
  api_ = std::make_unique<api::TApotraxApiThread>(*store_, base_folder, 0, options);
  if (add_modules) add_modules(api_->Router(), *store_);
  api_->Start();
  if (!api_->WaitUntilListening(std::chrono::seconds(10))) throw std::runtime_error("engine did not listen");
}

TInProcessEngine::~TInProcessEngine() {
  Stop();
}

// May be called twice, as when a test stops the engine before the destructor does. Port() and
// Url() need api_, so they must not be called afterwards.
void TInProcessEngine::Stop() {
  if (api_) {
    api_->StopServer();
    api_->WaitFor();
    api_.reset();
  }
  store_.reset();
}

int TInProcessEngine::Port() const {
  return api_->Port();
}

std::string TInProcessEngine::Url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(api_->Port()) + path;
}

nlohmann::ordered_json EngineTest::PostJson(const std::string& path, const nlohmann::ordered_json& body, long expect) {
  THttpAnswer answer = Post(path, body.dump());
  EXPECT_EQ(answer.status, expect) << path << " answered " << answer.body;
  return nlohmann::ordered_json::parse(answer.body);
}

nlohmann::ordered_json EngineTest::GetJson(const std::string& path, long expect) {
  THttpAnswer answer = Get(path);
  EXPECT_EQ(answer.status, expect) << path << " answered " << answer.body;
  return nlohmann::ordered_json::parse(answer.body);
}

}  // namespace apotrax::testing
