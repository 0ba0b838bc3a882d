/*
 * Turns a UTF-8 text and a phone number into the hexadecimal PDUs a modem sends. EncodeSms decodes
 * the text into code points, tries to express them as GSM septets, and changes the whole message
 * to UCS-2 at the first character that has none. The characters become units, the units are
 * grouped into parts, and Pdu wraps each part with the address, the lengths and, for a split
 * message, the concatenation header. The functions share no state, so the result depends on the
 * arguments alone.
 */
#include "suite/devices/sms_pdu.h"

#include <algorithm>
#include <array>
#include <cstdio>

namespace apotrax::suite::devices {
namespace {

// The GSM 7-bit default alphabet by septet value.
constexpr std::array<char16_t, 128> kGsm = {
    u'@',      u'\u00A3', u'$',      u'\u00A5', u'\u00E8', u'\u00E9', u'\u00F9', u'\u00EC', u'\u00F2', u'\u00C7',
    u'\n',     u'\u00D8', u'\u00F8', u'\r',     u'\u00C5', u'\u00E5', u'\u0394', u'_',      u'\u03A6', u'\u0393',
    u'\u039B', u'\u03A9', u'\u03A0', u'\u03A8', u'\u03A3', u'\u0398', u'\u039E', 0xFFFF,    u'\u00C6', u'\u00E6',
    u'\u00DF', u'\u00C9', u' ',      u'!',      u'"',      u'#',      u'\u00A4', u'%',      u'&',      u'\'',
    u'(',      u')',      u'*',      u'+',      u',',      u'-',      u'.',      u'/',      u'0',      u'1',
    u'2',      u'3',      u'4',      u'5',      u'6',      u'7',      u'8',      u'9',      u':',      u';',
    u'<',      u'=',      u'>',      u'?',      u'\u00A1', u'A',      u'B',      u'C',      u'D',      u'E',
    u'F',      u'G',      u'H',      u'I',      u'J',      u'K',      u'L',      u'M',      u'N',      u'O',
    u'P',      u'Q',      u'R',      u'S',      u'T',      u'U',      u'V',      u'W',      u'X',      u'Y',
    u'Z',      u'\u00C4', u'\u00D6', u'\u00D1', u'\u00DC', u'\u00A7', u'\u00BF', u'a',      u'b',      u'c',
    u'd',      u'e',      u'f',      u'g',      u'h',      u'i',      u'j',      u'k',      u'l',      u'm',
    u'n',      u'o',      u'p',      u'q',      u'r',      u's',      u't',      u'u',      u'v',      u'w',
    u'x',      u'y',      u'z',      u'\u00E4', u'\u00F6', u'\u00F1', u'\u00FC', u'\u00E0'};

// The extension table: characters written as ESC (27) and one more septet.
constexpr std::array<std::pair<char32_t, std::uint8_t>, 10> kGsmExtension = {{{U'\f', 0x0A},
                                                                              {U'^', 0x14},
                                                                              {U'{', 0x28},
                                                                              {U'}', 0x29},
                                                                              {U'\\', 0x2F},
                                                                              {U'[', 0x3C},
                                                                              {U'~', 0x3D},
                                                                              {U']', 0x3E},
                                                                              {U'|', 0x40},
                                                                              {U'\u20AC', 0x65}}};

// The lead byte gives the sequence length, 0 for a byte that cannot start one. Bad input is not an
// error: a cut-off or malformed sequence yields U+FFFD and decoding goes on one byte later, so C3
// 41 gives U+FFFD and then "A".
std::vector<char32_t> Decode(const std::string& text) {
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    const std::size_t length = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    bool ok = length > 0 && i + length <= text.size();
    char32_t c = length == 1 ? b : length == 2 ? (b & 0x1F) : length == 3 ? (b & 0x0F) : (b & 0x07);
    for (std::size_t k = 1; ok && k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      ok = (next & 0xC0) == 0x80;
      c = (c << 6) | (next & 0x3F);
    }
    out.push_back(ok ? c : 0xFFFD);  // a broken byte becomes the replacement character
    i += ok ? length : 1;
  }
  return out;
}

// The septets of one character ({} when it has no place in the alphabet).
std::vector<std::uint8_t> Septets(char32_t c) {
  // The index in the table is the septet itself. Slot 27 is the escape code, marked 0xFFFF, and is
  // excluded so that no character maps to it.
  for (std::size_t i = 0; i < kGsm.size(); ++i)
    if (kGsm[i] == c && c != 0xFFFF) return {static_cast<std::uint8_t>(i)};
  for (const auto& [character, septet] : kGsmExtension)
    if (character == c) return {0x1B, septet};
  return {};
}

void Hex(std::string& out, std::uint8_t octet) {
  char text[3];
  std::snprintf(text, sizeof text, "%02X", octet);
  out += text;
}

// The address field: digit count, type 0x91 (international), digits in swapped pairs.
std::string Address(const std::string& phone) {
  std::string digits;
  for (const char c : phone)
    if (c >= '0' && c <= '9') digits += c;
  std::string out;
  // The count is taken before the padding below: 11 digits are announced as 0B although 12
  // half-octets follow. +254712345678 becomes 0C91527421436587.
  Hex(out, static_cast<std::uint8_t>(digits.size()));
  out += "91";
  if (digits.size() % 2) digits += 'F';
  for (std::size_t i = 0; i < digits.size(); i += 2) {
    out += digits[i + 1];
    out += digits[i];
  }
  return out;
}

// Packs septets after `fill_bits` zero bits into octets.
std::vector<std::uint8_t> Pack(const std::vector<std::uint8_t>& septets, int fill_bits) {
  // Septets enter the buffer above the bits still waiting, and full octets leave from the low end.
  // Septets 68 69 with no fill bits form the 14 bits 34E8, so E8 goes out first and the remaining
  // six bits follow as 34.
  std::vector<std::uint8_t> out;
  unsigned buffer = 0;
  int bits = fill_bits;
  for (const std::uint8_t septet : septets) {
    buffer |= static_cast<unsigned>(septet & 0x7F) << bits;
    bits += 7;
    while (bits >= 8) {
      out.push_back(static_cast<std::uint8_t>(buffer & 0xFF));
      buffer >>= 8;
      bits -= 8;
    }
  }
  if (bits > 0) out.push_back(static_cast<std::uint8_t>(buffer & 0xFF));
  return out;
}

// `user_data_length` counts septets for GSM and octets for UCS-2, the header included in both, so
// the caller works it out.
TSmsPdu Pdu(const std::string& phone, bool gsm7, const std::vector<std::uint8_t>& header, int user_data_length,
            const std::vector<std::uint8_t>& body) {
  std::string tpdu;
  Hex(tpdu, static_cast<std::uint8_t>(header.empty() ? 0x01 : 0x41));  // SMS-SUBMIT, user-data header present
  tpdu += "00";                                                        // message reference: the modem's
  tpdu += Address(phone);
  tpdu += "00";                // protocol identifier
  tpdu += gsm7 ? "00" : "08";  // data coding: GSM 7-bit or UCS-2
  Hex(tpdu, static_cast<std::uint8_t>(user_data_length));
  for (const std::uint8_t octet : header) Hex(tpdu, octet);
  for (const std::uint8_t octet : body) Hex(tpdu, octet);
  // The service-centre octet in front stays out of the count, and two hex digits make one octet.
  return {"00" + tpdu, static_cast<int>(tpdu.size() / 2)};
}

}  // namespace

TSmsEncoding EncodeSms(const std::string& phone, const std::string& text, std::uint8_t reference) {
  const std::vector<char32_t> characters = Decode(text);
  TSmsEncoding encoding;
  // Each character as its units: septets for GSM, 16-bit units for UCS-2.
  std::vector<std::vector<std::uint16_t>> units;
  for (const char32_t c : characters) {
    const std::vector<std::uint8_t> septets = Septets(c);
    // U+FFFD has no septet either, so one broken byte also moves the whole message to UCS-2.
    if (septets.empty()) {
      encoding.gsm7 = false;
      break;
    }
    units.emplace_back(septets.begin(), septets.end());
  }
  if (!encoding.gsm7) {
    units.clear();
    for (const char32_t c : characters) {
      if (c >= 0x10000) {
        // For example U+1F600 leaves v = F600, which gives the pair D83D and DE00.
        const char32_t v = c - 0x10000;
        units.push_back(
            {static_cast<std::uint16_t>(0xD800 + (v >> 10)), static_cast<std::uint16_t>(0xDC00 + (v & 0x3FF))});
      } else {
        units.push_back({static_cast<std::uint16_t>(c)});
      }
    }
  }
  std::size_t total_units = 0;
  for (const auto& one : units) total_units += one.size();
  const std::size_t single = encoding.gsm7 ? 160 : 70;
  // One SMS carries 140 octets of user data; the six header octets leave 134, which hold 153
  // septets after the fill bit, or 67 units of 16 bits.
  const std::size_t per_part = encoding.gsm7 ? 153 : 67;

  // Parts never split a character's units.
  std::vector<std::vector<std::uint16_t>> parts(1);
  for (const auto& one : units) {
    // The smaller limit applies once the total passes the single limit: 160 septets stay one part,
    // 161 become 153 and 8. With 152 septets used, a two-septet character moves whole to the next
    // part.
    if (total_units > single && parts.back().size() + one.size() > per_part) parts.emplace_back();
    parts.back().insert(parts.back().end(), one.begin(), one.end());
  }
  // An empty text still leaves the one initial part, so it gives one PDU with an empty body.
  const bool concatenated = parts.size() > 1;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    std::vector<std::uint8_t> header;
    if (concatenated)
      header = {0x05, 0x00, 0x03, reference, static_cast<std::uint8_t>(parts.size()), static_cast<std::uint8_t>(i + 1)};
    if (encoding.gsm7) {
      // The six header octets take seven septets: one fill bit aligns the text.
      std::vector<std::uint8_t> septets(parts[i].begin(), parts[i].end());
      const int header_septets = concatenated ? 7 : 0;
      encoding.parts.push_back(Pdu(phone, true, header, header_septets + static_cast<int>(septets.size()),
                                   Pack(septets, concatenated ? 1 : 0)));
    } else {
      std::vector<std::uint8_t> body;
      for (const std::uint16_t unit : parts[i]) {
        // UCS-2 units go out high octet first.
        body.push_back(static_cast<std::uint8_t>(unit >> 8));
        body.push_back(static_cast<std::uint8_t>(unit & 0xFF));
      }
      encoding.parts.push_back(Pdu(phone, false, header, static_cast<int>(header.size() + body.size()), body));
    }
  }
  return encoding;
}

}  // namespace apotrax::suite::devices
