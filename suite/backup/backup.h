#pragma once
// Sealed backups of every record file: settings and status, runs (on demand
// and on the schedule), the second folder and detected cloud-drive folders,
// pruning, the folder picker, downloads, restores into the running engine,
// and copies kept in the maker's remote cloud.
//
// Locks: the manager lock guards the settings file for short
// read-modify-write steps; it is never held while packing, sealing, writing
// copies, calling out or running the picker, so runs may overlap (each
// writes its own file). A restore takes the pharmacy lock for the database
// step only, never while holding the manager lock, and restores are
// serialised among themselves.
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "jobs/worker_pool.h"
#include "net/router.h"
#include "suite/core/data_files.h"

namespace apotrax::store {
class TApotraxDB;
}

namespace apotrax::suite {
class TZarvikManager;
}

namespace apotrax::suite::backup {

struct TReadArchive;
using TBytesHolder = std::string;  // a whole backup file's bytes, moved in

// A route's answer: status and JSON body.
struct TAnswer {
  TAnswer() = default;
  TAnswer(int answer_status, Json answer_body) : status(answer_status), body(std::move(answer_body)) {}
  int status = 200;
  Json body;
  // When not empty, sent instead of `body`: a remote service's answer relayed
  // as it came.
  std::string raw_body;
};

// What run-now may bring; empty texts fall back to the stored settings.
struct TRunRequest {
  std::string passphrase;
  std::string local_folder;
  std::string network_folder;
  std::string cloud_email;
  bool upload_to_cloud = false;
  bool include_data = false;  // answer with the whole file in Base64
};
enum class TRunKind { kManual, kScheduled };

// Seconds of an interval name: hourly 3600, 6hours 21600, weekly 604800,
// anything else 86400.
std::int64_t IntervalSeconds(std::string_view interval);

class TBackupService {
 public:
  // `store` is the engine's store and `pharmacy_lock` the lock that guards
  // it; both, and the manager, must outlive the service.
  TBackupService(TZarvikManager& manager, store::TApotraxDB& store, std::mutex& pharmacy_lock);

  // The settings with defaults for what is missing; the password unsealed.
  // Takes the manager lock.
  Json LoadConfig();
  // Writes the settings file with the password sealed. Takes the manager lock.
  void SaveConfig(const Json& config);

  TAnswer Status();
  TAnswer SaveSettings(const Json& request);
  TAnswer PickFolder(const Json& request);
  // `stop` ends a run that has not yet written its file (TJobCancelled is
  // thrown, nothing is left behind) and skips a cloud upload still to come,
  // so an orderly stop never waits for a backup.
  TAnswer Run(const TRunRequest& request, TRunKind kind, jobs::TCancelToken stop = {});
  TAnswer Download(const std::string& source, const std::string& file);
  // Runs a due scheduled backup; the next time is moved on before the run and
  // put back when `stop` ends the run before its file is written, so the
  // backup is still due at the next start.
  void ScheduledTick(jobs::TCancelToken stop = {});
  // A restore needs the backup password typed with the request (the stored
  // one is never used), and keeps the live staff document unless the request
  // asks for it ("restoreStaffAccess" true) with an active owner's PIN
  // ("ownerPin").
  TAnswer Restore(const Json& request);

  TAnswer CloudStatus(const Json& request);
  // Streams the copy to a file in updates/ and decodes it from there, so a
  // copy of any size the service took comes back; the password must be typed.
  TAnswer CloudRestore(const Json& request);
  TAnswer CloudDelete(const Json& request);

  std::string DefaultLocalFolder() const;
  const std::string& DatabasePath() const { return database_path_; }

 private:
  struct TPacked;
  struct TRestoreChoice {
    std::string password;        // typed with the request, trimmed
    bool restore_staff = false;  // the owner's PIN was given and matched
  };
  TPacked Pack();
  // The typed password and the staff choice of a restore request, or the
  // refusal that stops it before anything is read.
  TAnswer ReadRestoreChoice(const Json& request, TRestoreChoice& choice);
  TAnswer RestoreBytes(TBytesHolder bytes, const TRestoreChoice& choice);
  TAnswer RestoreArchive(const TReadArchive& archive, const TRestoreChoice& choice);
  // Removes what a restore, a run or a cloud download left behind when the
  // process was killed: decrypted database copies and partial downloads.
  void RemoveLeftoverTemporaries();
  std::string ResolveBackupPath(const std::string& file_path);
  std::string ReserveFileName(const std::string& local_folder);
  void ReleaseFileName(const std::string& name);
  std::string CloudUpload(const std::string& file_name, const std::string& email, const std::string& password,
                          const std::string& bytes, bool& saved);
  // The same for the backup file at `path` of `size` bytes: a copy too large
  // for the service is refused before it is read.
  std::string CloudUploadFile(const std::string& file_name, const std::string& email, const std::string& password,
                              const std::string& path, std::uint64_t size, bool& saved);
  void CloudAccount(const Json& request, std::string& email, std::string& password);

  TZarvikManager& manager_;
  store::TApotraxDB& store_;
  std::mutex& pharmacy_lock_;
  const std::string database_path_;
  std::mutex names_mutex_;
  std::set<std::string> names_in_use_;  // file names of runs still writing
  std::mutex restore_mutex_;            // one restore at a time
};

// Registers the backup routes (suite stage, no pharmacy lock at entry):
//   GET  /api/zarvik/backup/status, /api/zarvik/backup/download
//   POST /api/zarvik/backup/config, pick-folder, run-now, restore,
//        cloud/status, cloud/restore, cloud/delete
// and the scheduled tick on the manager. The upload routes (restore with
// "dataBase64", run-now) carry whole backup files; they rely on the server's
// default body limit until routes can name a larger one of their own.
void RegisterBackup(net::TRouter& router, TZarvikManager& manager, TBackupService& service);

}  // namespace apotrax::suite::backup
