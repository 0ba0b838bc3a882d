// OpenBackup over any bytes and any password: it answers one of its four
// messages and no archive, or opens; an opened file seals back, with its own
// salt and IV, to a file that opens to the same archive.
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "suite/backup/archive.h"
#include "tests/fuzz/fuzz_support.h"

using apotrax::fuzzing::Check;
namespace backup = apotrax::suite::backup;

// The input is "<password> NUL <file text>"; without a NUL byte the password
// is "fuzz" and the whole input is the file (so a plain sealed file is a seed).
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string_view password = "fuzz";
  std::string_view file = input;
  if (const std::size_t nul = input.find('\0'); nul != std::string_view::npos && nul <= 64) {
    password = input.substr(0, nul);
    file = input.substr(nul + 1);
  }
  const backup::TOpenedBackup opened = backup::OpenBackup(file, password);
  if (!opened.ok) {
    Check(opened.archive_text.empty(), "a refused file yields no archive");
    Check(opened.error == backup::kNotABackup || opened.error == backup::kIncomplete ||
              opened.error == backup::kDamaged || opened.error == backup::kWrongPassword,
          "a refusal is one of the four designed messages", opened.error);
    return 0;
  }
  Check(opened.error.empty(), "an opened file carries no error");
  // The salt and IV as the file gives them (upper or lower case hex).
  std::string_view text = file;
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 32) text.remove_prefix(1);
  std::string salt;
  std::string iv;
  Check(backup::HexToBytes(text.substr(8, 32), salt) && backup::HexToBytes(text.substr(41, 32), iv),
        "an opened file has hex salt and iv");
  const std::string resealed = backup::SealBackupWith(opened.archive_text, password, salt, iv);
  const backup::TOpenedBackup again = backup::OpenBackup(resealed, password);
  Check(again.ok && again.archive_text == opened.archive_text, "a resealed archive opens to the same text");
  return 0;
}
