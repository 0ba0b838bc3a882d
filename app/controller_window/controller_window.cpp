// The controller window: the GTK side of the desktop host, loaded by the
// executable only when the window is to be shown (see app/desktop_host.cpp).
#include "app/controller_window/controller_window.h"

#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <glib-unix.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <string>

namespace apotrax::app {
namespace {

// Geometry of the controller window and its controls, in pixels.
constexpr int kControllerX = 180;
constexpr int kControllerY = 180;
constexpr int kControllerWidth = 480;
constexpr int kControllerHeight = 190;
constexpr int kTextWidth = 430;

// What "Open Application Window" opens, and how; lives as long as the loop.
struct TPageOpener {
  TApotraxOpenUrl open_url = nullptr;
  std::string url;
};

// Puts the page's address on the clipboard (both the clipboard and the primary selection).
void OnCopyClicked(GtkButton*, gpointer data) {
  const auto* opener = static_cast<const TPageOpener*>(data);
  for (GdkAtom selection : {GDK_SELECTION_CLIPBOARD, GDK_SELECTION_PRIMARY})
    gtk_clipboard_set_text(gtk_clipboard_get(selection), opener->url.c_str(), -1);
}

void OnOpenClicked(GtkButton*, gpointer data) {
  const auto* opener = static_cast<const TPageOpener*>(data);
  opener->open_url(opener->url.c_str());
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

std::int32_t RunWindow(const std::string& title, const std::string& url, const char* icon_path,
                       TApotraxOpenUrl open_url) {
  if (!gtk_init_check(nullptr, nullptr)) return 0;

  TPageOpener opener{open_url, url};
  // Browsers refuse to start for root: the window then says how to open the page instead of failing silently.
  const bool as_root = geteuid() == 0;
  open_url(url.c_str());

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  const std::string window_title = title + " \xE2\x80\x94 Engine Running";
  gtk_window_set_title(GTK_WINDOW(window), window_title.c_str());
  gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
  gtk_window_set_default_size(GTK_WINDOW(window), kControllerWidth, kControllerHeight);
  gtk_window_move(GTK_WINDOW(window), kControllerX, kControllerY);
  // A missing or unreadable icon leaves the window without one.
  if (*icon_path) gtk_window_set_icon_from_file(GTK_WINDOW(window), icon_path, nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(OnWindowDestroyed), nullptr);

  GtkWidget* fixed = gtk_fixed_new();
  gtk_container_add(GTK_CONTAINER(window), fixed);

  const std::string text =
      as_root ? title + " runs as root, and browsers do not start for root. Open " + url +
                    " in a browser of your own user account (Copy Address puts it on the clipboard)."
              : title + " local database engine is active at " + url + "\n" +
                    "Keep this window open while working. For a single application window, install the web-view "
                    "library (Debian: sudo apt install libwebkit2gtk-4.1-0).";
  GtkWidget* label = gtk_label_new(text.c_str());
  gtk_label_set_selectable(GTK_LABEL(label), TRUE);
  gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
  gtk_label_set_max_width_chars(GTK_LABEL(label), CharsThatFit(label, kTextWidth));
  gtk_label_set_xalign(GTK_LABEL(label), 0.0f);
  gtk_label_set_yalign(GTK_LABEL(label), 0.0f);
  PlaceControl(fixed, label, 18, 16, kTextWidth, 68);

  GtkWidget* open_button = PlaceControl(fixed, gtk_button_new_with_label("Open Application Window"), 18, 98, 210, 36);
  GtkWidget* quit_button = PlaceControl(fixed, gtk_button_new_with_label("Save & Quit"), 244, 98, 200, 36);
  GtkWidget* copy_button = PlaceControl(fixed, gtk_button_new_with_label("Copy Address"), 18, 142, 210, 30);
  g_signal_connect(open_button, "clicked", G_CALLBACK(OnOpenClicked), &opener);
  g_signal_connect(copy_button, "clicked", G_CALLBACK(OnCopyClicked), &opener);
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
  return 1;
}

}  // namespace
}  // namespace apotrax::app

extern "C" __attribute__((visibility("default"))) std::int32_t apotrax_run_controller_window_v1(
    const char* title, const char* url, const char* icon_path, TApotraxOpenUrl open_url) {
  return apotrax::app::RunWindow(title, url, icon_path, open_url);
}
