#pragma once
// The sealed backup file and the archive document inside it.
//
// A backup file is one line of ASCII text:
//   "ZVKBKP1|" salt-hex "|" iv-hex "|" mac-hex "|" Base64(ciphertext)
// The archive document (JSON) is encrypted with a keystream of SHA-256 blocks
// in counter form under a key stretched from the password (4097 SHA-256
// rounds with the salt), and authenticated with HMAC-SHA-256 over the magic,
// salt, iv and ciphertext under a second key derived from the first. The
// construction is fixed: files written here must open in every installation
// built with the same three labels (cmake/suite_settings.cmake), and files of
// that construction made elsewhere must open here.
//
// Nothing here keeps state; every operation may run on any thread.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace apotrax::suite::backup {

using TBytes = std::string;  // raw bytes; std::string keeps copies and I/O simple

inline constexpr std::string_view kFileMagic = "ZVKBKP1|";
inline constexpr std::string_view kArchiveMagic = "ZARVIK_BACKUP_ARCHIVE_V1";
inline constexpr std::string_view kBackupExtension = ".zvkbkp";
inline constexpr std::size_t kSaltBytes = 16;
inline constexpr std::size_t kIvBytes = 16;
inline constexpr std::size_t kKeyBytes = 32;
inline constexpr int kStretchRounds = 4096;

// The four answers of OpenBackup that are not success, word for word.
inline constexpr const char* kNotABackup = "This file is not a valid Zarvik backup copy.";
inline constexpr const char* kIncomplete = "This backup file appears incomplete.";
inline constexpr const char* kDamaged = "This backup file appears damaged or incomplete.";
inline constexpr const char* kWrongPassword = "Incorrect backup password or damaged backup file.";

// `count` bytes from OpenSSL's random generator (salts and IVs). Throws
// std::runtime_error when the generator cannot deliver, rather than ever
// handing out predictable bytes.
TBytes RandomBytes(std::size_t count);

struct TBackupKeys {
  TBytes encryption;  // 32 bytes
  TBytes mac;         // 32 bytes
};
// K = SHA-256(key label | password | salt), then 4096 times
// K = SHA-256(K | password | salt); the MAC key is SHA-256(MAC label | K | salt).
TBackupKeys DeriveBackupKeys(std::string_view password, std::string_view salt);
// XOR with the blocks SHA-256(key | iv | j as 8 bytes big-endian); the same
// call encrypts and decrypts. `data` is changed in place.
void KeystreamXor(std::string_view key, std::string_view iv, std::string& data);
// HMAC-SHA-256 under `mac_key` over magic | salt | iv | ciphertext, as 64
// lower-case hex digits.
std::string BackupMac(std::string_view mac_key, std::string_view salt, std::string_view iv,
                      std::string_view ciphertext);

// The whole backup file text for the archive text, with a fresh salt and IV.
// The archive text is taken by value and encrypted in place, so a caller that
// moves it in holds one copy of a large archive instead of two.
std::string SealBackup(std::string archive_text, std::string_view password);
// The same with the salt and IV given (for tests that compare with another
// implementation of the construction).
std::string SealBackupWith(std::string archive_text, std::string_view password, std::string_view salt,
                           std::string_view iv);

struct TOpenedBackup {
  bool ok = false;
  std::string archive_text;  // only when ok
  std::string error;         // one of the four messages above when not ok
};
// Checks, in order: the magic, the three bars, the field widths, the hex and
// Base64 decoding, the MAC (a wrong password and a tampered file give the
// same answer); then decrypts.
TOpenedBackup OpenBackup(std::string_view file_text, std::string_view password);

std::string HexLower(std::string_view bytes);
// Empty or odd-length text, or a character other than 0-9, a-f, A-F, fails.
bool HexToBytes(std::string_view text, TBytes& out);
// Trimmed and lower-cased, both 64 characters, compared in time that does not
// depend on where they differ.
bool MacEquals(std::string_view a, std::string_view b);
// Standard alphabet, "=" padding, no line breaks.
std::string Base64Encode(std::string_view bytes);
// The same appended to `out` (no temporary copy of a large encoding).
void AppendBase64(std::string& out, std::string_view bytes);
// Trimmed; empty text gives no bytes; characters outside the alphabet
// (line breaks, blanks) are skipped; fails when what is left cannot be
// decoded (a lone sixth bit group, data after the padding).
bool Base64Decode(std::string_view text, TBytes& out);
// The whole file; false when it does not exist or cannot be read.
bool ReadFileBytes(const std::string& path, TBytes& out);

// The name of a file inside an archive or a request reduced to its last part
// after splitting at "/" and "\"; "" when that part is empty, "." or "..".
std::string FilePart(std::string_view name);

// One packed file of an archive. Its bytes are either held in `bytes` or,
// when `path` is not empty, in that file (a store copy: read and written in
// chunks, never held whole).
struct TArchiveFile {
  std::string name;  // file part only
  std::string kind;  // "sqlite" or "json"
  TBytes bytes;
  std::string path;
  std::uint64_t size = 0;  // the file's size when `path` is set
};

struct TArchiveHeader {
  std::string app_slug;
  std::string app_name;
  std::string version;
  std::string created_at;  // "yyyy-mm-dd hh:nn:ss"
  std::string machine_id;
};
// The archive document's text: the header members, then one entry per file
// with its size, SHA-256 and Base64, in the order given. Written directly
// rather than through a JSON tree so a large database is not copied again.
std::string BuildArchiveText(const TArchiveHeader& header, const std::vector<TArchiveFile>& files);

// Writes the sealed backup of the archive (header and files, as
// BuildArchiveText lays them out) to `path` in one pass with buffers of a
// fixed size: each file is read in chunks, encoded, encrypted, authenticated,
// encoded again and written, so memory does not grow with the store. The MAC
// field is filled in at the end; the file is written under a temporary name
// (0600), flushed and renamed into place, and the folder flushed. `between`
// is called between chunks (it may throw to abandon the run; nothing is left
// behind). Throws std::runtime_error when a file cannot be read or written.
// Returns the size of the file written.
std::uint64_t WriteSealedBackup(const std::string& path, const TArchiveHeader& header,
                                const std::vector<TArchiveFile>& files, std::string_view password,
                                const std::function<void()>& between = {});
// Copies a backup file to `path` in pieces, written as WriteSealedBackup
// writes its file (temporary name, 0600, flushed, renamed, folder flushed).
void CopyBackupFile(const std::string& source, const std::string& path);
// The same with the salt and IV given (tests compare with the whole-buffer
// construction).
std::uint64_t WriteSealedBackupWith(const std::string& path, const TArchiveHeader& header,
                                    const std::vector<TArchiveFile>& files, std::string_view password,
                                    std::string_view salt, std::string_view iv,
                                    const std::function<void()>& between = {});

// A verified archive, or the refusal that stops a restore before anything is
// written.
struct TReadArchive {
  bool ok = false;
  int status = 0;     // 422 when refused
  std::string error;  // the message shown to the user
  std::string created_at;
  std::string version;
  std::vector<TArchiveFile> files;  // entries with a usable name, in archive order
  // Removes the files of entries kept on disk when the last copy goes.
  std::shared_ptr<void> temporaries;
};
// Reads and verifies the whole document before anything is written: a JSON
// object, the archive magic, the application slug (empty is accepted), a
// "files" array, and every entry with a usable name decoding from Base64 and
// matching its recorded SHA-256 when one is given. Entries that are not
// objects or whose name is unusable (empty, ".", "..", or containing "..")
// are ignored.
TReadArchive ReadArchive(std::string_view archive_text, std::string_view app_slug);

// Opens the sealed backup file at `path` and reads its archive as a stream,
// with buffers of a fixed size: a first pass decodes the Base64 and checks the
// MAC, and only then a second one decrypts and reads the document. Each
// "dataBase64" member is decoded straight into a file of its own in
// `temp_folder` (named restore_*, 0600) with its SHA-256 taken on the way;
// an entry of kind "sqlite" or larger than 1 MiB stays there (`path`), others
// are read into `bytes`. The checks and answers are those of OpenBackup
// (status 403 with its message) and ReadArchive (422).
TReadArchive ReadBackupFile(const std::string& path, std::string_view password, std::string_view app_slug,
                            const std::string& temp_folder);

}  // namespace apotrax::suite::backup
