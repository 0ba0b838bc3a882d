/*
 * Loads and saves the suite's JSON data files so that an interrupted save does not leave a
 * half-written file under the real name. A save writes a temporary file beside the target, flushes
 * it, renames it over the target and flushes the folder; failures throw base::TFailure. Reading
 * reports trouble in the TJsonRead result instead, and KeepBrokenFile can then move an unusable
 * file aside before a save replaces it. Nothing here takes a lock, so callers must order their own
 * load, change and save.
 */
#include "suite/core/data_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <regex>
#include <system_error>

#include "base/failure.h"
#include "base/json_depth.h"
#include "base/text.h"
#include "platform/clock.h"

namespace apotrax::suite {

// Bad text comes back as a discarded value, which callers must test for. Nesting is checked before
// parsing, so text that is too deep never builds a tree.
Json ParseJsonText(std::string_view text) {
  if (!base::JsonNestingWithin(text)) return Json(Json::value_t::discarded);
  try {
    return Json::parse(text, nullptr, /*allow_exceptions=*/false);
  } catch (const Json::exception&) {
    // A number no double can hold (1e400) throws even when exceptions are off.
    return Json(Json::value_t::discarded);
  }
}
namespace {

constexpr const char* kSaveFailed =
    "A suite data file could not be saved. Nothing was changed; check the disk and try again.";
// RemoveStaleTemporaryFiles spells this marker out again in its pattern; change both together.
constexpr const char* kTempMarker = ".tmp-";

std::string ErrnoText(int error) {
  return std::error_code(error, std::generic_category()).message();
}

[[noreturn]] void Fail(const std::string& step, const std::string& path, int error) {
  throw base::TFailure(kSaveFailed, step + " " + path + ": " + ErrnoText(error));
}

// write may accept only part of the data: if it takes 60 of 100 bytes, the next round sends the
// remaining 40. An interrupted call consumed nothing and is simply repeated.
void WriteAll(int fd, std::string_view content, const std::string& path) {
  while (!content.empty()) {
    const ssize_t written = ::write(fd, content.data(), content.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      Fail("writing", path, errno);
    }
    content.remove_prefix(static_cast<std::size_t>(written));
  }
}

// "data/a.json" gives "data" and "a.json", a bare "a.json" gives "." as its folder, and "/a.json"
// gives "/" where a plain cut would leave an empty folder.
std::pair<std::string, std::string> SplitPath(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return {".", path};
  return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

// A rename is a change to the folder, so without this flush a power cut could bring the old entry
// back.
void SyncFolder(const std::string& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) Fail("opening the folder", folder, errno);
  const int synced = ::fsync(fd);
  const int error = errno;
  ::close(fd);
  // EINVAL is accepted because some file systems cannot flush a folder at all.
  if (synced != 0 && error != EINVAL) Fail("flushing the folder", folder, error);
}

}  // namespace

void WriteFileAtomically(const std::string& path, std::string_view content) {
  // The process id keeps processes apart and this counter keeps calls within one process apart, so
  // concurrent saves do not share a temporary file.
  static std::atomic<unsigned long> serial{0};
  const auto [folder, name] = SplitPath(path);
  // It must lie in the target's folder, since rename works only within one file system. Saving
  // data/a.json may use data/.a.json.tmp-812-3.
  const std::string temp =
      folder + "/." + name + kTempMarker + std::to_string(::getpid()) + "-" + std::to_string(++serial);
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) Fail("creating", temp, errno);
  try {
    // The umask can take bits away from the mode given to open; this sets exactly 0600.
    if (::fchmod(fd, 0600) != 0) Fail("protecting", temp, errno);
    WriteAll(fd, content, temp);
    // Flushed before the rename, or after a power cut the real name could point to a file whose
    // content never reached the disk.
    if (::fsync(fd) != 0) Fail("flushing", temp, errno);
  } catch (...) {
    ::close(fd);
    ::unlink(temp.c_str());
    throw;
  }
  // Some file systems report a failed write only at close, so the target is not touched until this
  // succeeds.
  if (::close(fd) != 0) {
    const int error = errno;
    ::unlink(temp.c_str());
    Fail("closing", temp, error);
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const int error = errno;
    ::unlink(temp.c_str());
    Fail("replacing", path, error);
  }
  SyncFolder(folder);
}

std::string DataFileText(const Json& value) {
  return value.dump(2, ' ', false, Json::error_handler_t::replace);
}

TJsonRead ReadJsonFile(const std::string& path, TJsonKind kind) {
  TJsonRead result;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // A missing file is no fault: the result keeps its default state and no problem text.
    if (errno == ENOENT) return result;
    result.state = TJsonRead::TState::kBroken;
    result.problem = "cannot be opened: " + ErrnoText(errno);
    return result;
  }
  std::string text;
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      ::close(fd);
      result.state = TJsonRead::TState::kBroken;
      result.problem = "cannot be read: " + ErrnoText(error);
      return result;
    }
    if (got == 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  // Set to broken in advance, so each early return below needs only a problem text; kGood is set
  // once every check has passed. An empty file fails to parse and so counts as broken, not as
  // missing.
  result.state = TJsonRead::TState::kBroken;
  if (!base::JsonNestingWithin(text)) {
    result.problem = "nested deeper than " + std::to_string(base::kMaxJsonNesting) + " levels";
    return result;
  }
  try {
    // Exceptions stay on here, unlike in ParseJsonText, because the error carries the byte
    // position.
    result.value = Json::parse(text);
  } catch (const Json::parse_error& e) {
    // The parser's own message quotes the text near the error; the file may
    // hold secrets, so only the position is kept.
    result.problem = "malformed JSON at byte " + std::to_string(e.byte);
    result.value = Json();
    return result;
  } catch (const Json::exception&) {
    // Well-formed text holding a number no double can hold (1e400).
    result.problem = "holds a number too large to read";
    result.value = Json();
    return result;
  }
  // Valid JSON of the wrong kind is broken too, so a caller expecting an array is never handed an
  // object.
  const bool fits = kind == TJsonKind::kObject ? result.value.is_object() : result.value.is_array();
  if (!fits) {
    result.problem = kind == TJsonKind::kObject ? "does not hold a JSON object" : "does not hold a JSON array";
    result.value = Json();
    return result;
  }
  result.state = TJsonRead::TState::kGood;
  return result;
}

std::string KeepBrokenFile(const std::string& path) {
  const platform::TLocalTime now = platform::NowLocal();
  const std::string stamp =
      base::Format("%04d%02d%02d-%02d%02d%02d", now.year, now.month, now.day, now.hour, now.minute, now.second);
  const auto [folder, name] = SplitPath(path);
  // A second file kept within the same second gets "-2" after the stamp, the next "-3", so earlier
  // copies survive.
  for (int attempt = 1;; ++attempt) {
    std::string kept = name;
    kept.append(".broken-").append(stamp);
    if (attempt > 1) kept.append("-").append(std::to_string(attempt));
    const std::string target = folder + '/' + kept;
    struct stat info {};
    // rename would silently replace an existing target, hence this test. lstat also counts a
    // dangling symbolic link as taken.
    if (::lstat(target.c_str(), &info) == 0) continue;
    if (::rename(path.c_str(), target.c_str()) != 0) {
      // The file has gone meanwhile, so there is nothing to keep and the returned name is empty.
      if (errno == ENOENT) return {};
      throw base::TFailure(kSaveFailed, "keeping " + path + " aside: " + ErrnoText(errno));
    }
    SyncFolder(folder);
    return kept;
  }
}

// The pattern accepts any process id, so run this only while nobody is saving in the folder;
// removing a live temporary file would make that save's rename fail.
void RemoveStaleTemporaryFiles(const std::string& folder) {
  static const std::regex kTempName(R"(^\..+\.tmp-[0-9]+-[0-9]+$)");
  std::error_code ec;
  // A folder that cannot be opened gives an empty loop, not an exception.
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    const std::string name = entry.path().filename().string();
    if (std::regex_match(name, kTempName) && entry.is_regular_file(ec)) std::filesystem::remove(entry.path(), ec);
  }
}

}  // namespace apotrax::suite
