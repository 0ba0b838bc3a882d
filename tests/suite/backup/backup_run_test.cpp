// Backup settings, runs, pruning, the second folder, the schedule, the
// picker and downloads, through the real server.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <filesystem>
#include <stop_token>
#include <thread>

#include "suite/backup/archive.h"
#include "suite/backup/secret.h"
#include "tests/suite/backup/backup_fixture.h"

namespace apotrax::testing {
namespace {

namespace fs = std::filesystem;
using suite::backup::OpenBackup;
using suite::backup::ReadArchive;
using suite::backup::TReadArchive;

// Keeps only the nine permission bits, so results compare directly with values such as 0600. A
// missing file gives 0 and fails such a comparison.
unsigned Mode(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? (info.st_mode & 0777) : 0;
}

// Opens a backup file with the password and reads its archive; fails the
// test when either step refuses.
TReadArchive OpenFile(const std::string& path, const std::string& password) {
  // EXPECT does not leave the function, so a refused file is still passed on to ReadArchive and
  // the caller gets an archive whose ok is false. The path and the error in the message tell which
  // file it was.
  const auto opened = OpenBackup(ReadFile(path), password);
  EXPECT_TRUE(opened.ok) << path << ": " << opened.error;
  const TReadArchive archive = ReadArchive(opened.archive_text, "apotrax-pos");
  EXPECT_TRUE(archive.ok) << archive.error;
  return archive;
}

// Opens the file as a database of its own, read-only, so the check can neither create nor change
// it. The count stays -1 when opening, preparing or stepping fails, which keeps an unreadable file
// apart from an empty table. The table name is pasted into the SQL because SQLite cannot bind
// names, so pass only fixed names.
std::int64_t CountIn(const std::string& database, const std::string& table) {
  sqlite3* db = nullptr;
  std::int64_t count = -1;
  if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, ("SELECT COUNT(*) FROM " + table).c_str(), -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW)
      count = sqlite3_column_int64(st, 0);
    // Finalizing a null statement does nothing, so this also fits a failed prepare.
    sqlite3_finalize(st);
  }
  // Stands outside the branch because SQLite can hand out a handle even when opening fails, and
  // that handle must be closed too.
  sqlite3_close_v2(db);
  return count;
}

// Lists names in sorted order, since directory order is unspecified and the tests compare whole
// lists.
std::vector<std::string> FilesIn(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  // With the error code overload a missing folder yields no entries instead of throwing. An empty
  // list therefore means either an empty folder or one that was never made.
  for (const auto& entry : fs::directory_iterator(folder, ec)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Walks the settings from their defaults through refused, adjusted and accepted values, then looks
// at the stored file itself. The steps share one configuration file, so their order matters.
TEST_F(BackupTest, settings_follow_the_saving_rules_and_never_show_the_password) {
  Json status = Get("/api/zarvik/backup/status");
  EXPECT_EQ(status["config"]["localFolder"], base.Path() + "backups");
  EXPECT_EQ(status["config"]["lastBackupStatus"], "never");
  EXPECT_EQ(status["config"]["passphraseConfigured"], false);

  // Enabling without a password is refused and saves nothing.
  Json refused = Post("/api/zarvik/backup/config", {{"enabled", true}, {"interval", "weekly"}}, 422);
  EXPECT_EQ(refused["error"], "Set a backup password (at least 4 characters) before turning on automatic backups.");
  EXPECT_FALSE(fs::exists(base.File("data/zarvik_backup_config.json")));

  // Holds one request, the setting to look at in the answer, and the value it must have after the
  // saving rules.
  struct TCase {
    Json request;
    const char* key;
    Json expected;
  };
  // Out-of-range counts move to the nearest limit: 1000 becomes 365 and 0 becomes 3. Text that
  // holds a number is taken as one, so "12" gives 12, while "lots" falls back to 30. An unknown
  // interval becomes daily, and a blank folder becomes the default one.
  const TCase cases[] = {
      {{{"interval", "monthly"}}, "interval", "daily"},
      {{{"interval", " 6HOURS "}}, "interval", "6hours"},
      {{{"keepCount", 1000}}, "keepCount", 365},
      {{{"keepCount", 0}}, "keepCount", 3},
      {{{"keepCount", "12"}}, "keepCount", 12},
      {{{"keepCount", "lots"}}, "keepCount", 30},
      {{{"cloudEmail", " Owner@Example.COM "}}, "cloudEmail", "owner@example.com"},
      {{{"localFolder", "  "}}, "localFolder", base.Path() + "backups"},
  };
  // The rows run against the same saved settings, so each adds to what earlier rows left; only the
  // row's own key is compared.
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.request.dump());
    EXPECT_EQ(Post("/api/zarvik/backup/config", c.request)["config"][c.key], c.expected);
  }

  // The password goes in with spaces around it and is read back below without them.
  status = Post("/api/zarvik/backup/config", {{"passphrase", "  till-secret-42 "},
                                              {"enabled", true},
                                              {"interval", "hourly"},
                                              {"notificationsEnabled", false}});
  EXPECT_EQ(status["config"]["passphraseConfigured"], true);
  EXPECT_EQ(status["config"]["passphraseMask"], "********");
  // The clock is pinned at 10:30:00, so an hourly plan falls due at 11:30:00.
  EXPECT_EQ(status["config"]["nextBackupAt"], "2026-06-15 11:30:00");
  EXPECT_EQ(status["config"]["notificationsEnabled"], false);
  // Searches the whole answer as text, so the password would be found under whatever key it
  // appeared.
  EXPECT_EQ(status.dump().find("till-secret-42"), std::string::npos);

  // At rest the password is sealed, in an owner-only file; an empty value
  // keeps it.
  const std::string file = ReadFile(base.File("data/zarvik_backup_config.json"));
  EXPECT_EQ(file.find("till-secret-42"), std::string::npos);
  EXPECT_NE(file.find("sealed:v1:"), std::string::npos);
  EXPECT_EQ(Mode(base.File("data/zarvik_backup_config.json")), 0600u);
  EXPECT_EQ(Mode(config_home.File("apotrax-pos/secret.key")), 0600u);
  Post("/api/zarvik/backup/config", {{"passphrase", ""}});
  // The empty value posted just before must leave the stored password alone. LoadConfig returns it
  // unsealed, which the HTTP answers do not.
  EXPECT_EQ(engine->Service().LoadConfig()["passphrase"], "till-secret-42");

  // A plain value from an older file is still read; one sealed under another
  // key reads as empty.
  Json stored = Json::parse(file);
  // Starts from the real saved file and swaps one field, so the other settings stay valid while
  // the password form changes.
  stored["passphrase"] = "plain-old";
  WriteFile(base.File("data/zarvik_backup_config.json"), stored.dump(2));
  EXPECT_EQ(engine->Service().LoadConfig()["passphrase"], "plain-old");
  // Seals with the present key first; the next line replaces that key with 32 other bytes. In the
  // opposite order the value would be sealed under the new key and would open.
  stored["passphrase"] = suite::backup::SealSecret("other", base.Path());
  WriteFile(config_home.File("apotrax-pos/secret.key"), std::string(32, 'k'));
  WriteFile(base.File("data/zarvik_backup_config.json"), stored.dump(2));
  // A password that cannot be unsealed counts as not set, and loading the settings still succeeds.
  EXPECT_EQ(engine->Service().LoadConfig()["passphrase"], "");
}

// Follows one run from request to file, archive, status and notification. The notification posted
// first makes the later check that no notifications are packed a real one.
TEST_F(BackupTest, run_now_packs_a_committed_copy_of_the_store_and_every_suite_file) {
  Stock("AMX500", 40);
  WriteFile(base.File("data/zarvik_business.json"), "{\"name\":\"Tumaini Chemist\"}");
  WriteFile(base.File("data/notes.txt"), "not packed");
  Post("/api/zarvik/notify", {{"body", "before the run"}});

  // The text is five characters long with its spaces but three without them, so the minimum of
  // four applies after trimming.
  Json short_password = Post("/api/zarvik/backup/run-now", {{"passphrase", " abc "}}, 422);
  EXPECT_EQ(short_password["error"], "Enter a backup password of at least 4 characters.");

  const Json run = Post("/api/zarvik/backup/run-now", {{"passphrase", "till-secret"}, {"downloadBase64", true}});
  EXPECT_EQ(run["status"], "ok");
  const std::string name = run["fileName"];
  // The name carries the pinned time, 2026-06-15 10:30:00, as 20260615_103000.
  EXPECT_EQ(name, "apotrax-pos_20260615_103000.zvkbkp");
  EXPECT_EQ(run["message"], "Backup saved safely on this device (" + name + ").");
  EXPECT_EQ(run["localPath"], BackupsFolder() + name);
  EXPECT_EQ(Mode(BackupsFolder() + name), 0600u);
  EXPECT_EQ(Mode(base.Path() + "backups"), 0700u);
  // The reported size is that of the finished backup file on disk, not of the data packed into it.
  EXPECT_EQ(run["sizeBytes"], ReadFile(BackupsFolder() + name).size());
  std::string downloaded;
  // Must succeed before the comparison below means anything, hence ASSERT. The decoded download
  // has to match the saved file byte for byte.
  ASSERT_TRUE(suite::backup::Base64Decode(run["dataBase64"].get<std::string>(), downloaded));
  EXPECT_EQ(downloaded, ReadFile(BackupsFolder() + name));

  const TReadArchive archive = OpenFile(BackupsFolder() + name, "till-secret");
  std::vector<std::string> packed;
  // Joins name and kind into one string, so a single search checks both that a file is present and
  // that it was packed as the right kind.
  for (const auto& file : archive.files) packed.push_back(file.name + ":" + file.kind);
  EXPECT_EQ(run["packedFiles"], packed.size());
  // The store, the business file and the integration settings the manager
  // created; never the backup settings, notifications, WAL or other files.
  EXPECT_NE(std::find(packed.begin(), packed.end(), "apotrax_pos.sqlite3:sqlite"), packed.end());
  EXPECT_NE(std::find(packed.begin(), packed.end(), "zarvik_business.json:json"), packed.end());
  // Searches for parts of names, so a variant with a prefix or suffix is caught as well.
  for (const auto& entry : packed) {
    EXPECT_EQ(entry.find("zarvik_backup_config"), std::string::npos);
    EXPECT_EQ(entry.find("zarvik_notifications"), std::string::npos);
    EXPECT_EQ(entry.find("-wal"), std::string::npos);
    EXPECT_EQ(entry.find("notes.txt"), std::string::npos);
  }
  // The packed store is a database of its own with the product in it.
  for (const auto& file : archive.files) {
    if (file.kind != "sqlite") continue;
    // SQLite opens databases by path, so the packed bytes are first written to a file. No WAL file
    // lies beside it, so the row must already be in the main file.
    WriteFile(base.File("unpacked.sqlite3"), file.bytes);
    EXPECT_EQ(CountIn(base.File("unpacked.sqlite3"), "products"), 1);
  }
  // No snapshot is left behind in updates/.
  EXPECT_TRUE(FilesIn(base.Path() + "updates").empty()) << ::testing::PrintToString(FilesIn(base.Path() + "updates"));

  const Json status = Get("/api/zarvik/backup/status");
  EXPECT_EQ(status["config"]["lastBackupStatus"], "ok");
  EXPECT_EQ(status["config"]["lastBackupFile"], BackupsFolder() + name);
  EXPECT_EQ(status["config"]["passphraseConfigured"], true);  // the run stored the password it was given
  // ASSERT, because the lines below index the first entry.
  ASSERT_EQ(status["backups"].size(), 1u);
  EXPECT_EQ(status["backups"][0]["fileName"], name);
  EXPECT_EQ(status["backups"][0]["location"], "On This Device");
  EXPECT_EQ(status["backups"][0]["matchesApp"], true);
  const Json info = Get("/api/zarvik/info");
  // The run's notification is at index 0 although another was posted earlier, so the list has the
  // newest first.
  EXPECT_EQ(info["notifications"][0]["kind"], "backup");
  EXPECT_EQ(info["notifications"][0]["body"], run["message"]);
}

// Checks both outcomes of an unreadable database: an error when nothing else could be saved, and a
// warning when the settings files were.
TEST_F(BackupTest, a_database_that_cannot_be_copied_is_never_reported_as_saved_safely) {
  // Storing the password here lets the runs below send an empty request.
  Post("/api/zarvik/backup/config", {{"passphrase", "till-secret"}});
  // A file with the database ending that SQLite cannot read as a database.
  WriteFile(base.File("data/old_records.db"), std::string(4096, 'x'));
  // With nothing else to save the run fails and saves nothing.
  const Json failed = Post("/api/zarvik/backup/run-now", Json::object(), 500);
  EXPECT_EQ(failed["error"],
            "Could not copy your records database (old_records.db: copying the database: file is not a database). No "
            "backup was saved.");
  EXPECT_EQ(Get("/api/zarvik/backup/status")["config"]["lastBackupStatus"], "error");
  // A failed run must leave neither a backup nor a partial file in the folder.
  EXPECT_TRUE(FilesIn(BackupsFolder()).empty());

  // With the settings files saved the run warns, and never says "safely".
  WriteFile(base.File("data/zarvik_business.json"), "{}");
  // The partial run still answers 200; the difference shows only in its status field and message,
  // so callers must read those.
  const Json run = Post("/api/zarvik/backup/run-now", Json::object());
  EXPECT_EQ(run["status"], "warning");
  EXPECT_EQ(run["message"].get<std::string>().find("safely"), std::string::npos);
  EXPECT_NE(run["message"].get<std::string>().find("old_records.db"), std::string::npos);
  const Json info = Get("/api/zarvik/info");
  // The notification is of kind error although the run itself ends as a warning.
  EXPECT_EQ(info["notifications"][0]["kind"], "error");
  EXPECT_EQ(Get("/api/zarvik/backup/status")["config"]["lastBackupStatus"], "warning");
}

// Puts a plain file where a parent folder is needed. Making a folder below it fails whatever
// rights the test user has, which removing write permission would not ensure for root.
TEST_F(BackupTest, a_local_folder_that_cannot_be_made_fails_the_run_and_says_so) {
  WriteFile(base.File("blocker"), "a file where a folder should be");
  const Json failed = Post("/api/zarvik/backup/run-now",
                           {{"passphrase", "till-secret"}, {"localFolder", base.File("blocker/sub")}}, 500);
  // The message names the folder as the request gave it, and then the cause.
  EXPECT_EQ(failed["error"], "Could not save backup to " + base.File("blocker/sub") +
                                 " (Could not create directory: " + base.File("blocker/sub") + ").");
  const Json status = Get("/api/zarvik/backup/status");
  EXPECT_EQ(status["config"]["lastBackupStatus"], "error");
  EXPECT_EQ(Get("/api/zarvik/info")["notifications"][0]["title"].get<std::string>().find("Backup Failed") !=
                std::string::npos,
            true);
}

// Checks which files count as copies of this installation and which of those are the oldest.
TEST_F(BackupTest, pruning_keeps_the_newest_copies_of_this_installation_only) {
  Post("/api/zarvik/backup/config", {{"passphrase", "till-secret"}, {"keepCount", 3}});
  fs::create_directories(BackupsFolder());
  // With the new run there are six copies and keepCount is 3, so January, February and March go
  // while April, May and the new one stay. The February name is in capitals, so matching must
  // ignore case for it to be pruned.
  const std::vector<std::string> ours = {"apotrax-pos_20260101_080000.zvkbkp", "APOTRAX-POS_20260201_080000.ZVKBKP",
                                         "apotrax-pos_20260301_080000.zvkbkp", "apotrax-pos_20260401_080000.zvkbkp",
                                         "apotrax-pos_20260501_080000.zvkbkp"};
  // Each of these misses one part of the pattern: another application's prefix, another ending, or
  // no underscore after the name. The first carries the earliest date of all, so it would go first
  // if it were counted.
  const std::vector<std::string> others = {"other-app_20250101_080000.zvkbkp", "apotrax-pos_notes.txt",
                                           "apotrax-pos-old.zvkbkp"};
  for (const auto& name : ours) WriteFile(BackupsFolder() + name, "old copy");
  for (const auto& name : others) WriteFile(BackupsFolder() + name, "keep me");

  const Json run = Post("/api/zarvik/backup/run-now", Json::object());
  // The new name comes from the answer rather than being written out, and the list is sorted below
  // to match FilesIn.
  std::vector<std::string> expected = {"apotrax-pos_20260401_080000.zvkbkp", "apotrax-pos_20260501_080000.zvkbkp",
                                       run["fileName"]};
  expected.insert(expected.end(), others.begin(), others.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(FilesIn(BackupsFolder()), expected);
}

// Guards the last good copies: runs that save only settings must not push out the files that still
// hold the records.
TEST_F(BackupTest, runs_that_could_not_copy_the_records_never_prune_the_copies_that_hold_them) {
  Post("/api/zarvik/backup/config", {{"passphrase", "till-secret"}, {"keepCount", 3}});
  WriteFile(base.File("data/zarvik_business.json"), "{}");
  std::vector<std::string> holding;
  // The pinned clock gives these runs the same second, yet each needs a file name of its own or
  // the count of six below could not be reached.
  for (int i = 0; i < 3; ++i) holding.push_back(Post("/api/zarvik/backup/run-now", Json::object())["fileName"]);
  // From now on the records cannot be copied: three runs save the settings only.
  WriteFile(base.File("data/old_records.db"), std::string(4096, 'x'));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Post("/api/zarvik/backup/run-now", Json::object())["status"], "warning");
  const std::vector<std::string> files = FilesIn(BackupsFolder());
  // Three complete copies and three partial ones make six, above the keepCount of 3, so no partial
  // run has pruned anything.
  EXPECT_EQ(files.size(), 6u);
  for (const std::string& name : holding) EXPECT_NE(std::find(files.begin(), files.end(), name), files.end()) << name;

  // A run that holds the records again prunes down to the newest three, itself included.
  fs::remove(base.File("data/old_records.db"));
  // This seventh file holds the records, so pruning is allowed again and brings the folder back to
  // three.
  const Json good = Post("/api/zarvik/backup/run-now", Json::object());
  EXPECT_EQ(good["status"], "ok");
  const std::vector<std::string> after = FilesIn(BackupsFolder());
  EXPECT_EQ(after.size(), 3u);
  EXPECT_NE(std::find(after.begin(), after.end(), good["fileName"].get<std::string>()), after.end());
}

// Two requests for the same second must not share a file name or overwrite each other's output.
TEST_F(BackupTest, overlapping_runs_leave_two_valid_files) {
  Stock("PCM500", 10);
  Post("/api/zarvik/backup/config", {{"passphrase", "till-secret"}});
  Json first;
  Json second;
  // Both runs start in the same (pinned) second.
  std::thread a([&] { first = engine->CallJson("POST", "/api/zarvik/backup/run-now", Json::object()); });
  // Each thread writes only its own result, and the results are read only after both joins, so
  // they need no lock.
  std::thread b([&] { second = engine->CallJson("POST", "/api/zarvik/backup/run-now", Json::object()); });
  a.join();
  b.join();
  // Equal names would mean one file was checked twice below, so the test stops here in that case.
  ASSERT_NE(first["fileName"], second["fileName"]);
  for (const Json& run : {first, second}) {
    SCOPED_TRACE(run["fileName"].get<std::string>());
    const TReadArchive archive = OpenFile(run["localPath"], "till-secret");
    // Opening each file and counting its entries shows it is complete and not a mixture of the two
    // runs.
    EXPECT_EQ(archive.files.size(), run["packedFiles"]);
  }
  const auto files = FilesIn(BackupsFolder());
  EXPECT_EQ(files.size(), 2u) << ::testing::PrintToString(files);  // no temporary file left
}

// Covers a second folder that works, one that cannot be made, and downloads from either place.
TEST_F(BackupTest, the_second_folder_gets_a_copy_or_the_run_warns) {
  TTempFolder drive;
  // The subfolder does not exist yet, so the run has to create it; its name also contains a space.
  Post("/api/zarvik/backup/config", {{"passphrase", "till-secret"}, {"networkFolder", drive.File("Zarvik Backups")}});
  const Json run = Post("/api/zarvik/backup/run-now", Json::object());
  EXPECT_EQ(run["status"], "ok");
  EXPECT_EQ(run["networkSaved"], true);
  EXPECT_EQ(run["message"],
            "Backup saved safely to Device & Your Drive folder (" + run["fileName"].get<std::string>() + ").");
  // The second copy is compared byte for byte with the local one.
  EXPECT_EQ(ReadFile(run["networkPath"]), ReadFile(run["localPath"]));
  const Json status = Get("/api/zarvik/backup/status");
  // One run gives two entries, since each location is listed separately, the local one first.
  ASSERT_EQ(status["backups"].size(), 2u);
  EXPECT_EQ(status["backups"][1]["location"], "Your Drive / Shared Folder");

  // The download answers either copy; a source naming the network in any
  // case picks the second folder.
  const std::string name = run["fileName"];
  const Json local = Get("/api/zarvik/backup/download?source=local&file=" + name);
  EXPECT_EQ(local["sizeBytes"], ReadFile(run["localPath"]).size());
  // With the local copy gone, only the second folder can answer the next request.
  fs::remove(run["localPath"].get<std::string>());
  const Json network = Get("/api/zarvik/backup/download?source=NetWork&file=" + name);
  EXPECT_EQ(network["fileName"], name);

  WriteFile(base.File("not-a-folder"), "x");
  // The folder is given with the run itself. Its parent is a plain file, so it cannot be made, and
  // the run goes on with the local copy alone.
  const Json warned = Post("/api/zarvik/backup/run-now", {{"networkFolder", base.File("not-a-folder/sub")}});
  EXPECT_EQ(warned["status"], "warning");
  EXPECT_EQ(warned["networkSaved"], false);
  // A search with rfind at position 0 tests for a prefix. The text after the colon is the system's
  // reason and is left unchecked.
  EXPECT_EQ(
      warned["message"].get<std::string>().rfind("Saved on this device (" + warned["fileName"].get<std::string>() +
                                                     "), but your Drive / shared folder was unreachable: ",
                                                 0),
      0u);
}

// Checks that the file parameter is held to plain backup names inside the backup folders.
TEST_F(BackupTest, downloads_take_only_backup_file_names) {
  Post("/api/zarvik/backup/config", {{"passphrase", "till-secret"}});
  const Json run = Post("/api/zarvik/backup/run-now", Json::object());
  const std::string name = run["fileName"];
  // Has the right ending but lies in data/, so a refusal must come from the path and not from a
  // missing file or a wrong extension.
  WriteFile(base.File("data/secret.zvkbkp"), "outside the backup folders");
  struct TCase {
    std::string file;
    long status;
  };
  // The second row names a file that does exist and is still refused because of its path. The last
  // has a valid name but no file, so it gives 404 instead of 422.
  const TCase cases[] = {
      {name, 200},
      {"../../backups/" + name, 422},
      {"..", 422},
      {"", 422},
      {"apotrax_pos.sqlite3", 422},
      {"x/", 422},
      {"C:\\somewhere\\" + name, 200},  // reduced to its file part
      {"../data/secret.zvkbkp", 422},
      {"apotrax-pos_19990101_000000.zvkbkp", 404},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.file);
    const Json answer = Get("/api/zarvik/backup/download?file=" + c.file, c.status);
    // A 200 row has no error text to compare; its check is the status that Get already expects.
    if (c.status == 422) {
      EXPECT_EQ(answer["error"], "Invalid backup filename.");
    } else if (c.status == 404) {
      EXPECT_EQ(answer["error"], "Backup archive file not found on disk.");
    }
  }
}

// Uses a token that is already stopped, so the outcome does not depend on when the stop arrives.
TEST_F(BackupTest, a_stop_ends_a_backup_before_its_file_and_leaves_it_due) {
  Post("/api/zarvik/backup/config", {{"passphrase", "till-secret"}, {"enabled", true}, {"interval", "hourly"}});
  // Loads, changes and saves under the manager's lock, because the engine's threads use the same
  // settings and could otherwise lose or overwrite the change.
  auto set_next = [&](std::int64_t next) {
    auto lock = engine->Manager().Lock();
    Json config = engine->Service().LoadConfig();
    config["nextBackupEpoch"] = next;
    engine->Service().SaveConfig(config);
  };
  // Epoch 1 is one second into 1970, far before the pinned clock, so the backup is due.
  set_next(1);
  std::stop_source stopping;
  stopping.request_stop();
  // A direct run reports the stop by throwing, while the scheduled tick on the next line has to
  // return normally.
  EXPECT_THROW(engine->Service().Run({}, suite::backup::TRunKind::kManual, stopping.get_token()), jobs::TJobCancelled);
  engine->Service().ScheduledTick(stopping.get_token());
  EXPECT_TRUE(FilesIn(BackupsFolder()).empty());
  EXPECT_TRUE(FilesIn(base.Path() + "updates").empty());  // no snapshot left behind
  {
    auto lock = engine->Manager().Lock();
    // The planned time may move on only after a backup was made; otherwise a stop during shutdown
    // would skip that backup.
    EXPECT_EQ(engine->Service().LoadConfig()["nextBackupEpoch"], 1);  // still due
  }
  // A run that cannot stop on the way (the default token) is unaffected.
  set_next(1);
  engine->Service().ScheduledTick();
  EXPECT_EQ(FilesIn(BackupsFolder()).size(), 1u);
}

// Leaves the run to the engine's own scheduler thread, which is why the test waits instead of
// calling the service.
TEST_F(BackupTest, the_scheduler_runs_a_due_backup_within_its_tick) {
  Post("/api/zarvik/backup/config", {{"passphrase", "till-secret"}, {"enabled", true}, {"interval", "hourly"}});
  // Make the planned time already passed.
  {
    auto lock = engine->Manager().Lock();
    Json config = engine->Service().LoadConfig();
    // Written straight into the settings, since the config route works out the next time itself
    // and would put it an hour ahead.
    config["nextBackupEpoch"] = 1;
    engine->Service().SaveConfig(config);
  }
  // Waits for the file first and then for the status, because the file can be visible before the
  // run has recorded its result.
  ASSERT_TRUE(WaitUntil([&] { return !FilesIn(BackupsFolder()).empty(); }, 30000));
  ASSERT_TRUE(WaitUntil([&] { return Get("/api/zarvik/backup/status")["config"]["lastBackupStatus"] == "ok"; }, 10000));
  const Json status = Get("/api/zarvik/backup/status");
  // The next time counts from the pinned present, 10:30 plus one hour, and not from the old
  // planned time of epoch 1.
  EXPECT_EQ(status["config"]["nextBackupAt"], "2026-06-15 11:30:00");
  const Json info = Get("/api/zarvik/info");
  EXPECT_NE(info["notifications"][0]["title"].get<std::string>().find("Scheduled Backup Saved"), std::string::npos);
  // Not due again: the next tick leaves it alone.
  engine->Service().ScheduledTick();
  // The tick before this ran at once in the test thread, so the count is final without waiting.
  EXPECT_EQ(FilesIn(BackupsFolder()).size(), 1u);
}

TEST_F(BackupTest, folder_picker_and_detected_drives) {
  // The engine's threads read the environment, so each change below is made
  // while no engine runs, and undone after it has stopped.
  engine.reset();
  // Without a display the picker answers cancelled at once.
  Json cancelled;
  {
    // These guards restore the environment when the block ends. The engine is a member and would
    // outlive them, so it is reset by hand inside the block.
    TScopedEnv no_display("DISPLAY", std::nullopt);
    TScopedEnv no_wayland("WAYLAND_DISPLAY", std::nullopt);
    engine = std::make_unique<TBackupEngine>(base.Path());
    cancelled = Post("/api/zarvik/backup/pick-folder", {{"initialPath", base.Path()}});
    engine.reset();
  }
  EXPECT_EQ(cancelled, Json({{"ok", false}, {"cancelled", true}}));

  // With one, zenity is asked with the start folder; a recording stand-in
  // plays it.
  TTempFolder tools;
  // The script writes each argument on a line of its own for the checks below, then prints a path
  // with a newline, which the answer must not contain.
  WriteFile(tools.File("zenity"),
            "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"" + tools.File("args") + "\"\nprintf '/media/usb/Backups\\n'\n");
  // Without the execute bit the script could not be started as a program.
  fs::permissions(tools.File("zenity"), fs::perms::owner_all);
  Json picked;
  {
    TScopedEnv display("DISPLAY", ":99");
    // The tools folder comes first, so its zenity is found before an installed one; the rest of
    // PATH stays usable.
    TScopedEnv path("PATH", tools.Path() + ":" + std::string(std::getenv("PATH")));
    engine = std::make_unique<TBackupEngine>(base.Path());
    picked = Post("/api/zarvik/backup/pick-folder", {{"initialPath", base.Path() + "backups"}});
    engine.reset();
  }
  EXPECT_EQ(picked, Json({{"ok", true}, {"path", "/media/usb/Backups"}}));
  const std::string args = ReadFile(tools.File("args"));
  EXPECT_NE(args.find("--directory\n"), std::string::npos);
  // The request named the folder without a final slash. The slash is added because zenity would
  // otherwise take the last part for a file name.
  EXPECT_NE(args.find("--filename=" + base.Path() + "backups/\n"), std::string::npos);

  TTempFolder home;
  fs::create_directories(home.File("Dropbox"));
  fs::create_directories(home.File("My Drive"));
  Json drives;
  {
    TScopedEnv home_env("HOME", home.Path());
    // The Dropbox folder can now be found in two ways, under the home folder and through this
    // variable, so listing both would give three drives instead of two.
    TScopedEnv one_drive("OneDrive", home.File("Dropbox"));  // the same root is offered once
    engine = std::make_unique<TBackupEngine>(base.Path());
    drives = Get("/api/zarvik/backup/status")["detectedDrives"];
    engine.reset();
  }
  ASSERT_EQ(drives.size(), 2u) << drives.dump();
  EXPECT_EQ(drives[0], Json({{"name", "Google Drive"},
                             {"path", home.File("My Drive") + "/Zarvik Backups/apotrax-pos"},
                             {"root", home.File("My Drive")}}));
  // The shared root is kept under the name OneDrive, not as Dropbox.
  EXPECT_EQ(drives[1]["name"], "OneDrive");
  EXPECT_EQ(drives[1]["root"], home.File("Dropbox"));
}

}  // namespace
}  // namespace apotrax::testing
