/*
 * Settles where the data lives, moves an older store there, and ties the process to its
 * surroundings: service manager, journal, command line and local port. Folder choices start from a
 * TDataEnvironment snapshot and end as absolute names with a trailing "/", which StorePath relies
 * on. Two calls fill state that others read: TakeNotifySocket must precede NotifyServiceManager,
 * and InstallJournalPriorities must precede ErrorPriority, or those two behave as if no manager or
 * journal were there.
 */
#include "app/startup.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#include "base/text.h"
#include "platform/program_folder.h"

namespace apotrax::app {

namespace {

namespace fs = std::filesystem;

std::string EnvText(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::string(value) : std::string();
}

std::string WithSlash(std::string folder) {
  if (folder.empty() || folder.back() != '/') folder += '/';
  return folder;
}

// Made absolute: the process changes into the base folder before it opens the
// store, so a relative name would be resolved twice.
std::string AbsoluteFolder(const std::string& name) {
  std::error_code ec;
  const fs::path absolute = fs::absolute(name, ec);
  return WithSlash(ec ? name : absolute.lexically_normal().string());
}

// A path that cannot be examined counts as holding no store, because this form of exists returns
// false on an error instead of throwing.
bool HoldsStore(const std::string& folder) {
  std::error_code ec;
  return fs::exists(StorePath(folder), ec);
}

// Makes one shell word. Nothing can be escaped inside single quotes, so each quote closes the
// word, adds \' and opens it again: it's becomes 'it'\''s'.
std::string Quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

// The journal's stream for standard error, written line by line with a
// priority prefix at the start of each line.
struct TJournalStream {
  int fd = -1;
  bool at_line_start = true;
  bool checking_prefix = false;
  std::string held;  // the start of a line until it is known whether it carries "<N>"
};
TJournalStream g_journal;
bool g_journal_installed = false;
std::string g_notify_socket;

// A write may take only part of the data or be interrupted by a signal, so this goes on from where
// the last one stopped.
bool WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Lines without a "<0>" to "<7>" prefix get "<4>"; lines that have one pass unchanged. The state
// lives in the cookie because a line, or even its prefix, may be split over several calls: "<"
// stays in held until the next byte arrives. On success the result counts the input bytes, not the
// longer output.
ssize_t JournalWrite(void* cookie, const char* data, size_t size) {
  auto& stream = *static_cast<TJournalStream*>(cookie);
  std::string out;
  for (size_t i = 0; i < size; ++i) {
    const char c = data[i];
    if (stream.at_line_start) {
      stream.at_line_start = false;
      stream.checking_prefix = true;
      stream.held.clear();
    }
    if (stream.checking_prefix) {
      stream.held += c;
      const bool has_prefix = stream.held.size() == 3 && stream.held[0] == '<' && stream.held[1] >= '0' &&
                              stream.held[1] <= '7' && stream.held[2] == '>';
      // Decides at the earliest byte that rules a prefix out: "ab" at "a", "<9" at "9", giving
      // "<4>ab" and "<4><9". A newline also decides, so an empty or very short line is not held
      // back.
      const bool cannot_have = (stream.held.size() == 1 && c != '<') ||
                               (stream.held.size() == 2 && (c < '0' || c > '7')) ||
                               (stream.held.size() == 3 && !has_prefix) || c == '\n';
      if (has_prefix || cannot_have) {
        if (!has_prefix) out += "<4>";
        out += stream.held;
        stream.held.clear();
        stream.checking_prefix = false;
      }
    } else {
      out += c;
    }
    // Set after the byte is handled, so the newline still belongs to the line it ends.
    if (c == '\n') stream.at_line_start = true;
  }
  return WriteAll(stream.fd, out.data(), out.size()) ? static_cast<ssize_t>(size) : -1;
}

}  // namespace

TDataEnvironment ProcessDataEnvironment() {
  TDataEnvironment env;
  env.apotrax_home = EnvText("APOTRAX_HOME");
  env.state_directory = EnvText("STATE_DIRECTORY");
  env.xdg_data_home = EnvText("XDG_DATA_HOME");
  env.home = EnvText("HOME");
  if (env.home.empty()) {
    // Without HOME the password database supplies the home folder; if that has none either, home
    // stays empty and DataFolder passes over it.
    if (const passwd* user = ::getpwuid(::getuid()); user && user->pw_dir) env.home = user->pw_dir;
  }
  env.program_folder = platform::ProgramFolder();
  if (env.program_folder.empty()) env.program_folder = WithSlash(fs::current_path().string());
  return env;
}

// The first usable setting wins. Only APOTRAX_HOME may be relative; the state, XDG and home
// folders are skipped unless they start with "/". A STATE_DIRECTORY of "/var/lib/a:/var/lib/b"
// gives "/var/lib/a/".
std::string DataFolder(const TDataEnvironment& env) {
  if (!env.apotrax_home.empty()) return AbsoluteFolder(env.apotrax_home);
  // The service manager may name several folders, separated by ":".
  const std::string state = env.state_directory.substr(0, env.state_directory.find(':'));
  if (!state.empty() && state.front() == '/') return AbsoluteFolder(state);
  if (!env.xdg_data_home.empty() && env.xdg_data_home.front() == '/')
    return AbsoluteFolder(env.xdg_data_home + "/apotrax-pos");
  if (!env.home.empty() && env.home.front() == '/') return AbsoluteFolder(env.home + "/.local/share/apotrax-pos");
  return AbsoluteFolder(env.program_folder);
}

TBaseChoice ChooseBaseFolder(const TDataEnvironment& env) {
  TBaseChoice choice;
  choice.folder = DataFolder(env);
  // A folder named through APOTRAX_HOME is final: no older store is looked for.
  if (!env.apotrax_home.empty() || env.program_folder.empty()) return choice;
  const std::string beside = AbsoluteFolder(env.program_folder);
  if (beside == choice.folder || !HoldsStore(beside)) return choice;
  // With a store in both places the one in the data folder is used, and the note only tells of the
  // other.
  if (HoldsStore(choice.folder)) {
    choice.note = "apotrax-pos: an older store beside the program, " + StorePath(beside) +
                  ", is not used: this program's data is in " + choice.folder + "\n";
    return choice;
  }
  choice.note = "apotrax-pos: using the store beside the program in " + beside +
                " (an older layout; data now belongs in " + choice.folder +
                ").\n"
                "apotrax-pos: to move it there, stop the program and run: apotrax-pos --move-data-from " +
                Quoted(beside) + "\n";
  choice.folder = beside;
  return choice;
}

// Worked out anew on each call, so the answer follows the environment and which of the folders
// holds a store at that moment.
std::string BaseFolder() {
  return ChooseBaseFolder(ProcessDataEnvironment()).folder;
}

// Gathers the entries in a staging folder, then renames that folder to the target, so the target
// never shows a half-finished move. Returns "" on success, otherwise the reason.
std::string MoveDataFolder(const std::string& from_folder, const std::string& to_folder) {
  const std::string from = AbsoluteFolder(from_folder);
  const std::string to = AbsoluteFolder(to_folder);
  std::error_code ec;
  if (!HoldsStore(from)) return "there is no store in " + from + " (no " + StorePath(from) + ")";
  // The canonical names also catch a source that reaches the target through a symbolic link.
  if (fs::weakly_canonical(from, ec) == fs::weakly_canonical(to, ec) || from == to)
    return "the data is already in " + to;
  if (HoldsStore(to)) return to + " already holds a store; nothing was moved";
  if (fs::exists(to, ec) && !(fs::is_directory(to, ec) && fs::is_empty(to, ec)))
    return to + " exists and is not an empty folder; nothing was moved";

  const fs::path target = fs::path(to).parent_path();  // "to" without its trailing "/"
  const fs::path parent = target.parent_path();
  fs::create_directories(parent, ec);
  if (ec) return "cannot create " + parent.string() + ": " + ec.message();
  // Made beside the target, so that putting it in place can be a rename.
  const fs::path stage = parent / (".apotrax-pos-moving-" + std::to_string(::getpid()));
  fs::remove_all(stage, ec);
  if (::mkdir(stage.c_str(), 0700) != 0) return "cannot create " + stage.string() + ": " + std::strerror(errno);

  std::vector<std::string> renamed;
  // These still have their originals in the source folder, so undo puts back only the renamed
  // ones.
  std::vector<std::string> copied;
  const auto undo = [&](const std::string& reason) {
    for (const std::string& name : renamed) fs::rename(stage / name, fs::path(from) / name, ec);
    fs::remove_all(stage, ec);
    return reason + "; nothing was moved";
  };
  for (const char* name : kDataEntries) {
    const fs::path source = fs::path(from) / name;
    // Looks at the entry itself, not at what a link points to, so a dangling link is moved too;
    // absent entries are skipped.
    if (!fs::exists(fs::symlink_status(source, ec))) continue;
    if (::rename(source.c_str(), (stage / name).c_str()) == 0) {
      renamed.push_back(name);
      continue;
    }
    if (errno != EXDEV) return undo("cannot move " + source.string() + ": " + std::strerror(errno));
    // Another file system: copied whole; the original goes only once the copy is in place.
    fs::copy(source, stage / name, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
    if (ec) return undo("cannot copy " + source.string() + ": " + ec.message());
    copied.push_back(name);
  }
  // One step: an absent or empty target folder is replaced by the complete one.
  if (::rename(stage.c_str(), target.c_str()) != 0)
    return undo("cannot put the data in " + to + ": " + std::strerror(errno));
  // From here on the data is in place. A failed removal still returns a message, but nothing is
  // rolled back.
  for (const std::string& name : copied) {
    fs::remove_all(fs::path(from) / name, ec);
    if (ec) return "the data was copied to " + to + " but " + from + name + " could not be removed: " + ec.message();
  }
  return "";
}

void TakeNotifySocket() {
  // NotifyServiceManager reads only this copy; child processes started later do not inherit the
  // variable.
  g_notify_socket = EnvText("NOTIFY_SOCKET");
  ::unsetenv("NOTIFY_SOCKET");
}

bool NotifyServiceManager(const std::string& state) {
  if (g_notify_socket.empty()) return false;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Leaves room for the terminating zero byte that the cleared address already holds.
  if (g_notify_socket.size() >= sizeof address.sun_path) return false;
  if (g_notify_socket[0] != '/' && g_notify_socket[0] != '@') return false;
  std::memcpy(address.sun_path, g_notify_socket.data(), g_notify_socket.size());
  if (address.sun_path[0] == '@') address.sun_path[0] = '\0';  // abstract name
  // The exact length matters for an abstract name, where each byte counts: passing the whole
  // structure would name a different socket, padded with zeros.
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + g_notify_socket.size());
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const ssize_t sent =
      ::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&address), length);
  ::close(fd);
  return sent == static_cast<ssize_t>(state.size());
}

bool InstallJournalPriorities() {
  // JOURNAL_STREAM is "device:inode" of the stream the service manager
  // connected; it counts only while standard error is still that stream.
  const std::string stream = EnvText("JOURNAL_STREAM");
  unsigned long long device = 0;
  unsigned long long inode = 0;
  if (stream.empty() || std::sscanf(stream.c_str(), "%llu:%llu", &device, &inode) != 2) return false;
  struct stat info {};
  // Standard error redirected to a file has another device or inode, and is then left without
  // prefixes.
  if (::fstat(STDERR_FILENO, &info) != 0 || info.st_dev != device || info.st_ino != inode) return false;
  // JournalWrite writes to the descriptor directly; going through stderr would lead back into
  // itself.
  g_journal.fd = STDERR_FILENO;
  cookie_io_functions_t functions{};
  functions.write = JournalWrite;
  FILE* prefixed = ::fopencookie(&g_journal, "w", functions);
  if (!prefixed) return false;
  // Line buffering hands each finished line on at once instead of waiting for a full buffer.
  std::setvbuf(prefixed, nullptr, _IOLBF, 0);
  stderr = prefixed;
  g_journal_installed = true;
  return true;
}

// Belongs at the very start of a line, where JournalWrite recognises it and leaves out its own
// "<4>". Without the journal it is empty, so a terminal shows no stray marker.
const char* ErrorPriority() {
  return g_journal_installed ? "<3>" : "";
}

// The folder must end in "/", since the name is simply appended.
std::string StorePath(const std::string& base_folder) {
  return base_folder + "data/apotrax_pos.sqlite3";
}

// Files asked for with mode 0666 come out as 0600 and folders with 0777 as 0700; existing ones
// keep their modes.
void KeepNewFilesPrivate() {
  ::umask(077);
}

std::string SharedStoreWarning(const std::string& store_path) {
  std::string warning;
  for (const char* suffix : {"", "-wal", "-shm"}) {
    const std::string path = store_path + suffix;
    struct stat info {};
    // Any group or other bit counts: 0644 & 077 leaves 044 and warns, 0600 leaves 0. A missing
    // file is passed over.
    if (::stat(path.c_str(), &info) != 0 || (info.st_mode & 077) == 0) continue;
    warning += base::Format(
        "apotrax-pos: warning: %s holds patient data but other users of this computer can open it (mode %04o).\n"
        "apotrax-pos: restrict it to your own user with: chmod 600 '%s'\n",
        path.c_str(), static_cast<unsigned>(info.st_mode & 07777), path.c_str());
  }
  return warning;
}

std::string EngineUrl(int port) {
  return "http://127.0.0.1:" + std::to_string(port) + "/";
}

bool IsHeadless(const std::vector<std::string>& args, const char* zarvik_headless_env) {
  for (const std::string& arg : args) {
    const std::string a = base::LowerAscii(base::Trim(arg));
    if (a == "--headless" || a == "--headless-server" || a == "--server-only") return true;
  }
  // Only "1" switches it on; a value such as "true" does not.
  return zarvik_headless_env && base::UpperAscii(zarvik_headless_env) == "1";
}

bool IsHeadless(int argc, char** argv) {
  // Skips the program name, and copes with an argc of 0 by making an empty list.
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return IsHeadless(args, std::getenv("ZARVIK_HEADLESS"));
}

int UrlPort(const std::string& url) {
  std::string rest = url;
  // The scheme goes first, or its colon would be taken for the one before the port.
  if (size_t scheme = url.find("://"); scheme != std::string::npos) rest = url.substr(scheme + 3);
  size_t colon = rest.find(':');
  if (colon == std::string::npos) return 19000;
  std::string digits = base::Trim(rest.substr(colon + 1, rest.find('/', colon + 1) - colon - 1));
  // At most six digits keep the sum below 1000000, far from overflowing an int.
  if (digits.empty() || digits.size() > 6) return 19000;
  int port = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return 19000;
    port = port * 10 + (c - '0');
  }
  return port >= 1 && port <= 65535 ? port : 19000;
}

// Sends nothing; a completed connection is the whole test, so true means that something is
// listening on the port.
bool ProbeLocalPort(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// Tries the URL's port and the 15 after it in each round, because the engine may have settled on a
// later free port. The budget counts only the pauses, not the probes: 3000 ms makes 75 rounds. If
// nothing answers, url comes back unchanged, so a caller that must know has to probe again, as
// OpenTillPage does.
std::string WaitForEngineURL(const std::string& url, int budget_ms) {
  const int port = UrlPort(url);
  for (int elapsed = 0; elapsed < budget_ms; elapsed += 40) {
    for (int i = 0; i < 16; ++i) {
      const auto candidate = static_cast<std::uint16_t>(port + i);
      if (ProbeLocalPort(candidate)) return EngineUrl(candidate);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
  }
  return url;
}

}  // namespace apotrax::app
