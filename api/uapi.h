#pragma once
// The local engine: the API thread that owns the HTTP server, the API lock
// that serialises every pharmacy route, and the dispatch of every request.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "store/udb.h"

namespace apotrax::api {

using Json = nlohmann::ordered_json;

struct THttpRequest {
  std::string method;  // exactly as sent; matching is case-sensitive
  std::string path;    // raw target up to the first '?', not percent-decoded
  std::string query;   // raw text after the first '?'
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;

  // The value of a header (name compared without case), or "" when absent.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
  // A query field, percent-decoded ('+' as blank); "" when absent.
  std::string QueryParam(std::string_view name) const;
};

struct THttpResponse {
  int status = 200;
  std::string content_type = "text/plain; charset=utf-8";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // When set, the file at this path is streamed as the body instead.
  std::string file_path;
};

// Status, content type and the fixed headers of every JSON answer.
void SendJSON(const std::string& body, int status, THttpResponse& response);
// Streams a file with the cache rule for fonts; 404 "Not found" when missing.
void SendFile(const std::string& file_path, const std::string& content_type, THttpResponse& response);
// Nothing for an empty or blank body or a top-level value that is not an
// object; throws Json::parse_error for a body that is not well-formed JSON.
std::optional<Json> ParseBodyObject(const std::string& body);
// {"ok":false,"error":"..."} with the message escaped as a JSON string.
std::string ErrorEnvelope(const std::string& message);

struct TServerOptions {
  std::size_t max_body_bytes;
  std::size_t max_header_bytes;
  int max_connections;
  std::chrono::milliseconds connection_deadline;
  static TServerOptions Defaults();
};

class THttpServer;

// Offered every request before the pharmacy side; answers true when it handled it.
using TSuiteHandler = std::function<bool(const THttpRequest&, THttpResponse&)>;

class TApotraxApiThread {
 public:
  // Holds the store by reference (the caller keeps it alive until this
  // object is destroyed). base_folder gets a trailing "/" when missing.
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

  // The handler of every request; safe to call from many threads at once.
  THttpResponse HandleRequest(const THttpRequest& request);

  const std::string& BaseFolder() const { return base_folder_; }

 protected:
  virtual void Execute();

 private:
  void DispatchPharmacy(const THttpRequest& request, THttpResponse& response);

  store::TApotraxDB& store_;
  std::mutex api_lock_;
  std::string base_folder_;
  std::atomic<std::uint16_t> port_;
  TServerOptions options_;
  std::unique_ptr<THttpServer> server_;
  std::mutex server_mutex_;
  std::thread thread_;
  TSuiteHandler suite_;  // the suite shell, when present

  std::mutex state_mutex_;
  std::condition_variable state_changed_;
  enum class TBindState { kBinding, kListening, kGaveUp } bind_state_ = TBindState::kBinding;
  bool stop_requested_ = false;
};

}  // namespace apotrax::api
