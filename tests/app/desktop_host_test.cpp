// The desktop host: icon lookup, the webview host library contract and its
// fallbacks, the controller window on a private X server, and the orderly stop
// in every mode. The real executable runs in a private base folder; the URL
// opener is a small program that records what it was asked to open.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/controller_window/controller_window.h"
#include "app/desktop_host.h"
#include "app/startup.h"
#include "tests/support/http_client.h"
#include "tests/support/temp_folder.h"

// Last, and with the macros that clash with other headers' names removed.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#undef Bool
#undef None
#undef Status

extern char** environ;

namespace apotrax::app {
namespace {

namespace fs = std::filesystem;
using apotrax::testing::ReadFile;
using apotrax::testing::TTempFolder;
using apotrax::testing::WriteFile;
using std::chrono::milliseconds;

const std::string kNoDisplayLine = "No desktop display is available; serving without a window.\n";
const std::string kListeningPrefix = "[ZarvikCode] Local engine listening at ";

bool WaitUntil(const std::function<bool()>& done, milliseconds budget) {
  const auto end = std::chrono::steady_clock::now() + budget;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(milliseconds(25));
  }
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string FileOrEmpty(const std::string& path) {
  return fs::exists(path) ? ReadFile(path) : "";
}

// A child process with its standard output on a pipe; killed if still running
// when the object goes away.
class TChild {
 public:
  TChild(const std::string& program, const std::vector<std::string>& args, const std::vector<std::string>& env,
         const std::string& stderr_path) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, stderr_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    std::vector<std::string> argv_strings = {program};
    argv_strings.insert(argv_strings.end(), args.begin(), args.end());
    std::vector<char*> argv, envp;
    for (auto& a : argv_strings) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_copy = env;
    for (auto& e : env_copy) envp.push_back(e.data());
    envp.push_back(nullptr);
    const int rc = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    out_fd_ = out[0];
    if (rc != 0) throw std::runtime_error("cannot start " + program);
  }
  ~TChild() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    close(out_fd_);
  }
  TChild(const TChild&) = delete;
  TChild& operator=(const TChild&) = delete;

  pid_t Pid() const { return pid_; }

  // The next line of standard output with its line end, or nullopt when none
  // arrived within the budget or the output ended.
  std::optional<std::string> ReadLine(milliseconds budget) {
    const auto end = std::chrono::steady_clock::now() + budget;
    for (;;) {
      if (size_t nl = buffered_.find('\n'); nl != std::string::npos) {
        std::string line = buffered_.substr(0, nl + 1);
        buffered_.erase(0, nl + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<milliseconds>(end - std::chrono::steady_clock::now()).count();
      if (left <= 0) return std::nullopt;
      pollfd p{out_fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char chunk[512];
      const ssize_t n = read(out_fd_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffered_.append(chunk, static_cast<size_t>(n));
    }
  }

  // Everything written to standard output until it closes (the process ended).
  std::string RestOfOutput() {
    std::string rest;
    while (auto line = ReadLine(milliseconds(5000))) rest += *line;
    return rest + buffered_;
  }

  // The wait status, or nullopt when the process is still running after the budget.
  std::optional<int> WaitExit(milliseconds budget) {
    int status = 0;
    std::optional<int> result;
    WaitUntil(
        [&] {
          if (waitpid(pid_, &status, WNOHANG) != pid_) return false;
          result = status;
          pid_ = -1;
          return true;
        },
        budget);
    return result;
  }

 private:
  pid_t pid_ = -1;
  int out_fd_ = -1;
  std::string buffered_;
};

// Zombie children of pid: started but never reaped.
int ZombieChildren(pid_t pid) {
  int zombies = 0;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    std::ifstream in(entry.path() / "stat");
    std::string stat;
    if (!in || !std::getline(in, stat)) continue;
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 1));
    char state = 0;
    pid_t parent = 0;
    fields >> state >> parent;
    if (parent == pid && state == 'Z') ++zombies;
  }
  return zombies;
}

// A signal mask line ("SigBlk:\t<hex>") of /proc/<pid>/status.
std::optional<unsigned long long> SignalMask(const std::string& status, const std::string& field) {
  for (const std::string& line : Lines(status)) {
    if (line.rfind(field + ":", 0) == 0) return std::stoull(line.substr(field.size() + 1), nullptr, 16);
  }
  return std::nullopt;
}

// A private X server on a display number of its own choosing.
class TXvfb {
 public:
  TXvfb() {
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    std::string fd_text = std::to_string(fds[1]);
    std::vector<std::string> args = {"Xvfb", "-displayfd", fd_text, "-screen", "0", "1024x768x24", "-nolisten", "tcp"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int rc = posix_spawn(&pid_, "/usr/bin/Xvfb", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (rc != 0) {
      close(fds[0]);
      pid_ = -1;
      return;
    }
    // Xvfb writes the display number and a line end once it accepts clients.
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    char c = 0;
    while (poll(&p, 1, 10000) > 0 && read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    close(fds[0]);
    if (!number.empty()) display_ = ":" + number;
  }
  ~TXvfb() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  const std::string& Display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

// The test's own client of the X server: finds a top-level window by its
// title and clicks into it through XTEST, as a user's pointer would.
class TXClient {
 public:
  explicit TXClient(const std::string& display) : dpy_(XOpenDisplay(display.c_str())) {}
  ~TXClient() {
    if (dpy_) XCloseDisplay(dpy_);
  }
  bool Connected() const { return dpy_ != nullptr; }

  std::optional<Window> FindViewableWindow(const std::string& title) {
    Window root_return, parent;
    Window* children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(dpy_, DefaultRootWindow(dpy_), &root_return, &parent, &children, &count)) return std::nullopt;
    std::optional<Window> found;
    for (unsigned i = 0; i < count && !found; ++i) {
      XWindowAttributes attributes;
      if (Title(children[i]) == title && XGetWindowAttributes(dpy_, children[i], &attributes) &&
          attributes.map_state == IsViewable) {
        found = children[i];
      }
    }
    if (children) XFree(children);
    return found;
  }

  bool Exists(Window window) {
    Window root_return, parent;
    Window* children = nullptr;
    unsigned count = 0;
    bool exists = false;
    if (XQueryTree(dpy_, DefaultRootWindow(dpy_), &root_return, &parent, &children, &count)) {
      for (unsigned i = 0; i < count; ++i) exists = exists || children[i] == window;
    }
    if (children) XFree(children);
    return exists;
  }

  std::pair<int, int> Size(Window window) {
    XWindowAttributes attributes{};
    XGetWindowAttributes(dpy_, window, &attributes);
    return {attributes.width, attributes.height};
  }

  // A left click at (x, y) inside the window.
  void Click(Window window, int x, int y) {
    int root_x = 0, root_y = 0;
    Window child;
    XTranslateCoordinates(dpy_, window, DefaultRootWindow(dpy_), x, y, &root_x, &root_y, &child);
    XTestFakeMotionEvent(dpy_, -1, root_x, root_y, CurrentTime);
    XSync(dpy_, /*discard=*/0);
    std::this_thread::sleep_for(milliseconds(50));
    XTestFakeButtonEvent(dpy_, 1, /*is_press=*/1, CurrentTime);
    XSync(dpy_, /*discard=*/0);
    std::this_thread::sleep_for(milliseconds(50));
    XTestFakeButtonEvent(dpy_, 1, /*is_press=*/0, CurrentTime);
    XSync(dpy_, /*discard=*/0);
  }

  // A key pressed and released with Control held, as a user's keyboard would.
  void ControlKey(KeySym key) {
    const KeyCode control = XKeysymToKeycode(dpy_, XK_Control_L);
    const KeyCode code = XKeysymToKeycode(dpy_, key);
    for (const auto& [keycode, press] : {std::pair{control, 1}, {code, 1}, {code, 0}, {control, 0}}) {
      XTestFakeKeyEvent(dpy_, keycode, press, CurrentTime);
      XSync(dpy_, /*discard=*/0);
      std::this_thread::sleep_for(milliseconds(30));
    }
  }

  // The text a selection ("CLIPBOARD" or "PRIMARY") holds now, asked of its
  // owner as any program pasting it would; "" when none answers in time.
  std::string SelectionText(const char* name) {
    const Window window = XCreateSimpleWindow(dpy_, DefaultRootWindow(dpy_), 0, 0, 1, 1, 0, 0, 0);
    const Atom selection = XInternAtom(dpy_, name, 0);
    const Atom utf8 = XInternAtom(dpy_, "UTF8_STRING", 0);
    const Atom property = XInternAtom(dpy_, "APOTRAX_TEST_PASTE", 0);
    XConvertSelection(dpy_, selection, utf8, property, window, CurrentTime);
    XFlush(dpy_);
    std::string text;
    const auto end = std::chrono::steady_clock::now() + milliseconds(5000);
    XEvent event;
    while (std::chrono::steady_clock::now() < end) {
      if (!XCheckTypedWindowEvent(dpy_, window, SelectionNotify, &event)) {
        std::this_thread::sleep_for(milliseconds(20));
        continue;
      }
      Atom type;
      int format = 0;
      unsigned long items = 0, after = 0;
      unsigned char* data = nullptr;
      if (event.xselection.property != 0 &&
          XGetWindowProperty(dpy_, window, property, 0, 65536, /*delete=*/1, AnyPropertyType, &type, &format, &items,
                             &after, &data) == Success &&
          data)
        text.assign(reinterpret_cast<char*>(data), items);
      if (data) XFree(data);
      break;
    }
    XDestroyWindow(dpy_, window);
    return text;
  }

 private:
  std::string Title(Window window) {
    const Atom net_wm_name = XInternAtom(dpy_, "_NET_WM_NAME", /*only_if_exists=*/0);
    const Atom utf8 = XInternAtom(dpy_, "UTF8_STRING", /*only_if_exists=*/0);
    Atom type;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    std::string title;
    if (XGetWindowProperty(dpy_, window, net_wm_name, 0, 1024, /*delete=*/0, utf8, &type, &format, &items, &after,
                           &data) == Success &&
        data) {
      title.assign(reinterpret_cast<char*>(data), items);
    }
    if (data) XFree(data);
    return title;
  }

  Display* dpy_;
};

// What to start instead of the plain executable in desktop mode.
struct TStartOptions {
  std::string executable = APOTRAX_EXECUTABLE;
  std::vector<std::string> args;
  std::vector<std::string> more_env;
};

// A private base folder with the front end, the app icon and a URL opener
// that appends each URL it gets to opened-urls.txt and writes its signal
// state to opener-signals.txt.
class DesktopHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(base.File("ui"));
    fs::copy_file(std::string(APOTRAX_APP_DIR) + "/ui/index.html", base.File("ui/index.html"));
    fs::copy_file(std::string(APOTRAX_SOURCE_DIR) + "/ui/app-icon.png", base.File("ui/app-icon.png"));
    fs::copy_file(FAKE_OPENER, base.File("opener"));
  }
  void TearDown() override {
    if (HasFailure()) std::fprintf(stderr, "engine stderr:\n%s\n", FileOrEmpty(base.File("stderr.txt")).c_str());
  }

  void PlaceWebView(const std::string& fake_name) {
    fs::copy_file(std::string(FAKE_WEBVIEW_DIR) + "/" + fake_name + ".so", base.File(kWebViewLibraryName));
  }

  // Starts the executable in desktop mode; display empty means none at all.
  std::unique_ptr<TChild> Start(const std::string& display, const TStartOptions& options = {}) {
    std::vector<std::string> env = {"APOTRAX_HOME=" + base.Path(),
                                    "APOTRAX_PORT=0",
                                    "PATH=/usr/bin:/bin",
                                    "HOME=" + base.Path(),
                                    std::string(kUrlOpenerVariable) + "=" + base.File("opener"),
                                    "NO_AT_BRIDGE=1",
                                    "GSETTINGS_BACKEND=memory"};
    if (!display.empty()) env.push_back("DISPLAY=" + display);
    env.insert(env.end(), options.more_env.begin(), options.more_env.end());
    return std::make_unique<TChild>(options.executable, options.args, env, base.File("stderr.txt"));
  }

  // Reads standard output up to the line that announces headless serving;
  // the URL from it, or "" when it did not come.
  std::string WaitForHeadlessUrl(TChild& child) {
    while (const auto line = child.ReadLine(milliseconds(15000))) {
      if (line->rfind(kListeningPrefix, 0) == 0) {
        return line->substr(kListeningPrefix.size(), line->size() - kListeningPrefix.size() - 1);
      }
    }
    return "";
  }

  std::vector<std::string> WebViewCall() { return Lines(FileOrEmpty(base.File("webview-call.txt"))); }
  std::vector<std::string> OpenedUrls() { return Lines(FileOrEmpty(base.File("opened-urls.txt"))); }

  // Exit status 0 after the orderly stop: the log was checkpointed into the
  // database file, and what was saved over HTTP is in it.
  void ExpectOrderlyStop(TChild& child, const char* tagline) {
    const auto status = child.WaitExit(milliseconds(20000));
    ASSERT_TRUE(status.has_value()) << "the engine did not stop";
    ASSERT_TRUE(WIFEXITED(*status)) << "status " << *status;
    EXPECT_EQ(WEXITSTATUS(*status), 0);
    const std::string wal = base.File("data/apotrax_pos.sqlite3-wal");
    EXPECT_TRUE(!fs::exists(wal) || fs::file_size(wal) == 0);
    if (!tagline) return;
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(base.File("data/apotrax_pos.sqlite3").c_str(), &db, SQLITE_OPEN_READONLY, nullptr),
              SQLITE_OK);
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db, "SELECT tagline FROM pharmacy_settings", -1, &stmt, nullptr);
    ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)), tagline);
    sqlite3_finalize(stmt);
    sqlite3_close_v2(db);
  }

  void SaveTagline(const std::string& url, const char* tagline) {
    const auto saved =
        apotrax::testing::HttpPost(url + "api/settings", std::string(R"({"tagline":")") + tagline + "\"}");
    EXPECT_EQ(saved.body, R"({"ok":true})");
  }

  TTempFolder base;
};

const std::regex kEngineUrl(R"(http://127\.0\.0\.1:[0-9]+/)");

TEST(FindAppIcon, prefers_the_named_icon_then_the_base_folder_then_the_ui_folder) {
  struct Case {
    const char* name;
    std::vector<std::string> files;  // a name ending in "/" is a folder
    std::string expected;            // relative to the base folder; "" for none
  } cases[] = {
      {"named png beats every other icon",
       {"ui/app-icon.png", "ui/app-icon.ico", "brand.ico", "ui/x.ico"},
       "ui/app-icon.png"},
      {"named ico when there is no named png", {"ui/app-icon.ico", "brand.png"}, "ui/app-icon.ico"},
      {"base folder before ui folder", {"brand.ico", "ui/x.ico", "notes.txt"}, "brand.ico"},
      {"ui folder last; folders and other files are not icons", {"set.ico/", "readme.txt", "ui/x.ico"}, "ui/x.ico"},
      {"extension in any case", {"BRAND.PNG"}, "BRAND.PNG"},
      {"none", {"ui/", "logo.svg"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TTempFolder base;
    for (const std::string& file : c.files) {
      if (file.back() == '/') {
        fs::create_directories(base.File(file));
      } else {
        fs::create_directories(fs::path(base.File(file)).parent_path());
        WriteFile(base.File(file), "icon");
      }
    }
    EXPECT_EQ(FindAppIcon(base.Path()), c.expected.empty() ? "" : base.File(c.expected));
  }
}

TEST_F(DesktopHostTest, webview_library_gets_the_contract_and_its_close_stops_the_engine_in_order) {
  PlaceWebView("fake_webview_shown");
  auto engine = Start(/*display=*/"");
  ExpectOrderlyStop(*engine, nullptr);
  EXPECT_EQ(engine->RestOfOutput(), "");

  const std::vector<std::string> call = WebViewCall();
  ASSERT_EQ(call.size(), 6u);
  EXPECT_EQ(call[0], kWindowTitle);
  EXPECT_TRUE(std::regex_match(call[1], kEngineUrl)) << call[1];
  EXPECT_EQ(call[2], "1360");
  EXPECT_EQ(call[3], "850");
  EXPECT_EQ(call[4], base.Path());
  EXPECT_EQ(call[5], base.File("ui/app-icon.png"));
  EXPECT_TRUE(OpenedUrls().empty());
}

TEST_F(DesktopHostTest, stop_signal_while_the_webview_window_is_open_stops_the_engine_in_order) {
  fs::remove(base.File("ui/app-icon.png"));
  PlaceWebView("fake_webview_stays_open");
  auto engine = Start(/*display=*/"");
  ASSERT_TRUE(WaitUntil([&] { return WebViewCall().size() == 6; }, milliseconds(15000)));
  const std::vector<std::string> call = WebViewCall();
  EXPECT_EQ(call[5], "") << "no icon is passed as an empty text";
  // The URL handed to the library is the engine's.
  SaveTagline(call[1], "Open late");
  kill(engine->Pid(), SIGTERM);
  ExpectOrderlyStop(*engine, "Open late");
}

TEST_F(DesktopHostTest, without_a_usable_display_the_program_says_so_and_serves_headless) {
  // A display number nothing listens on.
  int unused = 900;
  while (fs::exists("/tmp/.X11-unix/X" + std::to_string(unused))) ++unused;
  struct Case {
    const char* name;
    const char* library;  // nullptr: none; "garbage": a file that is no library
    std::string display;
    bool library_called;
  } cases[] = {
      {"no library, no display", nullptr, "", false},
      {"library refuses", "fake_webview_refuses", "", true},
      {"library without the entry point", "fake_webview_wrong_entry", "", false},
      {"file that is not a library", "garbage", "", false},
      {"display that cannot be reached", nullptr, ":" + std::to_string(unused), false},
  };
  int sig = SIGINT;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(base.File(kWebViewLibraryName));
    fs::remove(base.File("webview-call.txt"));
    fs::remove_all(base.File("data"));
    if (c.library && std::string(c.library) == "garbage") {
      WriteFile(base.File(kWebViewLibraryName), "not a shared object");
    } else if (c.library) {
      PlaceWebView(c.library);
    }
    auto engine = Start(c.display);
    const auto first = engine->ReadLine(milliseconds(15000));
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(*first, kNoDisplayLine);
    const auto second = engine->ReadLine(milliseconds(15000));
    ASSERT_TRUE(second.has_value());
    ASSERT_EQ(second->rfind(kListeningPrefix, 0), 0u) << *second;
    const std::string url = second->substr(kListeningPrefix.size(), second->size() - kListeningPrefix.size() - 1);
    EXPECT_EQ(apotrax::testing::HttpGet(url).status, 200);
    EXPECT_EQ(WebViewCall().size(), c.library_called ? 6u : 0u);
    EXPECT_TRUE(OpenedUrls().empty());
    // Both stop signals, in turn, run the orderly stop.
    kill(engine->Pid(), sig);
    sig = sig == SIGINT ? SIGTERM : SIGINT;
    ExpectOrderlyStop(*engine, nullptr);
  }
}

// The controller window on a private X server.
class ControllerWindowTest : public DesktopHostTest {
 protected:
  void SetUp() override {
    DesktopHostTest::SetUp();
    ASSERT_FALSE(xvfb.Display().empty()) << "Xvfb did not start";
    x = std::make_unique<TXClient>(xvfb.Display());
    ASSERT_TRUE(x->Connected());
  }

  // Starts the engine on the private display and waits for its window and
  // the first opening of the page; fills url and window.
  void StartWithWindow() {
    engine = Start(xvfb.Display());
    ASSERT_TRUE(WaitUntil([&] { return OpenedUrls().size() == 1; }, milliseconds(15000)))
        << "the page was not opened at start";
    url = OpenedUrls()[0];
    ASSERT_TRUE(std::regex_match(url, kEngineUrl)) << url;
    const std::string title = std::string(kWindowTitle) + " \xE2\x80\x94 Engine Running";
    std::optional<Window> found;
    ASSERT_TRUE(WaitUntil([&] { return (found = x->FindViewableWindow(title)).has_value(); }, milliseconds(15000)))
        << "no window titled " << title;
    window = *found;
    // Let the toolkit draw and lay out the controls before pointing at them.
    std::this_thread::sleep_for(milliseconds(300));
  }

  TXvfb xvfb;
  std::unique_ptr<TXClient> x;
  std::unique_ptr<TChild> engine;
  std::string url;
  Window window = 0;
};

TEST_F(ControllerWindowTest, refused_webview_falls_back_to_the_window_whose_buttons_open_the_page_and_save_and_quit) {
  PlaceWebView("fake_webview_refuses");
  StartWithWindow();
  EXPECT_EQ(WebViewCall().size(), 6u) << "the library is tried first";
  EXPECT_EQ(x->Size(window), std::make_pair(480, 190));
  EXPECT_EQ(apotrax::testing::HttpGet(url).status, 200);

  // "Open Application Window" opens the page again each time it is pressed.
  for (size_t presses = 1; presses <= 2; ++presses) {
    x->Click(window, 18 + 105, 98 + 18);
    ASSERT_TRUE(WaitUntil([&] { return OpenedUrls().size() == 1 + presses; }, milliseconds(10000)));
  }
  EXPECT_EQ(OpenedUrls(), std::vector<std::string>(3, url));
  // The opener is not waited for, yet reaped, and gets ordinary signal handling.
  EXPECT_TRUE(WaitUntil([&] { return ZombieChildren(engine->Pid()) == 0; }, milliseconds(5000)));
  const std::string signals = FileOrEmpty(base.File("opener-signals.txt"));
  for (const char* field : {"SigBlk", "SigIgn"}) {
    SCOPED_TRACE(signals);
    const auto mask = SignalMask(signals, field);
    ASSERT_TRUE(mask.has_value()) << field;
    for (int sig : {SIGINT, SIGTERM, SIGPIPE}) EXPECT_EQ(*mask & (1ull << (sig - 1)), 0u) << field << " " << sig;
  }

  SaveTagline(url, "Open late");
  x->Click(window, 244 + 100, 98 + 18);  // "Save & Quit"
  ExpectOrderlyStop(*engine, "Open late");
  EXPECT_TRUE(WaitUntil([&] { return !x->Exists(window); }, milliseconds(5000)));
  EXPECT_EQ(OpenedUrls().size(), 3u);
}

TEST_F(ControllerWindowTest, stop_signal_closes_the_window_and_stops_the_engine_in_order) {
  StartWithWindow();
  SaveTagline(url, "Closed Sundays");
  kill(engine->Pid(), SIGTERM);
  ExpectOrderlyStop(*engine, "Closed Sundays");
  EXPECT_TRUE(WaitUntil([&] { return !x->Exists(window); }, milliseconds(5000)));
}

// The window's words are read as a user would take them: the text selected
// in the window (it is selectable) and pasted, and what "Copy Address" puts on
// the clipboard. They name what Debian has, never a runtime of another system;
// for root, whose browser does not start, they give the address to open.
TEST_F(ControllerWindowTest, the_window_names_what_debian_has_and_gives_root_the_address_to_open) {
  StartWithWindow();
  x->Click(window, 18 + 105, 142 + 15);  // "Copy Address"
  std::string copied;
  EXPECT_TRUE(WaitUntil([&] { return (copied = x->SelectionText("CLIPBOARD")) == url; }, milliseconds(5000)))
      << "clipboard: " << copied;

  x->Click(window, 30, 24);  // into the text, then select all of it
  x->ControlKey(XK_a);
  std::string text;
  EXPECT_TRUE(
      WaitUntil([&] { return !(text = x->SelectionText("PRIMARY")).empty() && text != url; }, milliseconds(5000)));
  EXPECT_NE(text.find(url), std::string::npos) << text;
  for (const char* foreign : {"Windows", "WebView2", "Edge", "runtime", ".exe", ".dll"})
    EXPECT_EQ(text.find(foreign), std::string::npos) << foreign << " in: " << text;
  if (geteuid() == 0) {
    EXPECT_NE(text.find("runs as root"), std::string::npos) << text;
    EXPECT_NE(text.find("browser of your own user account"), std::string::npos) << text;
  } else {
    EXPECT_NE(text.find("libwebkit2gtk"), std::string::npos) << text;
  }
  kill(engine->Pid(), SIGTERM);
  ExpectOrderlyStop(*engine, nullptr);
}

// The window's module is taken only from the executable's own folder. A copy
// of the executable whose folder holds no usable module says so and serves
// headless even on a working display; it does not fall back to the module in
// the base folder (also its working folder) or on the library search path.
TEST_F(ControllerWindowTest, without_a_loadable_window_module_the_program_says_so_and_serves_headless) {
  fs::create_directories(base.File("bin"));
  const std::string executable = base.File("bin/apotrax-pos");
  const std::string module = base.File(std::string("bin/") + kControllerModuleName);
  fs::copy_file(APOTRAX_EXECUTABLE, executable);
  const std::string real_module = std::string(APOTRAX_APP_DIR) + "/" + kControllerModuleName;
  fs::copy_file(real_module, base.File(kControllerModuleName));
  TStartOptions copy;
  copy.executable = executable;
  copy.more_env = {"LD_LIBRARY_PATH=" + std::string(APOTRAX_APP_DIR)};
  const std::string title = std::string(kWindowTitle) + " \xE2\x80\x94 Engine Running";
  const std::string fake_library = std::string(FAKE_WEBVIEW_DIR) + "/fake_webview_shown.so";
  struct Case {
    const char* name;
    const char* module;  // nullptr: none; "garbage": a file that is no library; else a library to copy
  } cases[] = {
      {"no module beside the executable", nullptr},
      {"file that is not a library", "garbage"},
      {"library without the entry point", fake_library.c_str()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(module);
    fs::remove(base.File("stderr.txt"));
    fs::remove_all(base.File("data"));
    if (c.module && std::string(c.module) == "garbage") {
      WriteFile(module, "not a shared object");
    } else if (c.module) {
      fs::copy_file(c.module, module);
    }
    auto engine = Start(xvfb.Display(), copy);
    const auto first = engine->ReadLine(milliseconds(15000));
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(*first, kNoDisplayLine);
    const std::string engine_url = WaitForHeadlessUrl(*engine);
    ASSERT_TRUE(std::regex_match(engine_url, kEngineUrl)) << engine_url;
    EXPECT_EQ(apotrax::testing::HttpGet(engine_url).status, 200);
    EXPECT_TRUE(OpenedUrls().empty());
    EXPECT_FALSE(x->FindViewableWindow(title).has_value());
    // Standard error names the module that could not be used.
    EXPECT_NE(FileOrEmpty(base.File("stderr.txt")).find(module), std::string::npos);
    kill(engine->Pid(), SIGTERM);
    ExpectOrderlyStop(*engine, nullptr);
  }
}

// GTK arrives with the window's module, so a start that shows no window maps
// none of GTK's libraries.
TEST_F(ControllerWindowTest, a_start_without_a_window_maps_no_toolkit_library) {
  struct Case {
    const char* name;
    std::string display;
    std::vector<std::string> args;
  } cases[] = {
      {"headless asked for, display available", xvfb.Display(), {"--headless"}},
      {"no display", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(base.File("data"));
    TStartOptions options;
    options.args = c.args;
    auto engine = Start(c.display, options);
    ASSERT_FALSE(WaitForHeadlessUrl(*engine).empty());
    const std::string maps = ReadFile("/proc/" + std::to_string(engine->Pid()) + "/maps");
    ASSERT_NE(maps.find("libsqlite3"), std::string::npos) << "not the engine's memory map";
    for (const char* library : {"libgtk-3.so", "libgdk-3.so", "libpango-1.0.so", "libglib-2.0.so"}) {
      EXPECT_TRUE(maps.find(library) == std::string::npos) << library << " is mapped";
    }
    kill(engine->Pid(), SIGTERM);
    ExpectOrderlyStop(*engine, nullptr);
  }
}

}  // namespace
}  // namespace apotrax::app
