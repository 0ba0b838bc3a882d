#pragma once
// Helpers shared by the fuzz programs: a private scratch folder on a memory
// file system, a strict UTF-8 check, splitting printed text into lines, and a
// check that stops the run with a message (libFuzzer then saves the input).
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace apotrax::fuzzing {

// Prints the broken invariant and aborts, so libFuzzer reports a crash and
// keeps the input that caused it.
[[noreturn]] inline void Fail(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "\nINVARIANT BROKEN: %s\n", what);
  if (!detail.empty()) std::fprintf(stderr, "  detail: %.*s\n", static_cast<int>(detail.size()), detail.data());
  std::abort();
}

inline void Check(bool condition, const char* what, std::string_view detail = {}) {
  if (!condition) Fail(what, detail);
}

// A folder made once per process under /dev/shm (a memory file system, so the
// store's fsync calls cost nothing) or the system temp folder, removed when
// the process exits normally. Path() ends in "/".
class TScratchFolder {
 public:
  TScratchFolder() {
    std::error_code ec;
    std::filesystem::path root = std::filesystem::is_directory("/dev/shm", ec) ? std::filesystem::path("/dev/shm")
                                                                                : std::filesystem::temp_directory_path();
    std::string pattern = (root / "apotrax-fuzz-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) Fail("cannot create the scratch folder", pattern);
    path_ = pattern + "/";
  }
  ~TScratchFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TScratchFolder(const TScratchFolder&) = delete;
  TScratchFolder& operator=(const TScratchFolder&) = delete;
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// Well-formed UTF-8 in the strict sense: no overlong forms, no surrogates,
// nothing above U+10FFFF, no truncated sequences.
inline bool IsValidUtf8(std::string_view text) {
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    std::size_t length = 0;
    char32_t min = 0;
    char32_t value = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      length = 2, min = 0x80, value = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      length = 3, min = 0x800, value = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      length = 4, min = 0x10000, value = c & 0x07;
    } else {
      return false;
    }
    if (i + length > n) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const unsigned char cc = static_cast<unsigned char>(text[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      value = (value << 6) | (cc & 0x3F);
    }
    if (value < min || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return false;
    i += length;
  }
  return true;
}

// Code points of a text, counted the way the printed layout counts them: a
// byte that does not start a well-formed sequence is one column of its own.
// Written independently of the layout code so the two can check each other.
inline std::size_t CodePoints(std::string_view text) {
  std::size_t count = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    std::size_t length = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 1;
    if (i + length > text.size()) length = 1;
    for (std::size_t k = 1; k < length; ++k)
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) length = 1;
    i += length;
    ++count;
  }
  return count;
}

// Splits printed text into lines. Every line must end in CR LF and hold no
// other CR or LF; the text must be empty or end with CR LF.
inline std::vector<std::string_view> CrLfLines(std::string_view text, const char* where) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find("\r\n", start);
    if (end == std::string_view::npos) Fail(where, "text does not end in CR LF");
    const std::string_view line = text.substr(start, end - start);
    if (line.find_first_of("\r\n") != std::string_view::npos) Fail(where, "a lone CR or LF inside a line");
    lines.push_back(line);
    start = end + 2;
  }
  return lines;
}

// The text without any byte of code 0..32 (blanks, controls, line breaks).
inline std::string WithoutSeparators(std::string_view text) {
  std::string out;
  for (char c : text)
    if (static_cast<unsigned char>(c) > 32) out += c;
  return out;
}

}  // namespace apotrax::fuzzing
