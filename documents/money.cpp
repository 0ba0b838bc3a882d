#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>

#include "documents/ureceipt.h"

namespace apotrax::documents {

namespace {

const char* const kUnits[20] = {"",       "One",     "Two",       "Three",    "Four",     "Five",    "Six",
                                "Seven",  "Eight",   "Nine",      "Ten",      "Eleven",   "Twelve",  "Thirteen",
                                "Fourteen", "Fifteen", "Sixteen", "Seventeen", "Eighteen", "Nineteen"};
const char* const kTens[10] = {"", "", "Twenty", "Thirty", "Forty", "Fifty", "Sixty", "Seventy", "Eighty", "Ninety"};

// Nearest integer of a non-negative value, an exact half going to the even
// neighbour. Written out so it does not depend on the FPU rounding mode.
double RoundHalfEven(double value) {
  const double floor_value = std::floor(value);
  const double diff = value - floor_value;  // exact for doubles
  if (diff > 0.5) return floor_value + 1;
  if (diff < 0.5) return floor_value;
  return std::fmod(floor_value, 2.0) == 0 ? floor_value : floor_value + 1;
}

// A non-negative amount split into whole shillings and rounded cents (0..99).
struct TShillingsCents {
  double shillings = 0;
  int cents = 0;
};

TShillingsCents SplitCents(double magnitude) {
  TShillingsCents out;
  out.shillings = std::trunc(magnitude);
  out.cents = static_cast<int>(RoundHalfEven((magnitude - out.shillings) * 100.0));
  if (out.cents >= 100) {
    out.cents = 0;
    out.shillings += 1;
  }
  return out;
}

// Words of a whole number of shillings above zero. Millions counts of a
// thousand or more are spelled the same way, so no word table is read outside
// its range whatever the amount.
std::string WholeWords(std::uint64_t n) {
  const std::uint64_t millions = n / 1000000;
  const int thousands = static_cast<int>((n % 1000000) / 1000);
  const int rest = static_cast<int>(n % 1000);
  std::string text;
  if (millions > 0) text = (millions < 1000 ? GroupWords(static_cast<int>(millions)) : WholeWords(millions)) + " Million";
  if (thousands > 0) {
    if (!text.empty()) text += ' ';
    text += GroupWords(thousands) + " Thousand";
  }
  if (rest > 0) {
    if (!text.empty()) text += ' ';
    text += GroupWords(rest);
  }
  return text;
}

}  // namespace

std::string FormatMoney(double amount) {
  if (!std::isfinite(amount)) amount = 0;
  const TShillingsCents split = SplitCents(std::fabs(amount));
  const bool negative = amount < 0 && (split.shillings > 0 || split.cents > 0);

  // Fixed notation with no decimals prints every digit of an integral double
  // exactly and never consults the locale.
  char digits[400];
  const auto result = std::to_chars(digits, digits + sizeof digits, split.shillings, std::chars_format::fixed, 0);
  const std::string whole(digits, result.ptr);

  std::string out = negative ? "-" : "";
  for (std::size_t i = 0; i < whole.size(); ++i) {
    if (i > 0 && (whole.size() - i) % 3 == 0) out += ',';
    out += whole[i];
  }
  out += '.';
  out += static_cast<char>('0' + split.cents / 10);
  out += static_cast<char>('0' + split.cents % 10);
  return out;
}

std::string GroupWords(int n) {
  if (n <= 0 || n > 999) return "";
  std::string text;
  if (n >= 100) {
    text = std::string(kUnits[n / 100]) + " Hundred";
    n %= 100;
    if (n > 0) text += ' ';
  }
  if (n >= 20) {
    text += kTens[n / 10];
    if (n % 10 > 0) text += std::string("-") + kUnits[n % 10];
  } else if (n > 0) {
    text += kUnits[n];
  }
  return text;
}

std::string AmountInWords(double amount) {
  if (!std::isfinite(amount)) amount = 0;
  const TShillingsCents split = SplitCents(std::fabs(amount));
  // Above the 64-bit range the words saturate; such sums are not shop money.
  constexpr double kLargestWhole = 18446744073709549568.0;  // largest double below 2^64
  const std::uint64_t shillings =
      split.shillings >= kLargestWhole ? static_cast<std::uint64_t>(kLargestWhole)
                                       : static_cast<std::uint64_t>(split.shillings);
  const std::string words = shillings == 0 ? "Zero" : WholeWords(shillings);
  if (split.cents < 1) return "Kenya Shillings " + words + " Only";
  return "Kenya Shillings " + words + " and " + std::to_string(split.cents) + "/100 Only";
}

}  // namespace apotrax::documents
