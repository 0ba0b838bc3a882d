// The suite's data files as they may be found on disk (edited by hand, cut
// short, brought back by a restore, nested deep): whatever a file holds, its
// read answers without crashing, nesting past the limit is always "broken",
// a good read holds the kind asked for, and what the program would write back
// reads again as the same value.
#include <cstdint>
#include <fstream>
#include <string>

#include "base/json_depth.h"
#include "suite/core/data_files.h"
#include "tests/fuzz/fuzz_support.h"

using apotrax::fuzzing::Check;
using apotrax::suite::Json;
using apotrax::suite::TJsonKind;
using apotrax::suite::TJsonRead;

namespace {

const apotrax::fuzzing::TScratchFolder& Scratch() {
  static const apotrax::fuzzing::TScratchFolder folder;
  return folder;
}

void CheckRead(const std::string& path, const std::string& text, TJsonKind kind) {
  const TJsonRead read = apotrax::suite::ReadJsonFile(path, kind);
  Check(read.state != TJsonRead::TState::kAbsent, "a file that exists is never read as absent");
  if (!apotrax::base::JsonNestingWithin(text))
    Check(read.state == TJsonRead::TState::kBroken, "a file nested past the limit is broken");
  if (read.state == TJsonRead::TState::kBroken) {
    Check(!read.problem.empty(), "a broken file says what is wrong");
    // The problem is one of the program's own sentences and never quotes the
    // file (it may hold secrets).
    static const char* const kProblems[] = {"malformed JSON at byte ", "nested deeper than ",
                                            "holds a number too large", "does not hold a JSON ", "cannot be read"};
    bool known = false;
    for (const char* problem : kProblems) known = known || read.problem.rfind(problem, 0) == 0;
    Check(known, "a broken file's problem is one of the program's own sentences", read.problem);
    if (read.problem.rfind("malformed JSON at byte ", 0) == 0)
      Check(read.problem.find_first_not_of("0123456789", 23) == std::string::npos, "only a byte position follows",
            read.problem);
    return;
  }
  Check(kind == TJsonKind::kObject ? read.value.is_object() : read.value.is_array(),
        "a good read has the kind asked for");
  const std::string written = apotrax::suite::DataFileText(read.value);
  Check(apotrax::base::JsonNestingWithin(written), "what is written back is within the limit");
  const Json again = apotrax::suite::ParseJsonText(written);
  Check(!again.is_discarded(), "what is written back parses");
  // Invalid UTF-8 is replaced on writing, so compare the written forms.
  Check(apotrax::suite::DataFileText(again) == written, "what is written back reads as the same value", written);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::string path = Scratch().Path() + "zarvik_data.json";
  {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << text;
  }
  CheckRead(path, text, TJsonKind::kObject);
  CheckRead(path, text, TJsonKind::kArray);
  const Json parsed = apotrax::suite::ParseJsonText(text);
  if (!apotrax::base::JsonNestingWithin(text)) Check(parsed.is_discarded(), "text nested past the limit is not parsed");
  return 0;
}
