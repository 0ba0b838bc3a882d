#pragma once
// File digests shared by the suite (update verification, backups).
#include <string>

namespace apotrax::suite {

// SHA-256 of every byte of the file as 64 lower-case hexadecimal digits;
// empty text when the file does not exist or cannot be read.
std::string Sha256File(const std::string& path);

}  // namespace apotrax::suite
