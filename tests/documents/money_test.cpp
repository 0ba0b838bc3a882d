#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <sstream>

#include "documents/ureceipt.h"
#include "tests/documents/comma_locale.h"
#include "tests/documents/sample_sale.h"

namespace apotrax::documents {
namespace {

TEST(AmountInWords, spells_shillings_and_rounded_cents) {
  struct Case {
    double amount;
    const char* words;
  } cases[] = {
      {1234567.50, "Kenya Shillings One Million Two Hundred Thirty-Four Thousand Five Hundred Sixty-Seven and 50/100 Only"},
      {0.05, "Kenya Shillings Zero and 5/100 Only"},
      {2000, "Kenya Shillings Two Thousand Only"},
      {1000005, "Kenya Shillings One Million Five Only"},
      {3000000, "Kenya Shillings Three Million Only"},
      {0, "Kenya Shillings Zero Only"},
      {0.004, "Kenya Shillings Zero Only"},
      {100, "Kenya Shillings One Hundred Only"},
      {1000, "Kenya Shillings One Thousand Only"},
      {1100, "Kenya Shillings One Thousand One Hundred Only"},
      {12.10, "Kenya Shillings Twelve and 10/100 Only"},
      {19.07, "Kenya Shillings Nineteen and 7/100 Only"},
      {999999, "Kenya Shillings Nine Hundred Ninety-Nine Thousand Nine Hundred Ninety-Nine Only"},
      // Rounded to the nearest cent, 100 cents carried into a shilling.
      {4.999, "Kenya Shillings Five Only"},
      {0.9999999999, "Kenya Shillings One Only"},
      {0.7 + 0.2 + 0.1, "Kenya Shillings One Only"},  // 0.9999999999999999
      {999999.999, "Kenya Shillings One Million Only"},
      // The sign is not spelled.
      {-250, "Kenya Shillings Two Hundred Fifty Only"},
      {-0.05, "Kenya Shillings Zero and 5/100 Only"},
      // Exact binary halves go to the even cent: 0.125 and 0.375 are exact.
      {0.125, "Kenya Shillings Zero and 12/100 Only"},
      {0.375, "Kenya Shillings Zero and 38/100 Only"},
      {10.125, "Kenya Shillings Ten and 12/100 Only"},
      // 0.025 and 0.165 are stored a hair above the half, but fraction x 100
      // comes out as exactly 2.5 and 16.5 in double, which go to the even cent.
      {0.025, "Kenya Shillings Zero and 2/100 Only"},
      {0.165, "Kenya Shillings Zero and 16/100 Only"},
      // 0.005 x 100 is exactly 0.5: even neighbour 0, so no cents at all.
      {0.005, "Kenya Shillings Zero Only"},
      // 2.675 and 1.005 are stored below the half and round down.
      {2.675, "Kenya Shillings Two and 67/100 Only"},
      {1.005, "Kenya Shillings One Only"},
      // Beyond the word tables: the millions count is spelled in full.
      {1e9, "Kenya Shillings One Thousand Million Only"},
      {1234567891.0,
       "Kenya Shillings One Thousand Two Hundred Thirty-Four Million Five Hundred Sixty-Seven Thousand Eight Hundred "
       "Ninety-One Only"},
      {std::numeric_limits<double>::quiet_NaN(), "Kenya Shillings Zero Only"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.amount);
    EXPECT_EQ(AmountInWords(c.amount), c.words);
  }
}

TEST(AmountInWords, huge_and_infinite_amounts_still_yield_a_sentence) {
  for (double amount : {1e19, 1e300, std::numeric_limits<double>::infinity()}) {
    SCOPED_TRACE(amount);
    const std::string words = AmountInWords(amount);
    EXPECT_EQ(words.rfind("Kenya Shillings ", 0), 0u);
    EXPECT_EQ(words.substr(words.size() - 5), " Only");
  }
}

TEST(GroupWords, spells_zero_to_nine_hundred_ninety_nine) {
  struct Case {
    int n;
    const char* words;
  } cases[] = {{0, ""},          {7, "Seven"},       {11, "Eleven"},          {19, "Nineteen"},
               {20, "Twenty"},   {21, "Twenty-One"}, {90, "Ninety"},          {99, "Ninety-Nine"},
               {100, "One Hundred"}, {105, "One Hundred Five"}, {120, "One Hundred Twenty"},
               {999, "Nine Hundred Ninety-Nine"}, {1000, ""}, {-5, ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    EXPECT_EQ(GroupWords(c.n), c.words);
  }
}

TEST(FormatMoney, groups_thousands_and_rounds_to_cents) {
  struct Case {
    double amount;
    const char* text;
  } cases[] = {
      {0, "0.00"},
      {0.5, "0.50"},
      {7, "7.00"},
      {999.99, "999.99"},
      {1000, "1,000.00"},
      {1234.5, "1,234.50"},
      {-1234.5, "-1,234.50"},
      {-1500, "-1,500.00"},
      {123456.78, "123,456.78"},
      {1234567.891, "1,234,567.89"},
      {99999999.99, "99,999,999.99"},
      {1e9, "1,000,000,000.00"},
      {1e20, "100,000,000,000,000,000,000.00"},
      // The same cents as the words: carried, and half to even.
      {999.995, "1,000.00"},
      {4.999, "5.00"},
      {0.125, "0.12"},
      {0.375, "0.38"},
      {0.165, "0.16"},
      {2.675, "2.67"},
      {-0.001, "0.00"},  // never "-0.00"
      {-0.006, "-0.01"},
      {std::numeric_limits<double>::quiet_NaN(), "0.00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.amount);
    EXPECT_EQ(FormatMoney(c.amount), c.text);
  }
}

// Under a locale with a comma decimal separator and point grouping, the C
// library and iostreams would print 1.234,50; the documents must not.
TEST(LocaleIndependence, figures_and_angles_keep_the_point_under_a_comma_locale) {
  const std::string& name = testing::CommaLocaleName();
  if (name.empty()) GTEST_SKIP() << "no comma-decimal locale is installed or can be built here";
  testing::TCommaLocaleScope scope(name);

  // The locale really is in force for both the C library and the C++ streams.
  char probe[32];
  std::snprintf(probe, sizeof probe, "%.2f", 1.5);
  ASSERT_STREQ(probe, "1,50");
  std::ostringstream stream;
  stream << 1.5;
  ASSERT_EQ(stream.str(), "1,5");

  EXPECT_EQ(FormatMoney(1234567.891), "1,234,567.89");
  EXPECT_EQ(FormatMoney(-1234.5), "-1,234.50");
  EXPECT_EQ(AmountInWords(12.10), "Kenya Shillings Twelve and 10/100 Only");

  store::TPharmacySettings settings = testing::SampleSettings();
  settings.outlet_name = "AB";
  const std::string stamp = TReceiptFormatter::OfficialStamp(settings, "2026-06-15 10:30:00", "DISPENSED");
  EXPECT_NE(stamp.find("rotate(-3.60 75 75)\">A<"), std::string::npos);
  EXPECT_NE(stamp.find("rotate(3.60 75 75)\">B<"), std::string::npos);
  EXPECT_EQ(std::count(stamp.begin(), stamp.end(), ','), 1);  // only the dash pattern "3,2"

  const std::string thermal =
      TReceiptFormatter::RenderThermalReceipt(testing::SampleSale(), testing::SampleSettings());
  EXPECT_NE(thermal.find(" GRAND TOTAL (KES)" + std::string(16, ' ') + "2,420.00\r\n"), std::string::npos);
}

}  // namespace
}  // namespace apotrax::documents
