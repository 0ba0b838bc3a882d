// Copies in the remote cloud, against a scripted fake of the maker's service
// reached through ZARVIK_ENDPOINTS: upload with a run, list, restore, delete.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sqlite3.h>

#include <filesystem>

#include "suite/backup/archive.h"
#include "suite/outbound/http_client.h"
#include "tests/suite/backup/backup_fixture.h"
#include "tests/support/http_fake_server.h"
#include "zarvik_settings.h"

namespace apotrax::testing {
namespace {

using suite::backup::Base64Decode;
using suite::backup::Base64Encode;

// libcurl is set up once before any thread, as the engine's main does.
const bool kCurlReady = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;

// Gives the 32-byte digest as 64 lowercase hex digits. The buffer has room for the largest digest
// OpenSSL makes, so only the returned length is used.
std::string Sha256Hex(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr);
  return suite::backup::HexLower(std::string(reinterpret_cast<const char*>(digest), length));
}

// Adds a scripted cloud service to the backup fixture. The engine finds it through the
// environment, so the variables and the endpoints file must be in place before the base SetUp
// starts the engine. TearDown stops the engine before the fake is destroyed.
class CloudTest : public BackupTest {
 protected:
  // Members are initialized in the order they are declared, so endpoints_file must stay above
  // endpoints, which uses it. The base class has already made config_home by then.
  CloudTest()
      : endpoints_file(config_home.File("endpoints.json")),
        endpoints("ZARVIK_ENDPOINTS", endpoints_file),
        api_base("ZARVIK_API_BASE", "http://127.0.0.1:9") {}
  void SetUp() override {
    // A fatal failure in SetUp makes gtest skip the test body, so no test goes on to use an engine
    // that was never built.
    ASSERT_TRUE(kCurlReady);
    // Only the cloud-backup service points at the fake; the API base points
    // nowhere, and cloud calls must not follow it.
    WriteFile(endpoints_file, Json({{"cloud-backup", fake.Url("")}}).dump());
    BackupTest::SetUp();
  }
  // Takes requests in the order they arrived. A missing one fails the test and gives a null value
  // instead of reading past the end.
  Json Body(std::size_t index) {
    const auto received = fake.Received();
    EXPECT_GT(received.size(), index);
    return received.size() > index ? Json::parse(received[index].body, nullptr, false) : Json();
  }
  // The expected lists are not alphabetical, so comparing them checks the order of the fields as
  // well as which ones are sent.
  std::vector<std::string> Keys(const Json& object) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : object.items()) keys.push_back(key);
    return keys;
  }
  // Works out the proof separately from the engine: the label, the application name, the account
  // and the password, joined with bars and hashed. The account must be given in its normalized
  // form, trimmed and in lowercase.
  std::string Proof(const std::string& account, const std::string& password) {
    return Sha256Hex(std::string(suite::settings::kVaultProofLabel) + "apotrax-pos|" + account + "|" + password);
  }

  TFakeServer fake;
  std::string endpoints_file;
  TScopedEnv endpoints;
  TScopedEnv api_base;
};

// Checks both sides of an upload: what the run reports to its caller and what the service
// received.
TEST_F(CloudTest, a_run_uploads_the_sealed_file_with_the_account_and_proof) {
  // The answer has to be scripted before the run, which calls the service while its own request is
  // still open.
  fake.Script({200, "application/json", "{\"ok\":true,\"backup_id\":\"b-1\"}"});
  const Json run =
      Post("/api/zarvik/backup/run-now",
           {{"passphrase", "till-secret"}, {"uploadToCloud", true}, {"cloudEmail", " Owner@Example.COM "}});
  EXPECT_EQ(run["cloudSaved"], true);
  EXPECT_EQ(run["cloudError"], "");
  EXPECT_EQ(run["message"],
            "Backup saved safely to Device & Remote Cloud (" + run["fileName"].get<std::string>() + ").");

  const auto received = fake.Received();
  // ASSERT, since the checks below index the first request.
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].method, "POST");
  EXPECT_EQ(received[0].path, "/api/suite/apotrax-pos/cloud-backup/upload");
  EXPECT_EQ(received[0].Header("User-Agent"), "ZarvikSuite/1.2.0 (linux64)");
  const Json body = Body(0);
  EXPECT_EQ(Keys(body), (std::vector<std::string>{"email", "machine_id", "vault_proof", "filename", "device_name",
                                                  "app_version", "backup_base64"}));
  EXPECT_EQ(body["email"], "owner@example.com");
  EXPECT_EQ(body["machine_id"], engine->Manager().MachineId());
  EXPECT_EQ(body["vault_proof"], Proof("owner@example.com", "till-secret"));
  EXPECT_EQ(body["filename"], run["fileName"]);
  EXPECT_EQ(body["app_version"], "1.2.0");
  std::string uploaded;
  ASSERT_TRUE(Base64Decode(body["backup_base64"].get<std::string>(), uploaded));
  EXPECT_EQ(uploaded, ReadFile(run["localPath"]));  // the sealed file, never the archive
  // The address was given only with the run, yet it is kept in the settings.
  const Json config = Get("/api/zarvik/backup/status")["config"];
  EXPECT_EQ(config["lastCloudBackupAt"], "2026-06-15 10:30:00");
  EXPECT_EQ(config["cloudEmail"], "owner@example.com");
}

// A cloud failure must never cost the local copy, so each case also opens the file that was saved.
TEST_F(CloudTest, a_failed_upload_turns_the_run_into_a_warning_and_keeps_the_local_copy) {
  // With the cloud turned on in the settings, the runs below upload without asking for it in their
  // requests.
  Post("/api/zarvik/backup/config", {{"passphrase", "till-secret"}, {"remoteCloudEnabled", true}});
  struct TCase {
    const char* what;
    TScriptedAnswer answer;
    std::string note;
  };
  TScriptedAnswer hang_up;
  hang_up.close_without_answer = true;
  // A usable error from the service is trimmed and shown as it is; otherwise the note gives the
  // HTTP code. The first row shows that a 200 answer whose ok is false still counts as a failure.
  const TCase cases[] = {
      {"ok false without error",
       {200, "application/json", "{\"ok\":false}"},
       "Remote Cloud upload did not complete (code 200)."},
      {"error from the service",
       {507, "application/json", "{\"ok\":false,\"error\":\"  Storage quota full \"}"},
       "Storage quota full"},
      {"answer that is not JSON",
       {502, "text/html", "<html>bad gateway</html>"},
       "Remote Cloud upload did not complete (code 502)."},
      {"no answer", hang_up,
       "Could not connect to Remote Cloud right now. Your backup is still saved safely on this device."},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    fake.Script(c.answer);
    const Json run = Post("/api/zarvik/backup/run-now", Json::object());
    EXPECT_EQ(run["status"], "warning");
    EXPECT_EQ(run["cloudSaved"], false);
    EXPECT_EQ(run["cloudError"], c.note);
    // The message still says the device copy is safe and adds the cloud problem after it, unlike
    // the message for records that could not be copied.
    EXPECT_EQ(run["message"], "Backup saved safely on this device (" + run["fileName"].get<std::string>() +
                                  "). Remote Cloud note: " + c.note);
    EXPECT_EQ(suite::backup::OpenBackup(ReadFile(run["localPath"]), "till-secret").ok, true);
  }
  // Without an e-mail the account is the machine id, and the body says so.
  const Json body = Body(0);
  EXPECT_EQ(body["email"], "");
  // The machine id is put in lowercase for the proof, as an e-mail would be.
  EXPECT_EQ(body["vault_proof"], Proof(base::LowerAscii(engine->Manager().MachineId()), "till-secret"));
  // Four failed uploads leave the time of the last cloud backup empty.
  EXPECT_EQ(Get("/api/zarvik/backup/status")["config"]["lastCloudBackupAt"], "");
}

// Both routes hand on the service's status and body, while bad input and a lost connection get
// answers of the engine's own.
TEST_F(CloudTest, status_and_delete_are_relayed_as_the_service_answered) {
  // 207 is an unlikely code for the engine to choose itself, so seeing it shows that the service's
  // status was passed through.
  fake.Script({207, "application/json", "{\"ok\":true,\"backups\":[{\"id\":\"b-1\"}]}"});
  // No password anywhere: no proof at all.
  Json relayed = engine->CallJson("POST", "/api/zarvik/backup/cloud/status", Json::object(), 207);
  EXPECT_EQ(relayed, Json::parse("{\"ok\":true,\"backups\":[{\"id\":\"b-1\"}]}"));
  EXPECT_EQ(fake.Received()[0].path, "/api/suite/apotrax-pos/cloud-backup/status");
  EXPECT_EQ(Keys(Body(0)), (std::vector<std::string>{"email", "machine_id"}));

  fake.Script({401, "application/json", "{\"ok\":false,\"error\":\"Vault proof does not match.\"}"});
  relayed = engine->CallJson("POST", "/api/zarvik/backup/cloud/delete",
                             {{"backupId", " b 1/x "}, {"cloudEmail", "a@b.co"}, {"passphrase", "till-secret"}}, 401);
  EXPECT_EQ(relayed["error"], "Vault proof does not match.");
  // The id " b 1/x " is trimmed, then its space becomes %20 and its slash %2F, so it remains one
  // path segment and cannot change the route.
  EXPECT_EQ(fake.Received()[1].path, "/api/suite/apotrax-pos/cloud-backup/delete/b%201%2Fx");
  EXPECT_EQ(Body(1)["vault_proof"], Proof("a@b.co", "till-secret"));

  EXPECT_EQ(Post("/api/zarvik/backup/cloud/delete", Json::object(), 422)["error"], "Missing backup ID.");
  // The stored password never deletes a copy: without one typed now nothing is asked of the service.
  Post("/api/zarvik/backup/config", {{"passphrase", "till-secret"}});
  // One value is empty and the other has three characters, one short of the minimum.
  for (const char* typed : {"", "abc"}) {
    SCOPED_TRACE(typed);
    EXPECT_EQ(Post("/api/zarvik/backup/cloud/delete", {{"backupId", "b-1"}, {"passphrase", typed}}, 422)["error"],
              "Enter your Backup Password (at least 4 characters) to delete this cloud backup.");
  }
  // Still only the status call and the first delete, so the refused requests never reached the
  // service.
  EXPECT_EQ(fake.Received().size(), 2u);
  TScriptedAnswer hang_up;
  hang_up.close_without_answer = true;
  fake.Script(hang_up);
  // Both routes turn a dropped connection into 503, each with its own wording.
  EXPECT_EQ(Post("/api/zarvik/backup/cloud/status", Json::object(), 503)["error"],
            "Could not connect to Remote Cloud right now. Check your internet connection.");
  EXPECT_EQ(Post("/api/zarvik/backup/cloud/delete", {{"backupId", "b-1"}, {"passphrase", "till-secret"}}, 503)["error"],
            "Could not connect to Remote Cloud right now.");
}

// Uses a sale made after the backup as the marker: one sale means the store is untouched, none
// means the copy was restored.
TEST_F(CloudTest, a_cloud_copy_restores_into_the_running_engine) {
  const std::int32_t product = Stock("AMX500", 40);
  const Json run = Post("/api/zarvik/backup/run-now", {{"passphrase", "till-secret"}});
  {
    // The block releases the lock early, because Scalar below takes the same mutex and would block
    // on it if this thread still held it.
    std::lock_guard<std::mutex> lock(engine->PharmacyLock());
    SellOk(engine->Store(), Cart({{product, 5, ""}}));
  }
  // Read once here, so the fake can send back exactly the file the run produced.
  const std::string file = ReadFile(run["localPath"]);

  EXPECT_EQ(Post("/api/zarvik/backup/cloud/restore", Json::object(), 422)["error"],
            "Select a Remote Cloud backup to restore.");
  // The stored password is never used for a restore, and nothing is asked of the service without one.
  EXPECT_EQ(Post("/api/zarvik/backup/cloud/restore", {{"backupId", "b-1"}}, 422)["error"],
            "Enter your Backup Password (at least 4 characters) to unlock and restore this cloud backup.");
  EXPECT_TRUE(fake.Received().empty());

  struct TCase {
    const char* what;
    TScriptedAnswer answer;
    Json request;
    long status;
    std::string error;  // "" for a relayed or successful answer
  };
  // A refusal by the service keeps its own status. An unreadable answer gives 502, a blank copy
  // 404, and a copy the password does not open 403. The last row wraps a good copy in an array, so
  // the shape of the answer alone must be enough to refuse it.
  const TCase cases[] = {
      {"service refuses",
       {401, "application/json", "{\"ok\":false,\"error\":\"Not your vault.\"}"},
       {{"backupId", "b-1"}, {"passphrase", "till-secret"}},
       401,
       "Not your vault."},
      {"answer that is not JSON",
       {200, "text/plain", "surprise"},
       {{"backupId", "b-1"}, {"passphrase", "till-secret"}},
       502,
       "Could not read Remote Cloud backup."},
      {"empty copy",
       {200, "application/json", "{\"backup_base64\":\"  \"}"},
       {{"backupId", "b-1"}, {"passphrase", "till-secret"}},
       404,
       "Remote Cloud backup copy was empty."},
      {"wrong password",
       {200, "application/json", Json({{"backup_base64", Base64Encode(file)}}).dump()},
       {{"backupId", "b-1"}, {"passphrase", "not-the-one"}},
       403,
       "Incorrect backup password or damaged backup file."},
      {"answer nested too deep",
       {200, "application/json", "{\"a\":" + std::string(100, '[') + std::string(100, ']') + "}"},
       {{"backupId", "b-1"}, {"passphrase", "till-secret"}},
       502,
       "Could not read Remote Cloud backup."},
      {"answer that is an array",
       {200, "application/json", "[{\"backup_base64\":\"" + Base64Encode(file) + "\"}]"},
       {{"backupId", "b-1"}, {"passphrase", "till-secret"}},
       502,
       "Could not read Remote Cloud backup."},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    fake.Script(c.answer);
    EXPECT_EQ(Post("/api/zarvik/backup/cloud/restore", c.request, c.status)["error"], c.error);
    // The sale must survive each failed attempt, which shows that nothing was replaced before the
    // copy had been fully accepted.
    EXPECT_EQ(Scalar("SELECT COUNT(*) AS v FROM dispense_sales;"), 1);
  }

  // The same copy as in the wrong password row, now with the right one, so the password alone
  // makes the difference.
  fake.Script({200, "application/json", Json({{"backup_base64", Base64Encode(file)}}).dump()});
  const Json restored = Post("/api/zarvik/backup/cloud/restore",
                             {{"backupId", "b-7"}, {"cloudEmail", "a@b.co"}, {"passphrase", "till-secret"}});
  EXPECT_EQ(restored["ok"], true);
  EXPECT_EQ(Scalar("SELECT COUNT(*) AS v FROM dispense_sales;"), 0);
  const auto received = fake.Received();
  // Earlier cases left their own requests in the list, so the newest one is taken from the end.
  EXPECT_EQ(received.back().path, "/api/suite/apotrax-pos/cloud-backup/download/b-7");
  const Json body = Json::parse(received.back().body);
  EXPECT_EQ(Keys(body), (std::vector<std::string>{"email", "machine_id", "vault_proof", "as_json"}));
  EXPECT_EQ(body["as_json"], true);
  // The proof follows the e-mail given with this request, not the machine id.
  EXPECT_EQ(body["vault_proof"], Proof("a@b.co", "till-secret"));
  // Nothing of the download is left behind.
  EXPECT_TRUE(std::filesystem::is_empty(base.Path() + "updates"));
}

// A store of about 100 MB: its cloud copy is far larger than an answer kept
// in memory may be, and still comes back whole.
TEST_F(CloudTest, a_copy_of_a_100_mb_store_that_was_uploaded_is_restored) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // Sealing, encoding and restoring 100 MB under a sanitizer outlasts the
  // engine's answer deadline; the optimised build runs it in every check.
  GTEST_SKIP() << "too slow under a sanitizer; run in the optimised build";
#endif
  const std::int32_t product = Stock("AMX500", 40);
  {
    // Random bytes, so the size is what it says whatever handles the copy.
    std::lock_guard<std::mutex> lock(engine->PharmacyLock());
    // A second connection to the live database file. The pharmacy lock is held meanwhile, so code
    // in the engine that takes this lock does not use the store at the same time.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(base.File("data/apotrax_pos.sqlite3").c_str(), &db), SQLITE_OK);
    char* error = nullptr;
    // The recursive query counts from 1 to 100 and adds one row for each number, with 1,000,000
    // random bytes in each, about 100 MB in all.
    EXPECT_EQ(sqlite3_exec(db,
                           "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100) "
                           "INSERT INTO supplier_returns (return_date, supplier_name, medicine_name, qty, reason) "
                           "SELECT '2026-06-01', 'Bulk', 'Row ' || i, 1, randomblob(1000000) FROM n;",
                           nullptr, nullptr, &error),
              SQLITE_OK)
        << (error ? error : "");
    // The message belongs to SQLite and needs its own free call, which accepts null when there was
    // no error.
    sqlite3_free(error);
    sqlite3_close(db);
  }
  fake.Script({200, "application/json", "{\"ok\":true,\"backup_id\":\"b-big\"}"});
  const Json run = Post("/api/zarvik/backup/run-now", {{"passphrase", "till-secret"}, {"uploadToCloud", true}});
  ASSERT_EQ(run["cloudSaved"], true) << run["cloudError"];
  // Random bytes do not compress, so the backup file must be larger than the 100,000,000 bytes
  // that were put in.
  EXPECT_GT(run["sizeBytes"].get<std::int64_t>(), 100'000'000);
  {
    std::lock_guard<std::mutex> lock(engine->PharmacyLock());
    // Made after the backup, so a successful restore has to remove it.
    SellOk(engine->Store(), Cart({{product, 5, ""}}));
  }
  // The service answers with the very copy it was sent.
  std::string answer;
  {
    // The block frees this copy of the very large request before the restore starts.
    const auto received = fake.Received();
    ASSERT_EQ(received.size(), 1u);
    const std::string& upload = received[0].body;
    const std::size_t at = upload.find("\"backup_base64\":\"");
    ASSERT_NE(at, std::string::npos);
    // The marker is 17 characters long, so an offset of 16 starts at the quote that opens the
    // value. The rest of the upload then supplies the value and the closing brace, which works
    // only while backup_base64 is the last field sent.
    answer = "{\"ok\":true,\"backup_base64\":" + upload.substr(at + 16);
  }
  // Base64 turns three bytes into four characters, so 100 MB grows to over 133 MB. Without this
  // check a raised limit could let the test pass without covering the large-answer path.
  ASSERT_GT(answer.size(), suite::kMaxAnswerBytes);
  fake.Script({200, "application/json", std::move(answer)});
  const Json restored =
      Post("/api/zarvik/backup/cloud/restore", {{"backupId", "b-big"}, {"passphrase", "till-secret"}});
  EXPECT_EQ(restored["ok"], true) << restored.dump();
  EXPECT_EQ(Scalar("SELECT COUNT(*) AS v FROM dispense_sales;"), 0);
  // Counts only rows whose blob has its full length, so a shortened copy would be noticed.
  EXPECT_EQ(Scalar("SELECT COUNT(*) AS v FROM supplier_returns WHERE length(reason) = 1000000;"), 100);
  EXPECT_TRUE(std::filesystem::is_empty(base.Path() + "updates"));
}

}  // namespace
}  // namespace apotrax::testing
