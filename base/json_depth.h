#pragma once
// How deep JSON text nests, found without parsing it. Deeply nested input is
// cheap to send and expensive to hold: copying, printing or walking such a
// document recurses once per level, so text nested past the limit is refused
// as bad input wherever JSON comes in (request bodies, data files, answers of
// outside services, files brought back by a restore).
#include <cstddef>
#include <string_view>

namespace apotrax::base {

// Far above anything the program writes or reads (its deepest document nests
// fewer than ten levels) and far below what recursion survives.
inline constexpr std::size_t kMaxJsonNesting = 64;

// False when an array or object opens more than `max_depth` levels deep
// outside strings. Says nothing else about the text: malformed text within
// the limit is left to the parser.
bool JsonNestingWithin(std::string_view text, std::size_t max_depth = kMaxJsonNesting);

}  // namespace apotrax::base
