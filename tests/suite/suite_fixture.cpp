/*
 * Brings an engine up inside the test process, sends it HTTP requests over loopback, and swaps
 * environment variables for the length of a scope. Construction goes from the store to the manager
 * to the API thread, with routes registered before the thread starts. Shutdown joins the server
 * before releasing the manager that its routes were registered with.
 */
#include "tests/suite/suite_fixture.h"

#include <gtest/gtest.h>

#include "store/database.h"
#include "suite/core/identity.h"
#include "suite/core/routes.h"

namespace apotrax::testing {

TSuiteEngine::TSuiteEngine(const std::string& base_folder) : scheduler_(pool_) {
  db_ = std::make_unique<store::TApotraxDB>(store_folder_.File("apotrax_pos.sqlite3"));
  manager_ =
      std::make_unique<suite::TZarvikManager>(suite::kAppSlug, suite::kAppName, base_folder, 0, pool_, scheduler_);
  api_ = std::make_unique<api::TApotraxApiThread>(*db_, base_folder, 0);
  suite::RegisterSuiteCore(api_->Router(), *manager_);
  api_->Start();
  // The thread was given port 0, so its real port is handed to the manager only after this wait
  // succeeds.
  if (!api_->WaitUntilListening(std::chrono::seconds(10))) throw std::runtime_error("engine did not listen");
  manager_->SetPort(api_->Port());
  manager_->Start();
}

TSuiteEngine::~TSuiteEngine() {
  Stop();
}

// A second call, such as the destructor's after an explicit Stop(), finds api_ null and skips the
// shutdown. Url() and Call() dereference api_, so neither may be used afterwards.
void TSuiteEngine::Stop() {
  if (api_) {
    api_->StopServer();
    api_->WaitFor();
  }
  manager_.reset();
  api_.reset();
}

std::string TSuiteEngine::Url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(api_->Port()) + path;
}

THttpAnswer TSuiteEngine::Call(const std::string& method, const std::string& path, const std::string& body) {
  return HttpRequest(method, Url(path), body, {"Content-Type: application/json"});
}

Json TSuiteEngine::CallJson(const std::string& method, const std::string& path, const std::string& body, long status) {
  const THttpAnswer answer = Call(method, path, body);
  EXPECT_EQ(answer.status, status) << method << " " << path << " answered " << answer.body;
  EXPECT_EQ(answer.Header("content-type"), "application/json; charset=utf-8") << path;
  const Json parsed = Json::parse(answer.body, nullptr, /*allow_exceptions=*/false);
  EXPECT_FALSE(parsed.is_discarded()) << path << " answered " << answer.body;
  return parsed;
}

TScopedEnv::TScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
  // Copied into a string at once, because setenv or unsetenv may invalidate the pointer getenv
  // returned.
  if (const char* old = std::getenv(name)) previous_ = old;
  if (value) {
    setenv(name, value->c_str(), 1);
  } else {
    unsetenv(name);
  }
}

TScopedEnv::~TScopedEnv() {
  if (previous_) {
    setenv(name_.c_str(), previous_->c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

}  // namespace apotrax::testing
