#pragma once
// The user's desktop as the suite reaches it: the default browser (xdg-open)
// and the notification area (notify-send), plus the route that lets the front
// end open an outside page in the browser.
#include <chrono>
#include <string>
#include <string_view>

namespace apotrax::net {
class TRouter;
}

namespace apotrax::suite {

inline constexpr std::chrono::milliseconds kNotifyTimeLimit{4500};

// The trimmed url when the browser may be given it: it begins with "http://"
// or "https://" (any case) and holds no character below 32 and none of
// '"', '$', '\'' and '`'. Empty text otherwise.
std::string BrowserUrl(std::string_view url);

// Hands the url (as BrowserUrl gives it) to xdg-open as one argument, without
// a shell and without waiting; the opener's exit is reaped. False when the
// url is refused or the opener cannot be started.
bool OpenInBrowser(std::string_view url);

// Shows a desktop notification with `notify-send --app-name=APP -- TITLE BODY`
// within the time limit. True only when the program ran and exited with 0.
// Without a display (neither DISPLAY nor WAYLAND_DISPLAY set) nothing is run
// and the notification counts as not delivered.
bool DesktopNotify(std::string_view app_name, std::string_view title, std::string_view body,
                   std::chrono::milliseconds time_limit = kNotifyTimeLimit);

// POST /api/zarvik/open-url (suite stage, no lock): opens the body's "url" in
// the browser and answers {"ok":true,"opened":true}, else 422
// {"ok":false,"opened":false,"error":"Invalid or unsupported browser URL."}.
// A malformed or non-object body counts as an empty object.
void RegisterOpenUrlRoute(net::TRouter& router);

}  // namespace apotrax::suite
