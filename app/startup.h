#pragma once
// Process-wide start-up helpers: base folder, headless choice, finding the
// port the engine really listens on.
#include <cstdint>
#include <string>
#include <vector>

namespace apotrax::app {

inline constexpr std::uint16_t kStartPort = 18985;
inline constexpr const char* kWindowTitle =
    "ApotraxPOS \xE2\x80\x94 Pharmacy, Dispensary & Agro-Vet FEFO Batch & Expiry Guard";
inline constexpr int kWindowWidth = 1360;
inline constexpr int kWindowHeight = 850;

// Where the data lives (the base folder), apart from the program. In order:
// APOTRAX_HOME; the service's state folder (STATE_DIRECTORY, given by the
// service manager); $XDG_DATA_HOME/apotrax-pos (a relative XDG_DATA_HOME is
// ignored); ~/.local/share/apotrax-pos (HOME, else the user's home from the
// password database); the program's own folder when no home is known.
struct TDataEnvironment {
  std::string apotrax_home;
  std::string state_directory;
  std::string xdg_data_home;
  std::string home;
  std::string program_folder;  // ends in "/"
};
TDataEnvironment ProcessDataEnvironment();

// Absolute, lexically normal, ending in "/".
std::string DataFolder(const TDataEnvironment& env);

// The base folder in use, with a note for the user when the choice needs one.
// A store left beside the executable by an earlier layout (program and data in
// one folder) is used in place unless APOTRAX_HOME is set or the data folder
// already holds a store; the note then says how to move it.
struct TBaseChoice {
  std::string folder;  // ends in "/"
  std::string note;    // "" or lines ending in "\n"
};
TBaseChoice ChooseBaseFolder(const TDataEnvironment& env);

// ChooseBaseFolder(ProcessDataEnvironment()).folder
std::string BaseFolder();
std::string StorePath(const std::string& base_folder);

// The folders of a base folder that hold the shop's data; everything else in
// it (the program, its front end) stays where it is when data is moved.
inline constexpr const char* kDataEntries[] = {"data", "backups", "updates", "imports", "exports"};

// Moves the data folders of from_folder (which must hold a store) into
// to_folder. Refused, with nothing changed, when to_folder holds a store or
// is a folder that is not empty, or both name the same folder. The entries
// are gathered in a private folder beside to_folder (renamed, or copied when
// the two are on different file systems) and that folder is renamed to
// to_folder in one step, so to_folder is either absent or complete; copied
// originals are removed only after that. "" on success, else the reason.
std::string MoveDataFolder(const std::string& from_folder, const std::string& to_folder);

// Tells the service manager about this process (NOTIFY_SOCKET, a path or an
// abstract name after "@"): e.g. "READY=1", "STOPPING=1". The socket's name is
// taken from the environment by TakeNotifySocket, which also removes it so no
// child process speaks for the engine. False when there is no service
// manager to tell or the message could not be sent.
void TakeNotifySocket();
bool NotifyServiceManager(const std::string& state);

// When standard error goes to the system journal (JOURNAL_STREAM names it),
// every line written through stderr gets the warning priority prefix "<4>"
// unless it carries one already; lines on standard output keep the journal's
// default (informational). Returns true when installed.
bool InstallJournalPriorities();
// "<3>" while journal priorities are installed, else "".
const char* ErrorPriority();
// Makes every file and folder the process creates from now on private to the
// user running it (umask 077), so the store, its WAL and shared-memory files,
// imports and exports are never readable by other local users.
void KeepNewFilesPrivate();
// The warning to print when an existing store file (or its WAL or shared-memory
// file) can be read or written by the group or by others, saying how to fix
// it; "" when there is nothing to warn about. Modes are never changed here.
std::string SharedStoreWarning(const std::string& store_path);

// "http://127.0.0.1:%d/"
std::string EngineUrl(int port);

// True for an argument "--headless", "--headless-server" or "--server-only"
// (trimmed, any case), or when ZARVIK_HEADLESS upper-cased is exactly "1".
bool IsHeadless(const std::vector<std::string>& args, const char* zarvik_headless_env);
bool IsHeadless(int argc, char** argv);

// The port named in an engine URL; 19000 when there is none or it is not 1..65535.
int UrlPort(const std::string& url);
// True when a TCP connection to 127.0.0.1:port succeeds; the socket is closed at once.
bool ProbeLocalPort(std::uint16_t port);
// The URL of the first of 16 ports from the URL's port upwards that accepts a
// connection, probing every 40 ms within the budget; else the URL unchanged.
std::string WaitForEngineURL(const std::string& url, int budget_ms);

}  // namespace apotrax::app
