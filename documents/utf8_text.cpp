/*
 * Walks UTF-8 text by code point: SequenceLength sets each step, and the other functions build on
 * it, so they agree on where characters begin.
 */
#include "documents/utf8_text.h"

namespace apotrax::documents::utf8 {

namespace {

bool IsContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

}  // namespace

std::size_t SequenceLength(std::string_view text, std::size_t pos) {
  if (pos >= text.size()) return 0;
  const unsigned char lead = static_cast<unsigned char>(text[pos]);
  std::size_t length = 1;
  // 0xC0 and 0xC1 could only start overlong forms, so they keep length 1, like stray continuation
  // bytes.
  if (lead >= 0xC2 && lead <= 0xDF)
    length = 2;
  else if (lead >= 0xE0 && lead <= 0xEF)
    length = 3;
  else if (lead >= 0xF0 && lead <= 0xF4)
    length = 4;
  // Checked before the loop so that text[pos + k] stays in range; a cut-off sequence advances one
  // byte.
  if (pos + length > text.size()) return 1;
  for (std::size_t k = 1; k < length; ++k)
    if (!IsContinuation(static_cast<unsigned char>(text[pos + k]))) return 1;
  return length;
}

std::size_t Length(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t pos = 0; pos < text.size(); pos += SequenceLength(text, pos)) ++count;
  return count;
}

std::string_view Head(std::string_view text, std::size_t count) {
  std::size_t pos = 0;
  for (std::size_t taken = 0; taken < count && pos < text.size(); ++taken) pos += SequenceLength(text, pos);
  return text.substr(0, pos);
}

// Head never exceeds the text, so substr cannot throw; a large count gives an empty view.
std::string_view Tail(std::string_view text, std::size_t count) { return text.substr(Head(text, count).size()); }

char32_t Decode(std::string_view text, std::size_t pos) {
  const std::size_t length = SequenceLength(text, pos);
  if (length == 0) return 0;
  const unsigned char lead = static_cast<unsigned char>(text[pos]);
  if (length == 1) return lead;
  // The mask drops the lead's length bits: E2 82 AC gives 0x2, then 0x82, then 0x20AC.
  char32_t value = lead & (0x7F >> length);
  for (std::size_t k = 1; k < length; ++k) value = (value << 6) | (static_cast<unsigned char>(text[pos + k]) & 0x3F);
  return value;
}

}  // namespace apotrax::documents::utf8
