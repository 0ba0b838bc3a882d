#pragma once
// The local engine: the API thread that owns the HTTP server and the router,
// with the front end and the pharmacy routes registered, plus the JSON
// helpers every route uses.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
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

// The most values (objects, arrays, members' values, array elements) a JSON
// body may hold; no request of the front end comes near it. Bounding them
// bounds the memory of the parsed document: a few MiB of "[[],[],..." would
// otherwise become a document twenty times its size.
inline constexpr std::size_t kMaxJsonValues = 20000;
// True when the text, read as JSON, holds at most max_values values. Counts
// without parsing or allocating (one, plus every comma and opening bracket
// outside strings), so malformed text is counted too and left to the parser.
bool JsonValuesWithin(std::string_view text, std::size_t max_values);
// 413 with the error envelope: the body is larger than the route reads.
void SendBodyTooLarge(THttpResponse& response);
// The answer of a request refused before any route ran (other device, body
// too large, server busy): the error envelope for /api/ paths, a small plain
// page otherwise.
void AnswerRejection(const net::TRejection& rejection, const THttpRequest& head, THttpResponse& response);
// The front end's page, ui/index.html, with its security policy: no outside
// origin, not framed by any site, and only the inline script and style whose
// hashes the build wrote beside it (ui/index.hashes.json) run.
void SendPage(const std::string& base_folder, THttpResponse& response);
// The Content-Security-Policy of the page for the hashes in ui/index.hashes.json
// under base_folder; without a readable file no inline script or style runs.
std::string PageSecurityPolicy(const std::string& base_folder);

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

  // What the server asks once a request's head is read, before its body:
  // the router's access check and the route's body limit (see
  // net::TRouter::Admit). Safe to call from many threads at once.
  bool AdmitRequest(const THttpRequest& head, std::size_t& max_body_bytes, THttpResponse& answer);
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
