/*
 * Stateless text helpers: each returns a new string and leaves its input alone, and the phone rule
 * first reduces its input to digits with DigitsOnly.
 */
#include "suite/messaging/text.h"

#include "base/text.h"

namespace apotrax::suite::messaging {

std::string DigitsOnly(std::string_view text) {
  std::string digits;
  for (const char c : text)
    if (c >= '0' && c <= '9') digits += c;
  return digits;
}

std::string InternationalPhone(std::string_view text) {
  // Spaces, dashes and a leading plus go first, so the rules below see digits alone: "0712 345
  // 678" becomes "0712345678" and then "+254712345678".
  const std::string d = DigitsOnly(text);
  if (d.size() == 10 && d[0] == '0') return "+254" + d.substr(1);
  if (d.size() == 12 && d.compare(0, 3, "254") == 0) return "+" + d;
  if (d.size() == 9 && (d[0] == '7' || d[0] == '1')) return "+254" + d;
  // Input without digits must end here, or the last line would return a lone "+".
  if (d.empty()) return "";
  return "+" + d;
}

std::string XmlEscape(std::string_view text) {
  // The HTML entities, and the apostrophe, which XML also reserves.
  const std::string escaped = base::EscapeHtml(text);
  std::string out;
  out.reserve(escaped.size());
  for (const char c : escaped) {
    if (c == '\'')
      out += "&apos;";
    else
      out += c;
  }
  return out;
}

std::string BasicAuthorization(std::string_view user, std::string_view secret) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string plain(user);
  plain += ':';
  plain += secret;
  std::string encoded;
  std::size_t i = 0;
  // Three bytes make four symbols of six bits each: "a:b" is 0x613A62 and gives "YTpi". The casts
  // keep bytes above 127 from being sign-extended over their neighbours.
  for (; i + 3 <= plain.size(); i += 3) {
    const unsigned n = (static_cast<unsigned char>(plain[i]) << 16) | (static_cast<unsigned char>(plain[i + 1]) << 8) |
                       static_cast<unsigned char>(plain[i + 2]);
    encoded += kAlphabet[(n >> 18) & 63];
    encoded += kAlphabet[(n >> 12) & 63];
    encoded += kAlphabet[(n >> 6) & 63];
    encoded += kAlphabet[n & 63];
  }
  const std::size_t rest = plain.size() - i;
  // One or two left-over bytes are filled up with zero bits, then "=" completes the group of four:
  // "a:" gives "YTo=".
  if (rest > 0) {
    unsigned n = static_cast<unsigned char>(plain[i]) << 16;
    if (rest == 2) n |= static_cast<unsigned char>(plain[i + 1]) << 8;
    encoded += kAlphabet[(n >> 18) & 63];
    encoded += kAlphabet[(n >> 12) & 63];
    encoded += rest == 2 ? kAlphabet[(n >> 6) & 63] : '=';
    encoded += '=';
  }
  return "Authorization: Basic " + encoded;
}

std::string FirstCharacters(std::string_view text, std::size_t count) {
  std::size_t at = 0;
  for (std::size_t characters = 0; at < text.size() && characters < count; ++characters) {
    // With a count of 1, "éa" yields both bytes of "é".
    ++at;
    // Continuation bytes (10xxxxxx) belong to the character just begun.
    while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) ++at;
  }
  return std::string(text.substr(0, at));
}

}  // namespace apotrax::suite::messaging
