/*
 * Makes sealed backups of the data folder and manages their settings, listing, download and
 * schedule. Run resolves the settings, has Pack gather the files, seals them into the local folder
 * under a reserved name, prunes old copies, then tries the shared folder and the cloud and records
 * the outcome. ScheduledTick claims a due slot and calls Run with an empty request. The stored
 * config is shared by the methods, so a change loads and saves it under one hold of the manager's
 * lock. Names being written are tracked separately under names_mutex_.
 */
#include "suite/backup/backup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <stdexcept>

#include "base/failure.h"
#include "base/text.h"
#include "platform/clock.h"
#include "platform/private_files.h"
#include "store/backup_copy.h"
#include "store/database.h"
#include "suite/backup/archive.h"
#include "suite/backup/secret.h"
#include "suite/core/identity.h"
#include "suite/core/integrations.h"
#include "suite/core/uzarvik.h"
#include "suite/outbound/process.h"

namespace apotrax::suite::backup {
namespace fs = std::filesystem;

namespace {

constexpr int kDefaultKeep = 30;
// Two minutes (120000 ms): how long PickFolder lets the folder dialog stay open.
constexpr std::chrono::milliseconds kPickerTimeLimit{120000};

std::string Now() {
  return platform::NowIsoSeconds();
}

// Unix seconds of the engine's "now" (the clock seam, so tests can pin it).
std::int64_t NowEpoch() {
  // The seam gives local calendar fields, so they go back through mktime to become an epoch that
  // can be compared with the stored nextBackupEpoch.
  const platform::TLocalTime t = platform::NowLocal();
  std::tm tm{};
  // struct tm counts years from 1900 and months from 0, so March 2025 becomes tm_year 125 and
  // tm_mon 2.
  tm.tm_year = t.year - 1900;
  tm.tm_mon = t.month - 1;
  tm.tm_mday = t.day;
  tm.tm_hour = t.hour;
  tm.tm_min = t.minute;
  tm.tm_sec = t.second;
  // -1 lets mktime work out whether daylight saving applies; a fixed 0 or 1 could shift the result
  // by an hour for part of the year.
  tm.tm_isdst = -1;
  return static_cast<std::int64_t>(std::mktime(&tm));
}

// Uses localtime_r with its own buffer because the plain localtime shares one static result
// between threads. The text is 19 characters for a four-digit year, well inside the 32.
std::string LocalTimeText(std::time_t when) {
  std::tm tm{};
  localtime_r(&when, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
  return text;
}

// Fixed-width, zero-padded fields with the largest unit first, such as 20250307_090502, make name
// order equal time order. PruneBackups depends on this to find the oldest copies without reading
// file times.
std::string FileStamp() {
  const platform::TLocalTime t = platform::NowLocal();
  return base::Format("%04d%02d%02d_%02d%02d%02d", t.year, t.month, t.day, t.hour, t.minute, t.second);
}

// A member of another type counts as missing and gives the fallback. A member that is present but
// "" is returned as "", which is why callers test the local folder for empty again after reading
// it.
std::string Text(const Json& object, const char* key, const std::string& fallback = {}) {
  const auto found = object.find(key);
  return found != object.end() && found->is_string() ? found->get<std::string>() : fallback;
}

// Accepts the loose forms a flag may arrive in: a boolean, a number (0 is false) or a word. The
// fallback covers only a missing member or another type: an unrecognised word such as "off" gives
// false even when the fallback is true.
bool Flag(const Json& object, const char* key, bool fallback = false) {
  const auto found = object.find(key);
  if (found == object.end()) return fallback;
  if (found->is_boolean()) return found->get<bool>();
  if (found->is_number()) return found->get<double>() != 0;
  if (found->is_string()) {
    const std::string value = base::LowerAscii(base::Trim(found->get<std::string>()));
    return value == "true" || value == "1" || value == "yes" || value == "on";
  }
  return fallback;
}

std::int64_t Integer(const Json& object, const char* key, std::int64_t fallback) {
  const auto found = object.find(key);
  if (found == object.end()) return fallback;
  if (found->is_number_integer()) return found->get<std::int64_t>();
  if (found->is_number_float()) {
    const double value = found->get<double>();
    // The range test comes before the cast because converting a double that does not fit the
    // integer type is undefined. NaN fails both comparisons and also gives the fallback; 2.9 is
    // cut to 2.
    return value > -1e15 && value < 1e15 ? static_cast<std::int64_t>(value) : fallback;
  }
  if (found->is_string()) {
    try {
      std::size_t used = 0;
      const std::string text = base::Trim(found->get<std::string>());
      const long long value = std::stoll(text, &used);
      // stoll stops at the first character it cannot use, so the whole text must have been
      // consumed: "12" gives 12, while "12x" has used 2 of 3 characters and falls through to the
      // fallback. Empty or overflowing text throws and ends there too.
      if (used == text.size()) return value;
    } catch (const std::exception&) {
    }
  }
  return fallback;
}

std::string WithSlash(std::string folder) {
  // Empty text stays empty; adding a slash would turn "no folder" into the root folder.
  if (!folder.empty() && folder.back() != '/') folder += '/';
  return folder;
}

bool EndsWithIgnoreCase(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && base::EqualsIgnoreCaseAscii(text.substr(text.size() - suffix.size()), suffix);
}

bool StartsWithIgnoreCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && base::EqualsIgnoreCaseAscii(text.substr(0, prefix.size()), prefix);
}

bool IsFolder(const std::string& path) {
  std::error_code ec;
  // The error_code overload makes an unreadable or missing path answer false instead of throwing.
  // Links are followed, so a link to a folder counts as a folder.
  return !path.empty() && fs::is_directory(path, ec);
}

// Folders are compared after resolving them, so "backups" and "./backups/"
// and a symbolic link to it are the same folder.
std::string Resolved(const std::string& folder) {
  std::error_code ec;
  // weakly_canonical resolves the part of the path that exists and only tidies the rest, so a
  // backup folder that has not been created yet can still be compared.
  fs::path resolved = fs::weakly_canonical(fs::path(folder), ec);
  // When resolving fails, the comparison falls back to the absolute path tidied as text, without
  // following links.
  if (ec) resolved = fs::absolute(fs::path(folder), ec).lexically_normal();
  std::string text = resolved.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

// The underscore belongs to the prefix, so a slug that merely begins with the same letters does
// not match: with slug "abc", "abcd_1.zvkbkp" is refused.
bool IsBackupName(std::string_view name, std::string_view slug) {
  return StartsWithIgnoreCase(name, std::string(slug) + "_") && EndsWithIgnoreCase(name, kBackupExtension);
}

bool LessIgnoreCase(const std::string& a, const std::string& b) {
  return base::LowerAscii(a) < base::LowerAscii(b);
}

// Copies a backup file to `path` in pieces: missing folders 0700, the file
// 0600 through a temporary name of its own, flushed and renamed over the
// target.
bool CopyFileAtomically(const std::string& source, const std::string& path, std::string& error) {
  // Exceptions end here and become false plus a text in `error`, because Run treats a failed
  // second copy as a warning and not as a failed backup.
  try {
    const std::string folder = fs::path(path).parent_path().string();
    if (!folder.empty()) {
      // Caught separately so that the message names the folder that could not be made.
      try {
        platform::CreatePrivateFolders(folder);
      } catch (const std::exception&) {
        error = "Could not create directory: " + folder;
        return false;
      }
    }
    CopyBackupFile(source, path);
    return true;
  } catch (const std::exception& e) {
    error = e.what();
    return false;
  }
}

// Removes the oldest copies of this installation beyond `keep`. Only regular
// files named slug_*.zvkbkp (any letter case) are candidates, and never the
// copy just written.
void PruneBackups(const std::string& folder, const std::string& slug, std::int64_t keep, const std::string& keep_name) {
  // A keep below 2 turns pruning off altogether, so a stored 0 or a negative number never empties
  // the folder. It also makes the later cast to an unsigned type valid.
  if (keep < 2 || !IsFolder(base::Trim(folder))) return;
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(base::Trim(folder), ec)) {
    std::error_code type_ec;
    // is_regular_file follows links, so links need their own test; they are neither counted nor
    // removed.
    if (!entry.is_regular_file(type_ec) || entry.is_symlink(type_ec)) continue;
    const std::string name = entry.path().filename().string();
    if (IsBackupName(name, slug)) names.push_back(name);
  }
  // With the time stamp in the name, ascending order puts the oldest copies first, and the loop
  // below removes from the front.
  std::sort(names.begin(), names.end(), LessIgnoreCase);
  std::size_t remaining = names.size();
  for (const std::string& name : names) {
    // With 32 names and keep 30, the first two are removed and the loop stops at the third.
    if (remaining <= static_cast<std::size_t>(keep)) break;
    // The new copy is skipped but still counted in `remaining`. It could sort early if the clock
    // had been set back, and would otherwise be taken for an old one.
    if (name == keep_name) continue;
    std::error_code remove_ec;
    // Only a successful removal lowers the count, so when one file cannot be removed the loop goes
    // on to the next older name.
    if (fs::remove(WithSlash(base::Trim(folder)) + name, remove_ec)) --remaining;
  }
}

// Unlike PruneBackups, this lists backups under other slugs too and marks this installation's own
// with matchesApp. A folder that does not exist gives an empty list, not an error.
Json ListBackups(const std::string& folder, const char* label, const std::string& slug) {
  Json list = Json::array();
  const std::string trimmed = base::Trim(folder);
  if (!IsFolder(trimmed)) return list;
  std::vector<fs::path> files;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(trimmed, ec)) {
    std::error_code type_ec;
    if (entry.is_directory(type_ec)) continue;
    if (EndsWithIgnoreCase(entry.path().filename().string(), kBackupExtension)) files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end(),
            [](const fs::path& a, const fs::path& b) { return LessIgnoreCase(a.filename(), b.filename()); });
  // Walks the sorted names backwards, so the copies of one slug come newest first.
  for (auto it = files.rbegin(); it != files.rend(); ++it) {
    const std::string name = it->filename().string();
    struct stat info {};
    // A file can disappear between the listing and this call; it is then still shown, with an
    // empty date and size 0.
    const bool known = ::stat(it->c_str(), &info) == 0;
    Json entry = Json::object();
    entry["fileName"] = name;
    entry["fullPath"] = WithSlash(trimmed) + name;
    entry["location"] = label;
    entry["matchesApp"] = base::LowerAscii(name).rfind(slug + "_", 0) == 0;
    entry["modifiedAt"] = known ? LocalTimeText(info.st_mtime) : "";
    entry["sizeBytes"] = known ? static_cast<std::int64_t>(info.st_size) : 0;
    list.push_back(std::move(entry));
  }
  return list;
}

// Builds a list of candidate folders from HOME and the OneDrive variables and keeps those that
// exist. Order matters: when two candidates are the same folder, the earlier one supplies the
// label.
Json DetectCloudFolders(const std::string& slug) {
  std::vector<std::pair<std::string, std::string>> candidates;
  const char* home = std::getenv("HOME");
  std::string profile = home != nullptr ? base::Trim(home) : "";
  while (profile.size() > 1 && profile.back() == '/') profile.pop_back();
  // Without a usable HOME the home-based candidates are left out, as they would otherwise become
  // paths directly under the root.
  if (!profile.empty()) {
    candidates.emplace_back("Google Drive", profile + "/Google Drive");
    candidates.emplace_back("Google Drive", profile + "/My Drive");
  }
  if (const char* one = std::getenv("OneDrive")) candidates.emplace_back("OneDrive", one);
  if (const char* work = std::getenv("OneDriveCommercial")) candidates.emplace_back("OneDrive (Work)", work);
  if (!profile.empty()) {
    candidates.emplace_back("OneDrive", profile + "/OneDrive");
    candidates.emplace_back("Dropbox", profile + "/Dropbox");
    candidates.emplace_back("Nextcloud", profile + "/Nextcloud");
    candidates.emplace_back("pCloud Drive", profile + "/pCloudDrive");
  }
  Json found = Json::array();
  std::vector<std::string> roots;
  for (auto& [label, root] : candidates) {
    root = base::Trim(root);
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    if (!IsFolder(root)) continue;
    // Duplicates are recognised by the resolved path in lower case, so a OneDrive variable
    // pointing at the OneDrive folder in the home directory yields one entry instead of two.
    const std::string key = base::LowerAscii(Resolved(root));
    if (std::find(roots.begin(), roots.end(), key) != roots.end()) continue;
    roots.push_back(key);
    Json entry = Json::object();
    entry["name"] = label;
    // Only a suggestion for the settings: the subfolder is not created here. `root` is the folder
    // that was actually found.
    entry["path"] = root + "/Zarvik Backups/" + slug;
    entry["root"] = root;
    found.push_back(std::move(entry));
  }
  return found;
}

TAnswer Error(int status, const std::string& message) {
  return TAnswer{status, Json{{"ok", false}, {"error", message}}};
}

// The process id separates running processes, and the serial separates two calls made in the same
// millisecond. The steady clock does not give the time of day, so the number cannot be read as a
// date.
std::string UniqueTempName(const std::string& folder, const char* prefix) {
  static std::atomic<unsigned long> serial{0};
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count();
  return WithSlash(folder) + prefix + std::to_string(::getpid()) + "_" + std::to_string(ms) + "_" +
         std::to_string(++serial) + ".sqlite3";
}

void RemoveDatabaseFiles(const std::string& path) {
  std::error_code ec;
  // SQLite names its side files by appending to the database name, so the empty suffix stands for
  // the database itself. Removing a file that is not there is no error, which lets the function be
  // called twice for one path.
  for (const char* suffix : {"", "-journal", "-wal", "-shm"}) fs::remove(path + suffix, ec);
}

}  // namespace

// Seconds between two scheduled runs. Text that is not recognised counts as daily, the same
// default SaveSettings stores, so a damaged setting still gives a usable interval.
std::int64_t IntervalSeconds(std::string_view interval) {
  const std::string value = base::LowerAscii(base::Trim(interval));
  if (value == "hourly") return 3600;
  if (value == "6hours") return 21600;
  if (value == "weekly") return 604800;
  return 86400;
}

TBackupService::TBackupService(TZarvikManager& manager, store::TApotraxDB& store, std::mutex& pharmacy_lock)
    : manager_(manager), store_(store), pharmacy_lock_(pharmacy_lock), database_path_(store.DatabasePath()) {
  // Runs in the constructor, before a backup of this object can have temporaries in use.
  RemoveLeftoverTemporaries();
}

std::string TBackupService::DefaultLocalFolder() const {
  // The name is appended without a separator, so BaseFolder() has to end with a slash. Pack relies
  // on the same for its "updates" folder.
  return manager_.BaseFolder() + "backups";
}

// Rebuilds the config from the known members with defaults, so a member not listed here is lost at
// the next SaveConfig. The passphrase comes back unsealed: the result is for internal use and must
// not be sent out as it is. Status picks what may be shown.
Json TBackupService::LoadConfig() {
  auto lock = manager_.Lock();
  Json stored = manager_.LoadJsonFile(kBackupConfigFile, TJsonKind::kObject, Json::object());
  Json config = Json::object();
  config["enabled"] = Flag(stored, "enabled");
  config["interval"] = Text(stored, "interval", "daily");
  config["localFolder"] = Text(stored, "localFolder", DefaultLocalFolder());
  config["networkFolder"] = Text(stored, "networkFolder");
  config["remoteCloudEnabled"] = Flag(stored, "remoteCloudEnabled");
  config["cloudEmail"] = Text(stored, "cloudEmail");
  config["lastCloudBackupAt"] = Text(stored, "lastCloudBackupAt");
  config["passphrase"] = UnsealSecret(Text(stored, "passphrase"), manager_.BaseFolder());
  config["keepCount"] = Integer(stored, "keepCount", kDefaultKeep);
  config["lastBackupAt"] = Text(stored, "lastBackupAt");
  config["lastBackupStatus"] = Text(stored, "lastBackupStatus", "never");
  config["lastBackupMessage"] = Text(stored, "lastBackupMessage");
  config["lastBackupFile"] = Text(stored, "lastBackupFile");
  config["nextBackupEpoch"] = Integer(stored, "nextBackupEpoch", 0);
  return config;
}

// Expects the passphrase in the clear, as LoadConfig returns it, and seals it in a copy. The lock
// here covers only the write; a caller that loads, changes and saves must hold the manager's lock
// around all three, or a change made in between is overwritten.
void TBackupService::SaveConfig(const Json& config) {
  Json stored = config;
  stored["passphrase"] = SealSecret(Text(config, "passphrase"), manager_.BaseFolder());
  auto lock = manager_.Lock();
  manager_.SaveJsonFile(kBackupConfigFile, stored);
}

// Copies the settings member by member into `shown`, so that the passphrase leaves only as a flag
// and a mask.
TAnswer TBackupService::Status() {
  Json config = LoadConfig();
  Json integrations;
  {
    auto lock = manager_.Lock();
    integrations = LoadIntegrations(manager_);
  }
  const std::string passphrase = base::Trim(Text(config, "passphrase"));
  std::string local = base::Trim(Text(config, "localFolder"));
  if (local.empty()) local = DefaultLocalFolder();
  const std::string network = base::Trim(Text(config, "networkFolder"));
  const bool enabled = Flag(config, "enabled");
  const std::int64_t next = Integer(config, "nextBackupEpoch", 0);

  Json shown = Json::object();
  shown["enabled"] = enabled;
  shown["interval"] = Text(config, "interval", "daily");
  shown["localFolder"] = local;
  shown["networkFolder"] = network;
  shown["remoteCloudEnabled"] = Flag(config, "remoteCloudEnabled");
  shown["cloudEmail"] = base::Trim(Text(config, "cloudEmail"));
  shown["lastCloudBackupAt"] = Text(config, "lastCloudBackupAt");
  // The same minimum of 4 bytes that SaveSettings, Run and ScheduledTick apply, so "configured"
  // means a scheduled run would accept it.
  shown["passphraseConfigured"] = passphrase.size() >= 4;
  // The mask has a fixed length and so does not reveal how long the passphrase is.
  shown["passphraseMask"] = passphrase.empty() ? "" : "********";
  shown["keepCount"] = Integer(config, "keepCount", kDefaultKeep);
  shown["lastBackupAt"] = Text(config, "lastBackupAt");
  shown["lastBackupStatus"] = Text(config, "lastBackupStatus", "never");
  shown["lastBackupMessage"] = Text(config, "lastBackupMessage");
  shown["lastBackupFile"] = Text(config, "lastBackupFile");
  // The stored 0 means nothing is scheduled and is shown as empty text, not as a date in 1970.
  shown["nextBackupAt"] = enabled && next >= 1 ? LocalTimeText(static_cast<std::time_t>(next)) : "";
  shown["notificationsEnabled"] = Flag(integrations, "notificationsEnabled", true);

  Json backups = ListBackups(local, "On This Device", manager_.AppSlug());
  // When both settings lead to the same folder its files are listed once, under the device label.
  if (!network.empty() && Resolved(network) != Resolved(local))
    for (Json& entry : ListBackups(network, "Your Drive / Shared Folder", manager_.AppSlug()))
      backups.push_back(std::move(entry));
  return TAnswer{200, Json{{"ok", true},
                           {"config", std::move(shown)},
                           {"backups", std::move(backups)},
                           {"detectedDrives", DetectCloudFolders(manager_.AppSlug())}}};
}

// Changes only the members the request contains and leaves the others as stored. LoadConfig and
// SaveConfig take the manager's lock again inside this block, so that lock has to be re-entrant.
TAnswer TBackupService::SaveSettings(const Json& request) {
  {
    auto lock = manager_.Lock();
    Json config = LoadConfig();
    if (request.contains("enabled")) config["enabled"] = Flag(request, "enabled");
    if (request.contains("remoteCloudEnabled")) config["remoteCloudEnabled"] = Flag(request, "remoteCloudEnabled");
    if (request.contains("interval")) {
      const std::string interval = base::LowerAscii(base::Trim(Text(request, "interval")));
      const bool known = interval == "hourly" || interval == "6hours" || interval == "daily" || interval == "weekly";
      config["interval"] = known ? interval : "daily";
    }
    if (request.contains("localFolder")) {
      const std::string local = base::Trim(Text(request, "localFolder"));
      // An empty folder means "back to the default", whereas an empty networkFolder below is
      // stored as it is and turns the second copy off.
      config["localFolder"] = local.empty() ? DefaultLocalFolder() : local;
    }
    if (request.contains("networkFolder")) config["networkFolder"] = base::Trim(Text(request, "networkFolder"));
    if (request.contains("cloudEmail"))
      config["cloudEmail"] = base::LowerAscii(base::Trim(Text(request, "cloudEmail")));
    if (request.contains("passphrase")) {
      const std::string passphrase = base::Trim(Text(request, "passphrase"));
      // Empty text keeps the stored passphrase, since the page only ever receives the mask and may
      // send the field back blank.
      if (!passphrase.empty()) config["passphrase"] = passphrase;
    }
    if (request.contains("keepCount"))
      config["keepCount"] = std::clamp<std::int64_t>(Integer(request, "keepCount", kDefaultKeep), 3, 365);
    const bool enabled = Flag(config, "enabled");
    // Returns before SaveConfig, so a refused request changes nothing, not even its other members.
    // The test reads the merged config, so a passphrase stored earlier is enough.
    if (enabled && base::Trim(Text(config, "passphrase")).size() < 4)
      return Error(422, "Set a backup password (at least 4 characters) before turning on automatic backups.");
    // Recomputed on each save, so saving any setting while backups are on starts the interval
    // afresh: with "hourly" the next run is due 3600 seconds from now.
    config["nextBackupEpoch"] = enabled ? NowEpoch() + IntervalSeconds(Text(config, "interval")) : 0;
    SaveConfig(config);
    if (request.contains("notificationsEnabled")) {
      Json integrations = LoadIntegrations(manager_);
      integrations["notificationsEnabled"] = Flag(request, "notificationsEnabled", true);
      SaveIntegrations(manager_, integrations);
    }
  }
  return Status();
}

// Opens the desktop's folder dialog through zenity on the machine this program runs on. No
// display, a closed dialog, a failed start or a timeout all give the same "cancelled" answer with
// status 200, so the caller has one case to handle.
TAnswer TBackupService::PickFolder(const Json& request) {
  const TAnswer cancelled{200, Json{{"ok", false}, {"cancelled", true}}};
  const char* display = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  if ((display == nullptr || *display == '\0') && (wayland == nullptr || *wayland == '\0')) return cancelled;
  std::vector<std::string> arguments = {"--file-selection", "--directory",
                                        "--title=Choose Backup Folder (Google Drive, OneDrive, Dropbox, USB or PC "
                                        "Folder)"};
  const std::string initial = base::Trim(Text(request, "initialPath"));
  // The trailing slash makes the dialog open inside the folder instead of selecting it within its
  // parent.
  if (IsFolder(initial)) arguments.push_back("--filename=" + WithSlash(initial));
  const TCapturedRun run = RunCaptured("zenity", arguments, kPickerTimeLimit);
  const std::string path = base::Trim(run.output);
  if (!run.ok || path.empty()) return cancelled;
  return TAnswer{200, Json{{"ok", true}, {"path", path}}};
}

// The packed data folder: the archive entries and what could not be copied.
struct TBackupService::TPacked {
  TPacked() = default;
  // Moving leaves the source's `snapshots` empty, so the database copies are removed once, by the
  // last owner. Declaring the move also rules out copying, which would let one object delete files
  // another still reads.
  TPacked(TPacked&&) = default;
  TPacked& operator=(TPacked&&) = delete;
  // Runs on each way out of Run, including an exception from a stop, so the unencrypted database
  // copies do not stay on disk.
  ~TPacked() {
    for (const std::string& path : snapshots) RemoveDatabaseFiles(path);
  }
  std::vector<TArchiveFile> files;
  std::vector<std::string> snapshots;  // database copies the entries read from
  std::string database_error;          // why a database could not be copied; "" when all were
  std::size_t json_files = 0;
  std::size_t databases = 0;  // databases copied
};

// Gathers the archive entries: a snapshot for each database and the bytes of each JSON file. One
// database that fails does not end the packing; its reason is added to database_error and Run
// decides what the result is worth.
TBackupService::TPacked TBackupService::Pack() {
  TPacked packed;
  std::vector<fs::path> entries;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(manager_.DataFolder(), ec)) {
    std::error_code type_ec;
    if (entry.is_regular_file(type_ec)) entries.push_back(entry.path());
  }
  // Directory order is unspecified; sorting gives the archive a stable order.
  std::sort(entries.begin(), entries.end(),
            [](const fs::path& a, const fs::path& b) { return a.filename() < b.filename(); });
  for (const fs::path& path : entries) {
    const std::string name = path.filename().string();
    const std::string lower = base::LowerAscii(name);
    // Leaves out SQLite side files, whose content the snapshot already accounts for, along with
    // temporary, broken and hidden files, and the backup settings and notifications, which are not
    // part of the archive.
    if (EndsWithIgnoreCase(lower, "-wal") || EndsWithIgnoreCase(lower, "-shm") ||
        EndsWithIgnoreCase(lower, "-journal") || EndsWithIgnoreCase(lower, ".bak") || lower == kBackupConfigFile ||
        lower == kNotificationsFile || lower.find(".tmp") != std::string::npos ||
        lower.find(".broken-") != std::string::npos || lower.rfind('.', 0) == 0)
      continue;
    TArchiveFile file;
    file.name = name;
    if (EndsWithIgnoreCase(lower, ".sqlite3") || EndsWithIgnoreCase(lower, ".db")) {
      // A committed state through SQLite's online backup, never the live
      // file and its WAL read byte by byte.
      // The copy stays on disk and is read in pieces as it is sealed; it is
      // removed with the packed set.
      const std::string copy = UniqueTempName(manager_.BaseFolder() + "updates", "snap_");
      try {
        store::SnapshotDatabaseFile(path.string(), copy);
        packed.snapshots.push_back(copy);
        file.path = copy;
        std::error_code size_ec;
        file.size = fs::file_size(copy, size_ec);
        // Entered in `snapshots` already, so the copy is removed in the handler below and again by
        // the destructor; the second removal finds nothing and does no harm.
        if (size_ec) throw std::runtime_error("the copy could not be read back");
      } catch (const std::exception& e) {
        RemoveDatabaseFiles(copy);
        if (!packed.database_error.empty()) packed.database_error += "; ";
        packed.database_error += name + ": " + e.what();
        // The entry is dropped before it reaches packed.files, so the archive never names a
        // database it does not hold.
        continue;
      }
      file.kind = "sqlite";
      ++packed.databases;
    } else if (EndsWithIgnoreCase(lower, ".json")) {
      // JSON files are held whole in memory, unlike the databases, which are passed on by path.
      if (!ReadFileBytes(path.string(), file.bytes)) continue;
      file.kind = "json";
      ++packed.json_files;
    } else {
      continue;
    }
    packed.files.push_back(std::move(file));
  }
  return packed;
}

// A name of the form slug_yyyymmdd_hhnnss.zvkbkp that no other run of this
// process is writing and that is not in the local folder yet; runs in the
// same second get "_2", "_3", ... (sorting after the first) so overlapping runs never share a file.
std::string TBackupService::ReserveFileName(const std::string& local_folder) {
  // Taken once before the loop, so all suffixes tried belong to the same second.
  const std::string stem = manager_.AppSlug() + "_" + FileStamp();
  std::lock_guard<std::mutex> lock(names_mutex_);
  for (int n = 1;; ++n) {
    const std::string name = stem + (n == 1 ? "" : "_" + std::to_string(n)) + std::string(kBackupExtension);
    std::error_code ec;
    // Both tests are needed: a run still writing has only a temporary file, so its name is known
    // from names_in_use_ alone, while a finished run has released its name and is known from the
    // file. The second run in one second gets a name ending in "_2.zvkbkp".
    if (names_in_use_.count(name) == 0 && !fs::exists(WithSlash(local_folder) + name, ec)) {
      names_in_use_.insert(name);
      return name;
    }
  }
}

void TBackupService::ReleaseFileName(const std::string& name) {
  std::lock_guard<std::mutex> lock(names_mutex_);
  names_in_use_.erase(name);
}

// Only the local copy decides between success and failure; trouble with the shared folder or the
// cloud turns the status into "warning". A stop request throws TJobCancelled up to the moment the
// local file is complete; after that it only skips the upload.
TAnswer TBackupService::Run(const TRunRequest& request, TRunKind kind, jobs::TCancelToken stop) {
  auto stop_point = [&stop] {
    if (stop.stop_requested()) throw jobs::TJobCancelled("the backup was stopped because the program is closing");
  };
  std::string password;
  std::string local;
  std::string network;
  std::string email;
  bool upload = false;
  std::int64_t keep = kDefaultKeep;
  {
    const Json config = LoadConfig();
    // A value in the request wins over the stored one, and blank text counts as not given.
    // ScheduledTick passes an empty request and so gets the stored settings throughout.
    auto pick = [](const std::string& asked, const std::string& stored) {
      const std::string trimmed = base::Trim(asked);
      return trimmed.empty() ? base::Trim(stored) : trimmed;
    };
    password = pick(request.passphrase, Text(config, "passphrase"));
    local = pick(request.local_folder, Text(config, "localFolder"));
    if (local.empty()) local = DefaultLocalFolder();
    network = pick(request.network_folder, Text(config, "networkFolder"));
    email = base::LowerAscii(pick(request.cloud_email, Text(config, "cloudEmail")));
    upload = request.upload_to_cloud || Flag(config, "remoteCloudEnabled");
    keep = Integer(config, "keepCount", kDefaultKeep);
  }
  if (password.size() < 4) return Error(422, "Enter a backup password of at least 4 characters.");

  const std::string& app = manager_.AppName();
  const std::string slug = manager_.AppSlug();
  // Loads the config afresh under the lock so that settings saved while the run was working are
  // kept. It leaves nextBackupEpoch alone, so a failed scheduled run waits for the slot
  // ScheduledTick has already set.
  auto record_failure = [&](const std::string& status_message, const std::string& notice) {
    {
      auto lock = manager_.Lock();
      Json config = LoadConfig();
      config["lastBackupAt"] = Now();
      config["lastBackupStatus"] = "error";
      config["lastBackupMessage"] = status_message;
      SaveConfig(config);
    }
    manager_.Notify(app + " Backup Failed", notice, /*force=*/false, "error");
  };

  stop_point();
  TPacked packed = Pack();
  stop_point();
  // Gives up only when there are no settings files to save either. Otherwise the run goes on with
  // what was packed and is reported as incomplete at the end.
  if (!packed.database_error.empty() && packed.json_files == 0) {
    const std::string message =
        "Could not copy your records database (" + packed.database_error + "). No backup was saved.";
    record_failure(message, message);
    return Error(500, message);
  }
  const TArchiveHeader header{slug, app, kSuiteVersion, Now(), manager_.MachineId()};
  // Counted now because packed.files is cleared before the answer is built.
  const std::size_t packed_count = packed.files.size();

  const std::string file_name = ReserveFileName(local);
  // Gives the name back on each way out, exceptions included. It refers to file_name, which is
  // declared before it and therefore outlives it.
  struct TRelease {
    TBackupService& self;
    const std::string& name;
    ~TRelease() { self.ReleaseFileName(name); }
  } release{*this, file_name};

  // Packed, sealed and written in one pass with buffers of a fixed size; the
  // database copy is read from its file in pieces.
  const std::string local_path = WithSlash(local) + file_name;
  std::string error;
  std::uint64_t file_size = 0;
  try {
    try {
      platform::CreatePrivateFolders(local);
    } catch (const std::exception&) {
      throw std::runtime_error("Could not create directory: " + local);
    }
    // stop_point is called between chunks, so closing the program interrupts even a large backup,
    // and WriteSealedBackup leaves no partial file behind.
    file_size = WriteSealedBackup(local_path, header, packed.files, password, stop_point);
  } catch (const jobs::TJobCancelled&) {
    // Passed on instead of being recorded as a failure: for a scheduled run, ScheduledTick catches
    // it and makes the backup due again.
    throw;
  } catch (const std::exception& e) {
    error = e.what();
  }
  if (!error.empty()) {
    record_failure("Local folder write failed: " + error, "Could not save backup to " + local + ": " + error);
    return Error(500, "Could not save backup to " + local + " (" + error + ").");
  }
  // Frees the JSON bytes before the slower copy and upload. The database snapshots stay until
  // `packed` is destroyed at the end of Run.
  packed.files.clear();
  // Only a copy that holds the records may make room: a run that saved the
  // settings files alone prunes nothing, so failing runs never push out the
  // copies that can bring the records back. The copy just written is always
  // kept, so the newest copy holding the records survives every prune.
  const bool holds_records = packed.database_error.empty() && packed.databases > 0;
  if (holds_records) PruneBackups(local, slug, keep, file_name);

  std::string network_path;
  bool network_saved = false;
  std::string network_error;
  if (!network.empty()) {
    const std::string target = WithSlash(network) + file_name;
    // Without this test the finished file would be copied over itself and the folder pruned a
    // second time.
    if (Resolved(network) == Resolved(local)) {
      network_saved = true;  // the same folder: the local copy is the network copy
      network_path = local_path;
    } else if (CopyFileAtomically(local_path, target, network_error)) {
      network_saved = true;
      network_path = target;
      // Each folder is pruned on its own, so `keep` copies may remain in both.
      if (holds_records) PruneBackups(network, slug, keep, file_name);
    }
  }

  bool cloud_saved = false;
  std::string cloud_error;
  if (upload && stop.stop_requested())
    cloud_error = "the upload was left for the next backup because the program was closing.";
  else if (upload)
    cloud_error = CloudUploadFile(file_name, email, password, local_path, file_size, cloud_saved);

  std::string status = "ok";
  std::string message;
  if (network.empty() || network_saved) {
    if (network_saved && cloud_saved)
      message = "Backup saved safely to Device, Your Drive & Remote Cloud (" + file_name + ").";
    else if (cloud_saved)
      message = "Backup saved safely to Device & Remote Cloud (" + file_name + ").";
    else if (network_saved)
      message = "Backup saved safely to Device & Your Drive folder (" + file_name + ").";
    else
      message = "Backup saved safely on this device (" + file_name + ").";
  } else {
    status = "warning";
    message =
        "Saved on this device (" + file_name + "), but your Drive / shared folder was unreachable: " + network_error;
  }
  if (upload && !cloud_saved && !cloud_error.empty()) {
    status = "warning";
    message += " Remote Cloud note: " + cloud_error;
  }
  // A database that could not be copied makes the copy incomplete: it is
  // never reported as saved safely.
  if (!packed.database_error.empty()) {
    status = "warning";
    // Replaces the message built above, which speaks of a safe save, so the cloud note has to be
    // added again.
    message = "Saved only your settings files (" + file_name + "): your records database could not be copied (" +
              packed.database_error + ").";
    if (upload && !cloud_saved && !cloud_error.empty()) message += " Remote Cloud note: " + cloud_error;
  }

  {
    auto lock = manager_.Lock();
    Json config = LoadConfig();
    // Values given with the request become the stored settings only here, after the local file has
    // been written. A run that failed earlier leaves the settings as they were.
    if (!base::Trim(request.passphrase).empty()) config["passphrase"] = password;
    if (!base::Trim(request.local_folder).empty()) config["localFolder"] = local;
    if (!base::Trim(request.network_folder).empty()) config["networkFolder"] = network;
    if (!base::Trim(request.cloud_email).empty()) config["cloudEmail"] = email;
    if (cloud_saved) config["lastCloudBackupAt"] = Now();
    config["lastBackupAt"] = Now();
    config["lastBackupStatus"] = status;
    config["lastBackupMessage"] = message;
    config["lastBackupFile"] = local_path;
    // A manual run counts as well: it moves the next scheduled run a full interval on from now.
    if (Flag(config, "enabled")) config["nextBackupEpoch"] = NowEpoch() + IntervalSeconds(Text(config, "interval"));
    SaveConfig(config);
  }
  if (!packed.database_error.empty())
    manager_.Notify(app + " Backup Incomplete", message, /*force=*/false, "error");
  else
    manager_.Notify(app + (kind == TRunKind::kScheduled ? " Scheduled Backup Saved" : " Backup Saved"), message,
                    /*force=*/false, "backup");

  Json answer = Json::object();
  answer["ok"] = true;
  answer["fileName"] = file_name;
  answer["localPath"] = local_path;
  answer["networkPath"] = network_path;
  answer["networkSaved"] = network_saved;
  answer["cloudSaved"] = cloud_saved;
  answer["cloudError"] = cloud_error;
  answer["packedFiles"] = packed_count;
  answer["sizeBytes"] = file_size;
  answer["status"] = status;
  answer["message"] = message;
  if (request.include_data) {
    TBytes file_text;
    // Read back from the local file, since the sealed text was never held in memory. If the read
    // fails, the answer still reports the saved backup, only without dataBase64.
    if (ReadFileBytes(local_path, file_text)) answer["dataBase64"] = Base64Encode(file_text);
  }
  return TAnswer{200, std::move(answer)};
}

// Returns one backup file, still sealed, from the configured folders. Only the last part of the
// given name is used, so the request cannot choose a folder.
TAnswer TBackupService::Download(const std::string& source, const std::string& file) {
  const std::string trimmed = base::Trim(file);
  const std::string name = FilePart(trimmed);
  // Refuses ".." anywhere in the text, not only as a path part, and requires the backup extension,
  // so other files in those folders are not served.
  if (name.empty() || trimmed.find("..") != std::string::npos || !EndsWithIgnoreCase(name, kBackupExtension))
    return Error(422, "Invalid backup filename.");
  const Json config = LoadConfig();
  std::string local = base::Trim(Text(config, "localFolder"));
  if (local.empty()) local = DefaultLocalFolder();
  const std::string network = base::Trim(Text(config, "networkFolder"));
  std::string path;
  // Any source text containing "network" selects the shared folder, provided one is set; other
  // text means the local folder.
  if (base::LowerAscii(source).find("network") != std::string::npos && !network.empty()) {
    path = WithSlash(network) + name;
  } else {
    path = WithSlash(local) + name;
    std::error_code ec;
    // A copy missing locally, perhaps pruned or moved, is looked for in the shared folder. There
    // is no such second look in the other direction.
    if (!fs::exists(path, ec) && !network.empty()) path = WithSlash(network) + name;
  }
  TBytes bytes;
  if (!ReadFileBytes(path, bytes)) return Error(404, "Backup archive file not found on disk.");
  Json answer = Json::object();
  answer["ok"] = true;
  answer["fileName"] = name;
  answer["sizeBytes"] = bytes.size();
  answer["dataBase64"] = Base64Encode(bytes);
  return TAnswer{200, std::move(answer)};
}

// Meant to be called repeatedly; it returns at once when nothing is due.
void TBackupService::ScheduledTick(jobs::TCancelToken stop) {
  bool due = false;
  std::int64_t previous_next = 0;
  std::int64_t moved_next = 0;
  {
    auto lock = manager_.Lock();
    Json config = LoadConfig();
    const std::int64_t now = NowEpoch();
    previous_next = Integer(config, "nextBackupEpoch", 0);
    // A stored time below 1 means no slot was ever set, and counts as due at once when backups are
    // on.
    if (Flag(config, "enabled") && base::Trim(Text(config, "passphrase")).size() >= 4 &&
        (previous_next < 1 || previous_next <= now)) {
      // The slot is moved on under the lock before the run starts, so another tick arriving
      // meanwhile does not start the same backup. For "hourly", a slot of 9000 seen at 10000
      // becomes 13600.
      moved_next = now + IntervalSeconds(Text(config, "interval"));
      config["nextBackupEpoch"] = moved_next;
      SaveConfig(config);
      due = true;
    }
  }
  if (!due) return;
  try {
    // Called without the lock, which would otherwise block the settings for the whole backup. The
    // answer is dropped because Run records and announces its own outcome.
    Run(TRunRequest{}, TRunKind::kScheduled, stop);
  } catch (const jobs::TJobCancelled&) {
    // Stopped before its file was written: due again, unless the settings
    // were changed meanwhile.
    auto lock = manager_.Lock();
    Json config = LoadConfig();
    // An unchanged value shows that the slot is still the one claimed above. If SaveSettings or
    // another run has set a new time, that one stands.
    if (Integer(config, "nextBackupEpoch", 0) == moved_next) {
      config["nextBackupEpoch"] = previous_next;
      SaveConfig(config);
    }
  }
}

}  // namespace apotrax::suite::backup
