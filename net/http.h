#pragma once
// HTTP request and answer as the engine's handlers see them, and the limits
// the server enforces. No JSON and no store: the transport can be linked and
// tested alone.
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace apotrax::net {

struct THttpRequest {
  std::string method;  // exactly as sent; matching is case-sensitive
  std::string path;    // raw target up to the first '?', not percent-decoded
  std::string query;   // raw text after the first '?'
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  // The address of the connecting peer as text ("127.0.0.1", "192.168.1.20").
  // Empty only for a request made inside this process, which never came
  // from the network.
  std::string peer_address;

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
  // When set, the router runs it after the route's lock is released and
  // before the answer is sent; it may replace the answer (a handler that must
  // wait for the disk does so here, without holding up other requests).
  std::function<void(THttpResponse&)> finish_unlocked;

  // Adds a header line to the answer.
  void AddHeader(std::string name, std::string value) { headers.emplace_back(std::move(name), std::move(value)); }
};

// Status, content type and the fixed headers of every JSON answer; the body is
// JSON text made by the caller, moved into the answer when passed as a temporary.
void SendJSON(std::string body, int status, THttpResponse& response);
// Streams a file with the cache rule for fonts; 404 "Not found" when missing.
void SendFile(const std::string& file_path, const std::string& content_type, THttpResponse& response);

// A request refused before any route runs: the status and the plain words
// to show. The module's answer for refusals turns it into the error envelope
// (for /api/ paths) or a small page.
struct TRejection {
  int status = 403;
  std::string message;
};

// Messages of the refusals the server and the router make themselves.
inline constexpr const char* kBodyTooLargeMessage = "Request body too large.";
inline constexpr const char* kNestedTooDeepMessage = "The request is nested too deeply to be read.";
inline constexpr const char* kServerBusyMessage = "The system is busy. Please try again in a moment.";

struct TServerOptions {
  // Body limit of a route that names none (the JSON routes); a route may
  // register a larger or smaller one.
  std::size_t max_body_bytes;
  // Request bodies held at once over all connections, beyond the first
  // kFreeBodyBytes of each; a body that would go over it waits briefly, then
  // is answered 503.
  std::size_t body_budget_bytes;
  std::size_t max_header_bytes;
  // Connections served at once. At the cap, the oldest connection that is
  // still slow in sending its request gives way to a new one; when none is
  // slow, new connections wait in the listen backlog.
  int max_connections;
  // Time from accepting a connection to the end of its request head.
  std::chrono::milliseconds head_deadline;
  // Time for a body: this floor plus its size (declared, or the route's
  // limit for a chunked body) at body_min_bytes_per_second.
  std::chrono::milliseconds body_deadline_floor;
  std::size_t body_min_bytes_per_second;
  // Time the client has to take the answer once the handler has made it.
  std::chrono::milliseconds answer_deadline;
  // How long a connection must have been slow before it gives way at the cap.
  std::chrono::milliseconds slow_grace;

  // Bytes of every body not counted against body_budget_bytes: small bodies
  // (every counter request) never wait for the budget, and the connection
  // cap bounds what they hold together.
  static constexpr std::size_t kFreeBodyBytes = 64 * 1024;

  // The build settings.
  static TServerOptions Defaults();
};

}  // namespace apotrax::net
