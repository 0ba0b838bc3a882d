#include "platform/private_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace apotrax::platform {
namespace {

std::string ErrnoText(const std::string& what, int error) {
  return what + ": " + std::generic_category().message(error);
}

// Opens with the given flags and, for a new file, mode 0600 (the umask can
// only make it stricter); retries when a signal interrupts.
int OpenPrivate(const std::string& file_path, int flags) {
  int fd = -1;
  do {
    fd = ::open(file_path.c_str(), flags | O_CLOEXEC, static_cast<mode_t>(kPrivateFileMode));
  } while (fd < 0 && errno == EINTR);
  return fd;
}

void CreateParentFolders(const std::string& file_path) {
  const std::filesystem::path path(file_path);
  if (path.has_parent_path()) CreatePrivateFolders(path.parent_path().string());
}

}  // namespace

void CreatePrivateFolders(const std::string& folder) {
  // The missing folders, deepest first, found by walking up to the first
  // one that exists; then created from the top down.
  std::vector<std::filesystem::path> missing;
  std::filesystem::path path = std::filesystem::path(folder).lexically_normal();
  if (!path.empty() && !path.has_filename()) path = path.parent_path();  // "a/b/" names "a/b"
  std::error_code ec;
  while (!path.empty() && !std::filesystem::exists(path, ec)) {
    missing.push_back(path);
    if (!path.has_relative_path()) break;
    path = path.parent_path();
  }
  if (!path.empty() && std::filesystem::exists(path, ec) && !std::filesystem::is_directory(path, ec))
    throw std::filesystem::filesystem_error("cannot create a folder below a file", path,
                                            std::make_error_code(std::errc::not_a_directory));
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    // The umask can only take bits away, so a folder made here is 0700 or stricter.
    if (::mkdir(it->c_str(), static_cast<mode_t>(kPrivateFolderMode)) != 0 && errno != EEXIST)
      throw std::filesystem::filesystem_error("cannot create the folder", *it,
                                              std::error_code(errno, std::generic_category()));
  }
  if (!std::filesystem::is_directory(folder, ec))
    throw std::filesystem::filesystem_error("not a folder", folder, std::make_error_code(std::errc::not_a_directory));
}

void WritePrivateFile(const std::string& file_path, std::string_view content) {
  CreateParentFolders(file_path);
  const int fd = OpenPrivate(file_path, O_WRONLY | O_CREAT | O_TRUNC);
  if (fd < 0) throw std::runtime_error(ErrnoText("Could not open " + file_path + " for writing", errno));
  const char* data = content.data();
  std::size_t left = content.size();
  while (left > 0) {
    const ssize_t written = ::write(fd, data, left);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      const int error = errno;
      ::close(fd);
      throw std::runtime_error(ErrnoText("Could not write " + file_path, error));
    }
    data += written;
    left -= static_cast<std::size_t>(written);
  }
  if (::close(fd) != 0) throw std::runtime_error(ErrnoText("Could not write " + file_path, errno));
}

void EnsurePrivateFile(const std::string& file_path) {
  CreateParentFolders(file_path);
  const int fd = OpenPrivate(file_path, O_WRONLY | O_CREAT | O_EXCL);
  if (fd < 0) {
    if (errno == EEXIST) return;
    throw std::runtime_error(ErrnoText("Could not create " + file_path, errno));
  }
  ::close(fd);
}

}  // namespace apotrax::platform
