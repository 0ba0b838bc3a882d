#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "documents/ureceipt.h"
#include "tests/documents/sample_sale.h"

namespace apotrax::documents {
namespace {

using F = TReceiptFormatter;

struct TRingGlyph {
  std::string angle;
  std::string glyph;
};

// The characters set round the top ring (y 26.2) or the bottom ring (y 130.2).
std::vector<TRingGlyph> Ring(const std::string& svg, const std::string& y) {
  const std::string size = y == "130.2" ? " font-size=\"7.2\"" : "";
  const std::regex element("<text x=\"75\" y=\"" + std::regex_replace(y, std::regex("\\."), "\\.") +
                           "\" text-anchor=\"middle\"" + size + " transform=\"rotate\\(([^ ]+) 75 75\\)\">([^<]*)</text>");
  std::vector<TRingGlyph> glyphs;
  for (std::sregex_iterator it(svg.begin(), svg.end(), element), end; it != end; ++it)
    glyphs.push_back({(*it)[1].str(), (*it)[2].str()});
  return glyphs;
}

std::string Stamp(const std::string& outlet, const std::string& date = "2026-06-15 10:30:00",
                  const std::string& word = "DISPENSED") {
  store::TPharmacySettings settings = testing::SampleSettings();
  settings.outlet_name = outlet;
  return F::OfficialStamp(settings, date, word);
}

TEST(OfficialStamp, top_ring_spreads_the_outlet_name_and_skips_blanks) {
  // 24 characters: 196 / 23 is above the cap, so 7.2 degrees apart, centred.
  std::vector<TRingGlyph> top = Ring(Stamp(" Our Zarodud & Healthcare "), "26.2");
  ASSERT_EQ(top.size(), 21u);  // three blanks keep their place but draw nothing
  EXPECT_EQ(top.front().angle, "-82.80");
  EXPECT_EQ(top.front().glyph, "O");
  EXPECT_EQ(top[3].angle, "-54.00");  // 'Z' is the fifth character: -82.8 + 4 x 7.2
  EXPECT_EQ(top[3].glyph, "Z");
  EXPECT_EQ(top[10].glyph, "&amp;");
  EXPECT_EQ(top.back().angle, "82.80");
  EXPECT_EQ(top.back().glyph, "E");

  // One letter sits at angle 0 (spacing 0).
  top = Ring(Stamp("q"), "26.2");
  ASSERT_EQ(top.size(), 1u);
  EXPECT_EQ(top[0].angle, "0.00");
  EXPECT_EQ(top[0].glyph, "Q");

  EXPECT_TRUE(Ring(Stamp("   "), "26.2").empty());
}

TEST(OfficialStamp, long_outlet_names_are_cut_to_34_characters) {
  // 40 characters; the first 34 end in "ABCDEFG". 196 / 33 = 5.939394 in single precision.
  std::vector<TRingGlyph> top = Ring(Stamp("ABCDEFGHIJKLMNOPQRSTUVWXYZ ABCDEFGHIJKLM"), "26.2");
  ASSERT_EQ(top.size(), 33u);
  EXPECT_EQ(top.front().angle, "-98.00");
  EXPECT_EQ(top[1].angle, "-92.06");
  EXPECT_EQ(top.back().glyph, "G");
  EXPECT_EQ(top.back().angle, "98.00");

  // A cut that ends on a blank is trimmed again: 33 characters, 196 / 32 = 6.125 apart.
  top = Ring(Stamp(std::string(33, 'W') + " XYZXYZ"), "26.2");
  ASSERT_EQ(top.size(), 33u);
  EXPECT_EQ(top.front().angle, "-98.00");
  EXPECT_EQ(top[1].angle, "-91.88");  // -91.875 is exact in binary; the tie goes to the even digit
  EXPECT_EQ(top.back().angle, "98.00");

  // Characters are code points: an accented letter is one glyph, never split.
  top = Ring(Stamp("Paracétamol"), "26.2");
  ASSERT_EQ(top.size(), 11u);
  EXPECT_EQ(top[5].glyph, "é");  // only ASCII letters are upper-cased
  EXPECT_EQ(top[5].angle, "0.00");
  EXPECT_EQ(top[6].glyph, "T");
}

TEST(OfficialStamp, bottom_ring_reads_verified_and_the_date) {
  const std::string svg = Stamp("Duka", "  2026-06-15 10:30:00", "audited ");
  const std::vector<TRingGlyph> bottom = Ring(svg, "130.2");
  // "VERIFIED * 2026-06-15": 21 characters, 124 / 20 capped at 5.6, two blanks.
  ASSERT_EQ(bottom.size(), 19u);
  std::string text;
  for (const TRingGlyph& g : bottom) text += g.glyph;
  EXPECT_EQ(text, "VERIFIED&#8226;2026-06-15");
  EXPECT_EQ(bottom.front().angle, "56.00");
  EXPECT_EQ(bottom[8].glyph, "&#8226;");
  EXPECT_EQ(bottom[8].angle, "5.60");
  EXPECT_EQ(bottom.back().angle, "-56.00");

  EXPECT_NE(svg.find(">AUDITED</text>"), std::string::npos);
  EXPECT_NE(svg.find(">OFFICIAL</text>"), std::string::npos);
  EXPECT_NE(Stamp("Duka", "2026-06-15", "  ").find(">DISPENSED</text>"), std::string::npos);
  EXPECT_NE(Stamp("Duka", "2026-06-15", "<w>").find(">&lt;W&gt;</text>"), std::string::npos);
}

TEST(OfficialStamp, image_frame_and_colour) {
  store::TPharmacySettings settings = testing::SampleSettings();
  settings.brand_color = "  #b91c1c ";
  const std::string svg = F::OfficialStamp(settings, "2026-06-15", "DISPENSED");
  for (const char* part : {
           "width=\"146\" height=\"146\" viewBox=\"0 0 150 150\"",
           "opacity:0.88",
           "<g transform=\"rotate(-8 75 75)\">",
           "<circle cx=\"75\" cy=\"75\" r=\"68\" fill=\"none\" stroke=\"#b91c1c\" stroke-width=\"3\"/>",
           "<circle cx=\"75\" cy=\"75\" r=\"63\" fill=\"none\" stroke=\"#b91c1c\" stroke-width=\"1\" "
           "stroke-dasharray=\"3,2\"/>",
           "<circle cx=\"75\" cy=\"75\" r=\"40\" fill=\"none\" stroke=\"#b91c1c\" stroke-width=\"1.6\"/>",
           "<g font-family=\"sans-serif\" font-size=\"7.8\" font-weight=\"800\" fill=\"#b91c1c\">",
           "<text x=\"75\" y=\"27\" text-anchor=\"middle\" font-size=\"8.5\" transform=\"rotate(-112 75 75)\">"
           "&#9733;</text>",
           "<text x=\"75\" y=\"27\" text-anchor=\"middle\" font-size=\"8.5\" transform=\"rotate(112 75 75)\">"
           "&#9733;</text>",
           "<line x1=\"45\" y1=\"63\" x2=\"105\" y2=\"63\"",
           "<line x1=\"45\" y1=\"91\" x2=\"105\" y2=\"91\"",
       }) {
    SCOPED_TRACE(part);
    EXPECT_NE(svg.find(part), std::string::npos);
  }
}

}  // namespace
}  // namespace apotrax::documents
