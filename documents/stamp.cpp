// The image building blocks shared by the receipts and the official reports:
// the outlet mark, the rubber stamp and the receipt bar pattern.
#include <charconv>
#include <string>

#include "documents/ureceipt.h"
#include "documents/utf8_text.h"

namespace apotrax::documents {

namespace {

// Two decimals and a point, whatever the locale: to_chars never reads it.
std::string Fixed2(double value) {
  char buffer[64];
  // The shortest form is not wanted here: fixed with precision 2 keeps trailing zeros, so 7.2
  // becomes "7.20".
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 2);
  // to_chars writes no terminating zero, so the string must end at result.ptr.
  return std::string(buffer, result.ptr);
}

// Ring spacing in degrees between neighbouring characters: the arc shared out
// in single precision, capped so short names do not spread round the whole ring.
float RingSpacing(std::size_t count, float arc, float cap) {
  // With one character there is no gap to divide by, and with none count - 1 would wrap round to a
  // huge unsigned value.
  if (count <= 1) return 0.0f;
  float spacing = arc / static_cast<float>(count - 1);
  // For the top text (arc 196, cap 7.2), 28 characters or fewer get 7.2 degrees each; 29 would get
  // 196 / 28 = 7.0, so the cap no longer applies.
  if (spacing > cap) spacing = cap;
  return spacing;
}

}  // namespace

std::string TReceiptFormatter::OutletMark(const store::TPharmacySettings& settings, int size_px) {
  const std::string size = std::to_string(size_px);
  // A logo setting of blanks alone counts as no logo and falls through to the crest.
  if (!base::Trim(settings.logo_data_uri).empty()) {
    return "<img src=\"" + HtmlEscape(settings.logo_data_uri) + "\" alt=\"Outlet Logo\" width=\"" + size +
           "\" height=\"" + size + "\" style=\"width:" + size + "px;height:" + size +
           "px;object-fit:contain;border-radius:10px;display:block\">";
  }
  const std::string color = BrandColor(settings);
  // The drawing keeps its own 72-unit grid and the viewBox scales it to size_px. The first rect's
  // fill refers to the gradient by its id, so the two must change together.
  return "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + size + "\" height=\"" + size +
         "\" viewBox=\"0 0 72 72\" style=\"display:block\">"
         "<defs><linearGradient id=\"apoCrest\" x1=\"0\" y1=\"0\" x2=\"1\" y2=\"1\">"
         "<stop offset=\"0%\" stop-color=\"" +
         color +
         "\"/>"
         "<stop offset=\"100%\" stop-color=\"#15803d\"/></linearGradient></defs>"
         "<rect x=\"8\" y=\"8\" width=\"56\" height=\"56\" rx=\"15\" fill=\"url(#apoCrest)\"/>"
         "<rect x=\"31\" y=\"18\" width=\"10\" height=\"36\" rx=\"3\" fill=\"#ffffff\"/>"
         "<rect x=\"18\" y=\"31\" width=\"36\" height=\"10\" rx=\"3\" fill=\"#ffffff\"/>"
         "</svg>";
}

std::string TReceiptFormatter::OfficialStamp(const store::TPharmacySettings& settings, const std::string& date_text,
                                             const std::string& word) {
  const std::string color = BrandColor(settings);
  std::string stamp_word = base::UpperAscii(base::Trim(word));
  if (stamp_word.empty()) stamp_word = "DISPENSED";

  std::string top = base::UpperAscii(base::Trim(settings.outlet_name));
  // Trimmed again because the cut can fall just after a blank, which would still count as a
  // character and push the name off centre.
  if (utf8::Length(top) > 34) top = base::Trim(utf8::Head(top, 34));
  const std::string bottom = "VERIFIED * " + std::string(utf8::Head(base::Trim(date_text), 10));

  std::string ring;
  // Characters are whole code points, so a multi-byte letter stays one glyph.
  const std::size_t n = utf8::Length(top);
  const float top_spacing = RingSpacing(n, 196.0f, 7.2f);
  std::size_t pos = 0;
  for (std::size_t i = 1; i <= n; ++i) {
    const std::size_t length = utf8::SequenceLength(top, pos);
    const std::string glyph = HtmlEscape(std::string_view(top).substr(pos, length));
    // Advanced before the blank test, so that skipping a blank cannot leave the next pass reading
    // the same character.
    pos += length;
    // A blank draws nothing but still uses up its index, which leaves the gap between words.
    if (glyph == " ") continue;
    // Centres the text on the top of the ring: three characters at 7.2 degrees stand at -7.20,
    // 0.00 and 7.20. At 34 characters the ends reach 98 degrees either side.
    const double angle = static_cast<double>(i - 1) * top_spacing - static_cast<double>(n - 1) * top_spacing * 0.5;
    ring += "<text x=\"75\" y=\"26.2\" text-anchor=\"middle\" transform=\"rotate(" + Fixed2(angle) + " 75 75)\">" +
            glyph + "</text>";
  }

  const std::size_t m = utf8::Length(bottom);
  // The text has at most 11 + 10 = 21 characters, and 124 / 20 = 6.2 is above the cap, so the
  // spacing stays at 5.6.
  const float bottom_spacing = RingSpacing(m, 124.0f, 5.6f);
  pos = 0;
  for (std::size_t i = 1; i <= m; ++i) {
    const std::size_t length = utf8::SequenceLength(bottom, pos);
    const std::string_view character = std::string_view(bottom).substr(pos, length);
    pos += length;
    if (character == " ") continue;
    const std::string glyph = character == "*" ? "&#8226;" : HtmlEscape(character);
    // The sign is opposite to the top loop: below the centre a clockwise turn moves a glyph to the
    // left, so the first character needs the largest positive angle. With 21 characters the angles
    // run from 56.00 down to -56.00.
    const double angle =
        static_cast<double>(m - 1) * bottom_spacing * 0.5 - static_cast<double>(i - 1) * bottom_spacing;
    ring += "<text x=\"75\" y=\"130.2\" text-anchor=\"middle\" font-size=\"7.2\" transform=\"rotate(" + Fixed2(angle) +
            " 75 75)\">" + glyph + "</text>";
  }
  // The stars sit in the side gaps: the top text ends by 98 degrees and the bottom text starts no
  // earlier than 180 - 56 = 124, measured from the top.
  ring +=
      "<text x=\"75\" y=\"27\" text-anchor=\"middle\" font-size=\"8.5\" transform=\"rotate(-112 75 75)\">&#9733;</text>"
      "<text x=\"75\" y=\"27\" text-anchor=\"middle\" font-size=\"8.5\" transform=\"rotate(112 75 75)\">&#9733;</text>";

  // Starts with the quote that closes the y2 attribute, which both line elements below leave open.
  const std::string rule_style = "\" stroke=\"" + color + "\" stroke-width=\"0.9\" stroke-opacity=\"0.5\"/>";
  return "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"146\" height=\"146\" viewBox=\"0 0 150 150\" "
         "style=\"display:block;opacity:0.88\">"
         "<g transform=\"rotate(-8 75 75)\">"
         "<circle cx=\"75\" cy=\"75\" r=\"68\" fill=\"none\" stroke=\"" +
         color +
         "\" stroke-width=\"3\"/>"
         "<circle cx=\"75\" cy=\"75\" r=\"63\" fill=\"none\" stroke=\"" +
         color +
         "\" stroke-width=\"1\" stroke-dasharray=\"3,2\"/>"
         "<circle cx=\"75\" cy=\"75\" r=\"40\" fill=\"none\" stroke=\"" +
         color +
         "\" stroke-width=\"1.6\"/>"
         "<g font-family=\"sans-serif\" font-size=\"7.8\" font-weight=\"800\" fill=\"" +
         color + "\">" + ring +
         "</g>"
         "<line x1=\"45\" y1=\"63\" x2=\"105\" y2=\"63" +
         rule_style +
         "<text x=\"75\" y=\"74\" text-anchor=\"middle\" font-family=\"sans-serif\" font-size=\"10.5\" "
         "font-weight=\"900\" letter-spacing=\"0.6\" fill=\"" +
         color +
         "\">OFFICIAL</text>"
         "<text x=\"75\" y=\"86\" text-anchor=\"middle\" font-family=\"sans-serif\" font-size=\"8.6\" "
         "font-weight=\"800\" letter-spacing=\"0.8\" fill=\"" +
         color + "\">" + HtmlEscape(stamp_word) +
         "</text>"
         "<line x1=\"45\" y1=\"91\" x2=\"105\" y2=\"91" +
         rule_style + "</g></svg>";
}

std::string TReceiptFormatter::ReceiptBarcode(const std::string& text) {
  std::string bars;
  int x = 4;
  // Draws at the shared x and then moves it past the bar and a 2-pixel gap, so the order of calls
  // is the order of the bars.
  auto bar = [&](int width) {
    bars += "<rect x=\"" + std::to_string(x) + "\" y=\"2\" width=\"" + std::to_string(width) +
            "\" height=\"26\" fill=\"#0f172a\"/>";
    x += width + 2;
  };
  for (std::size_t pos = 0; pos < text.size(); pos += utf8::SequenceLength(text, pos)) {
    const char32_t code = utf8::Decode(text, pos);
    // Each character gives a bar 1 to 3 wide, then one 1 or 2 wide. "A" (65) gives 3 and 1, placed
    // at x 4 and 9; "Y" (89) gives the same pair, so the text cannot be read back from the bars.
    bar(static_cast<int>(code % 3) + 1);
    bar(static_cast<int>((code / 4) % 2) + 1);
  }
  // For "A" alone x ends at 12 and the image is 16 wide.
  const std::string width = std::to_string(x + 4);
  return "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + width + "\" height=\"30\" viewBox=\"0 0 " + width +
         " 30\" style=\"display:block\">" + bars + "</svg>";
}

}  // namespace apotrax::documents
