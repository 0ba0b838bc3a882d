#pragma once
// Code-point helpers for the documents module. Widths of printed text count
// Unicode code points, so a multi-byte character takes one column and is never
// cut in half. A byte that does not start a well-formed UTF-8 sequence counts
// as one code point of its own, so malformed input still lays out.
#include <cstddef>
#include <string>
#include <string_view>

namespace apotrax::documents::utf8 {

// Bytes taken by the code point that starts at `pos` (1..4; 0 at the end).
std::size_t SequenceLength(std::string_view text, std::size_t pos);
// Number of code points in the text.
std::size_t Length(std::string_view text);
// The first `count` code points of the text (all of it when it is shorter).
std::string_view Head(std::string_view text, std::size_t count);
// The text after its first `count` code points.
std::string_view Tail(std::string_view text, std::size_t count);
// The code point value at `pos` (the byte value for a malformed sequence).
char32_t Decode(std::string_view text, std::size_t pos);

}  // namespace apotrax::documents::utf8
