#pragma once
// The desktop window host: the embedded-browser window of the companion host
// library when it is present and works, otherwise a small controller window
// that keeps the engine running and hands the page to the default browser.
#include <string>

namespace apotrax::app {

// The companion library looked for in the base folder and its entry point:
// int32_t(const char* title, const char* url, int32_t width, int32_t height,
//         const char* appFolder, const char* iconPath), answering 1 when its
// window was shown and has been closed.
inline constexpr const char* kWebViewLibraryName = "zarvik_webview.so";
inline constexpr const char* kWebViewEntryPoint = "zarvik_run_webview2";

// Names the program that opens a URL in the default browser (started with the
// URL as its one argument); "xdg-open" when unset or empty.
inline constexpr const char* kUrlOpenerVariable = "APOTRAX_URL_OPENER";

// The icon both windows use; folder ends in "/". First hit wins:
// folder + "ui/app-icon.png", folder + "ui/app-icon.ico", the first .png or
// .ico file the listing of folder yields, then the first one in folder + "ui/"
// (listing order, no sorting). Empty text when there is none.
std::string FindAppIcon(const std::string& folder);

// Shows url in the host library's window, blocking until the user closes it.
// True only when the library answered 1; false, with nothing shown, when the
// library is missing from the base folder, cannot be loaded, lacks the entry
// point or answers anything else. The library is unloaded before returning.
bool TryRunWebView(const std::string& title, const std::string& url, int width, int height);

// Opens url in the default browser, then shows the controller window (title +
// " — Engine Running", the engine text, "Open Application Window" and
// "Save & Quit") and runs its loop until the window is closed: the close box,
// "Save & Quit", or SIGINT/SIGTERM (which must be blocked in every thread).
// False, with no browser opened and nothing shown, when no display is
// available, GTK cannot start, or the window's module (apotrax_controller.so,
// taken only from the executable's own folder) cannot be loaded; GTK is
// loaded with that module, so it is never loaded without a display. Call from
// the main thread, at most once.
bool RunControllerWindow(const std::string& title, const std::string& url);

}  // namespace apotrax::app
