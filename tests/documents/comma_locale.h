#pragma once
// A process locale whose decimal separator is a comma, for tests that prove
// number formatting ignores the locale. Uses an installed locale when there is
// one, else compiles de_DE.UTF-8 with localedef into a private folder.
#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <locale>
#include <string>

#include "tests/support/temp_folder.h"

namespace apotrax::testing {

namespace comma_locale_detail {

inline bool HasCommaDecimal(const char* name) {
  const std::string previous = std::setlocale(LC_NUMERIC, nullptr);
  bool comma = false;
  if (std::setlocale(LC_NUMERIC, name) != nullptr) comma = std::string(std::localeconv()->decimal_point) == ",";
  std::setlocale(LC_NUMERIC, previous.c_str());
  return comma;
}

inline std::string FindOrBuild() {
  for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "fr_FR.utf8", "nl_NL.UTF-8", "ru_RU.UTF-8"})
    if (HasCommaDecimal(name)) return name;
  // The folder must outlive every test of the program: the locale files are
  // read again whenever the locale is selected.
  static TTempFolder folder;
  const std::string target = folder.File("de_DE.UTF-8");
  const std::string command = "localedef -i de_DE -f UTF-8 '" + target + "' >/dev/null 2>&1";
  if (!std::filesystem::exists(target) && std::system(command.c_str()) != 0) return "";
  ::setenv("LOCPATH", folder.Path().c_str(), 1);
  return HasCommaDecimal("de_DE.UTF-8") ? "de_DE.UTF-8" : "";
}

}  // namespace comma_locale_detail

// The name of a comma-decimal locale, or "" when none can be had.
inline const std::string& CommaLocaleName() {
  static const std::string name = comma_locale_detail::FindOrBuild();
  return name;
}

// Makes the comma locale the C locale and the global C++ locale for its life.
class TCommaLocaleScope {
 public:
  explicit TCommaLocaleScope(const std::string& name)
      : previous_c_(std::setlocale(LC_ALL, nullptr)), previous_cpp_(std::locale::global(std::locale(name))) {
    std::setlocale(LC_ALL, name.c_str());
  }
  ~TCommaLocaleScope() {
    std::locale::global(previous_cpp_);
    std::setlocale(LC_ALL, previous_c_.c_str());
  }
  TCommaLocaleScope(const TCommaLocaleScope&) = delete;
  TCommaLocaleScope& operator=(const TCommaLocaleScope&) = delete;

 private:
  std::string previous_c_;
  std::locale previous_cpp_;
};

}  // namespace apotrax::testing
