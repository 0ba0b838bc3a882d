#include "suite/outbound/desktop.h"

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "base/json_depth.h"
#include "base/text.h"
#include "net/router.h"
#include "suite/outbound/process.h"

namespace apotrax::suite {
namespace {

// Nothing in the engine changes its environment once threads run, so these
// reads cannot race a write.
bool DisplayAvailable() {
  const char* x11 = std::getenv("DISPLAY");              // NOLINT(concurrency-mt-unsafe)
  const char* wayland = std::getenv("WAYLAND_DISPLAY");  // NOLINT(concurrency-mt-unsafe)
  return (x11 && *x11) || (wayland && *wayland);
}

bool StartsWithIgnoreCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && base::EqualsIgnoreCaseAscii(text.substr(0, prefix.size()), prefix);
}

// Suite routes read their body leniently: anything but a JSON object is an
// empty object, never an error.
nlohmann::json BodyObject(const std::string& body) {
  if (base::Trim(body).empty()) return nlohmann::json::object();
  nlohmann::json parsed = base::JsonNestingWithin(body) ? nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false)
                                                      : nlohmann::json(nlohmann::json::value_t::discarded);
  return parsed.is_object() ? parsed : nlohmann::json::object();
}

}  // namespace

std::string BrowserUrl(std::string_view url) {
  std::string trimmed = base::Trim(url);
  if (!StartsWithIgnoreCase(trimmed, "https://") && !StartsWithIgnoreCase(trimmed, "http://")) return {};
  for (const char c : trimmed) {
    if (static_cast<unsigned char>(c) < 32 || c == '"' || c == '$' || c == '\'' || c == '`') return {};
  }
  return trimmed;
}

bool OpenInBrowser(std::string_view url) {
  const std::string accepted = BrowserUrl(url);
  if (accepted.empty()) return false;
  TDetachedStart start;
  start.program = "xdg-open";
  start.arguments = {accepted};
  return StartDetached(start);
}

bool DesktopNotify(std::string_view app_name, std::string_view title, std::string_view body,
                   std::chrono::milliseconds time_limit) {
  if (!DisplayAvailable()) return false;
  // "--" ends the options, so a title or text that begins with "-" is shown
  // as written instead of being read as an option.
  return RunCaptured("notify-send",
                     {"--app-name=" + std::string(app_name), "--", std::string(title), std::string(body)}, time_limit)
      .ok;
}

void RegisterOpenUrlRoute(net::TRouter& router) {
  router.Add({"POST", "/api/zarvik/open-url", net::TStage::kSuite, net::TLockPolicy::kNone,
              [](const net::THttpRequest& request, net::THttpResponse& response) {
                const nlohmann::json body = BodyObject(request.body);
                const auto url = body.find("url");
                const std::string given = url != body.end() && url->is_string() ? url->get<std::string>() : "";
                if (OpenInBrowser(given)) {
                  net::SendJSON(R"({"ok":true,"opened":true})", 200, response);
                } else {
                  net::SendJSON(R"({"ok":false,"opened":false,"error":"Invalid or unsupported browser URL."})", 422,
                                response);
                }
              },
              /*max_body_bytes=*/0, net::TPermission::kCreateOrEdit});
}

}  // namespace apotrax::suite
