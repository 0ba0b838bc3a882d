#pragma once
// The local engine: the API thread that owns the HTTP server and the router,
// with the front end and the pharmacy routes registered, plus the JSON
// helpers every route uses.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "net/http.h"
#include "net/router.h"

namespace apotrax::store {
class TApotraxDB;
}

namespace apotrax::net {
class THttpServer;
}

namespace apotrax::api {

using Json = nlohmann::ordered_json;
using net::SendFile;
using net::SendJSON;
using net::THttpRequest;
using net::THttpResponse;
using net::TServerOptions;

// Nothing for an empty or blank body, a top-level value that is not an
// object, or a number too large for a double; throws Json::parse_error for a
// body that is not well-formed JSON.
std::optional<Json> ParseBodyObject(const std::string& body);
// {"ok":false,"error":"..."} with the message escaped as a JSON string.
std::string ErrorEnvelope(const std::string& message);
// The header that carries a refusal's stable code beside the designed body.
inline constexpr const char* kRefusalCodeHeader = "X-Refusal-Code";

// Registers the front end's files (asset stage) and every pharmacy route;
// the envelope answers for "not available" and failures.
void RegisterPharmacyModule(net::TRouter& router, store::TApotraxDB& store, const std::string& base_folder);

class TApotraxApiThread {
 public:
  // Holds the store by reference (the caller keeps it alive until this
  // object is destroyed). base_folder gets a trailing "/" when missing.
  // The front end and the pharmacy routes are registered here; further
  // modules register into Router() before Start().
  TApotraxApiThread(store::TApotraxDB& store, std::string base_folder, std::uint16_t start_port,
                    TServerOptions options = TServerOptions::Defaults());
  virtual ~TApotraxApiThread();
  TApotraxApiThread(const TApotraxApiThread&) = delete;
  TApotraxApiThread& operator=(const TApotraxApiThread&) = delete;

  // Starts the thread function, which binds (up to 16 ports) and serves.
  void Start();
  // Stops accepting; the serve loop returns. Requests in flight finish.
  void StopServer();
  // Waits until the thread function has returned and every connection has ended.
  void WaitFor();
  // The port tried next, or the port in use after a successful bind.
  std::uint16_t Port() const { return port_.load(); }
  // Waits until the server listens (true) or gave up binding (false).
  bool WaitUntilListening(std::chrono::milliseconds budget);

  // The handler of every request: the cross-site guard, then the router.
  // Safe to call from many threads at once.
  THttpResponse HandleRequest(const THttpRequest& request);

  net::TRouter& Router() { return router_; }
  const std::string& BaseFolder() const { return base_folder_; }

 protected:
  virtual void Execute();

 private:
  std::string base_folder_;
  net::TRouter router_;
  std::atomic<std::uint16_t> port_;
  TServerOptions options_;
  std::unique_ptr<net::THttpServer> server_;
  std::mutex server_mutex_;
  std::thread thread_;

  std::mutex state_mutex_;
  std::condition_variable state_changed_;
  enum class TBindState { kBinding, kListening, kGaveUp } bind_state_ = TBindState::kBinding;
  bool stop_requested_ = false;
};

}  // namespace apotrax::api
