// The text and date rules every layer shares.
#include <gtest/gtest.h>

#include "base/text.h"

namespace apotrax::base {
namespace {

// Pins how dates, phone numbers, free text and SKU codes are accepted or brought to one form. The
// tests share no state, and the two table loops name the failing input through SCOPED_TRACE.
TEST(ValueRules, iso_dates_must_be_real_calendar_dates_between_2000_and_2100) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {{"2024-02-29", true},   {"2023-02-29", false}, {"2024-02-30", false},
               {"24-01-01", false},    {"2101-01-01", false}, {"2100-12-31", true},
               {"2000-01-01", true},   {"1999-12-31", false}, {"2026-13-01", false},
               {"2026-00-10", false},  {"2026-1-01x", false}, {"2026/01/01", false},
               {" 2026-01-01", false}, {"2026-0a-01", false}, {"", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(TryParseIsoDate(c.text), c.ok);
  }
  TIsoDate d;
  ASSERT_TRUE(TryParseIsoDate("2024-12-31", &d));
  EXPECT_EQ(FormatIsoDate(AddDays(d, 1)), "2025-01-01");
  // Day steps follow the leap year: 28 February 2024 plus one is the 29th, while 1 March 2026
  // minus one is 28 February.
  EXPECT_EQ(FormatIsoDate(AddDays(TIsoDate{2024, 2, 28}, 1)), "2024-02-29");
  EXPECT_EQ(FormatIsoDate(AddDays(TIsoDate{2026, 3, 1}, -1)), "2026-02-28");
}

TEST(ValueRules, phone_numbers_become_digits_in_the_254_form) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"0712 345 678", "254712345678"},
               {"712345678", "254712345678"},
               {"112345678", "254112345678"},
               {"+254 712-345-678", "254712345678"},
               {"812345678", "812345678"},
               {"0712", "0712"},
               {"no digits", ""},
               {"1712345678", "1712345678"}};
  // In these rows 254 is added to nine digits starting with 7 or 1, and replaces the leading 0 of
  // a ten-digit number; the rest keep their bare digits.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(NormalizePhone(c.in), c.out);
  }
}

TEST(ValueRules, trimming_removes_control_codes_and_blanks_only_at_the_ends) {
  EXPECT_EQ(Trim(std::string("\x01\t  a b \r\n\x1f", 10)), "a b");
  EXPECT_EQ(Trim("   "), "");
  EXPECT_EQ(UpperAscii("abc-é"), "ABC-é");
  EXPECT_EQ(NormalizeSku("  ab 12  "), "AB-12");
  // Each inner blank gives its own hyphen, so two blanks give two, and an inner tab stays.
  EXPECT_EQ(NormalizeSku("a  b\tc"), "A--B\tC");
}

}  // namespace
}  // namespace apotrax::base
