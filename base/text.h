#pragma once
// Text and date rules shared by every layer: trimming, ASCII case, ISO dates,
// phone and SKU normalisation. Pure functions; nothing here touches a file,
// the store or the network.
#include <string>
#include <string_view>

namespace apotrax::base {

// printf-style formatting into a string of any length. For texts the program
// composes from its own numbers and dates, never for outside input.
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Removes every character with a code of 0..32 at both ends.
std::string Trim(std::string_view text);
// ASCII letters only; other bytes unchanged.
std::string UpperAscii(std::string_view text);
std::string LowerAscii(std::string_view text);
bool EqualsIgnoreCaseAscii(std::string_view a, std::string_view b);
// &, <, > and " as entities: safe inside HTML text and double-quoted attributes.
std::string EscapeHtml(std::string_view text);

struct TIsoDate {
  int year = 0;
  int month = 0;
  int day = 0;
};
// Exactly "yyyy-mm-dd", year 2000..2100, a real calendar date.
bool TryParseIsoDate(std::string_view text, TIsoDate* out = nullptr);
// The calendar date `days` after (or before, when negative) the given one.
TIsoDate AddDays(const TIsoDate& date, int days);
std::string FormatIsoDate(const TIsoDate& date);
// Digits only; Kenyan mobile numbers become "254" + 9 digits.
std::string NormalizePhone(std::string_view text);
// Trimmed, ASCII upper-cased, every inner blank (code 32) turned into '-'.
std::string NormalizeSku(std::string_view text);

}  // namespace apotrax::base
