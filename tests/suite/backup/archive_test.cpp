// The sealed backup file and the archive document: checked against an
// independent Python implementation both ways, and case by case for the
// designed answers to damaged, truncated and foreign files.
#include "suite/backup/archive.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "tests/support/temp_folder.h"
#include "zarvik_settings.h"

namespace apotrax::suite::backup {
namespace {

using testing::ReadFile;
using testing::TTempFolder;
using testing::WriteFile;

// An exit code of -1 means the command did not end by itself, for instance because a signal
// stopped it.
struct TScriptRun {
  int exit_code = -1;
  std::string output;
};

// Runs the Python implementation with `input` on its standard input.
TScriptRun RunVectors(const TTempFolder& folder, const std::string& arguments, const std::string& input) {
  // Each run in a folder reuses the same two files, so runs must follow one another, and the
  // output must be read before the next one starts.
  const std::string in_path = folder.File("vectors.in");
  const std::string out_path = folder.File("vectors.out");
  WriteFile(in_path, input);
  // `arguments` reaches the shell as it is, so callers quote what needs it. The paths stand in
  // single quotes and must not contain one themselves.
  const std::string command =
      std::string("python3 '") + BACKUP_VECTORS_SCRIPT + "' " + arguments + " < '" + in_path + "' > '" + out_path + "'";
  const int status = std::system(command.c_str());
  TScriptRun run;
  // std::system returns a wait status, not the exit code; the code has to be taken out of it.
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.output = ReadFile(out_path);
  return run;
}

// Two shell words, each in single quotes, placed right after the subcommand for both "open" and
// "seal".
std::string Labels() {
  return std::string("'") + settings::kBackupKeyLabel + "' '" + settings::kBackupMacLabel + "'";
}

// Archive texts of interesting lengths: empty, one byte, one block, a block
// and a byte, and several blocks with multi-byte UTF-8.
const std::vector<std::string>& SampleArchives() {
  static const std::vector<std::string> samples = {
      "",
      "{",
      std::string(32, 'x'),
      std::string(33, 'y'),
      R"({"magic":"ZARVIK_BACKUP_ARCHIVE_V1","appSlug":"apotrax-pos","note":"Amoxicillin 500 mg \u00b5 caf)"
      "\xC3\xA9 \xE2\x80\x94 end\"}",
  };
  return samples;
}

TEST(BackupArchive, python_opens_our_files_and_we_open_its_files) {
  TTempFolder folder;
  const std::string password = "p\xC3\xA4ss word 42";  // blank and UTF-8 inside, used as given
  for (const std::string& archive : SampleArchives()) {
    SCOPED_TRACE("archive of " + std::to_string(archive.size()) + " bytes");
    // Ours, with fresh random salt and IV, opened by Python.
    const std::string ours = SealBackup(archive, password);
    // The password contains a blank, so it needs the quotes to stay one argument.
    const TScriptRun opened = RunVectors(folder, "open " + Labels() + " '" + password + "'", ours);
    EXPECT_EQ(opened.exit_code, 0) << opened.output;
    EXPECT_EQ(opened.output, archive);

    // Python's, with a salt and IV of its own choosing here, opened by us;
    // sealing with the same salt and IV gives the same file byte for byte.
    const std::string salt = RandomBytes(kSaltBytes);
    const std::string iv = RandomBytes(kIvBytes);
    const TScriptRun theirs =
        RunVectors(folder, "seal " + Labels() + " '" + password + "' " + HexLower(salt) + " " + HexLower(iv), archive);
    // An ASSERT, since without a sealed file the comparisons that follow would mean nothing.
    ASSERT_EQ(theirs.exit_code, 0);
    const TOpenedBackup back = OpenBackup(theirs.output, password);
    ASSERT_TRUE(back.ok) << back.error;
    EXPECT_EQ(back.archive_text, archive);
    // Once salt and IV are fixed, sealing is deterministic, so every byte can be compared: layout,
    // hex case, MAC and Base64.
    EXPECT_EQ(SealBackupWith(archive, password, salt, iv), theirs.output);

    // Both refuse the other's file under another password with the same words.
    EXPECT_EQ(OpenBackup(theirs.output, "another").error, kWrongPassword);
    const TScriptRun refused = RunVectors(folder, "open " + Labels() + " another", ours);
    // A Python script that crashes also exits with 1, but its traceback goes to standard error.
    // The comparison of the output is what proves a deliberate refusal.
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_EQ(refused.output, kWrongPassword);
  }
}

TEST(BackupArchive, layout_of_a_sealed_file) {
  const std::string archive(33, 'a');
  const std::string file = SealBackup(archive, "secret");
  // An ASSERT, because the fixed offsets below only make sense behind the eight characters of the
  // magic.
  ASSERT_EQ(file.substr(0, 8), "ZVKBKP1|");
  EXPECT_EQ(file.find_first_of("\r\n"), std::string::npos);
  // magic, 32 salt digits, bar, 32 iv digits, bar, 64 mac digits, bar, Base64.
  EXPECT_EQ(file[8 + 32], '|');
  // The bars fall at 8 + 32 = 40, 40 + 1 + 32 = 73 and 73 + 1 + 64 = 138, so the Base64 starts at
  // 139.
  EXPECT_EQ(file[8 + 32 + 1 + 32], '|');
  EXPECT_EQ(file[8 + 32 + 1 + 32 + 1 + 64], '|');
  const std::string body = file.substr(8 + 32 + 1 + 32 + 1 + 64 + 1);
  // Base64 turns 3 bytes into 4 characters, so 33 bytes give 44 without padding. The ciphertext is
  // as long as the archive: encryption adds no block padding.
  EXPECT_EQ(body.size(), 44u);  // 33 ciphertext bytes
  std::string ciphertext;
  ASSERT_TRUE(Base64Decode(body, ciphertext));
  EXPECT_EQ(ciphertext.size(), 33u);
  EXPECT_NE(ciphertext, archive);
  // The range covers salt, IV and MAC with the bars between them, 130 characters, and allows
  // lower-case hex only.
  for (const char c : file.substr(8, 32 + 1 + 32 + 1 + 64))
    EXPECT_TRUE(c == '|' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << c;

  // Fresh salt and IV every time; both copies open.
  const std::string again = SealBackup(archive, "secret");
  // These 66 characters are the salt, a bar, the IV and a bar. The MAC is left out of the
  // comparison.
  EXPECT_NE(again.substr(8, 66), file.substr(8, 66));
  EXPECT_TRUE(OpenBackup(file, "secret").ok);
  EXPECT_TRUE(OpenBackup(again, "secret").ok);
}

TEST(BackupArchive, open_answers_the_designed_message_for_every_fault) {
  const std::string archive = R"({"magic":"ZARVIK_BACKUP_ARCHIVE_V1","files":[]})";
  const std::string good = SealBackup(archive, "secret");
  const std::size_t mac_at = 8 + 32 + 1 + 32 + 1;
  const std::size_t body_at = mac_at + 64 + 1;
  // Puts a different character in place that is valid both as a hex digit and in Base64, for
  // example '7' to '0' or '0' to '1'. The file stays well formed, so the change can be noticed
  // only by the MAC check and not while the fields are parsed.
  auto flip = [&](std::size_t at) {
    std::string copy = good;
    copy[at] = copy[at] == '0' ? '1' : (copy[at] == 'A' ? 'B' : '0');
    return copy;
  };
  std::string upper = good;
  // Stops before the body, because case carries meaning in Base64 but not in hex.
  for (std::size_t i = 8; i < body_at; ++i) upper[i] = static_cast<char>(std::toupper(upper[i]));
  std::string random_bytes = RandomBytes(4096);

  struct TCase {
    const char* what;
    std::string text;
    std::string password;
    const char* error;  // nullptr: opens
  };
  // The cases follow the stages of opening. A wrong magic is not a backup, too few bars are
  // incomplete, and a field that does not decode is damaged. Whatever decodes but fails the MAC is
  // answered as a wrong password, since a MAC mismatch cannot tell a different key from altered
  // data. Cutting four characters removes a whole Base64 group, so that case still decodes and
  // gets as far as the MAC.
  const TCase cases[] = {
      {"blank line before, CR LF after", "\n" + good + "\r\n", "secret", nullptr},
      {"upper-case hex in salt, iv and mac", upper, "secret", nullptr},
      {"only the magic", "ZVKBKP1|", "secret", kIncomplete},
      {"two bars after the magic", "ZVKBKP1|aa|bb", "secret", kIncomplete},
      {"31-character salt",
       "ZVKBKP1|" + std::string(31, 'a') + "|" + std::string(32, 'b') + "|" + std::string(64, 'c') + "|QUJD", "secret",
       kDamaged},
      {"salt that is not hex", "ZVKBKP1|" + std::string(31, 'a') + "g|" + good.substr(8 + 33), "secret", kDamaged},
      {"Base64 with a lone sextet", good + "A", "secret", kDamaged},
      {"other magic", "ZVKBKP2|" + good.substr(8), "secret", kNotABackup},
      {"random bytes", random_bytes, "secret", kNotABackup},
      {"empty file", "", "secret", kNotABackup},
      {"wrong password", good, "Secret", kWrongPassword},
      {"empty password", good, "", kWrongPassword},
      {"salt changed", flip(8), "secret", kWrongPassword},
      {"iv changed", flip(8 + 33), "secret", kWrongPassword},
      {"mac changed", flip(mac_at + 10), "secret", kWrongPassword},
      {"ciphertext changed", flip(body_at + 2), "secret", kWrongPassword},
      {"ciphertext truncated by a block", good.substr(0, good.size() - 4), "secret", kWrongPassword},
      {"truncated inside the mac", good.substr(0, mac_at + 20), "secret", kIncomplete},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    const TOpenedBackup opened = OpenBackup(c.text, c.password);
    if (c.error == nullptr) {
      ASSERT_TRUE(opened.ok) << opened.error;
      EXPECT_EQ(opened.archive_text, archive);
    } else {
      EXPECT_FALSE(opened.ok);
      EXPECT_EQ(opened.error, c.error);
      // A refused file must not hand out any text, not even a partly decrypted one.
      EXPECT_TRUE(opened.archive_text.empty());
    }
  }
}

TEST(BackupArchive, byte_routines) {
  // RFC 4648 test vectors, both ways.
  const std::pair<const char*, const char*> vectors[] = {{"", ""},
                                                         {"f", "Zg=="},
                                                         {"fo", "Zm8="},
                                                         {"foo", "Zm9v"},
                                                         {"foob", "Zm9vYg=="},
                                                         {"fooba", "Zm9vYmE="},
                                                         {"foobar", "Zm9vYmFy"}};
  for (const auto& [plain, encoded] : vectors) {
    SCOPED_TRACE(plain);
    EXPECT_EQ(Base64Encode(plain), encoded);
    std::string decoded;
    ASSERT_TRUE(Base64Decode(encoded, decoded));
    EXPECT_EQ(decoded, plain);
  }
  struct TDecode {
    const char* text;
    bool ok;
    const char* bytes;
  };
  // Each character carries 6 bits. "Zm9vYg" ends in two characters, 12 bits, enough for one more
  // byte; "Zm9vY" ends in one, and 6 bits cannot fill a byte.
  const TDecode decodes[] = {
      {"  Zm9v\r\nYmFy \n", true, "foobar"},  // trimmed, line breaks skipped
      {"Zm 9v*Yg==", true, "foob"},           // strays skipped
      {"Zm9vYg", true, "foob"},               // padding may be left off
      {"Zm9vY", false, ""},                   // a lone sextet cannot be a byte
      {"Zg==Zg==", false, ""},                // data after the padding
      {"====", false, ""},
  };
  for (const TDecode& d : decodes) {
    SCOPED_TRACE(d.text);
    std::string out;
    EXPECT_EQ(Base64Decode(d.text, out), d.ok);
    // The output is compared only after success; what a failed decode leaves in it is not laid
    // down here.
    if (d.ok) {
      EXPECT_EQ(out, d.bytes);
    }
  }

  // The explicit length is needed because the first byte is zero and would otherwise end the
  // string at once.
  EXPECT_EQ(HexLower(std::string("\x00\x7f\xab\xff", 4)), "007fabff");
  std::string bytes;
  EXPECT_TRUE(HexToBytes("00Ab", bytes));
  EXPECT_EQ(bytes, std::string("\x00\xab", 2));
  // Refused are an empty text, an odd number of digits, letters beyond f and a "0x" prefix.
  for (const char* bad : {"", "abc", "zz", "0x"}) EXPECT_FALSE(HexToBytes(bad, bytes)) << bad;

  const std::string mac(64, 'a');
  // Blanks around the MAC and the case of its digits do not count.
  EXPECT_TRUE(MacEquals(mac, " " + std::string(64, 'A') + "\n"));
  EXPECT_FALSE(MacEquals(mac, std::string(63, 'a') + "b"));
  EXPECT_FALSE(MacEquals(mac.substr(1), mac.substr(1)));  // both 63 long: unequal by rule

  struct TName {
    const char* name;
    const char* part;
  };
  // Both kinds of slash separate parts, whatever the platform. A name whose last part is empty,
  // "." or ".." gives an empty result, which stands for no usable name.
  const TName names[] = {{"apotrax_pos.sqlite3", "apotrax_pos.sqlite3"},
                         {"../../etc/passwd", "passwd"},
                         {"C:\\data\\zarvik_business.json", "zarvik_business.json"},
                         {"a/b\\c", "c"},
                         {"", ""},
                         {"..", ""},
                         {"x/.", ""},
                         {"dir/", ""}};
  for (const TName& n : names) EXPECT_EQ(FilePart(n.name), n.part) << n.name;

  TTempFolder folder;
  std::string read;
  EXPECT_FALSE(ReadFileBytes(folder.File("missing"), read));
  // The zero byte in the middle shows that contents are handled by length and not as a C string.
  WriteFile(folder.File("bytes"), std::string("a\0b", 3));
  ASSERT_TRUE(ReadFileBytes(folder.File("bytes"), read));
  EXPECT_EQ(read, std::string("a\0b", 3));
}

TEST(BackupArchive, archive_document_round_trip_and_verification) {
  const TArchiveHeader header{"apotrax-pos", "ApotraxPOS", "1.2.0", "2026-06-15 10:30:00", "ZVM-0123456789AB"};
  // "SQLite format 3" has 15 characters; with the zero byte and the 0x01 that makes the 17
  // expected as "size" below. The zero byte also checks that binary content survives the round
  // trip.
  const std::vector<TArchiveFile> files = {{"apotrax_pos.sqlite3", "sqlite", std::string("SQLite format 3\0\x01", 17)},
                                           {"zarvik_business.json", "json", "{\"name\":\"Caf\xC3\xA9\"}"}};
  const std::string text = BuildArchiveText(header, files);
  // ordered_json keeps the keys in the order of the text. The plain json type sorts them, and the
  // comparison of the key order would then prove nothing.
  const auto document = nlohmann::ordered_json::parse(text);
  std::vector<std::string> keys;
  for (const auto& [key, value] : document.items()) keys.push_back(key);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"magic", "appSlug", "appName", "version", "createdAt", "machineId", "files"}));
  std::vector<std::string> entry_keys;
  for (const auto& [key, value] : document["files"][0].items()) entry_keys.push_back(key);
  EXPECT_EQ(entry_keys, (std::vector<std::string>{"name", "kind", "size", "sha256", "dataBase64"}));
  EXPECT_EQ(document["files"][0]["size"], 17);

  const TReadArchive read = ReadArchive(text, "apotrax-pos");
  ASSERT_TRUE(read.ok) << read.error;
  EXPECT_EQ(read.created_at, "2026-06-15 10:30:00");
  EXPECT_EQ(read.version, "1.2.0");
  ASSERT_EQ(read.files.size(), 2u);
  EXPECT_EQ(read.files[0].bytes, files[0].bytes);
  EXPECT_EQ(read.files[1].kind, "json");

  // Changes a copy of the parsed document and returns it as text, so the cases cannot affect one
  // another.
  auto with = [&](const std::function<void(nlohmann::ordered_json&)>& change) {
    auto copy = document;
    change(copy);
    return copy.dump();
  };
  // Pretty-printed, every "/" written as "\/" (a third file whose Base64 is
  // all slashes) and a name spelled with \u escapes.
  std::string escaped_slashes = with([](auto& d) {
    // This entry has neither "size" nor "sha256", so the reader must accept a file without them.
    // Four slashes are four sextets of 63, 24 one-bits, and decode to three 0xff bytes.
    d["files"].push_back({{"name", "c.json"}, {"kind", "json"}, {"dataBase64", "////"}});
  });
  escaped_slashes = nlohmann::ordered_json::parse(escaped_slashes).dump(2);
  // After the insertion the slash stands at at + 1, so the step of 2 goes past it. A smaller step
  // would find the same slash again and never end.
  for (std::size_t at = 0; (at = escaped_slashes.find('/', at)) != std::string::npos; at += 2)
    escaped_slashes.insert(at, "\\");
  escaped_slashes.replace(escaped_slashes.find("c.json"), 6, "\\u0063.json");
  // `inserted` right after the opening quote of the first file's Base64.
  const auto in_first_data = [&](const std::string& inserted) {
    std::string changed = text;
    // The key with its quotes is 12 characters and the colon one more, so the search from + 13
    // finds the opening quote of the value; + 1 goes just behind it.
    changed.insert(changed.find('"', changed.find("\"dataBase64\"") + 13) + 1, inserted);
    return changed;
  };
  struct TCase {
    const char* what;
    std::string text;
    const char* error;  // nullptr: accepted
    std::size_t files = 0;
  };
  // The table separates three outcomes. Text that is not a JSON document, or not an object, is no
  // backup at all. A flaw in a single entry names the file concerned; this includes a bad escape
  // inside its data, whereas a raw line break there spoils the whole document. Entries with
  // unusable names are passed over, and the archive is still accepted. The slug is trimmed and
  // lower-cased before it is compared and shown, so " Other-App " is reported as 'other-app'.
  const TCase cases[] = {
      {"not JSON", "not json", kNotABackup},
      {"an array", "[]", kNotABackup},
      {"other magic", with([](auto& d) { d["magic"] = "ZARVIK_BACKUP_ARCHIVE_V2"; }),
       "Unsupported backup archive version."},
      {"other application", with([](auto& d) { d["appSlug"] = " Other-App "; }),
       "This backup belongs to 'other-app' and cannot be restored into 'apotrax-pos'."},
      {"no slug", with([](auto& d) { d.erase("appSlug"); }), nullptr, 2},
      {"files not an array", with([](auto& d) { d["files"] = "x"; }), "Backup archive contains no restorable files."},
      {"entry not Base64", with([](auto& d) { d["files"][1]["dataBase64"] = "Zm9vY"; }),
       "This backup file appears damaged (zarvik_business.json)."},
      {"entry without data", with([](auto& d) { d["files"][1].erase("dataBase64"); }),
       "This backup file appears damaged (zarvik_business.json)."},
      {"digest mismatch", with([](auto& d) { d["files"][0]["sha256"] = std::string(64, '0'); }),
       "Backup file appears damaged or incomplete (apotrax_pos.sqlite3)."},
      {"digest in upper case", with([](auto& d) {
         // The lambda's parameter is generic, so `template` is needed for get<std::string> to be
         // read as a template call.
         d["files"][0]["sha256"] = base::UpperAscii(d["files"][0]["sha256"].template get<std::string>());
       }),
       nullptr, 2},
      {"unusable names are ignored", with([](auto& d) {
         d["files"][0]["name"] = "..";
         d["files"][1]["name"] = "x/../y.json";
         // An entry that is not an object at all is skipped like one with an unusable name.
         d["files"].push_back(7);
       }),
       nullptr, 0},
      {"a path is reduced to its last part", with([](auto& d) { d["files"][1]["name"] = "C:\\data\\b.json"; }), nullptr,
       2},
      // The document as other writers may lay it out.
      {"indented, slashes escaped, a name in \\u escapes", escaped_slashes, nullptr, 3},
      {"text after the document", text + " {}", kNotABackup},
      {"cut off inside the data", text.substr(0, text.size() / 2), kNotABackup},
      {"a raw line break inside a string", in_first_data("\n"), kNotABackup},
      {"a bad escape in the data", in_first_data("\\q"), "This backup file appears damaged (apotrax_pos.sqlite3)."},
      {"data that is not a string", with([](auto& d) { d["files"][1]["dataBase64"] = 12; }),
       "This backup file appears damaged (zarvik_business.json)."},
      {"nesting deeper than any archive", std::string(100000, '[') + std::string(100000, ']'), kNotABackup},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    const TReadArchive r = ReadArchive(c.text, "apotrax-pos");
    if (c.error == nullptr) {
      ASSERT_TRUE(r.ok) << r.error;
      EXPECT_EQ(r.files.size(), c.files);
    } else {
      EXPECT_FALSE(r.ok);
      EXPECT_EQ(r.status, 422);
      EXPECT_EQ(r.error, c.error);
      // In several cases only the second entry is bad, and still the first is not handed out: an
      // archive is accepted whole or not at all.
      EXPECT_TRUE(r.files.empty());
    }
  }
  // The table checks only how many files come back, so the shortened name is compared here.
  EXPECT_EQ(ReadArchive(with([](auto& d) { d["files"][1]["name"] = "C:\\data\\b.json"; }), "apotrax-pos").files[1].name,
            "b.json");
  const TReadArchive escaped = ReadArchive(escaped_slashes, "apotrax-pos");
  ASSERT_EQ(escaped.files.size(), 3u);
  // The escaped slashes must be undone before the Base64 is decoded, or the bytes would differ.
  EXPECT_EQ(escaped.files[0].bytes, files[0].bytes);
  EXPECT_EQ(escaped.files[2].name, "c.json");
  EXPECT_EQ(escaped.files[2].bytes, "\xff\xff\xff");
}

// The part after the last separator is trimmed as the whole name is, so an
// accepted name never starts or ends with a blank or control character and
// reads back the same once written again ("x\\\bb.json" in JSON is an x, a
// backslash, then a backspace before "b.json"); what trims to "." or ".." is
// ignored like those names themselves.
TEST(BackupArchive, a_name_after_a_separator_is_trimmed_and_survives_a_rewrite) {
  const TArchiveHeader header{"apotrax-pos", "ApotraxPOS", "1.2.0", "2026-06-15 10:30:00", "ZVM-0123456789AB"};
  auto document = nlohmann::ordered_json::parse(BuildArchiveText(header, {{"a.json", "json", "{}"}}));
  // raw is the inside of a JSON string with its escapes still unread; files is the number of
  // entries expected to remain, and name what the first is called.
  const struct {
    const char* raw;
    std::size_t files;
    const char* name;
  } cases[] = {{R"(x\\\bb.json)", 1, "b.json"},
               {R"(x/ \t c.json \u0001)", 1, "c.json"},
               {"x/ .. ", 0, ""},
               {R"(x\\ . )", 0, ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    document["files"][0]["name"] = nlohmann::ordered_json::parse(std::string("\"") + c.raw + "\"");
    const TReadArchive read = ReadArchive(document.dump(), "apotrax-pos");
    // A name that is ignored does not make the archive invalid: it reads as ok with no files.
    ASSERT_TRUE(read.ok) << read.error;
    ASSERT_EQ(read.files.size(), c.files);
    if (c.files == 0) continue;
    EXPECT_EQ(read.files[0].name, c.name);
    // Writes the accepted files out and reads them again. A name that was not fully trimmed the
    // first time would come back changed here.
    const TReadArchive again = ReadArchive(BuildArchiveText(header, read.files), "apotrax-pos");
    ASSERT_EQ(again.files.size(), 1u);
    EXPECT_EQ(again.files[0].name, c.name);
  }
}

}  // namespace
}  // namespace apotrax::suite::backup
