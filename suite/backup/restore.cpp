// Restore: every check before anything is written, the database first (into
// the running store, with a safety copy), then the other files; any failure
// puts back what was already replaced.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>

#include "base/text.h"
#include "platform/private_files.h"
#include "store/backup_copy.h"
#include "store/database.h"
#include "suite/backup/archive.h"
#include "suite/backup/backup.h"
#include "suite/core/data_files.h"
#include "suite/core/uzarvik.h"

namespace apotrax::suite::backup {
namespace fs = std::filesystem;

namespace {

std::string Text(const Json& object, const char* key) {
  const auto found = object.find(key);
  return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

TAnswer Error(int status, const std::string& message) {
  return TAnswer{status, Json{{"ok", false}, {"error", message}}};
}

bool EndsWithIgnoreCase(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && base::EqualsIgnoreCaseAscii(text.substr(text.size() - suffix.size()), suffix);
}

std::string Resolved(const std::string& path) {
  std::error_code ec;
  fs::path resolved = fs::weakly_canonical(fs::path(path), ec);
  if (ec) resolved = fs::absolute(fs::path(path), ec).lexically_normal();
  std::string text = resolved.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

std::string WithSlash(std::string folder) {
  if (!folder.empty() && folder.back() != '/') folder += '/';
  return folder;
}

void RemoveDatabaseFiles(const std::string& path) {
  std::error_code ec;
  for (const char* suffix : {"", "-journal", "-wal", "-shm"}) fs::remove(path + suffix, ec);
}

std::string RestoreTempName(const std::string& folder) {
  static std::atomic<unsigned long> serial{0};
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count();
  return WithSlash(folder) + "restore_" + std::to_string(::getpid()) + "_" + std::to_string(ms) + "_" +
         std::to_string(++serial) + ".sqlite3";
}

// The data files this program keeps; only these are written back.
bool IsDesignedDataFile(const std::string& lower_name) {
  for (const char* name :
       {kIntegrationsFile, kNotificationsFile, kSmsLogFile, kTicketsFile, kBusinessFile, kCustomersFile, kRbacFile})
    if (lower_name == name) return true;
  return false;
}

std::string CouldNotRestore(const std::string& name, const std::string& error) {
  return "Could not restore your records (" + name + "): " + error;
}

// One file of the archive and where it goes.
struct TPlanned {
  enum class TTarget { kStore, kFile } target = TTarget::kFile;
  const TArchiveFile* file = nullptr;
  std::string path;       // the file in the data folder
  std::string temp_copy;  // a checked copy of a database, for the store
  TBytes loaded;          // a file's bytes read from where a streamed read left them
  const TBytes& Bytes() const { return file->path.empty() ? file->bytes : loaded; }
};

// Temporary database copies, removed whatever happens.
struct TTempCopies {
  std::vector<std::string> paths;
  ~TTempCopies() {
    for (const std::string& path : paths) RemoveDatabaseFiles(path);
  }
};

}  // namespace

std::string TBackupService::ResolveBackupPath(const std::string& file_path) {
  const std::string name = FilePart(file_path);
  if (name.empty() || !EndsWithIgnoreCase(name, kBackupExtension)) return {};
  const Json config = LoadConfig();
  std::string local = base::Trim(Text(config, "localFolder"));
  if (local.empty()) local = DefaultLocalFolder();
  const std::string network = base::Trim(Text(config, "networkFolder"));
  const std::size_t cut = file_path.find_last_of("/\\");
  std::vector<std::string> folders;
  if (cut == std::string::npos) {
    folders = {local, network};
  } else {
    // A full path is taken only inside the backup folders this installation
    // writes to, so a request cannot make the engine read any file it likes.
    const std::string folder = Resolved(file_path.substr(0, cut));
    if (folder == Resolved(local)) folders.push_back(local);
    if (!network.empty() && folder == Resolved(network)) folders.push_back(network);
  }
  for (const std::string& folder : folders) {
    if (folder.empty()) continue;
    const std::string path = WithSlash(folder) + name;
    std::error_code ec;
    if (fs::is_regular_file(path, ec)) return path;
  }
  return {};
}

TAnswer TBackupService::ReadRestoreChoice(const Json& request, TRestoreChoice& choice) {
  // The password is asked for at every restore: the stored one would let
  // anyone who reaches this route roll the records back.
  choice.password = base::Trim(Text(request, "passphrase"));
  if (choice.password.size() < 4) return Error(422, "Enter your backup password to unlock and restore this backup.");
  const auto staff = request.find("restoreStaffAccess");
  choice.restore_staff = staff != request.end() && staff->is_boolean() && staff->get<bool>();
  if (choice.restore_staff && !manager_.OwnerPinMatches(base::Trim(Text(request, "ownerPin"))))
    return Error(403, "Enter the owner's PIN to restore staff accounts and access settings too.");
  return TAnswer{200, Json()};
}

TAnswer TBackupService::Restore(const Json& request) {
  TRestoreChoice choice;
  if (TAnswer refused = ReadRestoreChoice(request, choice); refused.status != 200) return refused;

  TBytes bytes;
  const std::string upload = base::Trim(Text(request, "dataBase64"));
  const std::string file_path = base::Trim(Text(request, "filePath"));
  if (!upload.empty()) {
    if (!Base64Decode(upload, bytes)) return Error(422, "Uploaded backup file could not be decoded.");
  } else if (!file_path.empty()) {
    // A saved copy is read as a stream: opened, checked and decoded in
    // pieces, the database straight into a file of its own.
    const std::string path = ResolveBackupPath(file_path);
    if (path.empty()) return Error(404, "Selected backup archive file could not be read from folder.");
    const std::string temp_folder = manager_.BaseFolder() + "updates";
    platform::CreatePrivateFolders(temp_folder);
    TReadArchive archive;
    try {
      archive = ReadBackupFile(path, choice.password, manager_.AppSlug(), temp_folder);
    } catch (const std::exception&) {
      return Error(404, "Selected backup archive file could not be read from folder.");
    }
    if (!archive.ok) return Error(archive.status, archive.error);
    return RestoreArchive(archive, choice);
  } else {
    return Error(422, "Select a saved backup from the list or choose a backup file to restore.");
  }
  return RestoreBytes(std::move(bytes), choice);
}

TAnswer TBackupService::RestoreBytes(TBytesHolder bytes, const TRestoreChoice& choice) {
  TOpenedBackup opened = OpenBackup(bytes, choice.password);
  bytes.clear();
  bytes.shrink_to_fit();
  if (!opened.ok) return Error(403, opened.error);
  const TReadArchive archive = ReadArchive(opened.archive_text, manager_.AppSlug());
  opened.archive_text.clear();
  opened.archive_text.shrink_to_fit();
  if (!archive.ok) return Error(archive.status, archive.error);
  return RestoreArchive(archive, choice);
}

void TBackupService::RemoveLeftoverTemporaries() {
  // Only this engine writes these names in its own folders; a file of them
  // found at start-up belongs to a run or restore that never finished.
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(manager_.BaseFolder() + "updates", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("restore_", 0) == 0 || name.rfind("snap_", 0) == 0 || name.rfind("cloud_", 0) == 0) {
      std::error_code remove_ec;
      fs::remove(entry.path(), remove_ec);
    }
  }
  const std::string safety_temp = FilePart(database_path_) + ".pre_restore.bak.tmp-";
  for (const auto& entry : fs::directory_iterator(manager_.DataFolder(), ec)) {
    if (entry.path().filename().string().rfind(safety_temp, 0) == 0) {
      std::error_code remove_ec;
      fs::remove(entry.path(), remove_ec);
    }
  }
}

TAnswer TBackupService::RestoreArchive(const TReadArchive& archive, const TRestoreChoice& choice) {
  std::lock_guard<std::mutex> one_restore(restore_mutex_);
  const std::string data_folder = manager_.DataFolder();
  const std::string temp_folder = manager_.BaseFolder() + "updates";
  platform::CreatePrivateFolders(data_folder);
  platform::CreatePrivateFolders(temp_folder);
  const std::string live = Resolved(database_path_);

  // Plan and check every file before anything is written.
  std::vector<TPlanned> plan;
  TTempCopies temps;
  const std::string database_name = base::LowerAscii(FilePart(database_path_));
  Json skipped = Json::array();
  bool staff_kept = false;
  for (const TArchiveFile& file : archive.files) {
    const std::string lower = base::LowerAscii(file.name);
    if (lower == kBackupConfigFile) continue;
    // The staff document decides who may do what; an old one could turn
    // staff access off or bring back removed accounts, so it comes back only
    // when the owner asked with the owner's PIN.
    if (lower == kRbacFile && !choice.restore_staff) {
      staff_kept = true;
      continue;
    }
    // Only the files this program keeps in its data folder come back, under
    // their own names: never a journal, WAL or shared-memory file beside the
    // store, never a database or file of another name.
    if (lower != database_name && !IsDesignedDataFile(lower)) {
      skipped.push_back(file.name);
      continue;
    }
    TPlanned planned;
    planned.file = &file;
    planned.path = data_folder + lower;
    if (lower == database_name) {
      // A copy read as a stream is already in a file of its own; one held in
      // memory is written to one.
      const bool in_file = !file.path.empty();
      TBytes start;
      if (in_file) {
        std::error_code ec;
        start.resize(fs::file_size(file.path, ec) >= 100 && !ec ? 100 : 0);
        FILE* stream = start.empty() ? nullptr : std::fopen(file.path.c_str(), "rb");
        if (stream == nullptr || std::fread(start.data(), 1, start.size(), stream) != start.size()) start.clear();
        if (stream != nullptr) std::fclose(stream);
      }
      const TBytes& head = in_file ? start : file.bytes;
      if (head.size() < 100) return Error(500, CouldNotRestore(file.name, "Backup copy appears incomplete."));
      if (head.compare(0, 15, "SQLite format 3") != 0)
        return Error(500, CouldNotRestore(file.name, "Backup copy could not be opened."));
      const std::string temp = in_file ? file.path : RestoreTempName(temp_folder);
      temps.paths.push_back(temp);
      if (!in_file) {
        try {
          WriteFileAtomically(temp, file.bytes);
        } catch (const std::exception& e) {
          return Error(500, CouldNotRestore(file.name, e.what()));
        }
      }
      const base::TResult<> usable = store::CheckRestorableDatabase(temp);
      if (!usable)
        return Error(500, CouldNotRestore(file.name, "Backup copy could not be opened (" + usable.Message() + ")."));
      if (Resolved(planned.path) != live)
        return Error(500, CouldNotRestore(file.name, "the records database is not where this engine keeps it."));
      planned.target = TPlanned::TTarget::kStore;
      planned.temp_copy = temp;
    } else if (!file.path.empty() && !ReadFileBytes(file.path, planned.loaded)) {
      return Error(422, "This backup file appears damaged (" + file.name + ").");
    } else if (ParseJsonText(file.path.empty() ? file.bytes : planned.loaded).is_discarded()) {
      // Malformed, or nested deeper than any file of ours: either would stop
      // the engine reading its own data.
      return Error(422, "This backup file appears damaged (" + file.name + ").");
    }
    plan.push_back(std::move(planned));
  }

  // The database first, into the running store under the pharmacy lock, with
  // a safety copy of what it held.
  const std::string safety = database_path_ + ".pre_restore.bak";
  bool store_replaced = false;
  int restored = 0;
  for (const TPlanned& planned : plan) {
    if (planned.target != TPlanned::TTarget::kStore) continue;
    std::lock_guard<std::mutex> pharmacy(pharmacy_lock_);
    try {
      store::CopyStoreTo(store_, safety);
    } catch (const std::exception& e) {
      return Error(500, CouldNotRestore(planned.file->name, std::string("the safety copy could not be made (") +
                                                                e.what() + "). Nothing was changed."));
    }
    try {
      store::ReplaceStoreContent(store_, planned.temp_copy);
      store_replaced = true;
      ++restored;
    } catch (const std::exception& e) {
      std::string outcome = "Your records were put back from the safety copy.";
      try {
        store::ReplaceStoreContent(store_, safety);
      } catch (const std::exception& again) {
        outcome =
            std::string("The safety copy could not be put back (") + again.what() + "); it is kept at " + safety + ".";
      }
      return Error(500, CouldNotRestore(planned.file->name, std::string(e.what()) + ". " + outcome));
    }
  }

  // Then every other file, replaced atomically; on a failure the files
  // already replaced get their old content back, and so does the store.
  std::string failure;
  {
    auto lock = manager_.Lock();
    std::vector<std::pair<std::string, std::optional<std::string>>> previous;
    for (const TPlanned& planned : plan) {
      if (planned.target == TPlanned::TTarget::kStore) continue;
      std::optional<std::string> old;
      TBytes old_bytes;
      if (ReadFileBytes(planned.path, old_bytes)) old = std::move(old_bytes);
      try {
        WriteFileAtomically(planned.path, planned.Bytes());
        previous.emplace_back(planned.path, std::move(old));
        ++restored;
      } catch (const std::exception& e) {
        failure = CouldNotRestore(planned.file->name, e.what());
        break;
      }
    }
    if (!failure.empty()) {
      for (auto it = previous.rbegin(); it != previous.rend(); ++it) {
        try {
          if (it->second) {
            WriteFileAtomically(it->first, *it->second);
          } else {
            std::error_code ec;
            fs::remove(it->first, ec);
          }
        } catch (const std::exception&) {
          failure += " (" + it->first + " could not be put back)";
        }
      }
    }
  }
  if (!failure.empty()) {
    if (store_replaced) {
      std::lock_guard<std::mutex> pharmacy(pharmacy_lock_);
      try {
        store::ReplaceStoreContent(store_, safety);
        failure += ". Your records were put back from the safety copy.";
      } catch (const std::exception& e) {
        failure +=
            std::string(". The safety copy could not be put back (") + e.what() + "); it is kept at " + safety + ".";
      }
    } else {
      failure += ". Nothing was changed.";
    }
    return Error(500, failure);
  }

  const std::string created = archive.created_at;
  manager_.Notify(manager_.AppName() + " Backup Restored",
                  "Restored " + std::to_string(restored) + " record file(s) from backup taken " +
                      (created.empty() ? std::string("earlier") : created) + ".",
                  /*force=*/false, "restore");
  Json answer = Json::object();
  answer["ok"] = true;
  answer["restoredFiles"] = restored;
  answer["backupCreatedAt"] = created;
  answer["backupVersion"] = archive.version;
  answer["message"] = "Backup (" + (created.empty() ? std::string("saved") : created) + ") restored safely!";
  // What was left as it is, so the user knows: the live staff settings kept,
  // and entries of no file this program keeps.
  answer["staffAccessKept"] = staff_kept;
  answer["skippedFiles"] = std::move(skipped);
  return TAnswer{200, std::move(answer)};
}

}  // namespace apotrax::suite::backup
