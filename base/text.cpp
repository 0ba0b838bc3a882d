/*
 * Brings typed text into one canonical form and does calendar arithmetic on whole day counts. No
 * state is kept between calls, so their order does not matter. Parsing a date range-checks its
 * parts, while shifting one turns it into a day number, adds, and converts back, so month ends and
 * leap years need no special case there. SKUs reuse the trimming and upper-casing helpers.
 */
#include <cstdarg>
#include <cstdio>

#include "base/text.h"

namespace apotrax::base {

std::string Format(const char* format, ...) {
  va_list args;
  va_start(args, format);
  // The measuring pass uses up args, so the writing pass needs its own copy. A negative size,
  // meaning a formatting error, is treated as length 0.
  va_list again;
  va_copy(again, args);
  const int size = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  std::string out(static_cast<size_t>(size > 0 ? size : 0), '\0');
  std::vsnprintf(out.data(), out.size() + 1, format, again);
  va_end(again);
  return out;
}

std::string Trim(std::string_view text) {
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && static_cast<unsigned char>(text[begin]) <= 32) ++begin;
  while (end > begin && static_cast<unsigned char>(text[end - 1]) <= 32) --end;
  return std::string(text.substr(begin, end - begin));
}

std::string UpperAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

std::string LowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string EscapeHtml(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

bool EqualsIgnoreCaseAscii(std::string_view a, std::string_view b) {
  return a.size() == b.size() && UpperAscii(a) == UpperAscii(b);
}

namespace {

bool IsLeap(int year) {
  return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

int DaysInMonth(int year, int month) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Month must already be 1..12, as it indexes the table; the parser's condition tests it before
  // calling here.
  return month == 2 && IsLeap(year) ? 29 : kDays[month - 1];
}

// A part that is not made only of digits counts as 0.
int NumberPart(std::string_view part) {
  // The 0 for a bad part fails the parser's year, month and day ranges. Parts are at most four
  // characters, so the int cannot overflow.
  int value = 0;
  for (char c : part) {
    if (c < '0' || c > '9') return 0;
    value = value * 10 + (c - '0');
  }
  return value;
}

// Days since 1970-01-01 of a proleptic Gregorian date (civil-from-days inverse).
long DaysFromCivil(int y, int m, int d) {
  // Years are counted from March, which puts the leap day last. 2024-02-29 becomes year 2023, era
  // 5, doy 365, doe 8765, and gives day 19782.
  y -= m <= 2;
  const long era = (y >= 0 ? y : y - 399) / 400;
  const long yoe = y - era * 400;
  const long doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

TIsoDate CivilFromDays(long z) {
  // Day 19783 gives era 5, doe 8766, yoe 24, doy 0 and mp 0: 2024-03-01.
  z += 719468;
  const long era = (z >= 0 ? z : z - 146096) / 146097;
  const long doe = z - era * 146097;
  const long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const long mp = (5 * doy + 2) / 153;
  const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  const int y = static_cast<int>(yoe + era * 400 + (m <= 2));
  return TIsoDate{y, m, d};
}

}  // namespace

bool TryParseIsoDate(std::string_view text, TIsoDate* out) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return false;
  int year = NumberPart(text.substr(0, 4));
  int month = NumberPart(text.substr(5, 2));
  int day = NumberPart(text.substr(8, 2));
  if (year < 2000 || year > 2100 || month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month)) return false;
  if (out) *out = TIsoDate{year, month, day};
  return true;
}

// The result is not held to the parser's 2000..2100.
TIsoDate AddDays(const TIsoDate& date, int days) {
  return CivilFromDays(DaysFromCivil(date.year, date.month, date.day) + days);
}

std::string FormatIsoDate(const TIsoDate& date) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", date.year, date.month, date.day);
  return buf;
}

std::string NormalizePhone(std::string_view text) {
  std::string digits;
  for (char c : text)
    if (c >= '0' && c <= '9') digits += c;
  // "0712 345 678" and "712345678" both give "254712345678"; other lengths or leading digits pass
  // through as bare digits.
  if (digits.size() == 10 && digits[0] == '0') return "254" + digits.substr(1);
  if (digits.size() == 9 && (digits[0] == '1' || digits[0] == '7')) return "254" + digits;
  return digits;
}

std::string NormalizeSku(std::string_view text) {
  // Trimming comes first, or outer blanks would become dashes: " amx 500 " gives "AMX-500".
  std::string sku = UpperAscii(Trim(text));
  for (char& c : sku)
    if (c == ' ') c = '-';
  return sku;
}

}  // namespace apotrax::base
