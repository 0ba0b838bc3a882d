/*
 * Turns receipt text into one string of ESC/POS bytes. EncodeEscPos drives the work: it picks one
 * code page for the whole text, then goes line by line, deciding on bold, converting with
 * ToCodePage and breaking at the paper width, and adds the QR code, cut and drawer pulse last.
 * Choosing the page and converting share CodePoints and ByteIn, so both agree on which characters
 * a page has. Nothing is kept between calls.
 */
#include "suite/devices/escpos.h"

#include <algorithm>
#include <array>
#include <vector>

namespace apotrax::suite::devices {
namespace {

// The upper halves of the two code pages, by byte 0x80..0xFF (0: unused).
constexpr std::array<char16_t, 128> kPc858 = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE,
    0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9, 0x00FF, 0x00D6,
    0x00DC, 0x00F8, 0x00A3, 0x00D8, 0x00D7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA,
    0x00BA, 0x00BF, 0x00AE, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB, 0x2591, 0x2592, 0x2593, 0x2502,
    0x2524, 0x00C1, 0x00C2, 0x00C0, 0x00A9, 0x2563, 0x2551, 0x2557, 0x255D, 0x00A2, 0x00A5, 0x2510, 0x2514,
    0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x00E3, 0x00C3, 0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550,
    0x256C, 0x00A4, 0x00F0, 0x00D0, 0x00CA, 0x00CB, 0x00C8, 0x20AC, 0x00CD, 0x00CE, 0x00CF, 0x2518, 0x250C,
    0x2588, 0x2584, 0x00A6, 0x00CC, 0x2580, 0x00D3, 0x00DF, 0x00D4, 0x00D2, 0x00F5, 0x00D5, 0x00B5, 0x00FE,
    0x00DE, 0x00DA, 0x00DB, 0x00D9, 0x00FD, 0x00DD, 0x00AF, 0x00B4, 0x00AD, 0x00B1, 0x2017, 0x00BE, 0x00B6,
    0x00A7, 0x00F7, 0x00B8, 0x00B0, 0x00A8, 0x00B7, 0x00B9, 0x00B3, 0x00B2, 0x25A0, 0x00A0};

// Bytes 0x80 to 0x9F only; from 0xA0 on, a byte equals its code point and ByteIn needs no table.
// The quote U+2019 is entry 18 and so becomes 0x92. An entry of 0 never matches, as ByteIn deals
// with ASCII first.
constexpr std::array<char16_t, 32> kWpc1252Low = {0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                                  0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0,      0x017D, 0,
                                                  0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                                  0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

// The byte for `c` in `page`, or 0 when the page lacks it.
unsigned char ByteIn(char32_t c, TCodePage page) {
  if (c < 0x80) return static_cast<unsigned char>(c);
  if (page == TCodePage::kWpc1252) {
    if (c >= 0xA0 && c <= 0xFF) return static_cast<unsigned char>(c);
    for (std::size_t i = 0; i < kWpc1252Low.size(); ++i)
      if (kWpc1252Low[i] == c) return static_cast<unsigned char>(0x80 + i);
    return 0;
  }
  for (std::size_t i = 0; i < kPc858.size(); ++i)
    if (kPc858[i] == c) return static_cast<unsigned char>(0x80 + i);
  return 0;
}

// The plain form of a character the page lacks.
std::string_view PlainForm(char32_t c) {
  switch (c) {
    case 0x2018:
    case 0x2019:
    case 0x201A:
    case 0x201B:
    case 0x2032:
    case 0x02BC:
      return "'";
    case 0x201C:
    case 0x201D:
    case 0x201E:
    case 0x2033:
      return "\"";
    case 0x2010:
    case 0x2011:
    case 0x2012:
    case 0x2013:
    case 0x2014:
    case 0x2015:
    case 0x2212:
      return "-";
    case 0x2026:
      return "...";
    case 0x2022:
    case 0x00B7:
      return "*";
    case 0x20AC:
      return "EUR";
    case 0x2122:
      return "TM";
    case 0x00A0:
    case 0x2007:
    case 0x202F:
    case 0x2009:
      return " ";
    case 0x2039:
      return "<";
    case 0x203A:
      return ">";
    case 0x0160:
      return "S";
    case 0x0161:
      return "s";
    case 0x017D:
      return "Z";
    case 0x017E:
      return "z";
    case 0x0152:
      return "OE";
    case 0x0153:
      return "oe";
    case 0x0178:
      return "Y";
    case 0x00E6:
      return "ae";
    case 0x00C6:
      return "AE";
    case 0x00DF:
      return "ss";
    default:
      return "?";
  }
}

// Code points of UTF-8 text; a malformed byte stands for itself as Latin-1.
std::vector<char32_t> CodePoints(std::string_view text) {
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    std::size_t length = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    // Checked before the loop reads on, so a sequence cut short by the end of the text is not read
    // past it.
    bool ok = length > 0 && i + length <= text.size();
    // The mask keeps the lead byte's own bits and each later byte adds six: E2 82 AC goes 0x2,
    // 0x82, 0x20AC, the euro sign.
    char32_t c = length == 1 ? b : length == 2 ? (b & 0x1F) : length == 3 ? (b & 0x0F) : (b & 0x07);
    for (std::size_t k = 1; ok && k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      ok = (next & 0xC0) == 0x80;
      c = (c << 6) | (next & 0x3F);
    }
    if (!ok) {
      // Only one byte is used up, so a valid character right after a stray byte survives. A lone
      // 0xE9 becomes é.
      out.push_back(b);
      ++i;
      continue;
    }
    out.push_back(c);
    i += length;
  }
  return out;
}

bool IsRuleOf(std::string_view line, char mark) {
  std::size_t marks = 0;
  for (const char c : line) {
    if (c == mark)
      ++marks;
    else if (c != ' ' && c != '\t')
      return false;
  }
  // Blanks aside, ten marks are needed, so a short "===" in a receipt does not switch bold for the
  // lines after it.
  return marks >= 10;
}

constexpr char kEsc = '\x1B';
constexpr char kGs = '\x1D';

}  // namespace

TCodePage ChooseCodePage(std::string_view text) {
  int pc858 = 0;
  int wpc1252 = 0;
  for (const char32_t c : CodePoints(text)) {
    if (c < 0x80) continue;
    // Each occurrence counts. For an é in curly double quotes PC858 scores 1 and WPC1252 scores 3,
    // so WPC1252 wins; the euro sign is in both and decides nothing.
    pc858 += ByteIn(c, TCodePage::kPc858) ? 1 : 0;
    wpc1252 += ByteIn(c, TCodePage::kWpc1252) ? 1 : 0;
  }
  return wpc1252 > pc858 ? TCodePage::kWpc1252 : TCodePage::kPc858;
}

std::string ToCodePage(std::string_view text, TCodePage page) {
  std::string out;
  for (const char32_t c : CodePoints(text)) {
    if (c == '\n') {
      out += '\n';
    } else if (c < 0x20 || c == 0x7F || (c >= 0x80 && c < 0xA0)) {
      continue;  // a control character would be read as a printer command
    } else if (const unsigned char byte = ByteIn(c, page)) {
      out += static_cast<char>(byte);
    } else {
      out += PlainForm(c);
    }
  }
  return out;
}

std::string EscPosQrCode(std::string_view data, int module_size) {
  std::string out;
  // A braced list carries its length, so the zero bytes in these commands are kept; a plain string
  // literal would stop at the first one.
  out += {kEsc, 'a', '\x01'};                                     // centred
  out += {kGs, '(', 'k', '\x04', '\x00', '1', 'A', '2', '\x00'};  // model 2
  out += {kGs, '(', 'k', '\x03', '\x00', '1', 'C', static_cast<char>(std::clamp(module_size, 1, 16))};
  out += {kGs, '(', 'k', '\x03', '\x00', '1', 'E', '1'};  // error correction M
  // The count covers '1', 'P' and '0' besides the data and goes out low byte first: 300 bytes give
  // 303, sent as 0x2F 0x01. The cap keeps it within two bytes; data beyond the cap is left out.
  const std::size_t stored = std::min<std::size_t>(data.size(), 7089) + 3;
  out += {kGs, '(', 'k', static_cast<char>(stored & 0xFF), static_cast<char>(stored >> 8), '1', 'P', '0'};
  out += data.substr(0, stored - 3);
  out += {kGs, '(', 'k', '\x03', '\x00', '1', 'Q', '0'};  // print it
  out += '\n';
  out += {kEsc, 'a', '\x00'};
  return out;
}

std::string EncodeEscPos(std::string_view text, const TEscPosOptions& options) {
  const TCodePage page = ChooseCodePage(text);
  // At least 8, because a step of 0 would keep the wrapping loop below from ever ending.
  const std::size_t columns = static_cast<std::size_t>(std::max(options.columns, 8));
  // The table number sent here must belong to the page given to ToCodePage, or letters beyond
  // ASCII print wrong.
  std::string out = {kEsc, '@', kEsc, 't', static_cast<char>(page == TCodePage::kPc858 ? 19 : 16)};
  bool framed = false;  // between two rules of "="
  bool bold = false;
  std::size_t start = 0;
  // A final line break ends the last line rather than starting an empty one.
  const std::size_t end = text.ends_with("\r\n") ? text.size() - 2
                          : text.ends_with('\n') ? text.size() - 1
                                                 : text.size();
  // With <=, a start equal to end is still a line: "a\n\n" prints a and one blank line, and an
  // empty text prints one blank line.
  while (start <= end) {
    std::size_t stop = std::min(text.find('\n', start), end);
    std::string_view line = text.substr(start, stop - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    start = stop + 1;
    const bool rule = IsRuleOf(line, '=');
    // Uses the flag as it was before this line can toggle it, and a rule itself is never bold. In
    // the order rule, name, rule, date, only the name is bold.
    const bool want_bold = framed && !rule;
    if (rule) framed = !framed;
    if (want_bold != bold) {
      out += {kEsc, 'E', static_cast<char>(want_bold ? 1 : 0)};
      bold = want_bold;
    }
    // Converting before the break counts replacements at their real width, such as three bytes for
    // "...". At 42 columns, 50 bytes go out as 42 and 8.
    const std::string bytes = ToCodePage(line, page);  // one byte per column
    if (bytes.empty()) out += '\n';
    for (std::size_t at = 0; at < bytes.size(); at += columns) out += bytes.substr(at, columns) + '\n';
    if (stop >= end) break;
  }
  // Needed when the text ends inside a frame, as the test page does: its last rule opens one and a
  // blank line follows.
  if (bold) out += {kEsc, 'E', '\x00'};
  if (!options.qr.empty()) out += EscPosQrCode(options.qr);
  // Feed until the last line is past the cutter (the printer knows that distance), then a partial cut.
  if (options.cut) out += {kGs, 'V', 'B', '\x00'};
  if (options.drawer_pulse) out += {kEsc, 'p', '\x00', '\x19', static_cast<char>('\xFA')};
  return out;
}

}  // namespace apotrax::suite::devices
