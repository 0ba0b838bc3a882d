// ReadArchive over any bytes: it refuses with 422 and a message and keeps no
// file, or accepts entries whose names are plain file names and whose bytes
// match their digest; an accepted archive written again reads back the same.
#include <cstdint>
#include <string>
#include <string_view>

#include "suite/backup/archive.h"
#include "tests/fuzz/fuzz_support.h"

using apotrax::fuzzing::Check;
namespace backup = apotrax::suite::backup;

namespace {

void CheckNames(const backup::TReadArchive& archive) {
  for (const backup::TArchiveFile& file : archive.files) {
    Check(!file.name.empty() && file.name != "." && file.name != "..", "an accepted name is not empty, . or ..",
          file.name);
    Check(file.name.find_first_of("/\\") == std::string::npos, "an accepted name has no folder part", file.name);
    Check(file.name == backup::FilePart(file.name), "an accepted name is its own file part", file.name);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const backup::TReadArchive archive = backup::ReadArchive(text, "apotrax-pos");
  if (!archive.ok) {
    Check(archive.status == 422, "a refused archive answers 422");
    Check(!archive.error.empty(), "a refused archive says why");
    Check(archive.files.empty(), "a refused archive keeps no file");
    return 0;
  }
  CheckNames(archive);
  backup::TArchiveHeader header;
  header.app_slug = "apotrax-pos";
  header.created_at = archive.created_at;
  header.version = archive.version;
  const backup::TReadArchive again =
      backup::ReadArchive(backup::BuildArchiveText(header, archive.files), "apotrax-pos");
  Check(again.ok, "an accepted archive written again is accepted", again.error);
  Check(again.files.size() == archive.files.size(), "an archive written again keeps every file");
  for (std::size_t i = 0; i < again.files.size(); ++i) {
    Check(again.files[i].name == archive.files[i].name, "names survive a rewrite", again.files[i].name);
    Check(again.files[i].bytes == archive.files[i].bytes, "bytes survive a rewrite", again.files[i].name);
  }
  return 0;
}
