#pragma once
// HTTP request and answer as the engine's handlers see them, and the limits
// the server enforces. No JSON and no store: the transport can be linked and
// tested alone.
#include <chrono>
#include <cstddef>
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

  // Adds a header line to the answer.
  void AddHeader(std::string name, std::string value) { headers.emplace_back(std::move(name), std::move(value)); }
};

// Status, content type and the fixed headers of every JSON answer; the body is
// JSON text made by the caller.
void SendJSON(const std::string& body, int status, THttpResponse& response);
// Streams a file with the cache rule for fonts; 404 "Not found" when missing.
void SendFile(const std::string& file_path, const std::string& content_type, THttpResponse& response);

struct TServerOptions {
  std::size_t max_body_bytes;
  std::size_t max_header_bytes;
  int max_connections;
  std::chrono::milliseconds connection_deadline;
  // The build settings.
  static TServerOptions Defaults();
};

}  // namespace apotrax::net
