#include <unistd.h>

#include <filesystem>

#include "api/http_server.h"
#include "api/request_guard.h"
#include "api/routes.h"
#include "apotrax_config.h"

namespace apotrax::api {

TServerOptions TServerOptions::Defaults() {
  return TServerOptions{config::kMaxBodyBytes, config::kMaxHeaderBytes, config::kMaxConnections,
                        std::chrono::seconds(config::kConnectionDeadlineSeconds)};
}

TApotraxApiThread::TApotraxApiThread(store::TApotraxDB& store, std::string base_folder, std::uint16_t start_port,
                                     TServerOptions options)
    : store_(store), base_folder_(std::move(base_folder)), port_(start_port), options_(options) {
  if (base_folder_.empty() || base_folder_.back() != '/') base_folder_ += '/';
}

TApotraxApiThread::~TApotraxApiThread() {
  StopServer();
  WaitFor();
}

void TApotraxApiThread::Start() { thread_ = std::thread([this] { Execute(); }); }

void TApotraxApiThread::StopServer() {
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    stop_requested_ = true;
  }
  std::lock_guard<std::mutex> lock(server_mutex_);
  if (server_) server_->Stop();
}

void TApotraxApiThread::WaitFor() {
  if (thread_.joinable()) thread_.join();
}

bool TApotraxApiThread::WaitUntilListening(std::chrono::milliseconds budget) {
  std::unique_lock<std::mutex> lock(state_mutex_);
  state_changed_.wait_for(lock, budget, [this] { return bind_state_ != TBindState::kBinding; });
  return bind_state_ == TBindState::kListening;
}

void TApotraxApiThread::Execute() {
  // The start port and up to 15 following ports; port 0 lets the system choose.
  for (int attempt = 1; attempt <= 16; ++attempt) {
    auto server = std::make_unique<THttpServer>([this](const THttpRequest& r) { return HandleRequest(r); }, options_);
    std::string error;
    if (server->Bind(port_.load(), error)) {
      port_ = server->BoundPort();
      {
        std::lock_guard<std::mutex> lock(server_mutex_);
        server_ = std::move(server);
      }
      {
        std::lock_guard<std::mutex> lock(state_mutex_);
        bind_state_ = TBindState::kListening;
        if (stop_requested_) server_->Stop();
      }
      state_changed_.notify_all();
      server_->Serve();
      // Every request in flight finishes before the store may be closed.
      server_->WaitForConnections();
      return;
    }
    if (port_.load() == 0) break;
    port_ = static_cast<std::uint16_t>(port_.load() + 1);
  }
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    bind_state_ = TBindState::kGaveUp;
  }
  state_changed_.notify_all();
}

THttpResponse TApotraxApiThread::HandleRequest(const THttpRequest& request) {
  THttpResponse response;
  std::string refusal;
  int refusal_status = 0;
  if (!CheckRequestOrigin(request, refusal_status, refusal)) {
    SendJSON(ErrorEnvelope(refusal), refusal_status, response);
    return response;
  }
  // The suite shell sees every request first (assets, staff-access gate, its own routes).
  if (suite_ && suite_(request, response)) {
    response.headers.emplace_back("Connection", "close");
    response.headers.emplace_back("Cache-Control", "no-cache");
    return response;
  }
  const std::string path = request.path.empty() ? "/" : request.path;
  try {
    if (request.method == "GET" && (path == "/" || path == "/index.html")) {
      SendFile(base_folder_ + "ui/index.html", "text/html; charset=utf-8", response);
      return response;
    }
    if (request.method == "GET" && path == "/fonts/fontawesome.ttf") {
      SendFile(base_folder_ + "ui/fontawesome.ttf", "font/ttf", response);
      return response;
    }
    std::lock_guard<std::mutex> lock(api_lock_);
    THttpRequest routed = request;
    routed.path = path;
    DispatchPharmacy(routed, response);
  } catch (const std::exception& e) {
    response = THttpResponse{};
    SendJSON(ErrorEnvelope(e.what()), 500, response);
  }
  return response;
}

void TApotraxApiThread::DispatchPharmacy(const THttpRequest& request, THttpResponse& response) {
  TRouteContext context{store_, base_folder_, request, response};
  for (const TRoute& route : PharmacyRoutes()) {
    if (request.method == route.method && request.path == route.path) {
      route.run(context);
      return;
    }
  }
  SendJSON("{\"ok\":false,\"error\":\"Requested action is not available.\"}", 404, response);
}

}  // namespace apotrax::api
