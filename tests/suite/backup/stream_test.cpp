// Backups written and read as a stream: the file is byte for byte what the
// whole-buffer construction gives for the same inputs, a store of several
// megabytes goes through a run and a restore, and a streamed open answers
// the designed messages.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sqlite3.h>

#include <filesystem>
#include <random>

#include "suite/backup/archive.h"
#include "tests/suite/backup/backup_fixture.h"
#include "zarvik_settings.h"

namespace apotrax::suite::backup {
namespace {

using testing::BackupTest;
using testing::TTempFolder;

// Gives the 32 raw digest bytes, not hex text. ReferenceSeal feeds the result straight back in as
// key material, so a caller that needs a readable digest passes it through Hex.
std::string Sha256(std::string_view data) {
  unsigned char digest[32];
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<const char*>(digest), 32);
}

// Two lower-case digits per byte, high half first, so the byte 0xAF becomes "af". The loop
// variable is unsigned because a plain char of 0x80 or more could be negative and index before the
// start of the digit table.
std::string Hex(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::string B64(std::string_view bytes) {
  // EVP_EncodeBlock writes padded groups of four and then a NUL, which the extra byte makes room
  // for. Seven bytes of input give (7 + 2) / 3 * 4 + 1 = 13 here; the call returns 12 and the
  // resize drops the NUL. Empty input ends as an empty string.
  std::string out((bytes.size() + 2) / 3 * 4 + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// The construction written out whole, with one-shot primitives only: the
// archive text held in memory, one digest per keystream block.
std::string ReferenceSeal(const TArchiveHeader& h, const std::vector<std::pair<TArchiveFile, std::string>>& files,
                          const std::string& password, const std::string& salt, const std::string& iv) {
  // The JSON is joined by hand and nothing is escaped, so the header fields and file names given
  // to this function must hold no quotes or backslashes. The order of the members matters as well,
  // since the result is compared byte for byte.
  std::string text = "{\"magic\":\"ZARVIK_BACKUP_ARCHIVE_V1\",\"appSlug\":\"" + h.app_slug + "\",\"appName\":\"" +
                     h.app_name + "\",\"version\":\"" + h.version + "\",\"createdAt\":\"" + h.created_at +
                     "\",\"machineId\":\"" + h.machine_id + "\",\"files\":[";
  for (std::size_t i = 0; i < files.size(); ++i) {
    const auto& [file, bytes] = files[i];
    // The size and the digest are those of the raw file bytes, not of their Base64 text.
    text += (i ? ",{\"name\":\"" : "{\"name\":\"") + file.name + "\",\"kind\":\"" + file.kind +
            "\",\"size\":" + std::to_string(bytes.size()) + ",\"sha256\":\"" + Hex(Sha256(bytes)) +
            "\",\"dataBase64\":\"" + B64(bytes) + "\"}";
  }
  text += "]}";
  // The first digest takes the label, the password and the salt; the loop then hashes the raw key
  // with password and salt 4096 times more, which makes 4097 digests in all.
  std::string key = Sha256(settings::kBackupKeyLabel + password + salt);
  for (int k = 0; k < 4096; ++k) key = Sha256(key + password + salt);
  // The MAC key comes from the finished key under a label of its own, so encryption and
  // authentication do not share a key.
  const std::string mac_key = Sha256(settings::kBackupMacLabel + key + salt);
  // Text is encrypted in place by XOR with one digest per 32 bytes, and the last block uses just
  // as many bytes as are left. A text of 70 bytes takes three blocks and 6 bytes of the third.
  for (std::size_t at = 0; at < text.size(); at += 32) {
    std::string counter(8, '\0');
    // The counter is the block number, not the byte offset, as eight bytes with the highest first.
    // Block 258 ends in the bytes 1 and 2, after six zero bytes.
    for (int k = 0; k < 8; ++k) counter[k] = static_cast<char>((at / 32) >> (56 - 8 * k));
    const std::string block = Sha256(key + iv + counter);
    for (std::size_t k = 0; k < 32 && at + k < text.size(); ++k)
      text[at + k] = static_cast<char>(text[at + k] ^ block[k]);
  }
  // The MAC is taken after encryption and covers the raw salt, iv and ciphertext, not the hex and
  // Base64 forms that end up in the file.
  const std::string message = "ZVKBKP1|" + salt + iv + text;
  unsigned char mac[32];
  unsigned int length = 0;
  HMAC(EVP_sha256(), mac_key.data(), static_cast<int>(mac_key.size()),
       reinterpret_cast<const unsigned char*>(message.data()), message.size(), mac, &length);
  // With a salt and iv of 16 bytes, the part before the Base64 is 8 + 33 + 33 + 65 = 139
  // characters long, separators included.
  return "ZVKBKP1|" + Hex(salt) + "|" + Hex(iv) + "|" + Hex(std::string(reinterpret_cast<char*>(mac), 32)) + "|" +
         B64(text);
}

// The standard fixes the sequence of mt19937 for a given seed, so the same seed gives the same
// bytes on each run. The result may hold NUL and any other byte value, so it has to be handled by
// length and not as a C string.
std::string RandomText(std::size_t size, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out(size, '\0');
  for (char& c : out) c = static_cast<char>(gen());
  return out;
}

// A failed read is recorded without stopping the test; the comparison made by the caller then runs
// on whatever was read.
std::string ReadAll(const std::string& path) {
  TBytes bytes;
  EXPECT_TRUE(ReadFileBytes(path, bytes)) << path;
  return bytes;
}

TEST(BackupStream, a_streamed_file_equals_the_whole_buffer_construction_and_opens_as_a_stream) {
  TTempFolder folder;
  // Sizes around the pieces the stream works in: none, one short group, and
  // several megabytes that do not end on a piece.
  const std::string database = "SQLite format 3" + RandomText(5 * 1024 * 1024 + 7, 1);
  testing::WriteFile(folder.File("store.sqlite3"), database);
  const TArchiveHeader header{"apotrax-pos", "ApotraxPOS", "1.2.0", "2026-06-15 10:30:00", "ZVM-0123456789AB"};
  // This entry names a file on disk and its size and leaves the bytes empty, while the two JSON
  // entries carry their bytes in memory and no path. One archive so covers both kinds of source,
  // and the last entry covers a file with no content.
  TArchiveFile store_file{"apotrax_pos.sqlite3", "sqlite", {}, folder.File("store.sqlite3"), database.size()};
  const std::vector<TArchiveFile> files = {store_file,
                                           {"zarvik_business.json", "json", "{\"name\":\"x\"}", {}, 0},
                                           {"zarvik_customers.json", "json", "", {}, 0}};
  // Salt and iv are fixed here because the output can be compared with the reference only when
  // both sides use the same ones.
  const std::string salt = RandomText(16, 2), iv = RandomText(16, 3);
  const std::string sealed = folder.File("copy.zvkbkp");
  const std::uint64_t size = WriteSealedBackupWith(sealed, header, files, "pass word", salt, iv);
  const std::string written = ReadAll(sealed);
  EXPECT_EQ(size, written.size());
  // The database content is passed separately, since files[0].bytes is empty for an entry that is
  // read from disk.
  const std::string reference =
      ReferenceSeal(header, {{files[0], database}, {files[1], files[1].bytes}, {files[2], ""}}, "pass word", salt, iv);
  // The lengths are compared first, and the contents through EXPECT_TRUE, so that a mismatch does
  // not print megabytes of text as EXPECT_EQ would.
  ASSERT_EQ(written.size(), reference.size());
  EXPECT_TRUE(written == reference) << "the streamed file differs from the whole-buffer construction";
  // The whole-buffer calls give the same bytes too.
  EXPECT_TRUE(SealBackupWith(BuildArchiveText(header, files), "pass word", salt, iv) == reference);

  // The folder starts out empty and is the one given to the opens below, so a decoded copy left
  // behind can be seen.
  const std::string temps = folder.Path() + "temps";
  std::filesystem::create_directories(temps);
  {
    // The inner block ends the life of the archive before the folder is checked. While it lives,
    // its first entry is a path to a decoded copy, which must be read inside the block.
    const TReadArchive read = ReadBackupFile(sealed, "pass word", "apotrax-pos", temps);
    ASSERT_TRUE(read.ok) << read.error;
    ASSERT_EQ(read.files.size(), 3u);
    ASSERT_FALSE(read.files[0].path.empty()) << "the database stays in a file of its own";
    EXPECT_EQ(read.files[0].size, database.size());
    EXPECT_TRUE(ReadAll(read.files[0].path) == database);
    EXPECT_EQ(read.files[1].bytes, "{\"name\":\"x\"}");
    EXPECT_EQ(read.files[2].bytes, "");
  }
  EXPECT_TRUE(std::filesystem::is_empty(temps)) << "the decoded copies go with the archive";

  // The designed answers from a file, as from a text.
  const std::string body_start = written.substr(0, 139);
  std::string flipped = written;
  // Swapping one letter for another keeps the length and the Base64 valid, so the expected answer
  // is the one for a wrong password and not the one for damage. If the letter is already A it
  // becomes B, so the text does change.
  flipped[written.size() / 2] = flipped[written.size() / 2] == 'A' ? 'B' : 'A';
  struct TCase {
    const char* what;
    std::string text;
    const char* password;
    const char* error;  // nullptr: opens
  };
  // The short salt comes from leaving out character 8, the first hex digit after the magic, so 31
  // digits remain before the separator. The cut Base64 has its last character replaced by "=A",
  // which puts a letter after padding.
  const TCase cases[] = {
      {"blank line before, CR LF after", "\n  " + written + "\r\n", "pass word", nullptr},
      {"wrong password", written, "other", kWrongPassword},
      {"a byte of the ciphertext changed", flipped, "pass word", kWrongPassword},
      {"only the magic", "ZVKBKP1|", "pass word", kIncomplete},
      {"a short salt", "ZVKBKP1|" + written.substr(9), "pass word", kDamaged},
      {"not a backup", "hello", "pass word", kNotABackup},
      {"cut in the Base64", written.substr(0, written.size() - 1) + "=A", "pass word", kDamaged},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    testing::WriteFile(folder.File("case.zvkbkp"), c.text);
    const TReadArchive read = ReadBackupFile(folder.File("case.zvkbkp"), c.password, "apotrax-pos", temps);
    if (c.error == nullptr) {
      EXPECT_TRUE(read.ok) << read.error;
    } else {
      EXPECT_FALSE(read.ok);
      // Each refusal has the same status, damage and wrong password alike; just the message tells
      // them apart.
      EXPECT_EQ(read.status, 403);
      EXPECT_EQ(read.error, c.error);
      // The whole-text open agrees.
      EXPECT_EQ(OpenBackup(c.text, c.password).error, c.error);
    }
  }
}

TEST_F(BackupTest, a_store_of_several_megabytes_goes_through_a_run_and_a_restore) {
  Stock("KEEP-1", 5);
  {
    // Products with long names until the store holds several megabytes.
    std::lock_guard<std::mutex> lock(engine->PharmacyLock());
    // The rows are written through a second connection while the engine's lock is held. The block
    // ends, and the lock with it, before the requests below are sent.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(engine->Service().DatabasePath().c_str(), &db), SQLITE_OK);
    // Wait up to five seconds for a database lock held by another connection instead of failing at
    // once with SQLITE_BUSY.
    sqlite3_busy_timeout(db, 5000);
    // hex(randomblob(400)) is 800 characters, so 6000 rows bring about 4.8 million bytes of names.
    ASSERT_EQ(sqlite3_exec(db,
                           "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 6000) "
                           "INSERT INTO products (sku_code, product_name, sell_price_kes, created_at) "
                           "SELECT 'BULK-' || i, hex(randomblob(400)), 10, '2026-06-15 10:00:00' FROM n;",
                           nullptr, nullptr, nullptr),
              SQLITE_OK)
        << sqlite3_errmsg(db);
    sqlite3_close(db);
  }
  // One product from Stock and 6000 from the insert. The exact count makes sure the bulk rows are
  // in before the backup is taken.
  const std::int64_t products = Scalar("SELECT count(*) AS v FROM products");
  ASSERT_EQ(products, 6001);
  const Json run = Post("/api/zarvik/backup/run-now", {{"passphrase", "secret-pass"}});
  ASSERT_EQ(run["status"], "ok") << run.dump();
  // File content is Base64 inside the archive text, and that text is Base64 again, so 4.8 million
  // bytes of names alone grow to about 8.5 million. The limit leaves ample room below that.
  EXPECT_GT(run["sizeBytes"].get<std::int64_t>(), 5'000'000);

  // A change made after the backup, which the restore has to undo. The count is checked first to
  // show that the product really was added.
  Stock("AFTER-1", 3);
  ASSERT_EQ(Scalar("SELECT count(*) AS v FROM products"), products + 1);
  const Json restored = Post("/api/zarvik/backup/restore",
                             {{"filePath", run["fileName"].get<std::string>()}, {"passphrase", "secret-pass"}});
  ASSERT_EQ(restored["ok"], true) << restored.dump();
  EXPECT_EQ(Scalar("SELECT count(*) AS v FROM products"), products);
  EXPECT_EQ(Scalar("SELECT count(*) AS v FROM products WHERE sku_code = 'AFTER-1'"), 0);
  // Nothing decoded is left behind in the temporary folder.
  for (const auto& entry : std::filesystem::directory_iterator(base.Path() + "updates"))
    EXPECT_EQ(entry.path().filename().string().rfind("restore_", 0), std::string::npos) << entry.path();
}

}  // namespace
}  // namespace apotrax::suite::backup
