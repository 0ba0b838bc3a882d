/*
 * Runs the HTTP server on a background thread and passes its requests to the router set up in the
 * constructor. Start launches Execute, which looks for a free port, publishes the server and
 * serves until stopped; WaitUntilListening lets another thread learn how the binding went. The
 * server pointer and the bind state each have their own mutex. Shutdown is StopServer, then
 * WaitFor.
 */
#include <unistd.h>

#include <filesystem>

#include "api/routes.h"
#include "net/http_server.h"
#include "net/request_guard.h"

namespace apotrax::api {

using net::THttpServer;

TApotraxApiThread::TApotraxApiThread(store::TApotraxDB& store, std::string base_folder, std::uint16_t start_port,
                                     TServerOptions options)
    : base_folder_(std::move(base_folder)), port_(start_port), options_(options) {
  if (base_folder_.empty() || base_folder_.back() != '/') base_folder_ += '/';
  RegisterPharmacyModule(router_, store, base_folder_);
  router_.SetRejectionAnswer(&AnswerRejection);
}

TApotraxApiThread::~TApotraxApiThread() {
  // Stop must come before the join, which would otherwise wait on a server still serving;
  // destroying a joinable std::thread would end the process.
  StopServer();
  WaitFor();
}

void TApotraxApiThread::Start() {
  thread_ = std::thread([this] { Execute(); });
}

void TApotraxApiThread::StopServer() {
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    // Set before server_ is looked at, while Execute publishes server_ before reading the flag, so
    // a stop during start-up is seen by at least one side.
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
  // The predicate is tested before waiting, so a result announced earlier is not missed. Timeout
  // and giving up both return false.
  state_changed_.wait_for(lock, budget, [this] { return bind_state_ != TBindState::kBinding; });
  return bind_state_ == TBindState::kListening;
}

void TApotraxApiThread::Execute() {
  // The start port and up to 15 following ports; port 0 lets the system choose.
  for (int attempt = 1; attempt <= 16; ++attempt) {
    net::THttpHandlers handlers{
        .handle = [this](const THttpRequest& request) { return HandleRequest(request); },
        .admit = [this](const THttpRequest& head, std::size_t& max_body_bytes,
                        THttpResponse& answer) { return AdmitRequest(head, max_body_bytes, answer); },
        .reject = [this](const net::TRejection& rejection, const THttpRequest& head,
                         THttpResponse& answer) { router_.Reject(rejection, head, answer); }};
    // Handlers are moved into the server, so each attempt builds both anew.
    auto server = std::make_unique<THttpServer>(std::move(handlers), options_);
    std::string error;
    if (server->Bind(port_.load(), error)) {
      // Replaces a requested 0 with the port really bound.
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
    // Starting at 8080, the last attempt is 8095.
    port_ = static_cast<std::uint16_t>(port_.load() + 1);
  }
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    // Wakes waiters early instead of letting them use up their budget.
    bind_state_ = TBindState::kGaveUp;
  }
  state_changed_.notify_all();
}

bool TApotraxApiThread::AdmitRequest(const THttpRequest& head, std::size_t& max_body_bytes, THttpResponse& answer) {
  return router_.Admit(head, max_body_bytes, answer);
}

THttpResponse TApotraxApiThread::HandleRequest(const THttpRequest& request) {
  // The access check comes first, as it does when the server asks before
  // reading the body: a refused device learns nothing else.
  THttpResponse refused;
  // The body has already been read here, so the limit is discarded.
  std::size_t unused_limit = 0;
  if (!router_.Admit(request, unused_limit, refused)) return refused;
  std::string refusal;
  int refusal_status = 0;
  if (!net::CheckRequestOrigin(request, refusal_status, refusal)) {
    THttpResponse response;
    SendJSON(ErrorEnvelope(refusal), refusal_status, response);
    return response;
  }
  return router_.Dispatch(request);
}

}  // namespace apotrax::api
