/*
 * Reads fields out of a parsed request, fills in answers and gathers the server's limits from the
 * build configuration. Header and query lookups scan the raw request text on each call and keep no
 * index. The two senders only describe an answer: a JSON body is held in memory, while a file is
 * named by path and opened later, when the server writes the answer.
 */
#include "net/http.h"

#include <filesystem>

#include "apotrax_config.h"
#include "base/text.h"

namespace apotrax::net {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes in one pass, so "%41" gives 4 * 16 + 1 = 65, 'A', while "%2541" gives "%41". A malformed
// or cut-off escape such as "%4" stays as it is.
std::string PercentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 && HexValue(text[i + 2]) >= 0) {
      out += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::string THttpRequest::Header(std::string_view name) const {
  for (const auto& [key, value] : headers)
    if (base::EqualsIgnoreCaseAscii(key, name)) return value;
  return {};
}

// Tells an absent header from one sent with an empty value, which Header() returns alike.
bool THttpRequest::HasHeader(std::string_view name) const {
  for (const auto& header : headers)
    if (base::EqualsIgnoreCaseAscii(header.first, name)) return true;
  return false;
}

std::string THttpRequest::QueryParam(std::string_view name) const {
  std::string_view rest(query);
  while (!rest.empty()) {
    const size_t amp = rest.find('&');
    // Splitting comes before decoding, so an escaped '&' stays inside its value: "a=1%262&b=3"
    // gives "1&2" for a. The first matching field wins.
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    const size_t eq = pair.find('=');
    if (PercentDecode(pair.substr(0, eq)) == name)
      return eq == std::string_view::npos ? std::string() : PercentDecode(pair.substr(eq + 1));
  }
  return {};
}

void SendJSON(std::string body, int status, THttpResponse& response) {
  response.status = status;
  response.content_type = "application/json; charset=utf-8";
  // Replaces the whole list, so extra headers must be added after this call.
  response.headers = {{"Connection", "close"}, {"Cache-Control", "no-cache"}};
  response.body = std::move(body);
  // A path left here would win over the body when the answer is written.
  response.file_path.clear();
}

void SendFile(const std::string& file_path, const std::string& content_type, THttpResponse& response) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(file_path, ec)) {
    response = THttpResponse{};
    response.status = 404;
    response.body = "Not found";
    return;
  }
  response.status = 200;
  response.content_type = content_type;
  const bool font = content_type.rfind("font/", 0) == 0;
  response.headers = {{"Connection", "close"}, {"Cache-Control", font ? "public, max-age=86400" : "no-cache"}};
  response.body.clear();
  response.file_path = file_path;
}

TServerOptions TServerOptions::Defaults() {
  using std::chrono::seconds;
  // Designated initializers must follow the order in which the fields are declared.
  return TServerOptions{.max_body_bytes = config::kMaxJsonBodyBytes,
                        .body_budget_bytes = config::kBodyBudgetBytes,
                        .max_header_bytes = config::kMaxHeaderBytes,
                        .max_connections = config::kMaxConnections,
                        .head_deadline = seconds(config::kHeadDeadlineSeconds),
                        .body_deadline_floor = seconds(config::kBodyDeadlineSeconds),
                        .body_min_bytes_per_second = config::kBodyMinBytesPerSecond,
                        .answer_deadline = seconds(config::kAnswerDeadlineSeconds),
                        .slow_grace = std::chrono::milliseconds(500)};
}

}  // namespace apotrax::net
