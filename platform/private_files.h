#pragma once
// Files that hold patient and sales data are for the user running the engine
// alone: folders are created 0700 and files 0600, whatever the process umask.
// Folders and files that already exist keep their mode; nothing here changes
// the mode of something it did not create.
#include <string>
#include <string_view>

namespace apotrax::platform {

inline constexpr unsigned kPrivateFolderMode = 0700;
inline constexpr unsigned kPrivateFileMode = 0600;

// Creates the folder and any missing parents, each new one with mode 0700.
// Throws std::filesystem::filesystem_error when a folder cannot be created or
// a file stands where a folder should be.
void CreatePrivateFolders(const std::string& folder);

// Writes `content` byte for byte to `file_path`, replacing any earlier content.
// Missing folders are created 0700 and a new file 0600. Throws
// std::runtime_error when the file cannot be opened or written.
void WritePrivateFile(const std::string& file_path, std::string_view content);

// Creates an empty file with mode 0600 when nothing exists at the path yet
// (missing folders 0700); an existing file is left as it is. Throws
// std::runtime_error when the file cannot be created.
void EnsurePrivateFile(const std::string& file_path);

}  // namespace apotrax::platform
