#include "tests/support/http_fake_server.h"

#include <stdexcept>

#include "net/http_server.h"

namespace apotrax::testing {

TFakeServer::TFakeServer() {
  // An outside service takes bodies far larger than the engine's JSON routes
  // (uploads of backups, files); the fake reads whatever fits the budget.
  net::TServerOptions options = net::TServerOptions::Defaults();
  options.max_body_bytes = options.body_budget_bytes;
  server_ = std::make_unique<net::THttpServer>([this](const net::THttpRequest& r) { return Answer(r); }, options);
  std::string error;
  if (!server_->Bind(0, error)) throw std::runtime_error("fake server cannot bind: " + error);
  port_ = server_->BoundPort();
  thread_ = std::thread([this] { server_->Serve(); });
}

TFakeServer::~TFakeServer() {
  server_->Stop();
  thread_.join();
  server_.reset();
}

void TFakeServer::Script(TScriptedAnswer answer) {
  std::lock_guard<std::mutex> lock(mutex_);
  script_.push_back(std::move(answer));
}

std::vector<net::THttpRequest> TFakeServer::Received() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return received_;
}

std::string TFakeServer::Url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

net::THttpResponse TFakeServer::Answer(const net::THttpRequest& request) {
  TScriptedAnswer answer;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    received_.push_back(request);
    if (!script_.empty()) {
      last_ = script_.front();
      script_.pop_front();
    }
    answer = last_;
  }
  if (answer.delay.count() > 0) std::this_thread::sleep_for(answer.delay);
  net::THttpResponse response;
  response.status = answer.status;
  response.content_type = answer.content_type;
  response.body = answer.body;
  return response;
}

}  // namespace apotrax::testing
