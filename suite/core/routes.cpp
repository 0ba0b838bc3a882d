/*
 * Registers the suite's core web routes: the icons, the shared stylesheet and script, and three
 * JSON endpoints for information, integration settings and notifications. Asset handlers look for
 * files under the base folder and fall back to a built-in answer. The POST handlers turn the body
 * into an object, let the manager or the integration functions do the work, and answer through
 * SendSuiteJson. The routes ask the router for no lock, so a handler that needs one takes the
 * manager's itself.
 */
#include "suite/core/routes.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/text.h"
#include "net/request_guard.h"
#include "platform/program_folder.h"
#include "suite/core/integrations.h"
#include "suite/core/uzarvik.h"

namespace apotrax::suite {
namespace {

using net::THttpRequest;
using net::THttpResponse;

constexpr const char* kBuiltInIcon =
    "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 64 64\">"
    "<rect width=\"64\" height=\"64\" rx=\"16\" fill=\"#047857\"/>"
    "<text x=\"32\" y=\"42\" text-anchor=\"middle\" font-family=\"sans-serif\" font-weight=\"900\" "
    "font-size=\"28\" fill=\"#fff\">Z</text></svg>";

// With the replace handler, bytes that are not valid UTF-8 become replacement characters; the
// default would throw, and one bad stored text would cost the whole answer.
void SendSuiteJson(const Json& value, int status, THttpResponse& response) {
  net::SendJSON(value.dump(-1, ' ', false, Json::error_handler_t::replace), status, response);
}

// Starts from a fresh response, so headers set earlier are lost; add them after this call.
void SendPlain(int status, const char* content_type, std::string body, THttpResponse& response) {
  response = THttpResponse{};
  response.status = status;
  response.content_type = content_type;
  response.body = std::move(body);
}

// The error code turns a missing or unreachable path into false instead of an exception.
bool IsFile(const std::string& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

// A text asset from ui/, else from the "common" folder beside the program's
// folder (shared by the suite's applications); each line ends in CR LF.
bool ReadShellText(const std::string& base_folder, const std::string& name, std::string& out) {
  // The first file that opens wins, so a copy in ui/ overrides the common one. base_folder must
  // end in a slash, which the manager's constructor sees to.
  for (const std::string& path : {platform::UiFolder(base_folder) + name, base_folder + "../common/" + name}) {
    if (!IsFile(path)) continue;
    std::ifstream in(path, std::ios::binary);
    if (!in) continue;
    std::string line;
    out.clear();
    while (std::getline(in, line)) {
      // An existing CR is dropped before CR LF is added, so "a\r\n" stays as it is instead of
      // gaining a second CR. A last line without a line end gains one.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      out += line;
      out += "\r\n";
    }
    return true;
  }
  return false;
}

void AddAsset(net::TRouter& router, const char* path, net::TRouteHandler handler) {
  router.Add({"GET", path, net::TStage::kAsset, net::TLockPolicy::kNone, std::move(handler)});
}

void AddSuite(net::TRouter& router, const char* method, const char* path, net::TPermission permission,
              net::TRouteHandler handler) {
  router.Add({method, path, net::TStage::kSuite, net::TLockPolicy::kNone, std::move(handler), 0, permission});
}

// The fallback covers a missing key and a value that is not text, such as 5; an empty string is
// returned as it is.
std::string MemberText(const Json& object, const char* key, const std::string& fallback) {
  const auto found = object.find(key);
  return found != object.end() && found->is_string() ? found->get<std::string>() : fallback;
}

// The members of the information answer a device without a session sees.
Json SignInInfo(const Json& full) {
  // Copies a fixed list rather than removing private members, so a member newly added to BuildInfo
  // stays hidden here until it is listed.
  Json info = Json::object();
  for (const char* key :
       {"ok", "appSlug", "appName", "version", "platform", "lanPhoneURL", "productPageURL", "about"}) {
    const auto found = full.find(key);
    if (found != full.end()) info[key] = *found;
  }
  info["signInRequired"] = true;
  return info;
}

}  // namespace

// Gives an object whatever arrives: a blank body or one holding "[1,2]" becomes {}. Handlers can
// therefore look up keys without checking the type first.
Json ParseSuiteBody(const std::string& body) {
  if (base::Trim(body).empty()) return Json::object();
  Json value = ParseJsonText(body);
  return value.is_object() ? value : Json::object();
}

// Handlers keep references to the manager and the router, so both must outlive the registered
// routes. The base folder is captured by value, since the local copy ends with this call.
void RegisterSuiteCore(net::TRouter& router, TZarvikManager& manager) {
  const std::string base = manager.BaseFolder();
  AddAsset(router, "/favicon.ico", [base](const THttpRequest&, THttpResponse& response) {
    const std::string icon = platform::UiFolder(base) + "app-icon.png";
    if (IsFile(icon)) {
      net::SendFile(icon, "image/png", response);
    } else {
      SendPlain(200, "image/svg+xml", kBuiltInIcon, response);
    }
  });
  // Unlike the favicon route, a missing file is a 404 here, not the built-in drawing.
  AddAsset(router, "/app-icon.png", [base](const THttpRequest&, THttpResponse& response) {
    const std::string icon = platform::UiFolder(base) + "app-icon.png";
    if (IsFile(icon)) {
      net::SendFile(icon, "image/png", response);
    } else {
      SendPlain(404, "text/plain", "", response);
    }
  });
  struct TTextAsset {
    const char* path;
    const char* name;
    const char* content_type;
    const char* missing;
  };
  for (const TTextAsset& asset : {
           TTextAsset{"/zarvik-mobile-first.css", "zarvik-mobile-first.css", "text/css; charset=utf-8",
                      "/* zarvik-mobile-first.css not found */"},
           TTextAsset{"/zarvik-shell.js", "zarvik-shell.js", "application/javascript; charset=utf-8",
                      "/* zarvik-shell not found */"},
       }) {
    // asset is copied into the handler because the list it comes from is gone after the loop; its
    // pointers stay good, as they point to string literals.
    AddAsset(router, asset.path, [base, asset](const THttpRequest&, THttpResponse& response) {
      std::string text;
      // A missing file is answered with status 200 and a comment that is valid in both CSS and
      // JavaScript.
      if (!ReadShellText(base, asset.name, text)) text = asset.missing;
      SendPlain(200, asset.content_type, std::move(text), response);
      response.AddHeader("Cache-Control", "no-cache");
    });
  }

  // Public, so the router lets callers without a session through; the handler itself decides how
  // much they see.
  AddSuite(router, "GET", "/api/zarvik/info", net::TPermission::kPublic,
           [&manager, &router](const THttpRequest& request, THttpResponse& response) {
             // The sign-in screen of a phone asks for this before anyone has
             // signed in: it gets who this system is, never the shop's
             // records (tickets, messages, notifications, profile, settings).
             // While staff access is off other devices never get this far.
             const bool other_device = !request.peer_address.empty() && !net::IsLoopbackAddress(request.peer_address);
             Json info = manager.BuildInfo();
             // Cut down only when the caller is on another device and lacks read permission.
             // Requests from this machine, or with no peer address recorded, get the full answer.
             if (other_device && !router.Allows(request, net::TPermission::kRead)) info = SignInInfo(info);
             SendSuiteJson(info, 200, response);
           });

  AddSuite(router, "POST", "/api/zarvik/integrations", net::TPermission::kSettings,
           [&manager](const THttpRequest& request, THttpResponse& response) {
             const Json body = ParseSuiteBody(request.body);
             {
               // Held from load to save, so two saves at the same time cannot each start from the
               // old settings and drop the other's change.
               auto guard = manager.Lock();
               Json settings = LoadIntegrations(manager);
               // The whole request is checked before any key is applied, so a refused one leaves
               // the stored settings untouched and answers 422 with the reason.
               const std::string refused = CheckIntegrationChanges(settings, body);
               if (!refused.empty()) {
                 Json answer = Json::object();
                 answer["ok"] = false;
                 answer["error"] = refused;
                 SendSuiteJson(answer, 422, response);
                 return;
               }
               ApplyIntegrationChanges(settings, body);
               SaveIntegrations(manager, settings);
             }
             Json answer = Json::object();
             answer["ok"] = true;
             answer["message"] = SavedIntegrationsMessage(body);
             SendSuiteJson(answer, 200, response);
           });

  AddSuite(
      router, "POST", "/api/zarvik/notify", net::TPermission::kCreateOrEdit,
      [&manager](const THttpRequest& request, THttpResponse& response) {
        const Json body = ParseSuiteBody(request.body);
        // The application's name stands in for a missing title here; for a blank one, Notify does
        // the same.
        const std::string title = base::Trim(MemberText(body, "title", manager.AppName()));
        const std::string text = base::Trim(MemberText(body, "body", "Desktop & mobile notification channel active."));
        const std::string kind = base::Trim(MemberText(body, "kind", "info"));
        const auto force = body.find("force");
        // Only a JSON true forces delivery; "true" as text or 1 does not. The result is false when
        // notifications are switched off and not forced, when no notifier is set, or when the
        // notifier fails.
        const bool delivered =
            manager.Notify(title, text, force != body.end() && force->is_boolean() && force->get<bool>(), kind);
        Json answer = Json::object();
        answer["ok"] = true;
        answer["osDelivered"] = delivered;
        answer["message"] = std::string("Notification logged") +
                            (delivered ? " and dispatched to OS notification center" : " in app alert center") + ".";
        SendSuiteJson(answer, 200, response);
      });
}

}  // namespace apotrax::suite
