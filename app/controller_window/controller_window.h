#pragma once
// The controller window as a module of its own, apotrax_controller.so, built
// beside the executable. Only this module links GTK, so GTK and the libraries
// under it are mapped when a controller window is about to be shown and never
// in a headless start. The executable loads it by absolute path from its own
// folder and calls the one C entry point below.
#include <cstdint>

namespace apotrax::app {

inline constexpr const char* kControllerModuleName = "apotrax_controller.so";
// The name carries the version of the entry point's contract, so a module
// left over from a build with another contract is refused rather than called.
inline constexpr const char* kControllerEntryPoint = "apotrax_run_controller_window_v1";

}  // namespace apotrax::app

extern "C" {

// Opens url in the default browser; called on the main thread.
typedef void (*TApotraxOpenUrl)(const char* url);

// Starts GTK and, when it starts, calls open_url(url), then shows the
// controller window (title + " — Engine Running", the engine text naming url,
// "Open Application Window", which calls open_url(url) again, and "Save &
// Quit"; icon_path is its icon, "" for none) and runs its loop until the
// window is closed: the close box, "Save & Quit", or SIGINT/SIGTERM, which
// must be blocked in every thread and are read from a signalfd. Answers 1
// then; 0, with open_url not called and nothing shown, when GTK cannot start.
// Call from the main thread, at most once per process.
std::int32_t apotrax_run_controller_window_v1(const char* title, const char* url, const char* icon_path,
                                              TApotraxOpenUrl open_url);

}  // extern "C"
