#pragma once
// A small libcurl client for tests: one request, the whole answer back.
#include <string>
#include <utility>
#include <vector>

namespace apotrax::testing {

struct THttpAnswer {
  long status = 0;  // 0 when the transfer failed
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
  std::string error;                                          // libcurl's message on failure
  std::string Header(const std::string& lower_name) const;
};

// method: "GET", "POST", ...; extra_headers as "Name: value" lines.
THttpAnswer HttpRequest(const std::string& method, const std::string& url, const std::string& body = "",
                        const std::vector<std::string>& extra_headers = {}, long timeout_ms = 30000);
inline THttpAnswer HttpGet(const std::string& url) { return HttpRequest("GET", url); }
inline THttpAnswer HttpPost(const std::string& url, const std::string& body) {
  return HttpRequest("POST", url, body, {"Content-Type: application/json"});
}

}  // namespace apotrax::testing
