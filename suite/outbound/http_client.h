#pragma once
// Every outbound HTTP call of the suite: calls to outside services, the
// maker's remote service, and file downloads. libcurl in this process, one
// easy handle per call, nothing shared between calls, so any thread may call
// at any time. The caller's thread blocks until the call ends or its time
// limit passes. libcurl must have been initialised once by main() (or a test
// program's main) before any thread started.
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "zarvik_settings.h"

namespace apotrax::suite {

// The suite version and platform token sent to every outside service.
using settings::kPlatformTag;
using settings::kSuiteVersion;
// The product line every request carries as its User-Agent.
inline constexpr const char* kUserAgent = "ZarvikSuite/1.2.0 (linux64)";

inline constexpr std::chrono::milliseconds kRequestTimeLimit{16000};
inline constexpr std::chrono::milliseconds kDownloadTimeLimit{120000};
inline constexpr std::chrono::milliseconds kConnectTimeLimit{8000};
inline constexpr int kMaxRedirects = 5;
// The largest answer kept in memory; a longer one fails the call.
inline constexpr std::size_t kMaxAnswerBytes = 64u << 20;

struct TTransferLimits {
  // The whole call, every redirect included.
  std::chrono::milliseconds total = kRequestTimeLimit;
  // Each connection attempt (never more than what is left of total).
  std::chrono::milliseconds connect = kConnectTimeLimit;
  // Redirects followed before the call fails; only to http and https.
  int max_redirects = kMaxRedirects;
  // The largest answer body kept; a longer one fails the call. Callers that
  // only read a short verdict (payment and messaging providers) set less.
  std::size_t max_answer_bytes = kMaxAnswerBytes;
  // Polled while the transfer runs; true ends it as failed (the orderly stop
  // uses it to cancel a running download).
  std::function<bool()> stop_requested;
};

struct TOutboundRequest {
  std::string method;  // any case; sent upper-cased
  std::string url;
  std::string body;          // sent only when the method is not GET and it is not empty
  std::string content_type;  // sent only together with a body
  std::string accept;        // sent when not empty
  // Complete "Name: value" lines, sent in order; blank lines are skipped.
  // They are sent only to the scheme, host and port of url: a redirect that
  // leaves them drops every one of these lines, since they carry keys and
  // tokens for that one service.
  std::vector<std::string> extra_headers;
};

struct TOutboundResult {
  // The exchange took place: an answer with a status arrived. An HTTP error
  // status is not a failure; callers test http_status themselves.
  bool ok = false;
  // The answer's body, trimmed; on a failed transfer libcurl's error message.
  std::string response_body;
  // The status of the final answer; 0 when the transfer failed.
  int http_status = 0;
  // The server answered (http_status holds its status) but its body was
  // longer than max_answer_bytes and was not read: ok is false, yet for a
  // send the outside service may well have done what it was asked.
  bool answer_too_long = false;
};

// One request as described above. Redirects are followed; a 303 (and a 301 or
// 302 after a POST) continues as a GET without the body, 307 and 308 repeat
// the method and body. Never throws for a network failure. A request whose
// extra header line holds a line break is refused without connecting.
TOutboundResult HttpRequest(const TOutboundRequest& request, const TTransferLimits& limits = {});

struct TJsonAnswer {
  bool ok = false;  // the exchange took place and the answer has a body
  std::string response_body;
};

// HttpRequest with Content-Type and Accept "application/json" and no extra
// headers. The HTTP status is not passed on: a 204 with no body is a failure,
// an error status with a body is not.
TJsonAnswer JsonRequest(std::string_view method, std::string_view url, std::string_view body,
                        const TTransferLimits& limits = {});

inline TTransferLimits DownloadLimits() {
  TTransferLimits limits;
  limits.total = kDownloadTimeLimit;
  return limits;
}

// Downloads url to destination_path with a GET that carries no product line
// and no other header of ours. Redirects are followed; an HTTP error status
// (400 and above) fails the download. The file is written under a temporary
// name beside the destination and renamed into place only when the whole
// answer arrived, so a failed download leaves no file at destination_path
// (an older file there is replaced only by a complete new one).
bool DownloadFile(const std::string& url, const std::string& destination_path,
                  const TTransferLimits& limits = DownloadLimits());

// HttpRequest with the answer's body written to destination_path (which the
// caller may have created with the mode it needs; it is truncated) instead of
// kept in memory, for answers too large to hold: limits.max_answer_bytes caps
// the file. On success response_body is empty and the file holds the body;
// on a failed transfer response_body holds the error and the file is removed.
TOutboundResult HttpRequestToFile(const TOutboundRequest& request, const std::string& destination_path,
                                  const TTransferLimits& limits);

// Every byte except A-Z, a-z, 0-9, "-", ".", "_" and "~" becomes "%" and two
// upper-case hexadecimal digits, so a blank is "%20" and UTF-8 characters
// become several groups.
std::string UrlEncode(std::string_view text);

}  // namespace apotrax::suite
