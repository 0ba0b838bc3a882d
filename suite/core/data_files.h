#pragma once
// The suite's JSON data files on disk: whole-file atomic writes and reads that
// tell an absent file from one that cannot be used.
//
// A write never leaves a half-written file behind, even when the process is
// killed in the middle: the text goes to a temporary file in the same folder,
// which is flushed to the disk and then renamed over the old file, and the
// folder itself is flushed so the rename survives a power cut. Readers see the
// old file or the new one, never a mixture. Files are created 0600: they hold
// provider keys and customer details.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace apotrax::suite {

using Json = nlohmann::ordered_json;

enum class TJsonKind { kObject, kArray };

// JSON text from outside (a body, an answer of an outside service, a file)
// as a value, or a discarded value when it is malformed or nests deeper than
// base::kMaxJsonNesting. Never throws.
Json ParseJsonText(std::string_view text);

// Writes `content` as the whole file at `path` (see above). Throws
// base::TFailure when any step fails; the old file is then left as it was and
// the temporary file is removed.
void WriteFileAtomically(const std::string& path, std::string_view content);

// JSON text as the data files hold it: two-space indentation, invalid UTF-8
// replaced rather than failing the save.
std::string DataFileText(const Json& value);

struct TJsonRead {
  enum class TState {
    kAbsent,  // no file: the caller's fallback applies
    kGood,    // `value` holds the stored value
    kBroken,  // the file exists but cannot be read, does not parse, or holds the wrong kind
  };
  TState state = TState::kAbsent;
  Json value;
  // For kBroken: what is wrong, in words that never quote the file's content
  // (it may hold secrets), e.g. "malformed JSON at byte 12".
  std::string problem;
};
TJsonRead ReadJsonFile(const std::string& path, TJsonKind kind);

// Renames a broken file to "<name>.broken-<yyyymmdd-hhnnss>" (with "-2", "-3"
// ... when that name is taken) beside it and returns the new file name (no
// folder), or "" when the file is already gone. Throws base::TFailure when
// the rename fails.
std::string KeepBrokenFile(const std::string& path);

// Removes temporary files that a killed writer left in `folder`. Only names
// WriteFileAtomically makes are touched.
void RemoveStaleTemporaryFiles(const std::string& folder);

}  // namespace apotrax::suite
