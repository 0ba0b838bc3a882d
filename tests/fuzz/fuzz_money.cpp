// FormatMoney and AmountInWords over every double (NaN, infinities, subnormals,
// huge and negative values): the figure has the "#,##0.00" shape, reads back
// as the amount rounded to cents, and agrees with the words to the cent.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "documents/ureceipt.h"
#include "tests/fuzz/fuzz_support.h"

using apotrax::fuzzing::Check;
using apotrax::fuzzing::Fail;

namespace {

// Largest double below 2^64: where the words saturate.
constexpr double kWordsLimit = 18446744073709549568.0;

// "-"? digits in groups of three with commas, a point, two digits.
bool HasMoneyShape(std::string_view text) {
  std::size_t i = 0;
  if (i < text.size() && text[i] == '-') ++i;
  const std::size_t point = text.find('.');
  if (point == std::string_view::npos || point + 3 != text.size()) return false;
  const std::string_view whole = text.substr(i, point - i);
  if (whole.empty()) return false;
  for (std::size_t k = 0; k < whole.size(); ++k) {
    const std::size_t from_right = whole.size() - k;  // 1 for the last digit
    const bool comma_place = from_right % 4 == 0;
    if (comma_place ? whole[k] != ',' : (whole[k] < '0' || whole[k] > '9')) return false;
  }
  if (whole.front() == ',' || (whole.size() > 1 && whole.front() == '0')) return false;
  return text[point + 1] >= '0' && text[point + 1] <= '9' && text[point + 2] >= '0' && text[point + 2] <= '9';
}

std::string Digits(std::string_view text) {
  std::string out;
  for (char c : text)
    if (c >= '0' && c <= '9') out += c;
  return out;
}

int WordValue(std::string_view word) {
  static const char* const kUnits[20] = {"",        "One",     "Two",       "Three",    "Four",
                                         "Five",    "Six",     "Seven",     "Eight",    "Nine",
                                         "Ten",     "Eleven",  "Twelve",    "Thirteen", "Fourteen",
                                         "Fifteen", "Sixteen", "Seventeen", "Eighteen", "Nineteen"};
  static const char* const kTens[10] = {"", "", "Twenty", "Thirty", "Forty",
                                        "Fifty", "Sixty", "Seventy", "Eighty", "Ninety"};
  for (int k = 1; k < 20; ++k)
    if (word == kUnits[k]) return k;
  const std::size_t dash = word.find('-');
  const std::string_view tens = word.substr(0, dash);
  for (int k = 2; k < 10; ++k) {
    if (tens != kTens[k]) continue;
    if (dash == std::string_view::npos) return k * 10;
    const std::string_view unit = word.substr(dash + 1);
    for (int u = 1; u < 10; ++u)
      if (unit == kUnits[u]) return k * 10 + u;
  }
  return -1;
}

// "[Unit Hundred] [Tens-Unit | Unit]": 1..999, or nothing when malformed.
std::optional<std::uint64_t> ParseGroup(const std::vector<std::string_view>& words) {
  std::uint64_t value = 0;
  std::size_t i = 0;
  if (words.size() >= 2 && words[1] == "Hundred") {
    const int hundreds = WordValue(words[0]);
    if (hundreds < 1 || hundreds > 9) return std::nullopt;
    value = static_cast<std::uint64_t>(hundreds) * 100;
    i = 2;
  }
  if (i < words.size()) {
    const int rest = WordValue(words[i]);
    if (rest < 1) return std::nullopt;
    value += static_cast<std::uint64_t>(rest);
    ++i;
  }
  if (i != words.size() || value == 0) return std::nullopt;
  return value;
}

// "[<whole> Million] [<group> Thousand] [<group>]", the millions count itself
// spelled the same way: the words read back as a number.
std::optional<unsigned __int128> ParseWhole(std::vector<std::string_view> words) {
  unsigned __int128 value = 0;
  for (std::size_t k = words.size(); k-- > 0;) {
    if (words[k] != "Million") continue;
    const auto millions = ParseWhole({words.begin(), words.begin() + static_cast<std::ptrdiff_t>(k)});
    if (!millions) return std::nullopt;
    value = *millions * 1000000;
    words.erase(words.begin(), words.begin() + static_cast<std::ptrdiff_t>(k) + 1);
    break;
  }
  for (std::size_t k = 0; k < words.size(); ++k) {
    if (words[k] != "Thousand") continue;
    const auto thousands = ParseGroup({words.begin(), words.begin() + static_cast<std::ptrdiff_t>(k)});
    if (!thousands) return std::nullopt;
    value += *thousands * 1000;
    words.erase(words.begin(), words.begin() + static_cast<std::ptrdiff_t>(k) + 1);
    break;
  }
  if (!words.empty()) {
    const auto rest = ParseGroup(words);
    if (!rest) return std::nullopt;
    value += *rest;
  }
  if (value == 0) return std::nullopt;
  return value;
}

std::vector<std::string_view> SplitWords(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    const std::size_t blank = text.find(' ', pos);
    const std::size_t end = blank == std::string_view::npos ? text.size() : blank;
    words.push_back(text.substr(pos, end - pos));
    pos = end + 1;
  }
  return words;
}

// The amount in full (decimal and hexadecimal) beside what was printed.
std::string Show(double amount, const std::string& printed) {
  char exact[80];
  std::snprintf(exact, sizeof exact, "%.17g (%a): ", amount, amount);
  return exact + printed;
}

void CheckAmount(double amount) {
  const std::string figure = apotrax::documents::FormatMoney(amount);
  const std::string words = apotrax::documents::AmountInWords(amount);
  Check(HasMoneyShape(figure), "FormatMoney has the #,##0.00 shape", Show(amount, figure));
  Check(figure != "-0.00", "FormatMoney never writes -0.00", Show(amount, figure));

  if (!std::isfinite(amount)) {
    Check(figure == "0.00", "a non-finite amount formats as 0.00", Show(amount, figure));
    Check(words == "Kenya Shillings Zero Only", "a non-finite amount reads as zero", Show(amount, words));
    return;
  }
  Check(figure[0] != '-' || amount < 0, "only a negative amount carries a minus", Show(amount, figure));
  if (amount < 0 && figure != "0.00")
    Check(figure[0] == '-', "a negative amount carries a minus", Show(amount, figure));

  // The figure is the amount rounded to whole cents. Below a million million
  // a double still resolves far finer than a cent, so the read-back must lie
  // within half a cent, plus the rounding of the decimal text to a double.
  if (std::fabs(amount) < 1e12) {
    std::string plain;
    for (char c : figure)
      if (c != ',') plain += c;
    const double back = std::strtod(plain.c_str(), nullptr);
    const double ulp = std::nextafter(std::fabs(amount), INFINITY) - std::fabs(amount);
    Check(std::fabs(back - amount) <= 0.005 + 2 * ulp, "FormatMoney reads back within half a cent",
          Show(amount, figure));
  }

  // The words: "Kenya Shillings <whole> [and <c>/100] Only", matching the figure.
  constexpr std::string_view kHead = "Kenya Shillings ";
  constexpr std::string_view kTail = " Only";
  Check(words.size() > kHead.size() + kTail.size() && words.compare(0, kHead.size(), kHead) == 0 &&
            words.compare(words.size() - kTail.size(), kTail.size(), kTail) == 0,
        "AmountInWords has its frame", Show(amount, words));
  std::string_view middle(words);
  middle = middle.substr(kHead.size(), middle.size() - kHead.size() - kTail.size());
  int word_cents = 0;
  if (const std::size_t and_at = middle.find(" and "); and_at != std::string_view::npos) {
    const std::string_view cents_text = middle.substr(and_at + 5);
    Check(cents_text.size() >= 5 && cents_text.substr(cents_text.size() - 4) == "/100", "cents end in /100", Show(amount, words));
    const std::string_view number = cents_text.substr(0, cents_text.size() - 4);
    Check(!number.empty() && number.size() <= 2 && Digits(number) == number && number[0] != '0',
          "cents are 1..99 without a leading zero", Show(amount, words));
    word_cents = std::atoi(std::string(number).c_str());
    middle = middle.substr(0, and_at);
  }
  const std::string figure_digits = Digits(figure);
  const int figure_cents = std::atoi(figure_digits.substr(figure_digits.size() - 2).c_str());
  Check(word_cents == figure_cents, "words and figure agree on the cents", Show(amount, figure + " / " + words));

  const std::string whole_digits = figure_digits.substr(0, figure_digits.size() - 2);
  if (middle == "Zero") {
    Check(whole_digits == "0", "Zero only for no whole shillings", Show(amount, figure + " / " + words));
    return;
  }
  const auto spelled = ParseWhole(SplitWords(middle));
  if (!spelled) Fail("AmountInWords spells a well-formed number", Show(amount, words));
  // Above the 64-bit range the words saturate at the largest double below 2^64.
  const double whole = std::strtod(whole_digits.c_str(), nullptr);
  const unsigned __int128 expected =
      whole >= kWordsLimit ? static_cast<unsigned __int128>(kWordsLimit) : static_cast<unsigned __int128>(whole);
  Check(*spelled == expected, "words and figure agree on the shillings", Show(amount, figure + " / " + words));
}

}  // namespace

// Each 8 bytes of input are one double, bit for bit, so every NaN payload,
// infinity, subnormal and extreme exponent is reachable.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  for (std::size_t offset = 0; offset + sizeof(double) <= size && offset < 64 * sizeof(double);
       offset += sizeof(double)) {
    double amount = 0;
    std::memcpy(&amount, data + offset, sizeof amount);
    CheckAmount(amount);
  }
  // Short inputs also try the decimal text itself, so hand-written seeds such
  // as "0.005" or "-1e15" are meaningful.
  if (size > 0 && size < 64) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    char* end = nullptr;
    const double amount = std::strtod(text.c_str(), &end);
    if (end != text.c_str()) CheckAmount(amount);
  }
  return 0;
}
