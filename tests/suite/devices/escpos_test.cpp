// The ESC/POS encoding on its own: the code page chosen for a text, letters a
// page lacks replaced by plain forms, control bytes kept out of the text, and
// the QR code command.
#include "suite/devices/escpos.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/suite/devices/escpos_decoder.h"

namespace apotrax::testing {
namespace {

using suite::devices::TCodePage;

TEST(EscPos, code_page_holds_the_letters_it_can_and_plain_forms_stand_in_for_the_rest) {
  const struct {
    std::string text;
    TCodePage chosen;
    std::string bytes;  // in the chosen page
  } cases[] = {
      // ü and Ü are in both pages: PC858 wins the tie.
      {"M\xC3\xBCller \xC3\x9C", TCodePage::kPc858, "M\x81ller \x9A"},
      // ’ and — are only in WPC1252.
      {"Ng\xE2\x80\x99"
       "ang\xE2\x80\x99"
       "a \xE2\x80\x94 2",
       TCodePage::kWpc1252,
       "Ng\x92"
       "ang\x92"
       "a \x97 2"},
      // Box drawing only in PC858; the quote there becomes a plain one, the emoji "?".
      {"\xE2\x94\x80\xE2\x94\x80 \xE2\x80\x99 \xF0\x9F\x98\x80", TCodePage::kPc858, "\xC4\xC4 ' ?"},
      // Control characters other than the line feed never reach the printer.
      {"a\x1B"
       "b\x1D"
       "c\x7F\n\x07"
       "d",
       TCodePage::kPc858, "abc\nd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(suite::devices::ChooseCodePage(c.text), c.chosen);
    EXPECT_EQ(suite::devices::ToCodePage(c.text, c.chosen), c.bytes);
  }
  EXPECT_EQ(suite::devices::ToCodePage("\xE2\x80\x99\xE2\x80\x94\xE2\x80\xA6", TCodePage::kPc858), "'-...");
}

TEST(EscPos, a_58mm_receipt_breaks_at_32_columns_and_carries_a_qr_code_before_the_cut) {
  suite::devices::TEscPosOptions options;
  options.columns = 32;
  options.qr = "https://tax.example/verify?i=1";
  const std::vector<std::string> expected = {
      "init",
      "codepage 19",
      "text " + std::string(32, '-'),
      "text --",
      "text",
      "text end",
      "align 1",
      "qr A 2\\x00",
      "qr C \\x05",
      "qr E 1",
      "qr P 0https://tax.example/verify?i=1",
      "qr Q 0",
      "text",
      "align 0",
      "feed and partial cut 0",
  };
  EXPECT_EQ(DecodeEscPos(suite::devices::EncodeEscPos(std::string(34, '-') + "\n\nend\n", options)), expected);
}

}  // namespace
}  // namespace apotrax::testing
