// What a browser is given outside the JSON routes: the page with its
// security policy, and the answers of requests refused before any route ran.
#include <cstring>
#include <fstream>
#include <sstream>

#include "api/uapi.h"
#include "base/text.h"
#include "platform/program_folder.h"

namespace apotrax::api {
namespace {

// "sha256-" and the 44 characters of a base64 SHA-256 digest; anything else
// in the hashes file is ignored, so the file cannot widen the policy.
bool IsHashSource(const std::string& text) {
  constexpr std::string_view kPrefix = "sha256-";
  if (text.size() != kPrefix.size() + 44 || text.compare(0, kPrefix.size(), kPrefix) != 0) return false;
  for (size_t i = kPrefix.size(); i < text.size(); ++i) {
    const char c = text[i];
    const bool base64 = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
                        c == '/' || (c == '=' && i == text.size() - 1);
    if (!base64) return false;
  }
  return true;
}

std::string HashSources(const Json& hashes, const char* kind) {
  std::string out;
  if (!hashes.is_object() || !hashes.contains(kind) || !hashes[kind].is_array()) return out;
  for (const Json& value : hashes[kind])
    if (value.is_string() && IsHashSource(value.get<std::string>())) out += " '" + value.get<std::string>() + "'";
  return out;
}

}  // namespace

std::string PageSecurityPolicy(const std::string& base_folder) {
  Json hashes;
  std::ifstream file(platform::UiFolder(base_folder) + "index.hashes.json", std::ios::binary);
  if (file) {
    std::stringstream text;
    text << file.rdbuf();
    hashes = Json::parse(text.str(), nullptr, /*allow_exceptions=*/false);
  }
  const std::string scripts = HashSources(hashes, "script");
  // The page's one style element is allowed by its hash. Style attributes
  // cannot be hashed one by one: the receipts, labels and reports the engine
  // renders are styled through them, so they alone are allowed inline; an
  // attribute can change how the page looks, never run code.
  return "default-src 'self'; script-src" + (scripts.empty() ? std::string(" 'none'") : scripts) +
         "; style-src 'self'" + HashSources(hashes, "style") +
         "; style-src-attr 'unsafe-inline'; img-src 'self' data:; font-src 'self'; connect-src 'self'; "
         "object-src 'none'; base-uri 'none'; form-action 'self'; frame-ancestors 'none'";
}

void SendPage(const std::string& base_folder, THttpResponse& response) {
  SendFile(platform::UiFolder(base_folder) + "index.html", "text/html; charset=utf-8", response);
  if (response.status != 200) return;
  response.AddHeader("Content-Security-Policy", PageSecurityPolicy(base_folder));
  response.AddHeader("X-Frame-Options", "DENY");
}

void AnswerRejection(const net::TRejection& rejection, const THttpRequest& head, THttpResponse& response) {
  response = THttpResponse{};
  if (head.path.rfind("/api/", 0) == 0) {
    SendJSON(ErrorEnvelope(rejection.message), rejection.status, response);
    return;
  }
  response.status = rejection.status;
  response.content_type = "text/html; charset=utf-8";
  response.headers = {{"Cache-Control", "no-cache"}};
  response.body =
      "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>ApotraxPOS</title></head>\n<body><p>" +
      base::EscapeHtml(rejection.message) + "</p></body></html>\n";
}

bool JsonValuesWithin(std::string_view text, std::size_t max_values) {
  std::size_t values = 1;
  const char* p = text.data();
  const char* const end = p + text.size();
  while (p < end) {
    const char c = *p++;
    if (c == ',' || c == '[' || c == '{') {
      if (++values > max_values) return false;
    } else if (c == '"') {
      // Skip the string: the closing quote is the first one not escaped by
      // an odd run of backslashes.
      const char* from = p;
      for (;;) {
        const void* quote = std::memchr(from, '"', static_cast<std::size_t>(end - from));
        if (!quote) return true;
        const char* q = static_cast<const char*>(quote);
        std::size_t backslashes = 0;
        while (q - backslashes > from && q[-1 - static_cast<std::ptrdiff_t>(backslashes)] == '\\') ++backslashes;
        from = q + 1;
        if (backslashes % 2 == 0) break;
      }
      p = from;
    }
  }
  return true;
}

void SendBodyTooLarge(THttpResponse& response) {
  SendJSON(ErrorEnvelope(net::kBodyTooLargeMessage), 413, response);
}

}  // namespace apotrax::api
