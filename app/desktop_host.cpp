#include "app/desktop_host.h"

#include <dlfcn.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "app/controller_window/controller_window.h"
#include "app/startup.h"
#include "base/text.h"
#include "platform/program_folder.h"

extern char** environ;

namespace apotrax::app {
namespace {

namespace fs = std::filesystem;

using TRunWebView = std::int32_t (*)(const char* title, const char* url, std::int32_t width, std::int32_t height,
                                     const char* app_folder, const char* icon_path);
using TRunControllerWindow = decltype(&apotrax_run_controller_window_v1);

bool IsFile(const std::string& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

bool IsIconName(const fs::path& name) {
  const std::string extension = base::LowerAscii(name.extension().string());
  return extension == ".png" || extension == ".ico";
}

// The name of the first icon file the listing of folder yields, or "".
std::string FirstIconIn(const std::string& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code kind_ec;
    if (IsIconName(it->path().filename()) && it->is_regular_file(kind_ec)) return it->path().filename().string();
  }
  return "";
}

// Hands url to the configured opener with an argument vector (no shell) and
// does not wait for it. The child gets default signal handling back: the
// engine blocks SIGINT/SIGTERM and ignores SIGPIPE, and a browser started
// from the opener must not inherit that. A detached thread reaps the child so
// no zombie is left behind. Failure to start is not reported: the user can
// press "Open Application Window" again.
void OpenUrl(const std::string& url) {
  const char* configured = std::getenv(kUrlOpenerVariable);
  std::string opener = configured && *configured ? configured : "xdg-open";
  std::string argument = url;
  char* argv[] = {opener.data(), argument.data(), nullptr};

  posix_spawnattr_t attr;
  if (posix_spawnattr_init(&attr) != 0) return;
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  const int started = posix_spawnp(&pid, opener.c_str(), nullptr, &attr, argv, environ);
  posix_spawnattr_destroy(&attr);
  if (started != 0) return;
  try {
    std::thread([pid] {
      int status = 0;
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error&) {
    // Without a thread to wait for it the child is reaped by init once this process ends.
  }
}

bool DisplayAvailable() {
  const char* x11 = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  return (x11 && *x11) || (wayland && *wayland);
}

void OpenUrlFromWindow(const char* url) {
  OpenUrl(url);
}

// The folder of the running executable, ending in "/", from /proc/self/exe;
// "" when that cannot be read. Deliberately neither the base folder
// ($APOTRAX_HOME may name a data folder), nor the working folder, nor the
// library search path: program code is loaded only from where the program
// itself was placed.
std::string ProgramFolder() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || !exe.is_absolute()) return "";
  return exe.parent_path().string() + "/";
}

// The controller window module's entry point, or nullptr after saying on
// standard error why there is none. The module is never unloaded: GTK cannot
// be torn down once it has started (it keeps threads, types and the display
// connection for the life of the process).
TRunControllerWindow LoadControllerWindow() {
  const std::string folder = ProgramFolder();
  if (folder.empty()) {
    std::fprintf(stderr, "apotrax-pos: the controller window is not loaded: the program folder is unknown\n");
    return nullptr;
  }
  const std::string module = folder + kControllerModuleName;
  // An absolute name: dlopen opens this one file and searches nowhere else.
  // RTLD_NOW makes a module with an unresolved symbol fail here, not later.
  void* handle = dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    std::fprintf(stderr, "apotrax-pos: the controller window is not loaded: %s\n", dlerror());
    return nullptr;
  }
  auto run = reinterpret_cast<TRunControllerWindow>(dlsym(handle, kControllerEntryPoint));
  if (!run) {
    std::fprintf(stderr, "apotrax-pos: the controller window is not loaded: %s has no %s\n", module.c_str(),
                 kControllerEntryPoint);
  }
  return run;
}

// The folder whose ui/ holds the icon: the base folder when it carries a
// front end of its own, else the program's share folder.
std::string IconFolder() {
  const std::string base = BaseFolder();
  const std::string ui = platform::UiFolder(base);
  return ui == base + "ui/" ? base : ui.substr(0, ui.size() - 3);
}

}  // namespace

std::string FindAppIcon(const std::string& folder) {
  for (const char* name : {"ui/app-icon.png", "ui/app-icon.ico"}) {
    if (IsFile(folder + name)) return folder + name;
  }
  for (const std::string sub : {"", "ui/"}) {
    const std::string name = FirstIconIn(folder + sub);
    if (!name.empty()) return folder + sub + name;
  }
  return "";
}

bool TryRunWebView(const std::string& title, const std::string& url, int width, int height) {
  const std::string base = BaseFolder();
  const std::string library = base + kWebViewLibraryName;
  if (!IsFile(library)) return false;
  const std::string icon = FindAppIcon(IconFolder());
  void* handle = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) return false;
  auto run = reinterpret_cast<TRunWebView>(dlsym(handle, kWebViewEntryPoint));
  if (!run) {
    dlclose(handle);
    return false;
  }
  const bool shown = run(title.c_str(), url.c_str(), static_cast<std::int32_t>(width),
                         static_cast<std::int32_t>(height), base.c_str(), icon.c_str()) == 1;
  dlclose(handle);
  return shown;
}

bool RunControllerWindow(const std::string& title, const std::string& url) {
  // Without a display GTK cannot start, so the module is not even loaded.
  if (!DisplayAvailable()) return false;
  const TRunControllerWindow run = LoadControllerWindow();
  if (!run) return false;
  const std::string icon = FindAppIcon(IconFolder());
  return run(title.c_str(), url.c_str(), icon.c_str(), OpenUrlFromWindow) == 1;
}

}  // namespace apotrax::app
