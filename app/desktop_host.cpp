#include "app/desktop_host.h"

#include <dlfcn.h>
#include <signal.h>
#include <spawn.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <glib-unix.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "app/startup.h"
#include "base/text.h"

extern char** environ;

namespace apotrax::app {
namespace {

namespace fs = std::filesystem;

using TRunWebView = std::int32_t (*)(const char* title, const char* url, std::int32_t width, std::int32_t height,
                                     const char* app_folder, const char* icon_path);

// Geometry of the controller window and its controls, in pixels.
constexpr int kControllerX = 180;
constexpr int kControllerY = 180;
constexpr int kControllerWidth = 480;
constexpr int kControllerHeight = 190;
constexpr int kTextWidth = 430;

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

// The URL the controller window opens; written before the window's loop
// starts and read only on the main thread.
std::string& RememberedUrl() {
  static std::string url;
  return url;
}

bool DisplayAvailable() {
  const char* x11 = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  return (x11 && *x11) || (wayland && *wayland);
}

void OnOpenClicked(GtkButton*, gpointer) {
  OpenUrl(RememberedUrl());
}

void OnSaveAndQuitClicked(GtkButton*, gpointer window) {
  gtk_widget_destroy(GTK_WIDGET(window));
}

void OnWindowDestroyed(GtkWidget*, gpointer) {
  gtk_main_quit();
}

// SIGINT and SIGTERM are blocked in every thread, so they stay pending and are
// read here from a signalfd; the window then closes the same way as with
// "Save & Quit", and the orderly stop follows once the loop has returned.
struct TStopSignalSource {
  int fd = -1;
  guint id = 0;
  GtkWidget* window = nullptr;
};

gboolean OnStopSignal(gint fd, GIOCondition, gpointer data) {
  auto* source = static_cast<TStopSignalSource*>(data);
  signalfd_siginfo info;
  while (read(fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
  }
  source->id = 0;
  gtk_widget_destroy(source->window);
  return G_SOURCE_REMOVE;
}

// A fixed container asks a wrapping label for its height at the label's
// widest width, so the widest width is capped to what the text box holds.
int CharsThatFit(GtkWidget* label, int width_px) {
  PangoContext* context = gtk_widget_get_pango_context(label);
  PangoFontMetrics* metrics = pango_context_get_metrics(context, pango_context_get_font_description(context), nullptr);
  const int char_width = std::max(pango_font_metrics_get_approximate_char_width(metrics),
                                  pango_font_metrics_get_approximate_digit_width(metrics));
  pango_font_metrics_unref(metrics);
  return char_width > 0 ? std::max(1, width_px * PANGO_SCALE / char_width) : 40;
}

GtkWidget* PlaceControl(GtkWidget* fixed, GtkWidget* control, int x, int y, int width, int height) {
  gtk_widget_set_size_request(control, width, height);
  gtk_fixed_put(GTK_FIXED(fixed), control, x, y);
  return control;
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
  const std::string icon = FindAppIcon(base);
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
  if (!DisplayAvailable() || !gtk_init_check(nullptr, nullptr)) return false;

  RememberedUrl() = url;
  OpenUrl(url);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  const std::string window_title = title + " \xE2\x80\x94 Engine Running";
  gtk_window_set_title(GTK_WINDOW(window), window_title.c_str());
  gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
  gtk_window_set_default_size(GTK_WINDOW(window), kControllerWidth, kControllerHeight);
  gtk_window_move(GTK_WINDOW(window), kControllerX, kControllerY);
  // A missing or unreadable icon leaves the window without one.
  if (const std::string icon = FindAppIcon(BaseFolder()); !icon.empty()) {
    gtk_window_set_icon_from_file(GTK_WINDOW(window), icon.c_str(), nullptr);
  }
  g_signal_connect(window, "destroy", G_CALLBACK(OnWindowDestroyed), nullptr);

  GtkWidget* fixed = gtk_fixed_new();
  gtk_container_add(GTK_CONTAINER(window), fixed);

  const std::string text = title + " local database engine is active at " + url + "\n" +
                           "Keep this window open while working, or install Microsoft Edge WebView2 Runtime for "
                           "native single-window mode.";
  GtkWidget* label = gtk_label_new(text.c_str());
  gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
  gtk_label_set_max_width_chars(GTK_LABEL(label), CharsThatFit(label, kTextWidth));
  gtk_label_set_xalign(GTK_LABEL(label), 0.0f);
  gtk_label_set_yalign(GTK_LABEL(label), 0.0f);
  PlaceControl(fixed, label, 18, 16, kTextWidth, 68);

  GtkWidget* open_button = PlaceControl(fixed, gtk_button_new_with_label("Open Application Window"), 18, 98, 210, 36);
  GtkWidget* quit_button = PlaceControl(fixed, gtk_button_new_with_label("Save & Quit"), 244, 98, 200, 36);
  g_signal_connect(open_button, "clicked", G_CALLBACK(OnOpenClicked), nullptr);
  g_signal_connect(quit_button, "clicked", G_CALLBACK(OnSaveAndQuitClicked), window);
  gtk_widget_set_can_default(open_button, TRUE);
  gtk_widget_grab_default(open_button);
  gtk_widget_grab_focus(open_button);

  TStopSignalSource stop;
  stop.window = window;
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  stop.fd = signalfd(-1, &signals, SFD_NONBLOCK | SFD_CLOEXEC);
  if (stop.fd >= 0) stop.id = g_unix_fd_add(stop.fd, G_IO_IN, OnStopSignal, &stop);

  gtk_widget_show_all(window);
  gtk_main();

  if (stop.id != 0) g_source_remove(stop.id);
  if (stop.fd >= 0) close(stop.fd);
  // Take the window off the screen now rather than when the process ends.
  gdk_display_flush(gdk_display_get_default());
  return true;
}

}  // namespace apotrax::app
